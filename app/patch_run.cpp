#include "app/patch_run.h"

#include <cstdarg>
#include <memory>
#include <new>
#include <optional>

#include "app/framework.h"
#include "patch/payload.h"
#include "archive/archive_file.h"
#include "archive/expand.h"
#include "archive/game_files.h"
#include "archive/motion.h"
#include "archive/worker_pool.h"
#include "platform/console.h"
#include "platform/file.h"

void ConsoleRunOutput::Write(const std::string& text) { platform::ConsoleWrite(text.data(), text.size()); }

void ConsoleRunOutput::Flush() { platform::ConsoleFlush(); }

namespace {

// Prints the run's messages and remembers whether an entry's line is still
// waiting for its ending.
class Reporter {
 public:
  explicit Reporter(RunOutput& output) : m_output(output) {}
  void Print(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatWide(format, args);
    va_end(args);
    m_output.Write(text);
    m_bLineOpen = !text.empty() && text.back() != '\n';
  }
  void Flush() { m_output.Flush(); }
  // A failure that ends the run: one line of its own.
  void Fail(const std::string& what) {
    std::string text = m_bLineOpen ? "\n" : "";
    text += "Error: " + what + "\n";
    m_output.Write(text);
    m_bLineOpen = false;
  }

 private:
  RunOutput& m_output;
  bool m_bLineOpen = false;
};

struct Target {
  uint64_t position = 0;  // in the archive file
  uint32_t length = 0;    // found length
};

class PatchRun {
 public:
  PatchRun(const RunOptions& options, Reporter& reporter, RunResult& result)
      : m_options(options), m_reporter(reporter), m_result(result) {}

  void Run(CFile& own) {
    Payload payload;
    switch (ReadPayload(own, &payload)) {
      case PayloadStatus::NoPayload: m_reporter.Print(L"Can't find patch data\n"); return;
      case PayloadStatus::BadVersion: m_reporter.Print(L"Unsupport patch data version\n"); return;
      case PayloadStatus::BadTable: m_reporter.Print(L"Invalid patch data\n"); return;
      case PayloadStatus::Ok: break;
    }
    const uint32_t layout = payload.trailer.layoutVariant;
    const uint32_t* expected = IsFirstLayout(layout) ? m_options.counts.a : m_options.counts.b;

    // Destroying the five objects closes every archive opened so far.
    CZORVAFile_BIN_QX4 archives[ARCHIVE_COUNT];
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      const std::wstring fileName = g_gameFileNames[k];
      CFileException error;
      if (!archives[k].Open(fileName.c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &error)) {
        m_reporter.Print(L"Can't open %s\n", fileName.c_str());
        m_result.end = RunEnd::ArchivesRefused;
        m_result.openFailure = error.what();
        return;
      }
      if (archives[k].m_nRecordCount != expected[k]) {
        m_reporter.Print(L"Invalid %s\n", fileName.c_str());
        m_result.end = RunEnd::ArchivesRefused;
        return;
      }
    }

