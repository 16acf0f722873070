// linkpatch-tool diff: a patch that turns one installation into another.
#include <cstdio>

#include "tools/mod_files.h"
#include "tools/tool.h"

namespace tool {
namespace {

// The text promises that nothing is written on a refusal, and that rests on the order of calls at
// the end of DiffCommand.
const char kDiffHelp[] =
    "usage: linkpatch-tool diff ORIGINAL MODIFIED -o PATCH [--stub STUB]\n"
    "                           [--layout first|second|N] [INFO]\n"
    "\n"
    "Compares every entry of the installation in ORIGINAL with the same entry in\n"
    "MODIFIED (both with the same record counts), by their plain contents, and\n"
    "writes PATCH: a patch executable that makes every entry of ORIGINAL equal to\n"
    "MODIFIED's. Each entry that differs becomes a whole-entry patch, or a motion\n"
    "patch when every changed byte lies in its motion block. An entry whose size\n"
    "differs, one that does not read, a change to a compressed entry 0 (which no\n"
    "patch can reach) or no difference at all is refused, and nothing is written.\n"
    "The patch is stamped with ORIGINAL's record counts, for the layout whose\n"
    "built-in counts ORIGINAL has (the first when neither or both), and records a\n"
    "CRC-32 of each target's contents in ORIGINAL. PATCH must not exist.\n"
    "INFO is --name, --version, --author, --description TEXT, as for build.\n"
    "\n"
    "Exit status: 0 written, 2 refused or bad usage.\n";

}  // namespace

// Options may stand in any order around the two folders. The loop steps one argument at a time, so
// passing over an option's value is left to the helpers that take i; a value left behind would be
// read as a folder or as an option itself.
int DiffCommand(const Args& args) {
  ModPatchOrder order;
  std::vector<std::wstring> dirs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg == L"--help" || arg == L"-h") {
      std::fputs(kDiffHelp, stdout);
      // Help wins only over what follows it: in 'diff --bad --help' the unknown option throws
      // first.
      return 0;
    } else if (TakeInfoOption(args, i, &order.info)) {
    } else if (arg == L"-o" || arg == L"--output") {
      order.output = PathOf(OptionValue(args, i));
    } else if (arg == L"--stub") {
      order.stub = PathOf(OptionValue(args, i));
    } else if (arg == L"--layout") {
      order.layout = ParseLayout(OptionValue(args, i));
      order.layoutGiven = true;
    } else if (!arg.empty() && arg[0] == L'-') {
      // A folder whose name starts with a dash ends up here too, so it has to be given as ./-name.
      throw UsageError("unknown option '" + Narrow(arg) + "' (see diff --help)");
    } else {
      dirs.push_back(arg);
    }
  }
  // An empty value for -o counts as a missing one.
  if (dirs.size() != 2 || order.output.empty()) throw UsageError("diff needs ORIGINAL MODIFIED -o PATCH (see diff --help)");
  order.against = dirs[0];
  // PlanDiff runs to its end before MakeModPatch is entered, so an exception while comparing
  // leaves the patch unstarted.
  return MakeModPatch(order, PlanDiff(dirs[0], dirs[1]));
}

}  // namespace tool
