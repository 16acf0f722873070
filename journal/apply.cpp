#include "journal/apply.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <memory>
#include <new>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/error.h"
#include "patch/patch_info.h"
#include "patch/payload.h"
#include "platform/new_file.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "dryrun/dry_run.h"
#include "journal/held_files.h"
#include "journal/journal_support.h"
#include "journal/undo_format.h"
#include "journal/undo_plan.h"
#include "install/target_warnings.h"

namespace tool {
namespace {

// The longest suffix a temporary file of NewFile adds: ".partial-PID-N"
// with a PID of up to ten digits and N up to 999.
constexpr size_t kTemporarySuffix = 9 + 10 + 1 + 3;

// text without its last character (both halves of a UTF-16 surrogate pair).
void DropLastCharacter(std::wstring* text) {
  text->pop_back();
  if (!text->empty() && text->back() >= 0xD800 && text->back() <= 0xDBFF) text->pop_back();
}

}  // namespace

std::wstring DefaultUndoFile(const Installation& installation, const std::wstring& patchPath,
                             const std::function<bool()>& shouldStop, const std::wstring& folder,
                             const std::function<bool(const std::wstring& name)>& taken) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  const std::wstring tail = L"-" + Utf8ToWide(stamp);
  // The longest name tried, and its temporary, fit the folder.
  const size_t fixed =
      platform::NameLength(tail + L"-" + std::to_wstring(kUndoNameTries) + kUndoSuffix) + kTemporarySuffix;
  const size_t limit = platform::NameLimit(installation.Path(folder));
  const std::wstring prefix = folder.empty() ? std::wstring() : folder + L"/";
  std::wstring stem = platform::WidePath(platform::NativePath(patchPath).stem());
  while (!stem.empty() && platform::NameLength(stem) + fixed > limit) DropLastCharacter(&stem);
  const std::wstring base = stem + tail;
  std::wstring name = base + kUndoSuffix;
  for (int n = 2;; ++n) {
    if (shouldStop && shouldStop()) return std::wstring();
    const std::wstring path = prefix + name;
    if (!(taken && taken(name)) && !platform::PathExists(installation.Path(path))) return installation.Absolute(path);
    if (n > kUndoNameTries)
      throw Failure("nothing was changed: no free name for the undo file (" + WideToUtf8(base) + ".undo and -2 to -" +
                       std::to_string(kUndoNameTries) + " are taken); choose one with --undo FILE");
    name = base + L"-" + std::to_wstring(n) + kUndoSuffix;
  }
}

namespace {

// The number of entries in the patch's table, read through fs; 0 when it
// holds no valid payload.
uint32_t PatchEntryCount(platform::FileSystem& fs, const std::wstring& patchPath) {
  try {
    CFile file(fs);
    Payload payload;
    if (file.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) && ReadPayload(file, &payload) == PayloadStatus::Ok)
      return payload.trailer.entryCount;
  } catch (const std::exception&) {
    // Not read: the count is not known.
  }
  return 0;
}

// What the run reads and writes, for the progress line's percent: the data
// blocks written in place (read from the patch, then written) and every
// expansion (its stored bytes read, its fill and copy appended, its record).
// The reads of the index and the entry table come on top, so the line
// reaches 100% with the last entry.
uint64_t RunBytes(const UndoData& undo) {
  uint64_t bytes = 0;
  for (const UndoArchive& archive : undo.archives) {
    bytes += archive.longestLength - archive.originalLength;
    for (const UndoRange& range : archive.ranges)
      for (const UndoWrite& write : range.writes) bytes += 2 * write.length;
  }
  for (const UndoExpansion& e : undo.expansions) {
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    if ((r + 1) * INDEX_RECORD_SIZE <= undo.index.size())
      bytes += DecodeIndexRecord(&undo.index[r * INDEX_RECORD_SIZE]).storedSize + INDEX_RECORD_SIZE;
  }
  return bytes;
}

