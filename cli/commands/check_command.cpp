// linkpatch-tool check: a dry run of a patch, printing exactly what the
// patch executable would print and changing nothing.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/path.h"
#include "dryrun/dry_run.h"
#include "patch/patch_info.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/run_report.h"
#include "patch/stub_counts.h"
#include "base/display_text.h"
#include "manager/mods.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"
#include "install/target_warnings.h"

namespace tool {
namespace {

// Runs a patch against an installation without writing to it, and reports the outcome as text or
// as one JSON document. Check first gathers what is known before the run (changed game files,
// target warnings, installed mods) into a list of warnings and a LedgerMeeting, then passes the
// patch and its record counts to RunDry. PrintJson or PrintDryRunSummary shows the result. Both
// forms return the same status, taken from the dry run and raised when installed mods stand in the
// way. In text form standard output carries only the run's own lines; the rest goes to standard
// error.
const char kCheckDescription[] =
    "Dry run: prints exactly the lines that running the patch executable PATCH in\n"
    "DIR (default: the current directory) would print, up to \"Success!\" (without\n"
    "the closing prompt), using the record counts PATCH's own patcher expects.\n"
    "Nothing is written: the archives and the index are opened for reading only,\n"
    "and entries the run would expand are expanded in memory. Then, on standard\n"
    "error, how many entries would be applied, refused and expanded, how much the\n"
    "archives would grow, and how many bytes the run would write (each once) and\n"
    "how many of them over bytes the files hold now.\n"
    "\n"
    "With --json, standard output holds one JSON document instead: the lines the\n"
    "run would print (\"lines\"), each entry's ending, the counts of entries\n"
    "that would be applied, refused and skipped and of targets expanded\n"
    "(\"summary\", as apply --json has it), the warnings (\"warnings\"), the\n"
    "growth and bytes written (\"changes\") and the files that would change\n"
    "(see docs/JSON.md).\n"
    "\n"
    "A patch that carries CRC-32s of its table and data blocks (build and diff\n"
    "write them) is refused when one fails, before anything is run (\"damaged\n"
    "patch: entry #N\"). Where the patch knows its targets' contents, an entry\n"
    "whose target already holds its data is reported \"already applied\" on\n"
    "standard error, one whose target holds other contents than the patch was\n"
    "made for \"made for other contents\".\n"
    "\n"
    "Where the mods folder lists installed mods whose bytes PATCH would\n"
    "overwrite, check names them and exits as apply would: 1, for apply refuses\n"
    "such a patch unless --overwrite is given (with it, as apply --overwrite).\n"
    "\n"
    "Exit status: 0 every entry that isn't skipped would end in \"Done\", 1 it\n"
    "would not apply cleanly (an entry refused, an archive missing or with other\n"
    "record counts, or apply would refuse it for installed mods), 2 bad usage,\n"
    "PATCH is not a readable patch, or a read failed.\n";

// What apply would meet in the ledger: the installed mod the patch is, the
// installed mods whose bytes it overwrites, and whether that refuses it.
struct LedgerMeeting {
  // Empty when the patch is not among the installed mods; the JSON form relies on that to tell the
  // two cases apart.
  std::string already;
  std::vector<std::string> conflicts;
  // Derived from conflicts and --overwrite together, so conflicts can be filled while this stays
  // false.
  bool refused = false;
  OutsideChange changedOutside;  // the game files changed since the tool last did
};

// The status is passed in, not worked out from dry, because Check may have raised it for installed
// mods.
void PrintJson(const std::wstring& patch, const DryRun& dry, int status, const std::vector<std::string>& warnings,
               const LedgerMeeting& meeting) {
  Json json;
  json["patch"] = WideToUtf8(patch);
  json["status"] = status;
  AddRunFields(json, patch, dry.output, dry.result, dry.entries, warnings);
  json["changes"] = {{"archiveGrowth", ArchiveGrowth(dry.changes)},
                     {"bytesWritten", BytesWritten(dry.changes)},
                     {"bytesOverwritten", BytesOverwritten(dry.changes)}};
  Json files = Json::array();
  for (const FileChange& change : dry.changes)
    files.push_back({{"file", WideToUtf8(change.path)}, {"length", change.originalLength}, {"newLength", change.length}});
  json["files"] = std::move(files);
  // No installed mod gives a default-constructed Json in place of an empty string, so a reader
  // can't mistake it for a name.
  json["installedAlready"] = meeting.already.empty() ? Json() : Json(meeting.already);
  json["overwrites"] = meeting.conflicts;
  json["refusedForConflicts"] = meeting.refused;
  json["changedOutside"] = ChangedOutsideJson(meeting.changedOutside);
  std::fputs(JsonText(json).c_str(), stdout);
}

// The dry run's figures, one line on standard error.
void PrintDryRunSummary(const DryRun& dry) {
  // The casts make the three figures match %llu whatever integer type the helpers return.
  std::fprintf(stderr,
               "would apply %u, refuse %u, skip %u entries; would expand %u; archives would grow by %llu bytes; "
               "%llu bytes written, %llu of them over existing bytes\n",
               dry.result.done, dry.result.refused, dry.result.skipped, dry.result.expanded,
               static_cast<unsigned long long>(ArchiveGrowth(dry.changes)),
               static_cast<unsigned long long>(BytesWritten(dry.changes)),
               static_cast<unsigned long long>(BytesOverwritten(dry.changes)));
}


int Check(const Invocation& in) {
  const std::wstring dir = in.Dir(1);
  const std::wstring patch = GivenPath(in.operands()[0]);
  PatchInfo info;
  // Any status but Ok leaves checked false; the run then goes on without target warnings, since
  // info is read only when checked is true.
  const bool checked = VerifyPatch(patch, &info) == InfoStatus::Ok;
  // The same counts serve the search for installed conflicts and the dry run, so both judge the
  // patch by one set of figures.
  const ExpectedCounts counts = PatchCounts(patch);
  Installation here(dir);
  RequireFolder(here);
  std::vector<std::string> warnings;
  LedgerMeeting meeting;
  // First, as apply says it: the game files changed since the tool last did.
  meeting.changedOutside = ChangedOutsideNow(here);
  const std::string changedOutside = ChangedOutsideLine(here, meeting.changedOutside);
  if (!changedOutside.empty()) warnings.push_back(changedOutside);
  if (checked)
    for (std::string& warning : TargetWarnings(here.Files(), patch, info)) warnings.push_back(std::move(warning));
  // Printed with --json too, although the document repeats them under "warnings"; standard output
  // stays pure JSON because these go to standard error.
  for (const std::string& warning : warnings) std::fprintf(stderr, "linkpatch-tool: warning: %s\n", warning.c_str());
  // The mods installed here (the ledger's) that apply would refuse to
  // overwrite without --overwrite.
  meeting.conflicts = InstalledConflictsOf(here, patch, counts, &meeting.already);
  // With one conflicting mod and no --overwrite this is true. With --overwrite the mod is still
  // listed, but refused stays false and the exit status is left alone.
  meeting.refused = !meeting.conflicts.empty() && !in.Has("--overwrite");
  // The JSON form skips these lines, for it carries the same facts in "overwrites" and
  // "installedAlready".
  if (!in.Has("--json")) {
    for (const std::string& conflict : meeting.conflicts)
      std::fprintf(stderr, "linkpatch-tool: warning: would overwrite installed mod %s\n",
                   DisplayText(conflict).c_str());
    if (!meeting.already.empty())
      std::fprintf(stderr, "linkpatch-tool: warning: installed already as %s: apply would write nothing\n",
                   DisplayText(meeting.already).c_str());
  }
  Progress progress(Progress::ShownOnStandardError());
  progress.Begin("checking", PatchEntryCount(patch), 0);
  // The dry run is made even when meeting.refused is true, so the user still sees what the patch
  // would do once --overwrite is given.
  const DryRun dry = RunDry(here.Files(), patch, counts, &progress);
  progress.End();
  int status = ExitStatusOf(dry.result, false);
  // Only a status of 0 is raised. A nonzero one already tells of trouble in the run itself and
  // must not be replaced: a 2 stays 2.
  if (meeting.refused && status == 0) status = 1;
  if (in.Has("--json")) {
    PrintJson(patch, dry, status, warnings, meeting);
    return status;
  }
  // Written by pointer and length, so the run's bytes pass through without being read as a format
  // string. The flush comes before the lines on standard error, to keep the order right where both
  // streams share a terminal.
  platform::ConsoleWrite(dry.output.data(), dry.output.size());
  platform::ConsoleFlush();
  // The run's line ("Can't open LINKDATA2.BIN") is the patcher's own; why.
  if (!dry.result.openFailure.empty()) std::fprintf(stderr, "linkpatch-tool: %s\n", dry.result.openFailure.c_str());
  PrintDryRunSummary(dry);
  if (meeting.refused)
    std::fprintf(stderr, "linkpatch-tool: apply would refuse this patch, for it overwrites installed mods "
                         "(--overwrite allows it)\n");
  return status;
}

}  // namespace

// At least one operand is required, which is what lets Check read operands()[0] without a test.
// The optional second one is DIR, the operand that Dir(1) refers to.
const Command kCheckCommand = {
    "check", "dry-run a patch: the lines it would print, changing nothing",
    "PATCH [DIR] [--dir DIR] [--overwrite] [--json]", kCheckDescription,
    {kDirOption, {"--overwrite", nullptr, nullptr, "as apply --overwrite: installed mods' bytes may be overwritten"},
     kJsonOption},
    1, 2, Check,
};

}  // namespace tool
