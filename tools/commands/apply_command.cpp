// linkpatch-tool apply, undo and backup: a patch run without the prompt,
// with an undo file to take it out again.
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "tools/journal/apply.h"
#include "tools/io/atomic_file.h"
#include "base/display_text.h"
#include "patch/patch_info.h"
#include "tools/dryrun/dry_run.h"
#include "tools/journal/held_files.h"
#include "tools/cli/json.h"
#include "tools/dryrun/overlay_fs.h"
#include "tools/cli/progress.h"
#include "tools/cli/run_report.h"
#include "patch/stub_counts.h"
#include "tools/cli/tool.h"
#include "tools/commands/commands.h"
#include "tools/journal/undo_format.h"
#include "tools/journal/undo_plan.h"
#include "tools/journal/undo_restore.h"

namespace tool {
namespace {

const char kApplyDescription[] =
    "Runs the patch executable PATCH's patch run against the installation in DIR\n"
    "(default: the current directory): the same checks, the same messages on\n"
    "standard output and the same file changes as PATCH itself, with the record\n"
    "counts PATCH's patcher expects, but no prompt. On a terminal, standard error\n"
    "shows the progress.\n"
    "\n"
    "Before it changes anything it writes an undo file (default: in DIR, named\n"
    "after PATCH and the time; --undo FILE to choose) and flushes it to disk;\n"
    "'linkpatch-tool undo FILE' takes the patch out again. No undo file is written\n"
    "when the run would change nothing.\n"
    "\n"
    "A patch whose table or data fails its CRC-32 is refused before anything is\n"
    "written (\"damaged patch: entry #N\"); targets that already hold an entry's\n"
    "data, or other contents than the patch was made for, are reported on\n"
    "standard error (\"already applied\", \"made for other contents\").\n"
    "\n"
    "With --json, standard output holds one JSON document instead of the run's\n"
    "messages: its lines (\"lines\"), each entry's ending, the counts of entries\n"
    "applied, refused and skipped and of targets expanded (\"summary\", as\n"
    "check --json has it), the warnings (\"warnings\") and the undo file (null\n"
    "for none); see docs/JSON.md.\n"
    "\n"
    "Exit status: 0 every entry that isn't skipped ended in \"Done\", 1 some entry\n"
    "was refused, 2 the run failed before or during the entries (or bad usage).\n";

const char kUndoDescription[] =
    "Puts the installation in DIR (default: the current directory) back byte for\n"
    "byte as it was before the apply (or patch run) that undo file FILE was written\n"
    "for: the original bytes and index records are written back and the archives\n"
    "cut to their old lengths. First it checks that the installation is as that\n"
    "apply left it, and refuses otherwise (for example when a later patch changed\n"
    "the same bytes: undo the patches newest first). --force skips that check.\n"
    "\n"
    "Exit status: 0 restored, 1 refused, 2 bad usage or an unreadable undo file.\n";

// The "newest first" promised here is the order UndoFilesHere returns: Installed prints the list
// as it comes and doesn't sort.
const char kInstalledDescription[] =
    "Lists the undo files beside the archives in DIR (default: the current\n"
    "directory), newest first, each with its patch, when it was made and whether\n"
    "'linkpatch-tool undo' can take it out now (and why not); then each file\n"
    "named *.undo there that is damaged or no undo file, with why. Changes nothing.\n";

const char kBackupDescription[] =
    "Writes the undo file that 'apply' would write for PATCH and the installation\n"
    "in DIR (default: the current directory), without applying anything; run the\n"
    "patch executable itself afterwards, and 'linkpatch-tool undo FILE' takes it\n"
    "out again.\n"
    "\n"
    "Exit status: 0 written, 2 bad usage, unreadable input or a failed dry run.\n";

// Collects the options, hands the whole run to ApplyPatch, then reports its result either as one
// JSON document or as lines on standard error. The exit status comes from ExitStatusOf on each
// path, so the document's "status" and the process's status agree.
int Apply(const Invocation& in) {
  // Made absolute before EnterDirectory, as are the undo file's name here and the file names in
  // Undo and Backup: a relative name means the directory the user started in, not DIR.
  const std::wstring patch = platform::Absolute(in.operands()[0]);
  ApplyOptions options;
  if (in.Has("--undo")) options.undoFile = platform::Absolute(in.Value("--undo"));
  options.counts = PatchCounts(patch);
  // The run's lines come through the progress line, which counts its
  // entries and the bytes it reads and writes.
  Progress progress(platform::IsTerminal(platform::StandardStream::Error));
  ProgressRunOutput shown(progress);
  options.progress = &progress;
  const bool json = in.Has("--json");
  StringRunOutput lines;
  // With --json the run's lines are gathered in a string, since standard output may hold nothing
  // but the document; otherwise they go out through the progress line. The cast gives both arms of
  // the conditional one pointer type.
  options.output = json ? static_cast<RunOutput*>(&lines) : &shown;
  EnterDirectory(in.Dir());
  // Only a name the user chose is checked here. An empty undoFile leaves the naming to ApplyPatch,
  // which reports the name in result.undoFile.
  if (!options.undoFile.empty()) RequireNewFilePath(options.undoFile, std::wstring(), "undo file");
  platform::CatchInterrupts();
  // An interrupt doesn't end the process on the spot: the run asks this function and stops at a
  // point of its own choosing, which is how the files can stay consistent.
  options.shouldStop = [] { return platform::InterruptRequested(); };
  std::vector<std::string> warnings;
  // Holds a reference to the local vector, so options.warn must not be called after this function
  // returns. Each warning is shown at once and also kept for the JSON document.
  options.warn = [&warnings](const std::string& warning) {
    std::fprintf(stderr, "linkpatch-tool: warning: %s\n", warning.c_str());
    warnings.push_back(warning);
  };
  const ApplyResult result = ApplyPatch(patch, options);
  shown.Finish();
  progress.End();
  // This branch returns before the closing messages below, so under --json the undo file is named
  // only in the document, where null stands for none.
  if (json) {
    Json document;
    document["patch"] = WideToUtf8(patch);
    document["status"] = ExitStatusOf(result);
    AddRunFields(document, patch, lines.Text(), result.run, result.entries, warnings);
    document["undoFile"] = result.undoFile.empty() ? Json() : Json(WideToUtf8(result.undoFile));
    std::fputs(JsonText(document).c_str(), stdout);
    return ExitStatusOf(result);
  }
  platform::ConsoleFlush();
  // The run's line ("Can't open LINKDATA2.BIN") is the patcher's own; why.
  if (!result.run.openFailure.empty()) std::fprintf(stderr, "linkpatch-tool: %s\n", result.run.openFailure.c_str());
  // Tested before the general endings: otherwise the run would fall through to "nothing changed",
  // which hides that it was interrupted.
  if (result.stoppedBeforeChange) {
    std::fprintf(stderr, "linkpatch-tool: interrupted before anything was changed: no undo file written\n");
    return ExitStatusOf(result);
  }
  // Skipped and refused entries count as dealt with: 3 done, 1 refused and 1 skipped give "after 5
  // of its entries". There is no return here, so the undo file is still named below.
  if (result.run.stopped)
    std::fprintf(stderr,
                 "linkpatch-tool: interrupted: the run stopped after %u of its entries, with the files consistent; "
                 "'linkpatch-tool undo %s' takes out what was applied\n",
                 result.run.done + result.run.refused + result.run.skipped, DisplayName(result.undoFile).c_str());
  if (!result.undoFile.empty())
    std::fprintf(stderr, "undo file: %s\n", DisplayName(result.undoFile).c_str());
  else
    std::fprintf(stderr, "nothing changed: no undo file written\n");
  return ExitStatusOf(result);
}

// Reads the undo file, checks it against the installation, writes the old bytes back and then
// reports. The check and the writing share one HeldInstallation, so that what was checked is what
// gets written.
int Undo(const Invocation& in) {
  const std::wstring file = platform::Absolute(in.operands()[0]);
  UndoData undo;
  std::vector<NamedUndo> others;
  // Running out of memory becomes a usage error only for this reading part, where "nothing was
  // changed" is certain because no write has begun.
  try {
    undo = ReadUndoFile(file);
    EnterDirectory(in.Dir());
    // The other undo files in DIR are handed to CheckRestore beside the one being undone. SameFile
    // compares the files and not the spelling of their paths, as the user may have named this one
    // through another path.
    for (NamedUndo& other : UndoFilesHere())
      if (!platform::SameFile(other.path, file)) others.push_back(std::move(other));
  } catch (const std::bad_alloc&) {
    throw UsageError("out of memory while reading the undo files: nothing was changed");
  }
  // Declared outside the block because the report below needs it after the held files and the
  // progress line are gone.
  RestorePlan plan;
  {
    // What undo writes back, for the progress line (the reads that check the
    // files come on top).
    uint64_t bytes = undo.expansions.size() * uint64_t{INDEX_RECORD_SIZE};
    // The total is the saved bytes of all ranges plus one index record per expansion: ranges of
    // 100 and 50 bytes with 2 expansions give 150 + 2 * INDEX_RECORD_SIZE.
    for (const UndoArchive& archive : undo.archives)
      for (const UndoRange& range : archive.ranges) bytes += range.original.size();
    Progress progress(Progress::ShownOnStandardError());
    progress.Begin("undoing", 0, bytes);
    ProgressFileSystem counted(progress, platform::CurrentFileSystem());
    HeldInstallation held(counted);
    // Every problem has to be found here, before the first write. --force is passed on as the flag
    // that drops the check of the files' present state.
    plan = CheckRestore(held, undo, in.Has("--force"), others);
    // Called without a look at plan.refused, which is tested only after the block: the message
    // "nothing was changed" relies on WriteRestore leaving the files alone for a refused plan.
    WriteRestore(held, plan);
  }
  if (plan.refused) {
    std::fprintf(stderr, "linkpatch-tool: undo refused, nothing was changed: %s\n", DisplayText(plan.problem).c_str());
    return 1;
  }
  const UndoCheck& check = plan.check;
  std::printf("restored the installation as it was before %s%s:", DisplayText(undo.patchName).c_str(),
              check.interrupted ? " (an apply that had stopped part way)" : "");
  // An archive is named when bytes were put back or when the apply had made it longer. One without
  // ranges that grew from 1000 to 1200 bytes is still listed, since it was cut.
  for (uint32_t k = 0; k < 5; ++k)
    if (!undo.archives[k].ranges.empty() || undo.archives[k].longestLength != undo.archives[k].originalLength)
      std::printf(" %s", GameFileName(k).c_str());
  // The index file is no member of undo.archives; its restored records are the expansions, so it
  // is named separately.
  if (!undo.expansions.empty()) std::printf(" %s", GameFileName(GAME_INDEX_FILE).c_str());
  std::printf("\n");
  if (check.keptCopies)
    std::printf("the copies it appended stay as unused space: a later patch appended after them\n");
  return 0;
}

// Does the first half of an apply: it plans the undo data in a dry run, fills in the name and
// time, and writes the file. The installation is only read.
int Backup(const Invocation& in) {
  if (!in.Has("--output")) throw UsageError("backup needs -o FILE (see 'linkpatch-tool backup --help')");
  const std::wstring patch = platform::Absolute(in.operands()[0]);
  const std::wstring output = platform::Absolute(in.Value("--output"));
  const ExpectedCounts counts = PatchCounts(patch);
  EnterDirectory(in.Dir());
  // Comes before the planning, so that a name that can't be used is reported without first reading
  // the archives.
  RequireNewFilePath(output, std::wstring(), "undo file");
  UndoData undo;
  std::string unheld;  // the first archive that can't be held, and why
  try {
    HeldInstallation held(platform::CurrentFileSystem());
    // Stops at the first archive with a reason, as one is enough for the message. The reason isn't
    // an error yet: PlanUndo still runs, and unheld is used only if it finds no changes.
    for (int k = 0; k < 5 && unheld.empty(); ++k) unheld = held.Why(k);
    undo = PlanUndo(held, patch, counts);
  } catch (const CMemoryException&) {
    throw UsageError("out of memory while saving the original bytes: no undo file written");
  } catch (const std::bad_alloc&) {
    throw UsageError("out of memory while saving the original bytes: no undo file written");
  }
  // An undo file without changes would restore nothing, so none is written. The archive that
  // couldn't be held is named first because it explains the empty plan better than the general
  // message does.
  if (!undo.Changes()) {
    // The patch run opens every archive for writing, alone: one that can't
    // be is why nothing would change.
    if (!unheld.empty()) throw UsageError("can't hold " + unheld + ": no undo file written");
    throw UsageError("the patch would change nothing here: no undo file written");
  }
  // The patch's name without its folder, and the time in seconds: Undo prints the name in its
  // report, Installed prints both.
  undo.patchName = WideToUtf8(platform::WidePath(PathOf(patch).filename()));
  undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
  WriteUndoFile(output, undo);
  size_t ranges = 0, files = 0;
  uint64_t saved = 0;
  for (const UndoArchive& archive : undo.archives) {
    for (const UndoRange& range : archive.ranges) {
      ++ranges;
      saved += range.original.size();
    }
    // The same rule as in Undo's report: an archive that only grew counts as a file though it adds
    // no range. With ranges in two archives, growth in a third and some expansions, the total is 4
    // files.
    if (!archive.ranges.empty() || archive.longestLength != archive.originalLength) ++files;
  }
  if (!undo.expansions.empty()) ++files;
  std::printf("%s: %zu ranges and %zu records in %zu files, %llu original bytes saved\n", DisplayName(output).c_str(),
              ranges, undo.expansions.size(), files, static_cast<unsigned long long>(saved));
  return 0;
}

// Tries the undo check for each file found, without writing, and prints the outcome as that file's
// state.
int Installed(const Invocation& in) {
  EnterDirectory(in.Dir(0));
  std::vector<DamagedUndo> damaged;
  const std::vector<NamedUndo> found = UndoFilesHere(&damaged);
  if (found.empty() && damaged.empty()) std::printf("no undo files here\n");
  for (const NamedUndo& item : found) {
    // Each undo file is judged with all the rest as its others, as Undo would do for it. Plain
    // path comparison is enough here, because all the paths come from the same listing.
    std::vector<NamedUndo> others;
    for (const NamedUndo& other : found)
      if (other.path != item.path) others.push_back(other);
    std::string state;
    // An exception becomes this item's state, so one file that can't be checked doesn't hide the
    // ones after it. The held files are let go at the end of each round, before the next item
    // takes them.
    try {
      HeldInstallation held(platform::CurrentFileSystem());
      // False stands where Undo passes --force: the answer is for an undo with the full check. No
      // WriteRestore follows, which keeps this command free of changes.
      const RestorePlan plan = CheckRestore(held, item.undo, false, others);
      state = !plan.refused ? (plan.check.interrupted ? "can be undone now (an apply that stopped part way)"
                                                      : "can be undone now")
                            : "can't be undone now: " + plan.problem;
    } catch (const std::exception& e) {
      state = std::string("can't be checked: ") + e.what();
    }
    const std::time_t made = static_cast<std::time_t>(item.undo.createdTime);
    // The "?" stays when localtime can't convert the stored time, for example one far out of
    // range, since the number comes from the file.
    char stamp[32] = "?";
    if (const std::tm* local = std::localtime(&made)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    std::printf("%s  %s  %s: %s\n", DisplayName(platform::WidePath(PathOf(item.path).filename())).c_str(), stamp,
                DisplayText(item.undo.patchName).c_str(), DisplayText(state).c_str());
  }
  for (const DamagedUndo& item : damaged)
    std::printf("%s  damaged, can't be used: %s\n", DisplayName(platform::WidePath(PathOf(item.path).filename())).c_str(),
                DisplayText(item.error).c_str());
  return 0;
}

}  // namespace

// The two 1s are the least and the greatest number of operands. Apply reads operands()[0] without
// testing for it, as Undo and Backup do, so the least must not drop to 0.
const Command kApplyCommand = {
    "apply",
    "run a patch without the prompt, writing an undo file first",
    "PATCH [--dir DIR] [--undo FILE] [--json]",
    kApplyDescription,
    {kDirOption, {"--undo", nullptr, "FILE", "the undo file to write (default: in DIR, named after\nPATCH and the time)"},
     kJsonOption},
    1,
    1,
    Apply,
};

const Command kUndoCommand = {
    "undo",
    "put an installation back as it was before an apply",
    "FILE [--dir DIR] [--force]",
    kUndoDescription,
    {kDirOption,
     {"--force", nullptr, nullptr, "restore without checking that the files are as the\napply left them"}},
    1,
    1,
    Undo,
};

const Command kInstalledCommand = {
    "installed",
    "list the undo files beside the archives and what can be undone",
    "[DIR] [--dir DIR]",
    kInstalledDescription,
    {kDirOption},
    0,
    1,
    Installed,
};

// The table doesn't enforce --output, though the usage line shows it as needed: Backup tests for
// it and throws.
const Command kBackupCommand = {
    "backup",
    "write the undo file of a patch without applying it",
    "PATCH [--dir DIR] -o FILE",
    kBackupDescription,
    {kDirOption, {"--output", "-o", "FILE", "the undo file to write"}},
    1,
    1,
    Backup,
};

}  // namespace tool