// Whether every archive is as long as before the run and the index as it
// was: with no entry done and nothing expanded, the run wrote nothing.
bool ChangedNothing(platform::FileSystem& held, const UndoData& undo) {
  try {
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      CFile archive(held);
      if (!archive.Open(Utf8ToWide(GameFileName(k)).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE) ||
          archive.GetLength() != undo.archives[k].originalLength)
        return false;
    }
    CFile index(held);
    if (!index.Open(L"LINKDATA.idx", OPEN_READ | OPEN_SHARE_DENY_NONE) || index.GetLength() != undo.index.size())
      return false;
    ByteVector now(undo.index.size());
    journal::ReadExactly(index, 0, now.data(), now.size());
    return now == undo.index;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ApplyResult ApplyPatch(Installation& installation, const std::wstring& patchPath, const ApplyOptions& options) {
  ApplyResult outcome;
  platform::FileSystem& base = installation.Files();
  if (options.onMoment) options.onMoment();
  {
    // From here on every read and write of the game files goes through the
    // held files, over base.
    HeldInstallation held(base);
    held.beforeChange = options.onMoment;
    if (options.warn) {
      // The patch information's checks open by name, through the file
      // system in force: the held files, for them.
      platform::ScopedFileSystem holding(held);
      PatchInfo info;
      if (VerifyPatch(patchPath, &info) == InfoStatus::Ok)
        for (const std::string& warning : TargetWarnings(held, patchPath, info)) options.warn(warning);
    }
    UndoData undo;
    try {
      undo = PlanUndo(held, patchPath, options.counts);
    } catch (const CFileException& e) {
      throw Failure(std::string("nothing was changed: ") + e.what());
    } catch (const CMemoryException&) {
      throw Failure("nothing was changed: out of memory while saving the original bytes");
    } catch (const std::bad_alloc&) {
      throw Failure("nothing was changed: out of memory while saving the original bytes");
    }
    if (undo.Changes() && options.admit && !options.admit(undo)) {
      outcome.declined = true;
      return outcome;
    }
    if (undo.Changes()) {
      const std::wstring namedAfter = options.undoNamedAfter.empty() ? patchPath : options.undoNamedAfter;
      undo.patchName = WideToUtf8(platform::WidePath(platform::NativePath(namedAfter).filename()));
      undo.createdTime = static_cast<uint64_t>(std::time(nullptr));
      outcome.undoFile = options.undoFile.empty()
                             ? DefaultUndoFile(installation, namedAfter, options.shouldStop, options.undoFolder,
                                               options.undoNameTaken)
                             : options.undoFile;
      if (outcome.undoFile.empty()) {
        outcome.stoppedBeforeChange = true;
        outcome.run.stopped = true;
        return outcome;
      }
      if (options.beforeJournal) options.beforeJournal(outcome.undoFile);
      try {
        WriteUndoFile(installation, outcome.undoFile, undo);
      } catch (const Failure& e) {
        throw Failure(std::string("nothing was changed: ") + e.what());
      } catch (const std::bad_alloc&) {
        throw Failure("nothing was changed: out of memory while writing the undo file " +
                      WideToUtf8(outcome.undoFile));
      }
    }

    // The run goes through the held files, counted on the progress
    // observer when there is one.
    RunProgress* progress = options.progress;
    if (progress != nullptr) progress->Begin("applying", PatchEntryCount(held, patchPath), RunBytes(undo));
    std::unique_ptr<ProgressFileSystem> counted;
    if (progress != nullptr) counted = std::make_unique<ProgressFileSystem>(*progress, held);
    RunOptions run;
    run.counts = options.counts;
    run.output = options.output;
    run.fileSystem = counted ? static_cast<platform::FileSystem*>(counted.get()) : &held;
    run.onEntry = [progress, &outcome](const EntryReport& report) {
      if (progress != nullptr) progress->EntryDone();
      outcome.entries.push_back(report);
    };
    run.shouldStop = options.shouldStop;
    try {
      outcome.run = RunPatch(patchPath, run);
    } catch (const std::bad_alloc&) {
      throw Failure(outcome.undoFile.empty()
                        ? std::string("out of memory during the run")
                        : "out of memory during the run; this puts back what it changed: " +
                              (options.undoAdvice ? options.undoAdvice(outcome.undoFile)
                                                  : "linkpatch-tool undo " + WideToUtf8(outcome.undoFile)));
    }
    if (!outcome.undoFile.empty() && outcome.run.done == 0 && outcome.run.expanded == 0 && ChangedNothing(held, undo)) {
      std::string ignored;  // one left behind restores nothing but is harmless
      platform::RemoveName(installation.Path(outcome.undoFile), &ignored);
      outcome.undoFile.clear();
    }
    if (options.afterRun) options.afterRun(outcome);
  }
  if (options.onMoment) options.onMoment();
  return outcome;
}

}  // namespace tool
