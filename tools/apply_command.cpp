// linkpatch-tool apply, undo and backup: a patch run without the prompt,
// with an undo file to take it out again.
#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "tools/apply.h"
#include "tools/atomic_file.h"
#include "tools/patch_info.h"
#include "tools/dry_run.h"
#include "tools/json.h"
#include "tools/overlay_fs.h"
#include "tools/progress.h"
#include "tools/run_report.h"
#include "tools/stub_counts.h"
#include "tools/tool.h"
#include "tools/undo_file.h"

namespace tool {
namespace {

// The exit statuses told here come from ExitStatusOf with refusedArchivesFail set: archives that
// are refused as a whole count as a failed run, 2, where check gives 1 for them.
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
    "messages: its lines (\"lines\"), each entry's ending, the counts of applied,\n"
    "refused, skipped and expanded entries, and the undo file (null for none).\n"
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

const char kBackupDescription[] =
    "Writes the undo file that 'apply' would write for PATCH and the installation\n"
    "in DIR (default: the current directory), without applying anything; run the\n"
    "patch executable itself afterwards, and 'linkpatch-tool undo FILE' takes it\n"
    "out again.\n"
    "\n"
    "Exit status: 0 written, 2 bad usage, unreadable input or a failed dry run.\n";

// Settles all that depends on the caller's directory, enters DIR, and leaves the dry run, the undo
// file and the real run to ApplyPatch. The order matters: relative paths for the patch and the
// undo file must be made absolute before EnterDirectory, while the targets can be looked at only
// after it.
int Apply(const Invocation& in) {
  const std::wstring patch = Absolute(in.operands()[0]);
  PatchInfo info;
  // Any status but Ok that comes back here doesn't end the command: the run still goes ahead,
  // without the warnings about targets, which need a filled info.
  const bool checked = VerifyPatch(patch, &info) == InfoStatus::Ok;
  ApplyOptions options;
  // Without --undo the name stays empty, and ApplyPatch makes one up in the current directory,
  // which is DIR by then.
  if (in.Has("--undo")) options.undoFile = Absolute(in.Value("--undo"));
  options.counts = PatchCounts(patch);
  options.progress = platform::IsTerminal(platform::StandardStream::Error);
  const bool json = in.Has("--json");
  StringRunOutput lines;
  // Catches the run's messages so that they can go into the document; with output left null they
  // would go to standard output and mix with the JSON.
  if (json) options.output = &lines;
  EnterDirectory(in.Dir());
  // Looked at before the run, so that a bad choice of name ends the command early, ahead of the
  // warnings and the dry run.
  if (!options.undoFile.empty()) RequireNewFilePath(options.undoFile, std::wstring(), "undo file");
  if (checked) WarnAboutTargets(patch, info);
  const ApplyResult result = ApplyPatch(patch, options);
  if (json) {
    Json document;
    document.BeginObject().Field("patch", Narrow(patch)).Field("status", result.status);
    AddRunFields(document, patch, lines.Text(), result.run, result.entries);
    document.Key("summary").BeginObject().Field("applied", result.run.done).Field("refused", result.run.refused);
    document.Field("skipped", result.run.skipped).Field("expanded", result.run.expanded).EndObject();
    document.Key("undoFile");
    result.undoFile.empty() ? document.Null() : document.Value(Narrow(result.undoFile));
    document.EndObject();
    std::fputs(document.Text().c_str(), stdout);
    // Returns before the plain messages below: the undo file's name is already in the document.
    return result.status;
  }
  // Sends out the run's messages before the closing line goes to standard error, so that the two
  // come in order on a terminal.
  platform::ConsoleFlush();
  if (!result.undoFile.empty())
    std::fprintf(stderr, "undo file: %s\n", Narrow(result.undoFile).c_str());
  else
    std::fprintf(stderr, "nothing changed: no undo file written\n");
  return result.status;
}

int Undo(const Invocation& in) {
  // Read before EnterDirectory, so a relative FILE is taken from the caller's directory; its
  // contents are in memory from here on.
  const UndoData undo = ReadUndoFile(in.operands()[0]);
  EnterDirectory(in.Dir());
  // What undo reads to check the files and writes back, for the progress line.
  const bool force = in.Has("--force");
  uint64_t bytes = 0;
  for (const UndoFileRecord& file : undo.files)
    for (const UndoRange& range : file.ranges) {
      // The part of the range that the file still has after the apply is what the check can read.
      // For a range at 900 of 300 bytes in a file of 1000 that is 100 bytes. The test of the
      // offset keeps the unsigned subtraction from wrapping when the range starts at or past the
      // end; --force reads nothing for the check.
      if (!force && range.offset < file.appliedLength)
        bytes += std::min(range.length, file.appliedLength - range.offset);
      bytes += range.original.size();
    }
  std::string problem;
  UndoOutcome outcome;
  {
    // The block takes the counting file system out of force before the outcome is printed. The
    // objects go in reverse order, so installed ends while counted, which it points to, still
    // exists, and counted ends before progress.
    Progress progress(Progress::ShownOnStandardError());
    progress.Begin("undoing", 0, bytes);
    ProgressFileSystem counted(progress);
    ScopedFileSystem installed(&counted);
    outcome = Restore(undo, force, &problem);
  }
  if (outcome == UndoOutcome::Refused) {
    std::fprintf(stderr,
                 "linkpatch-tool: undo refused, nothing was changed: %s (if a later patch changed these files, "
                 "undo that one first)\n",
                 problem.c_str());
    return 1;
  }
  std::printf("restored the installation as it was before %s:", undo.patchName.c_str());
  // The lengths are compared too, since a file that was only appended to has no ranges but is
  // still cut back.
  for (const UndoFileRecord& file : undo.files)
    if (!file.ranges.empty() || file.appliedLength != file.originalLength) std::printf(" %s", file.name.c_str());
  std::printf("\n");
  return 0;
}

int Backup(const Invocation& in) {
  if (!in.Has("--output")) throw UsageError("backup needs -o FILE (see 'linkpatch-tool backup --help')");
  const std::wstring patch = Absolute(in.operands()[0]);
  // Both paths are made absolute before EnterDirectory, or a relative one would be looked for in
  // DIR.
  const std::wstring output = Absolute(in.Value("--output"));
  const ExpectedCounts counts = PatchCounts(patch);
  EnterDirectory(in.Dir());
  RequireNewFilePath(output, std::wstring(), "undo file");
  Progress progress(Progress::ShownOnStandardError());
  // The total of bytes is 0 because what the run will write isn't known before the dry run; the
  // number of entries is given instead.
  progress.Begin("checking", PatchEntryCount(patch), 0);
  const DryRun dry = RunDry(patch, counts, &progress);
  progress.End();
  if (dry.result.end == RunEnd::Failed) {
    std::string last = dry.output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    // Quotes the last line of the run's messages as the reason: "one\ntwo\n" gives "two". With no
    // line break left, rfind returns npos, and npos + 1 is 0, so the whole text is taken; empty
    // output gives an empty reason.
    throw UsageError("the dry run failed: no undo file written (" + last.substr(last.rfind('\n') + 1) + ")");
  }
  // Keeps the file name without its directory, in UTF-8; undo prints it when it reports what was
  // taken out.
  UndoData undo = PlanUndo(WideToUtf8(platform::WidePath(PathOf(patch).filename())), dry);
  undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
  WriteUndoFile(output, undo);
  size_t ranges = 0;
  uint64_t saved = 0;
  for (const UndoFileRecord& file : undo.files)
    for (const UndoRange& range : file.ranges) {
      ++ranges;
      saved += range.original.size();
    }
  std::printf("%s: %zu ranges in %zu files, %llu original bytes saved\n", Narrow(output).c_str(), ranges,
              undo.files.size(), static_cast<unsigned long long>(saved));
  return 0;
}

}  // namespace

// The two numbers before the function are the fewest and the most operands. Apply reads
// operands()[0] without looking at the count, so the lower one must stay at least 1; the same
// holds for undo and backup.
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
