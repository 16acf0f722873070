// linkpatch-tool's top level: the usage text, the command a command line
// names, and what the user sees of a failure. The table of commands is the
// caller's (cli/commands/command_table.cpp).
#include <algorithm>
#include <cstdio>
#include <new>
#include <exception>

#include "platform/file.h"
#include "cli/command_line.h"
#include "base/display_text.h"
#include "base/near_word.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "io/atomic_file.h"

#ifndef LINKPATCH_VERSION
#define LINKPATCH_VERSION "unknown"
#endif

namespace tool {

namespace {

std::string Usage(const CommandTable& commands) {
  std::string text =
      "usage: linkpatch-tool COMMAND [OPTIONS] [ARGS...]\n"
      "       linkpatch-tool --version\n"
      "\n"
      "Commands:\n";
  for (const Command* command : commands) {
    std::string name = command->name;
    name.resize(std::max<size_t>(name.size() + 2, 11), ' ');
    text += "  " + name + command->summary + "\n";
  }
  text +=
      "\n"
      "Run 'linkpatch-tool COMMAND --help' (or 'linkpatch-tool help COMMAND') for a\n"
      "command's options. Options take their value as the next argument or after\n"
      "'=' (--dir=game); '--' ends the options. The installation is the current\n"
      "folder unless --dir names another.\n"
      "\n"
      "Exit status: 0 success, 1 the answer is no (a check that would not apply\n"
      "cleanly, a patch with a flagged entry, conflicts found), 2 bad usage or a\n"
      "failure.\n";
  return text;
}

const Command* FindCommand(const CommandTable& commands, const std::wstring& name) {
  for (const Command* command : commands)
    if (Utf8ToWide(command->name) == name) return command;
  return nullptr;
}

const Command& RequireCommand(const CommandTable& commands, const std::wstring& name) {
  const Command* command = FindCommand(commands, name);
  if (command != nullptr) return *command;
  std::vector<std::string> names;
  for (const Command* c : commands) names.push_back(c->name);
  std::string message = "unknown command '" + WideToUtf8(name) + "'";
  const std::string near = Closest(WideToUtf8(name), names);
  if (!near.empty()) message += "; did you mean '" + near + "'?";
  throw UsageError(message + " (see 'linkpatch-tool --help')");
}

// Whether command declares --json.
bool TakesJson(const Command& command) {
  for (const Option& option : command.options)
    if (std::string(option.name) == kJsonOption.name) return true;
  return false;
}

// Runs the command argv names; *json tells, once its command line is read,
// whether standard output is to hold a JSON document.
int Dispatch(const CommandTable& commands, const Args& argv, bool* json) {
  if (argv.empty()) {
    std::fputs(Usage(commands).c_str(), stderr);
    return 2;
  }
  const std::wstring& first = argv[0];
  if (first == L"--help" || first == L"-h" || (first == L"help" && argv.size() == 1)) {
    std::fputs(Usage(commands).c_str(), stdout);
    return 0;
  }
  if (first == L"--version") {
    std::printf("linkpatch-tool %s\n", LINKPATCH_VERSION);
    return 0;
  }
  if (first == L"help") {
    if (argv.size() > 2) throw UsageError("help takes one COMMAND (see 'linkpatch-tool --help')");
    std::fputs(CommandHelp(RequireCommand(commands, argv[1])).c_str(), stdout);
    return 0;
  }
  const Command& command = RequireCommand(commands, first);
  Invocation invocation(command);
  if (!ParseCommandLine(command, Args(argv.begin() + 1, argv.end()), &invocation)) {
    std::fputs(CommandHelp(command).c_str(), stdout);
    return 0;
  }
  *json = TakesJson(command) && invocation.Has("--json");
  return command.run(invocation);
}

}  // namespace

int RunTool(const CommandTable& commands, const Args& argv) {
  bool json = false;
  SetNoticeSink([](const std::string& line) { std::fprintf(stderr, "linkpatch-tool: %s\n", line.c_str()); });
  try {
    return Dispatch(commands, argv, &json);
  } catch (const UnfinishedPlan& unfinished) {
    if (json) {
      Json document;
      document["error"] = "refused, nothing was changed: " + PlanText(unfinished.plan()) + " did not finish";
      // What a script needs to go on: the change left, and its two commands.
      std::string left;
      for (const PlanStep& step : unfinished.left()) left += (left.empty() ? "" : ", ") + StepText(step);
      const std::string command = PlanCommand(unfinished.plan().kind);
      document["unfinished"] = {{"change", PlanText(unfinished.plan())},
                                {"left", left},
                                {"continue", AdviceIn(unfinished.folder(), command + " --continue", {})},
                                {"abort", AdviceIn(unfinished.folder(), command + " --abort", {})}};
      std::fputs(JsonText(document).c_str(), stdout);
    }
    return ReportUnfinishedPlan(unfinished);
  } catch (const std::bad_alloc&) {
    // The commands that change no file in place: what they had not
    // committed is gone with its temporary.
    static const char* const kChangeNothing[] = {"show", "index", "check",  "installed", "status", "conflicts",
                                                 "list", "diff",  "backup", "build"};
    const std::string name = argv.empty() ? std::string() : WideToUtf8(argv[0]);
    bool unchanged = false;
    for (const char* command : kChangeNothing) unchanged = unchanged || name == command;
    std::fflush(stdout);
    std::fprintf(stderr, "linkpatch-tool: out of memory while running '%s'%s\n", DisplayText(name).c_str(),
                 unchanged ? ": nothing was changed" : "");
    return 2;
  } catch (const std::exception& e) {
    // A script that asked for JSON gets a document for a refusal too: the
    // message as it is, besides the same message on standard error.
    if (json) {
      Json document;
      document["error"] = e.what();
      std::fputs(JsonText(document).c_str(), stdout);
    }
    std::fflush(stdout);
    // A message names files and quotes arguments and file contents: shown
    // escaped, as all outside text.
    std::fprintf(stderr, "linkpatch-tool: %s\n", DisplayText(e.what()).c_str());
    const std::string state = ChangingInstallation::TakeStateAfterFailure();
    if (!state.empty()) std::fprintf(stderr, "linkpatch-tool: %s", state.c_str());
    return 2;
  }
}

}  // namespace tool