    m_result.end = RunEnd::Failed;  // until the table has been gone through
    for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
      EntryReport report{n, EntryEnding::Skipped, false, 0};
      const PatchEntry& entry = payload.entries[n];
      if (entry.dataLength != 0) {
        report.ending = ApplyEntry(own, payload, entry, archives, &report);
        if (report.ending == EntryEnding::Done) report.bytesWritten = entry.dataLength;
      }
      Count(report);
      if (m_options.onEntry) m_options.onEntry(report);
      if (m_options.shouldStop && n + 1 < payload.trailer.entryCount && m_options.shouldStop()) {
        for (CZORVAFile_BIN_QX4& archive : archives) archive.Flush();
        m_result.stopped = true;
        return;
      }
    }
    // Everything written must be on disk before the run says it succeeded.
    for (CZORVAFile_BIN_QX4& archive : archives) archive.Flush();
    m_reporter.Print(L"Success!\n");
    m_result.end = RunEnd::Completed;
  }

 private:
  EntryEnding ApplyEntry(CFile& own, const Payload& payload, const PatchEntry& entry,
                         CZORVAFile_BIN_QX4 (&archives)[ARCHIVE_COUNT], EntryReport* report) {
    if (entry.archive >= ARCHIVE_COUNT) {
      m_reporter.Print(L"Processing patch LINKDATA%u-%d: \tInvalid archive\n", entry.archive,
                       static_cast<int>(entry.index));
      return EntryEnding::InvalidArchive;
    }
    const uint32_t i = AdjustIndex(entry.archive, entry.index, payload.trailer.layoutVariant);
    m_reporter.Print(L"Processing patch LINKDATA%u-%d: ", entry.archive, static_cast<int>(i));
    // The entry's line shows before its work begins: a large expansion can
    // take seconds, and a console holds an unfinished line back.
    m_reporter.Flush();
    CZORVAFile_BIN_QX4& archive = archives[entry.archive];
    const bool inSlice = i < archive.m_nRecordCount;

    Target target;
    if (entry.type == PATCH_TYPE_ENTRY) {
      if (inSlice && archive.IsEntryCompressed(i)) {
        if (!ExpandEntry(archive, i)) return Refuse(L"\tCan't expand data\n", EntryEnding::CantExpand);
        report->expanded = true;
      }
      // Stored bytes that reach past the archive's end are damage, not a
      // place to write: such an entry has no length that a patch can match.
      if (inSlice && StoredBytesInArchive(archive, i))
        target = Target{archive.GetEntryOffset64(i), archive.GetEntryStoredSize(i)};
    } else if (entry.type == PATCH_TYPE_MOTION) {
      if (inSlice && archive.IsEntryCompressed(i)) {
        if (!ExpandEntry(archive, i))
          return Refuse(L"\tCan't expand motion data\n", EntryEnding::CantExpandMotion);
        report->expanded = true;
      }
      uint32_t blockOffset = 0;
      uint32_t blockLength = 0;
      if (!LocateMotionData(archive, i, blockOffset, blockLength, &target.position))
        return Refuse(L"\tCan't locate motion data\n", EntryEnding::CantLocateMotion);
      target.length = blockLength;
    } else {
      return Refuse(L"Unsupport data type\n", EntryEnding::UnsupportedType);
    }
    if (target.length != entry.dataLength) return Refuse(L"Unmatch data length\n", EntryEnding::UnmatchLength);

    // The block is read whole before anything is written: bytes that are not
    // in the patch file never reach the archive.
    if (!DataBlockInFile(entry, payload.fileLength))
      return Refuse(L"\tCan't read patch data\n", EntryEnding::CantReadPatchData);
    own.Seek(entry.dataOffset, CFile::begin);
    archive.Seek(static_cast<int64_t>(target.position), CFile::begin);
    std::unique_ptr<uint8_t[]> block = AllocateBuffer(entry.dataLength);
    if (own.Read(block.get(), entry.dataLength) != entry.dataLength)
      return Refuse(L"\tCan't read patch data\n", EntryEnding::CantReadPatchData);
    archive.Write(block.get(), entry.dataLength);
    report->targetPosition = target.position;
    m_reporter.Print(L"Done\n");
    return EntryEnding::Done;
  }

  static bool StoredBytesInArchive(CZORVAFile_BIN_QX4& archive, uint32_t i) {
    const uint64_t length = archive.GetLength();
    const uint64_t offset = archive.GetEntryOffset64(i);
    return offset <= length && archive.GetEntryStoredSize(i) <= length - offset;
  }

  EntryEnding Refuse(const wchar_t* message, EntryEnding ending) {
    m_reporter.Print(message);
    return ending;
  }

  void Count(const EntryReport& report) {
    if (report.ending == EntryEnding::Skipped) {
      ++m_result.skipped;
    } else if (report.ending == EntryEnding::Done) {
      ++m_result.done;
    } else {
      ++m_result.refused;
    }
    if (report.expanded) ++m_result.expanded;
  }

  const RunOptions& m_options;
  Reporter& m_reporter;
  RunResult& m_result;
};

}  // namespace

RunResult RunPatch(const std::wstring& patchPath, const RunOptions& options) {
  std::optional<platform::ScopedFileSystem> installed;
  if (options.fileSystem != nullptr) installed.emplace(*options.fileSystem);
  ConsoleRunOutput console;
  Reporter reporter(options.output != nullptr ? *options.output : console);
  RunResult result;
  CFile own;
  if (!own.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) {
    reporter.Print(L"Can't open patch data\n");
    return result;
  }
  // The entry table, the archives and every buffer are released on the way
  // out of Run, on every path; a raised failure leaves it the same way.
  try {
    PatchRun(options, reporter, result).Run(own);
  } catch (const CFileException& e) {
    result.end = RunEnd::Failed;
    reporter.Fail(e.what());
  } catch (const CMemoryException& e) {
    result.end = RunEnd::Failed;
    reporter.Fail(e.what());
  } catch (const std::bad_alloc&) {
    // Containers of the run and of the archive layer allocate through new;
    // their failure is the same out-of-memory failure, not a crash.
    result.end = RunEnd::Failed;
    reporter.Fail(CMemoryException().what());
  }
  // Once the run is over nothing runs beside the program: the helpers that
  // decompressed chunks of expanded entries end here.
  StopHelpers();
  return result;
}

void ApplyPatchData() {
  // The executable's full path, as framework initialisation found it for the
  // recorded instance handle.
  CWinApp* app = AfxGetApp();
  RunPatch(app != nullptr ? app->m_strModulePath : std::wstring());
}
