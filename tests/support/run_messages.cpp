#include "tests/support/run_messages.h"

#include <regex>

namespace testing_support {
namespace {

const std::regex& RunLine() {
  static const std::regex line(
      "(Can't open patch data|Can't find patch data|Unsupport patch data version|Invalid patch data|"
      "Can't open LINKDATA[0-4]\\.BIN|Invalid LINKDATA[0-4]\\.BIN|Success!)\n");
  return line;
}

const std::regex& EntryLine() {
  static const std::regex line(
      "Processing patch LINKDATA[0-4]-(-?[0-9]+): (Done|Unmatch data length|Unsupport data type|"
      "\tCan't expand data|\tCan't expand motion data|\tCan't locate motion data|\tCan't read patch data)\n"
      "|Processing patch LINKDATA[0-9]+-(-?[0-9]+): \tInvalid archive\n");
  return line;
}

const std::regex& OpenEntryLine() {
  static const std::regex line("Processing patch LINKDATA[0-4]-(-?[0-9]+): \n");
  return line;
}

}  // namespace

bool IsWellFormedRunOutput(const std::string& output, std::string* why) {
  size_t start = 0;
  bool success = false;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) {
      *why = "a last line without its end: " + output.substr(start);
      return false;
    }
    const std::string line = output.substr(start, end + 1 - start);
    start = end + 1;
    if (success) {
      *why = "a line after \"Success!\": " + line;
      return false;
    }
    if (line.compare(0, 7, "Error: ") == 0) {
      if (start != output.size()) {
        *why = "lines after \"" + line + "\"";
        return false;
      }
      return true;
    }
    // An entry's line ended early because the run failed: the error follows.
    if (std::regex_match(line, OpenEntryLine()) && output.compare(start, 7, "Error: ") == 0) continue;
    if (!std::regex_match(line, RunLine()) && !std::regex_match(line, EntryLine())) {
      *why = "not a message of the run: " + line;
      return false;
    }
    success = line == "Success!\n";
  }
  return true;
}

}  // namespace testing_support
