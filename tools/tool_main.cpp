// linkpatch-tool: makes, inspects and applies patches for linkpatch.
#include <cstdio>
#include <cwchar>
#include <exception>
#include <system_error>

#include "platform/file.h"
#include "platform/module.h"
#include "tools/tool.h"

namespace {

// Lists the same twelve commands that wmain compares against; a command added in one place has to
// be added in the other.
const char kUsage[] =
    "usage: linkpatch-tool COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  build      make a patch executable from data files or from extracted, edited entries\n"
    "  sample     make a sample game installation (and data for a sample patch)\n"
    "  show       print a patch's trailer and entry table\n"
    "  index      print an installation's index, slice by slice\n"
    "  check      dry-run a patch: the lines it would print, changing nothing\n"
    "  apply      run a patch without the prompt, writing an undo file first\n"
    "  undo       put an installation back as it was before an apply\n"
    "  backup     write the undo file of a patch without applying it\n"
    "  conflicts  find entries of different patches that write the same data\n"
    "  list       list every entry of an installation's archives\n"
    "  extract    write entries' plain contents to files, for editing\n"
    "  diff       make a patch that turns one installation into another\n"
    "\n"
    "Run 'linkpatch-tool COMMAND --help' for a command's options.\n";

}  // namespace

// Chooses one command by its exact name and returns its result as the exit status. Options after
// the name, --help among them, are passed on unread for the command to handle.
int wmain(int argc, wchar_t** argv, wchar_t** /*envp*/) {
  // A missing command is an error, so the usage goes to stderr with status 2; asking for help
  // prints the same text to stdout with status 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::wstring command = argv[1];
  // The check above guarantees argc is at least 2, so this range is valid; with the command alone
  // it is empty.
  tool::Args args(argv + 2, argv + argc);
  try {
    if (command == L"--help" || command == L"-h" || command == L"help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (command == L"build") return tool::BuildCommand(args);
    if (command == L"sample") return tool::SampleCommand(args);
    if (command == L"show") return tool::ShowCommand(args);
    if (command == L"index") return tool::IndexCommand(args);
    if (command == L"check") return tool::CheckCommand(args);
    if (command == L"apply") return tool::ApplyCommand(args);
    if (command == L"undo") return tool::UndoCommand(args);
    if (command == L"backup") return tool::BackupCommand(args);
    if (command == L"conflicts") return tool::ConflictsCommand(args);
    if (command == L"list") return tool::ListCommand(args);
    if (command == L"extract") return tool::ExtractCommand(args);
    if (command == L"diff") return tool::DiffCommand(args);
    // Reached only when no name matched, since each branch above returns.
    throw tool::UsageError("unknown command '" + tool::Narrow(command) + "' (see --help)");
  } catch (const tool::UsageError& e) {
    // This handler has to stand before the one for std::exception, which is a base of UsageError
    // and would otherwise take it first.
    std::fprintf(stderr, "linkpatch-tool: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "linkpatch-tool: %s\n", e.what());
    return 2;
  }
}
