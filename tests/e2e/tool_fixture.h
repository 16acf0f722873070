// The companion tool run as a process in the game folder (relative paths
// only, so that the same tests run a Windows build under a launcher).
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {

class ToolTest : public PatcherTest {
 protected:
  testing_support::ProcessResult Tool(const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.cwd = game();
    auto result = testing_support::RunProcess(
        testing_support::TargetCommand(testing_support::TargetPrograms().tool, args), options);
    result.out = testing_support::Normalized(result.out);
    result.err = testing_support::Normalized(result.err);
    return result;
  }

  // Whether the tool can be run on a terminal: script(1) gives it one, and
  // the tool must run natively for its terminal to be that one.
  static bool CanRunOnATerminal() {
    return testing_support::TargetPrograms().launcher.empty() && fs::exists("/usr/bin/script");
  }
  // The tool run in the game folder with a terminal as its standard streams
  // (see CanRunOnATerminal); out holds all it wrote.
  testing_support::ProcessResult ToolOnATerminal(const std::string& arguments) {
    testing_support::ProcessOptions options;
    options.cwd = game();
    const std::string command = testing_support::TargetPrograms().tool.string() + " " + arguments;
    return testing_support::RunProcess({"/usr/bin/script", "-qec", command, "/dev/null"}, options);
  }

  // A data file in the game folder.
  std::string Data(const std::string& name, const Bytes& bytes) {
    testing_support::WriteBytes(game() / name, bytes);
    return name;
  }

  static const uint32_t* CountsA() { return TestCounts().a; }
  static const uint32_t* CountsB() { return TestCounts().b; }
};

}  // namespace e2e
