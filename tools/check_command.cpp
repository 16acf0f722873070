// linkpatch-tool check: a dry run of a patch, printing exactly what the
// patch executable would print and changing nothing.
#include <cstdio>

#include "platform/console.h"
#include "tools/dry_run.h"
#include "tools/patch_info.h"
#include "tools/stub_counts.h"
#include "tools/tool.h"

namespace tool {
namespace {

const char kCheckDescription[] =
    "Dry run: prints exactly the lines that running the patch executable PATCH in\n"
    "DIR (default: the current directory) would print, up to \"Success!\" (without\n"
    "the closing prompt), using the record counts PATCH's own patcher expects.\n"
    "Nothing is written: the archives and the index are opened for reading only,\n"
    "and entries the run would expand are expanded in memory. Then, on standard\n"
    "error, how many entries would be applied, refused and expanded, and how much\n"
    "the archives would grow.\n"
    "\n"
    "A patch that carries CRC-32s of its table and data blocks (build and diff\n"
    "write them) is refused when one fails, before anything is run (\"damaged\n"
    "patch: entry #N\"). Where the patch knows its targets' contents, an entry\n"
    "whose target already holds its data is reported \"already applied\" on\n"
    "standard error, one whose target holds other contents than the patch was\n"
    "made for \"made for other contents\".\n"
    "\n"
    "Exit status: 0 every entry that isn't skipped would end in \"Done\", 1 it\n"
    "would not apply cleanly (an entry refused, an archive missing or with other\n"
    "record counts), 2 bad usage, PATCH is not a readable patch, or a read failed.\n";

}  // namespace

// Turns the end of a real or a dry run into the exit status. Refused archives are the one case
// where the callers differ: apply passes true and gets 2, check passes false and gets 1. Skipped
// entries don't count against a run: 3 done, 1 skipped and 0 refused gives 0.
int ExitStatusOf(const RunResult& result, bool refusedArchivesFail) {
  switch (result.end) {
    case RunEnd::NoPatch:
    case RunEnd::Failed:
      return 2;
    case RunEnd::ArchivesRefused:
      return refusedArchivesFail ? 2 : 1;
    case RunEnd::Completed:
      return result.refused == 0 ? 0 : 1;
  }
  // Reached if end holds none of the values above; such a run counts as failed.
  return 2;
}

// Goes to standard error, so that standard output holds just the lines the patch itself would
// print.
void PrintDryRunSummary(const DryRun& dry) {
  std::fprintf(stderr,
               "would apply %u, refuse %u, skip %u entries; would expand %u; archives would grow by %llu bytes; "
               "%llu bytes overwritten\n",
               dry.result.done, dry.result.refused, dry.result.skipped, dry.result.expanded,
               static_cast<unsigned long long>(ArchiveGrowth(dry.changes)),
               static_cast<unsigned long long>(BytesOverwritten(dry.changes)));
}

namespace {

int Check(const Invocation& in) {
  // DIR may also come as the second operand, which is why the command below allows two.
  const std::wstring dir = in.Dir(1);
  const std::wstring patch = Absolute(in.operands()[0]);
  PatchInfo info;
  const bool checked = VerifyPatch(patch, &info) == InfoStatus::Ok;
  const ExpectedCounts counts = PatchCounts(patch);
  EnterDirectory(dir);
  // Must follow EnterDirectory, because the targets are found in the current directory, and needs
  // the info of a patch that passed VerifyPatch.
  if (checked) WarnAboutTargets(patch, info);
  const DryRun dry = RunDry(patch, counts);
  // RunDry has gathered the whole output by now; it is written in one piece and flushed so that it
  // comes before the summary.
  platform::ConsoleWrite(dry.output.data(), dry.output.size());
  platform::ConsoleFlush();
  PrintDryRunSummary(dry);
  return ExitStatusOf(dry.result, false);
}

}  // namespace

const Command kCheckCommand = {
    "check", "dry-run a patch: the lines it would print, changing nothing", "PATCH [DIR] [--dir DIR]",
    kCheckDescription, {kDirOption}, 1, 2, Check,
};

}  // namespace tool
