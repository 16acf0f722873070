// linkpatch-tool diff: a patch that turns one installation into another.
#include <cstdio>

#include "platform/path.h"
#include "io/atomic_file.h"
#include "install/mod_files.h"
#include "cli/stock_source.h"
#include "cli/mod_patch.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

// Makes a patch out of the differences between two installations. Diff turns the options into a
// ModPatchOrder and checks the output path, PlanDiff works out the changes between the two
// folders, and MakeModPatch takes both and supplies the exit status. ORIGINAL is read through a
// StockSource, which has to be set up before the comparison; MODIFIED gets none.
const char kDiffDescription[] =
    "Compares every entry of the installation in ORIGINAL with the same entry in\n"
    "MODIFIED (both with the same record counts), by their plain contents, and\n"
    "writes PATCH: a patch executable that makes every entry of ORIGINAL equal to\n"
    "MODIFIED's. An entry whose record and stored bytes are the same in both is\n"
    "the same and is not read further; the others are read and compared by their\n"
    "plain contents. Each entry that differs becomes a whole-entry patch, or a\n"
    "motion patch when every changed byte lies in its motion block. An entry whose\n"
    "size differs, one that must be read and does not, a change to a compressed\n"
    "entry 0 (which no patch can reach) or no difference at all is refused, and\n"
    "nothing is written.\n"
    "The patch is stamped with ORIGINAL's record counts, for the layout whose\n"
    "built-in counts ORIGINAL has (the first when neither or both), and records a\n"
    "CRC-32 of each target's contents in ORIGINAL. PATCH must not exist.\n"
    "When ORIGINAL has mods installed (undo files beside its archives), diff\n"
    "compares with its stock contents, as build does (see 'linkpatch-tool build\n"
    "--help'), and says so on standard error; --against-current takes ORIGINAL as\n"
    "it stands. MODIFIED is always taken as it stands.\n"
    "It keeps --name, --version, --author and --description, as build does.\n"
    "With --json, standard output holds one JSON document in place of the line,\n"
    "as build --json prints it (see docs/JSON.md).\n"
    "\n"
    "Exit status: 0 written, 2 refused or bad usage.\n";

int Diff(const Invocation& in) {
  ModPatchOrder order;
  order.output = PathOf(in.Value("--output"));
  order.stub = ChosenStub(in);
  // Kept apart from the layout itself, so that a layout the user chose can be told from the
  // default, which depends on ORIGINAL's record counts.
  order.layoutGiven = in.Has("--layout");
  if (order.layoutGiven) order.layout = ParseLayout(in.Value("--layout"));
  order.info = InfoFrom(in);
  if (order.output.empty()) throw UsageError("diff needs -o PATCH (see 'linkpatch-tool diff --help')");
  // Checked before the two installations are compared, so an output path that can't be used is
  // reported without first waiting for that work.
  RequireNewFilePath(platform::WidePath(order.output), in.operands()[0], "patch");
  order.against = in.operands()[0];
  // ORIGINAL is what the patch is for: its stock contents. MODIFIED is what
  // it makes, as it stands.
  const StockSource source(in.operands()[0], in.Has("--against-current"));
  order.json = in.Has("--json");
  // PlanDiff is evaluated as an argument, so the comparison is complete before MakeModPatch
  // begins. If it throws, MakeModPatch is not entered at all.
  return MakeModPatch(order, PlanDiff(in.operands()[0], in.operands()[1]));
}

}  // namespace

// Exactly two operands are accepted, so Diff can use operands()[0] and [1] without testing for
// them. WithInfoOptions wraps the list to go with the InfoFrom call in Diff.
const Command kDiffCommand = {
    "diff",
    "make a patch that turns one installation into another",
    "ORIGINAL MODIFIED -o PATCH [--against-current] [--stub STUB|--windows]\n"
    "                            [--layout first|second|N] [--json]",
    kDiffDescription,
    WithInfoOptions({
        {"--output", "-o", "PATCH", "the patch executable to write (must not exist)"},
        {"--stub", nullptr, "STUB", "the patcher program to append the payload to"},
        {"--windows", nullptr, nullptr,
         "build on the Windows patcher the release carries\n(share/linkpatch/linkpatch.exe), for players on Windows"},
        {"--layout", nullptr, "LAYOUT", "the game data layout the patch is for (default: the\none ORIGINAL's record counts match)"},
        {"--against-current", nullptr, nullptr,
         "take ORIGINAL as it stands, with the mods installed in\nit, not its stock contents"},
        kJsonOption,
    }),
    2,
    2,
    Diff,
};

}  // namespace tool
