/*
 * Checks the printed text of a patch run one line at a time. IsWellFormedRunOutput cuts out each
 * line with its newline and accepts it when it is a fixed message or an entry line, which
 * EntryPrefix parses up to the point where the ending starts. What may follow depends on the line:
 * nothing after "Success!" or an "Error: " line, and only an "Error: " line after an entry left
 * open.
 */
#include "tests/support/run_messages.h"

#include <cctype>
#include <set>

namespace testing_support {
namespace {

bool IsRunMessage(const std::string& line) {
  static const std::set<std::string> messages = [] {
    std::set<std::string> m = {"Can't open patch data\n", "Can't find patch data\n",
                               "Unsupport patch data version\n", "Invalid patch data\n", "Success!\n"};
    for (char k = '0'; k <= '4'; ++k) {
      m.insert(std::string("Can't open LINKDATA") + k + ".BIN\n");
      m.insert(std::string("Invalid LINKDATA") + k + ".BIN\n");
    }
    return m;
  }();
  return messages.count(line) != 0;
}

bool IsEntryEnding(const std::string& ending) {
  static const std::set<std::string> endings = {
      "Done\n", "Unmatch data length\n", "Unsupport data type\n", "\tCan't expand data\n",
      "\tCan't expand motion data\n", "\tCan't locate motion data\n", "\tCan't read patch data\n"};
  return endings.count(ending) != 0;
}

size_t Digits(const std::string& text, size_t at) {
  size_t end = at;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end - at;
}

// "Processing patch LINKDATA<n>-<i>: ": the position after it (0 when the
// line doesn't begin so) and the archive number's digits.
size_t EntryPrefix(const std::string& line, std::string* archive) {
  static const std::string head = "Processing patch LINKDATA";
  if (line.compare(0, head.size(), head) != 0) return 0;
  size_t at = head.size();
  const size_t digits = Digits(line, at);
  if (digits == 0) return 0;
  *archive = line.substr(at, digits);
  at += digits;
  if (at >= line.size() || line[at] != '-') return 0;
  ++at;
  // A second dash is taken as the minus sign of a negative index, as in "LINKDATA2--5: ".
  if (at < line.size() && line[at] == '-') ++at;
  const size_t index = Digits(line, at);
  if (index == 0) return 0;
  at += index;
  // For "Processing patch LINKDATA2-13: Done\n" the archive digit is at 25, the index at 27 and 28
  // and the colon at 29, so the result is 31, where "Done\n" begins.
  return line.compare(at, 2, ": ") == 0 ? at + 2 : 0;
}

bool IsEntryLine(const std::string& line) {
  std::string archive;
  const size_t at = EntryPrefix(line, &archive);
  if (at == 0) return false;
  const std::string ending = line.substr(at);
  // Archives 0 to 4 must be written as one digit and end in an entry ending; any other number,
  // such as 7 or 12, must end in the invalid archive message.
  if (archive.size() == 1 && archive[0] <= '4') return IsEntryEnding(ending);
  return ending == "\tInvalid archive\n";
}

// An entry's line ended early because the run failed there.
bool IsOpenEntryLine(const std::string& line) {
  std::string archive;
  const size_t at = EntryPrefix(line, &archive);
  return at != 0 && archive.size() == 1 && archive[0] <= '4' && line.substr(at) == "\n";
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
      // start is already past this line, so any other value than the output's size means that more
      // text follows.
      if (start != output.size()) {
        *why = "lines after \"" + line + "\"";
        return false;
      }
      return true;
    }
    // At the end of the output the comparison sees an empty string and fails, so an open entry
    // line that comes last is rejected below.
    if (IsOpenEntryLine(line) && output.compare(start, 7, "Error: ") == 0) continue;
    if (!IsRunMessage(line) && !IsEntryLine(line)) {
      *why = "not a message of the run: " + line;
      return false;
    }
    success = line == "Success!\n";
  }
  // Empty output passes, and so do valid lines that end without "Success!" or an error.
  return true;
}

}  // namespace testing_support
