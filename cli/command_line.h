// linkpatch-tool's command line: one table of commands, one grammar for all.
//
//   linkpatch-tool COMMAND [OPTION | OPERAND]...
//
// Options and operands may come in any order. An option takes its value as
// the next argument ("--dir game") or after an equals sign ("--dir=game");
// "--" ends the options, everything after it is an operand. Every command
// takes -h/--help. A mistyped command or option gets a "did you mean".
//
// Adding a command: write its function, describe it in a Command, and add
// the Command to the table in commands.cpp.
//
// The parser is our own, not a library's: it reads the wide arguments that
// wmain gets on Windows (file names of any script, and bytes that are no
// UTF-8 on POSIX, kept as lone surrogates), and it gives the "did you mean"
// for commands and options and the --help texts that the tests pin, all
// from the one table.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tool {

using Args = std::vector<std::wstring>;

// One option of a command.
struct Option {
  const char* name;   // "--dir"
  const char* alias;  // a short form ("-o"), or nullptr
  const char* value;  // what the value is ("DIR"), or nullptr for a flag
  const char* help;   // for --help; lines after the first start with '\n'
  bool repeatable = false;  // may be given more than once (all values kept)
};

// Options many commands share.
inline constexpr Option kDirOption = {
    "--dir", nullptr, "DIR", "the game's data folder, with LINKDATA0.BIN ..\nLINKDATA4.BIN and LINKDATA.idx (default: the current\nfolder)"};
// The two ways out of a change of several steps that did not finish.
inline constexpr Option kContinueOption = {
    "--continue", nullptr, nullptr,
    "finish the change of several steps that did not\nfinish here (uninstall --with-later, restore,\nprofile use, reapply)"};
inline constexpr Option kAbortOption = {
    "--abort", nullptr, nullptr,
    "take that change back instead: the game files and the\nledger as before it began"};
inline constexpr Option kJsonOption = {"--json", nullptr, nullptr,
                                       "print the result as one JSON document on standard\noutput ({\"error\": \"...\"} for a failure)"};

class Invocation;

struct Command {
  const char* name;
  const char* summary;      // one line, for linkpatch-tool --help
  const char* synopsis;     // after "usage: linkpatch-tool NAME "
  const char* description;  // the body of NAME --help, before the options
  std::vector<Option> options;
  size_t minOperands = 0;
  size_t maxOperands = 0;  // kAnyCount: no limit
  int (*run)(const Invocation&) = nullptr;
  // Options that stand alone: given, the command takes no operand it would
  // need otherwise (fewer than minOperands, none at all is fine).
  std::vector<const char*> standAlone = {};
};
constexpr size_t kAnyCount = static_cast<size_t>(-1);

// A command line parsed against its command.
class Invocation {
 public:
  explicit Invocation(const Command& command) : m_command(&command) {}
  const Command& command() const { return *m_command; }
  const std::vector<std::wstring>& operands() const { return m_operands; }

  // Whether the option (by its long name) was given.
  bool Has(const char* option) const;
  // The option's value (the last one given), or fallback.
  std::wstring Value(const char* option, const std::wstring& fallback = std::wstring()) const;
  // Every value given for the option, in order.
  std::vector<std::wstring> Values(const char* option) const;
  // The installation folder: --dir, or the operand at `position` where the
  // command still takes it there (the older form), or empty (the current
  // folder). UsageError when both are given.
  std::wstring Dir(size_t position = kAnyCount) const;

  void AddOperand(std::wstring operand) { m_operands.push_back(std::move(operand)); }
  void AddOption(const Option& option, std::wstring value) { m_given.emplace_back(&option, std::move(value)); }

 private:
  const Option& Declared(const char* option) const;

  const Command* m_command;
  std::vector<std::wstring> m_operands;
  std::vector<std::pair<const Option*, std::wstring>> m_given;
};

// Parses args (the arguments after the command's name). False when they
// ask for the command's help anywhere before "--" (the caller then prints
// it); UsageError for
// an unknown option, a missing value, a value given to a flag, a flag given
// twice, or too few or too many operands.
bool ParseCommandLine(const Command& command, const Args& args, Invocation* invocation);

// The text of "linkpatch-tool NAME --help".
std::string CommandHelp(const Command& command);


// A table of commands, in the order --help lists them.
using CommandTable = std::vector<const Command*>;
// Runs linkpatch-tool with argv (argv[0] is the command's name), one of
// commands: the exit status. Errors are printed on standard error as
// "linkpatch-tool: ...".
int RunTool(const CommandTable& commands, const Args& argv);

}  // namespace tool
