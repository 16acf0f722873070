// The tool's option parser and its did-you-mean, in-process, on a command
// of its own.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "base/near_word.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace {

using tool::Invocation;

// Fills the run slot of the command below; the tests here parse and print help, and do not run it.
int Nothing(const Invocation&) { return 0; }

// Takes one to three operands. The trailing true on --name lets it repeat; --flag and --output
// lack it, so giving either twice is refused. The nulls in --flag mean no short name and no value.
const tool::Command kTry = {
    "try",
    "a command to parse",
    "FILE... [--dir DIR] [--name NAME]... [--flag]",
    "Parses.\n",
    {tool::kDirOption,
     {"--name", "-n", "NAME", "a name", true},
     {"--flag", nullptr, nullptr, "a flag"},
     {"--output", "-o", "FILE", "a file"}},
    1,
    3,
    Nothing,
};

// For arguments that should parse: a UsageError passes through to the caller, which the
// EXPECT_THROW below relies on.
Invocation Parse(const tool::Args& args) {
  Invocation invocation(kTry);
  EXPECT_TRUE(tool::ParseCommandLine(kTry, args, &invocation));
  return invocation;
}

TEST(CommandLineTest, ValuesOperandsAndTheEndOfOptions) {
  // Only the first '=' splits, so --name=x=y gives "x=y". After "--" even --dir is an operand, and
  // Has("--dir") stays false.
  const Invocation in = Parse({L"a", L"--name=x=y", L"-n", L"z", L"--flag", L"--", L"--dir", L"-"});
  EXPECT_EQ(in.operands(), (std::vector<std::wstring>{L"a", L"--dir", L"-"}));
  EXPECT_EQ(in.Values("--name"), (std::vector<std::wstring>{L"x=y", L"z"}));
  // Of a repeated option's values, Value gives the last and Values gives them all in order.
  EXPECT_EQ(in.Value("--name"), L"z");
  EXPECT_TRUE(in.Has("--flag"));
  EXPECT_FALSE(in.Has("--dir"));
  EXPECT_EQ(in.Dir(), L"");
  EXPECT_EQ(in.Value("--output", L"default"), L"default");

  // An empty value still counts as given: Has tells --dir= from no --dir, which Dir alone cannot.
  const Invocation empty = Parse({L"--dir=", L"a", L"-o", L"--flag"});
  EXPECT_TRUE(empty.Has("--dir"));
  EXPECT_EQ(empty.Dir(), L"");
  EXPECT_EQ(empty.Value("--output"), L"--flag") << "a value is the next argument, whatever it looks like";
  EXPECT_FALSE(empty.Has("--flag"));

  // Dir(1) takes the directory from --dir or from the operand at index 1. Naming it both ways is
  // an error even when the two agree.
  EXPECT_EQ(Parse({L"a", L"game"}).Dir(1), L"game");
  EXPECT_EQ(Parse({L"a", L"--dir", L"game"}).Dir(1), L"game");
  EXPECT_THROW(Parse({L"a", L"game", L"--dir", L"game"}).Dir(1), tool::UsageError);

  Invocation help(kTry);
  // Both --flag=1x and the lack of operands would be refused without the -h.
  EXPECT_FALSE(tool::ParseCommandLine(kTry, {L"--flag=1x", L"-h"}, &help)) << "help is asked before anything fails";
}

TEST(CommandLineTest, WhatIsRefused) {
  const struct {
    tool::Args args;
    const char* message;
  } cases[] = {
      {{}, "too few arguments"},
      {{L"a", L"b", L"c", L"d"}, "too many arguments"},
      {{L"a", L"--dir"}, "--dir needs a value (DIR)"},
      {{L"a", L"--flag=yes"}, "--flag takes no value"},
      {{L"a", L"--flag", L"--flag"}, "--flag is given twice"},
      {{L"a", L"--output", L"x", L"-o", L"y"}, "--output is given twice"},
      {{L"a", L"--flga"}, "unknown option '--flga' for try; did you mean '--flag'?"},
      {{L"a", L"-x"}, "unknown option '-x' for try (see 'linkpatch-tool try --help')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Invocation invocation(kTry);
    try {
      tool::ParseCommandLine(kTry, c.args, &invocation);
      ADD_FAILURE() << "accepted";
    } catch (const tool::UsageError& e) {
      // Compares only the start, so a message may go on after the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(CommandLineTest, DidYouMeanOnlyForATypingSlip) {
  const std::vector<std::string> names = {"check", "conflicts", "show", "index", "--dir", "--json", "--output"};
  const struct {
    const char* typed;
    const char* meant;
  } cases[] = {
      {"chek", "check"},      {"chekc", "check"},   {"conflict", "conflicts"}, {"shwo", "show"},
      {"idnex", "index"},     {"--dri", "--dir"},   {"-dir", "--dir"},         {"--ouptut", "--output"},
      {"--jsonn", "--json"},  {"sh", ""},           {"frobnicate", ""},        {"x", ""},
      {"--verbose", ""},      {"", ""},
  };
  // An empty result means no suggestion: "shwo" finds "show", but "sh", two letters short, finds
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(Closest(c.typed, names), c.meant) << c.typed;
}

TEST(CommandLineTest, HelpListsEveryOption) {
  const std::string help = tool::CommandHelp(kTry);
  EXPECT_EQ(help.rfind("usage: linkpatch-tool try FILE...", 0), 0u) << help;
  // The leading newline ties each option to the start of a line. --help is listed though kTry does
  // not declare it.
  for (const char* option : {"\n  --dir DIR ", "\n  -n, --name NAME ", "\n  --flag ", "\n  -o, --output FILE ",
                             "\n  -h, --help "})
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  // Measures each line without its newline, so exactly 80 bytes pass.
  for (size_t start = 0, end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
}

TEST(CommandLineTest, EveryCommandIsInTheTableOnce) {
  std::vector<std::string> names;
  for (const tool::Command* command : tool::Commands()) {
    // Looked up before it is added, or each name would match itself.
    EXPECT_EQ(std::find(names.begin(), names.end(), command->name), names.end()) << command->name;
    names.push_back(command->name);
    EXPECT_NE(command->run, nullptr) << command->name;
    // Equal limits are allowed, for a command with a fixed number of operands.
    EXPECT_LE(command->minOperands, command->maxOperands) << command->name;
  }
}

}  // namespace
