// linkpatch-tool apply, undo and backup: a patch run without the prompt,
// with an undo file to take it out again.
#include <cstdio>

#include "platform/console.h"
#include "platform/terminal.h"
#include "tools/apply.h"
#include "tools/patch_info.h"
#include "tools/stub_counts.h"
#include "tools/tool.h"
#include "tools/undo_file.h"

namespace tool {
namespace {

const char kApplyHelp[] =
    "usage: linkpatch-tool apply PATCH [--dir DIR] [--undo FILE]\n"
    "\n"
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
    "Exit status: 0 every entry that isn't skipped ended in \"Done\", 1 some entry\n"
    "was refused, 2 the run failed before or during the entries (or bad usage).\n";

const char kUndoHelp[] =
    "usage: linkpatch-tool undo FILE [--dir DIR] [--force]\n"
    "\n"
    "Puts the installation in DIR (default: the current directory) back byte for\n"
    "byte as it was before the apply (or patch run) that undo file FILE was written\n"
    "for: the original bytes and index records are written back and the archives\n"
    "cut to their old lengths. First it checks that the installation is as that\n"
    "apply left it, and refuses otherwise (for example when a later patch changed\n"
    "the same bytes: undo the patches newest first). --force skips that check.\n"
    "\n"
    "Exit status: 0 restored, 1 refused, 2 bad usage or an unreadable undo file.\n";

const char kBackupHelp[] =
    "usage: linkpatch-tool backup PATCH [--dir DIR] -o FILE\n"
    "\n"
    "Writes the undo file that 'apply' would write for PATCH and the installation\n"
    "in DIR (default: the current directory), without applying anything; run the\n"
    "patch executable itself afterwards, and 'linkpatch-tool undo FILE' takes it\n"
    "out again.\n"
    "\n"
    "Exit status: 0 written, 2 bad usage, unreadable input or a failed dry run.\n";

struct Parsed {
  std::wstring first;  // PATCH or FILE
  std::wstring dir;
  std::wstring file;  // --undo or -o
  bool force = false;
};

// Parses "X [--dir DIR] [fileOption FILE] [--force]"; false for --help.
bool Parse(const Args& args, const char* help, const wchar_t* fileOption, bool allowForce, Parsed* parsed) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg == L"--help" || arg == L"-h") {
      std::fputs(help, stdout);
      return false;
    } else if (arg == L"--dir") {
      parsed->dir = OptionValue(args, i);
    } else if (fileOption != nullptr && arg == fileOption) {
      parsed->file = OptionValue(args, i);
    } else if (allowForce && arg == L"--force") {
      parsed->force = true;
    } else if (!arg.empty() && arg[0] == L'-') {
      throw UsageError("unknown option '" + Narrow(arg) + "' (see --help)");
    } else if (parsed->first.empty()) {
      parsed->first = arg;
    } else {
      throw UsageError("unexpected argument '" + Narrow(arg) + "' (see --help)");
    }
  }
  return true;
}

}  // namespace

int ApplyCommand(const Args& args) {
  Parsed parsed;
  if (!Parse(args, kApplyHelp, L"--undo", false, &parsed)) return 0;
  if (parsed.first.empty()) throw UsageError("apply needs PATCH (see apply --help)");
  const std::wstring patch = Absolute(parsed.first);
  PatchInfo info;
  const bool checked = VerifyPatch(patch, &info) == InfoStatus::Ok;
  ApplyOptions options;
  if (!parsed.file.empty()) options.undoFile = PathOf(Absolute(parsed.file));
  options.counts = PatchCounts(patch);
  options.progress = platform::IsTerminal(platform::StandardStream::Error);
  EnterDirectory(parsed.dir);
  if (checked) WarnAboutTargets(patch, info);
  const ApplyResult result = ApplyPatch(patch, options);
  platform::ConsoleFlush();
  if (!result.undoFile.empty())
    std::fprintf(stderr, "undo file: %s\n", result.undoFile.u8string().c_str());
  else
    std::fprintf(stderr, "nothing changed: no undo file written\n");
  return result.status;
}

int UndoCommand(const Args& args) {
  Parsed parsed;
  if (!Parse(args, kUndoHelp, nullptr, true, &parsed)) return 0;
  if (parsed.first.empty()) throw UsageError("undo needs FILE (see undo --help)");
  const UndoData undo = ReadUndoFile(PathOf(parsed.first));
  EnterDirectory(parsed.dir);
  std::string problem;
  if (Restore(undo, parsed.force, &problem) == UndoOutcome::Refused) {
    std::fprintf(stderr,
                 "linkpatch-tool: undo refused, nothing was changed: %s (if a later patch changed these files, "
                 "undo that one first)\n",
                 problem.c_str());
    return 1;
  }
  std::printf("restored the installation as it was before %s:", undo.patchName.c_str());
  for (const UndoFileRecord& file : undo.files)
    if (!file.ranges.empty() || file.appliedLength != file.originalLength) std::printf(" %s", file.name.c_str());
  std::printf("\n");
  return 0;
}

int BackupCommand(const Args& args) {
  Parsed parsed;
  if (!Parse(args, kBackupHelp, L"-o", false, &parsed)) return 0;
  if (parsed.first.empty() || parsed.file.empty())
    throw UsageError("backup needs PATCH and -o FILE (see backup --help)");
  const std::wstring patch = Absolute(parsed.first);
  const std::filesystem::path output = PathOf(Absolute(parsed.file));
  const ExpectedCounts counts = PatchCounts(patch);
  EnterDirectory(parsed.dir);
  const DryRun dry = RunDry(patch, counts);
  if (dry.result.end == RunEnd::Failed) throw UsageError("the dry run failed: no undo file written");
  UndoData undo = PlanUndo(PathOf(patch).filename().u8string(), dry);
  undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
  WriteUndoFile(output, undo);
  size_t ranges = 0;
  uint64_t saved = 0;
  for (const UndoFileRecord& file : undo.files)
    for (const UndoRange& range : file.ranges) {
      ++ranges;
      saved += range.original.size();
    }
  std::printf("%s: %zu ranges in %zu files, %llu original bytes saved\n", output.u8string().c_str(), ranges,
              undo.files.size(), static_cast<unsigned long long>(saved));
  return 0;
}

}  // namespace tool
