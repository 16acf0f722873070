/*
 * Turns the arguments after a command's name into an Invocation, checked against that command's
 * option list, and renders the same list as help text. ParseCommandLine resolves each spelling to
 * one Option and stores its address with the value; later queries by long name find that Option
 * again and compare addresses. So the Command must outlive the Invocation, and its options must
 * not move in between. Bad input throws UsageError, while a query for an undeclared option throws
 * logic_error.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/near_word.h"
#include "platform/file.h"
#include "cli/tool.h"

namespace tool {
namespace {

// Stands in no command's own list: ParseCommandLine looks for help before it consults the options,
// and CommandHelp adds this entry last.
constexpr Option kHelpOption = {"--help", "-h", nullptr, "print this help"};

std::string SeeHelp(const Command& command) {
  return "(see 'linkpatch-tool " + std::string(command.name) + " --help')";
}

std::string Spelled(const Option& option) {
  std::string text = option.alias != nullptr ? std::string(option.alias) + ", " + option.name : option.name;
  if (option.value != nullptr) text += std::string(" ") + option.value;
  return text;
}

// The option that arg names (its long name or its alias), or null.
const Option* Find(const Command& command, const std::wstring& name) {
  for (const Option& option : command.options)
    if (Utf8ToWide(option.name) == name || (option.alias != nullptr && Utf8ToWide(option.alias) == name))
      return &option;
  return nullptr;
}

std::string UnknownOption(const Command& command, const std::wstring& arg) {
  // Help is added by hand because command.options lacks it; aliases are left out, so a suggestion
  // is a long name.
  std::vector<std::string> names = {"--help"};
  for (const Option& option : command.options) names.push_back(option.name);
  const std::string word = WideToUtf8(arg);
  std::string message = "unknown option '" + word + "' for " + command.name;
  const std::string near = Closest(word, names);
  if (!near.empty()) message += "; did you mean '" + near + "'?";
  return message + " " + SeeHelp(command);
}

}  // namespace


const Option& Invocation::Declared(const char* option) const {
  for (const Option& declared : m_command->options)
    if (std::strcmp(declared.name, option) == 0) return declared;
  throw std::logic_error(std::string(m_command->name) + " declares no option " + option);
}

bool Invocation::Has(const char* option) const {
  // Both pointers lead into m_command->options, so an option given by its alias is found under its
  // long name.
  const Option* declared = &Declared(option);
  for (const auto& given : m_given)
    if (given.first == declared) return true;
  return false;
}

std::wstring Invocation::Value(const char* option, const std::wstring& fallback) const {
  const std::vector<std::wstring> values = Values(option);
  // An empty value that was given ("--dir=") counts as given: the result is then empty, not
  // fallback.
  return values.empty() ? fallback : values.back();
}

std::vector<std::wstring> Invocation::Values(const char* option) const {
  const Option* declared = &Declared(option);
  std::vector<std::wstring> values;
  for (const auto& given : m_given)
    if (given.first == declared) values.push_back(given.second);
  return values;
}

std::wstring Invocation::Dir(size_t position) const {
  // With operands PATCH and GAME, Dir(1) yields GAME; the default position, kAnyCount, lets no
  // operand count as the folder.
  const bool positional = position != kAnyCount && m_operands.size() > position;
  if (Has("--dir") && positional)
    throw UsageError("the installation is given twice: as DIR and as --dir " + SeeHelp(*m_command));
  if (positional) return m_operands[position];
  return Value("--dir");
}

bool ParseCommandLine(const Command& command, const Args& args, Invocation* invocation) {
  // A request for help wins over whatever else is wrong on the line.
  for (const std::wstring& arg : args) {
    if (arg == L"--") break;
    if (arg == L"--help" || arg == L"-h") return false;
  }
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A lone "-" and an empty argument are operands, not options.
    if (optionsEnded || arg.size() < 2 || arg[0] != L'-') {
      invocation->AddOperand(arg);
      continue;
    }
    if (arg == L"--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" gives the value in the same argument.
    const size_t equals = arg.rfind(L"--", 0) == 0 ? arg.find(L'=') : std::wstring::npos;
    // For "--dir=game" equals is 5, so name is "--dir" and the value "game". Without an equals
    // sign substr(0, npos) keeps the whole argument; "-o=x" is not split either and is looked up
    // as it stands.
    const std::wstring name = arg.substr(0, equals);
    const Option* option = Find(command, name);
    if (option == nullptr) throw UsageError(UnknownOption(command, name));
    std::wstring value;
    if (option->value == nullptr) {
      if (equals != std::wstring::npos)
        throw UsageError(std::string(option->name) + " takes no value " + SeeHelp(command));
    } else if (equals != std::wstring::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even with a leading dash, and ++i keeps
      // the loop from reading it again.
      value = args[++i];
    } else {
      throw UsageError(std::string(option->name) + " needs a value (" + option->value + ") " + SeeHelp(command));
    }
    // Must come before AddOption, or the first use would already count as the second.
    if (!option->repeatable && invocation->Has(option->name))
      throw UsageError(std::string(option->name) + " is given twice " + SeeHelp(command));
    invocation->AddOption(*option, value);
  }
  const size_t count = invocation->operands().size();
  bool alone = false;
  for (const char* option : command.standAlone) alone = alone || invocation->Has(option);
  // A stand-alone option lifts only the lower limit; too many operands are refused even then.
  if ((count < command.minOperands && !alone) || count > command.maxOperands) {
    throw UsageError(std::string(count < command.minOperands ? "too few" : "too many") + " arguments: " +
                     "linkpatch-tool " + command.name + " " + command.synopsis + " " + SeeHelp(command));
  }
  return true;
}

std::string CommandHelp(const Command& command) {
  std::string text = "usage: linkpatch-tool " + std::string(command.name) + " " + command.synopsis + "\n\n";
  text += command.description;
  text += "\nOptions:\n";
  std::vector<const Option*> options;
  for (const Option& option : command.options) options.push_back(&option);
  options.push_back(&kHelpOption);
  constexpr size_t kColumn = 24;
  for (const Option* option : options) {
    std::string line = "  " + Spelled(*option);
    // "  --json" is 8 long and gets 16 spaces; a spelling that leaves fewer than two spaces before
    // the column puts its help on the next line.
    line += line.size() + 2 <= kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + std::string(kColumn, ' ');
    for (const char* c = option->help; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line += std::string(kColumn, ' ');
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace tool
