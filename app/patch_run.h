// The patch run: reads a patch payload, opens and checks the five archives
// of the current directory and writes every patch entry into its archive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "patch/expected_counts.h"

namespace platform {
class FileSystem;
}

// Where the run's messages go.
class RunOutput {
 public:
  virtual ~RunOutput() = default;
  virtual void Write(const std::string& text) = 0;
  // Shows everything written so far, where the output is shown as it goes.
  virtual void Flush() {}
};

// Standard output, through the console streams.
class ConsoleRunOutput final : public RunOutput {
 public:
  void Write(const std::string& text) override;
  void Flush() override;
};

// Collects the run's messages in memory.
class StringRunOutput final : public RunOutput {
 public:
  void Write(const std::string& text) override { m_text += text; }
  // Everything written so far, byte for byte.
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

// How one patch entry ended.
enum class EntryEnding {
  Skipped,          // dataLength 0: nothing printed
  Done,
  UnmatchLength,
  UnsupportedType,
  CantExpand,
  CantExpandMotion,
  CantLocateMotion,
  InvalidArchive,
  CantReadPatchData,
};

struct EntryReport {
  uint32_t tablePosition;  // position of the entry in the table
  EntryEnding ending;
  bool expanded;           // the run expanded the entry's target
  uint32_t bytesWritten;   // dataLength for Done, else 0
  uint64_t targetPosition = 0;  // where in the archive the data went (Done only)
};

enum class RunEnd {
  NoPatch,        // the payload was missing, unreadable or invalid
  ArchivesRefused, // an archive didn't open or held the wrong record count
  Failed,         // an I/O or allocation failure ("Error: ..." was printed)
  Completed,      // "Success!" was printed
};

struct RunResult {
  RunEnd end = RunEnd::NoPatch;
  uint32_t done = 0;      // entries that ended in "Done"
  uint32_t refused = 0;   // entries that printed another ending
  uint32_t skipped = 0;   // entries with dataLength 0
  uint32_t expanded = 0;  // targets the run expanded
  bool stopped = false;   // ended early by RunOptions::shouldStop (end is Failed)
  // ArchivesRefused by an open that failed: the file and the system's reason
  // ("LINKDATA2.BIN: Permission denied"), for a caller that shows it; the
  // run itself prints its fixed line only.
  std::string openFailure;
};

struct RunOptions {
  ExpectedCounts counts = CompiledExpectedCounts();
  RunOutput* output = nullptr;  // null: the console
  std::function<void(const EntryReport&)> onEntry;  // after each entry
  // Asked after each entry: true ends the run there, its archives flushed,
  // with RunResult::stopped set and nothing printed.
  std::function<bool()> shouldStop;
  // The file system the run opens the patch, the archives and the index
  // through; null: the one in force. The run's file code opens by name, so
  // a given one is installed (platform::ScopedFileSystem) for the run's
  // length: single-threaded, as SetFileSystem is.
  platform::FileSystem* fileSystem = nullptr;
};

// Runs the patch held in patchPath against the archives in the current
// directory. Every outcome is reported on the output; the result says how
// the run ended. Never raises.
RunResult RunPatch(const std::wstring& patchPath, const RunOptions& options = RunOptions());

// The patcher's run: RunPatch of its own executable, with the compiled
// expected counts, on the console.
void ApplyPatchData();
