// The one file system wrapper of the tests: it counts every operation on the
// files opened through it, per file and in all, injects faults into them, and
// can model a crash: stop the run after a chosen write and lose the writes
// that were never flushed.
//
// Operations of each kind are numbered from 1 in the order they happen,
// across all files it sees. A fault names a kind and a number: that
// operation fails (Once), or it and every later one of its kind fail
// (FromThenOn), or, for a read, delivers half the bytes asked without an
// error (ShortRead), or, for a write, completes and then the run stops with
// SimulatedCrash (Crash), or, for a write, stores the first half of its bytes
// and fails, and every later write fails (HalfWrite: a disk that went away in
// the middle of a write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace testing_support {

enum class FileOp { Open, Read, Write, GetLength, SetLength, Flush, Close };
constexpr int FILE_OP_KINDS = 7;
const char* FileOpName(FileOp op);

enum class FaultMode { Once, FromThenOn, ShortRead, Crash, HalfWrite };

// Raised by a Crash fault after its write; no code of the program catches it.
struct SimulatedCrash {};

class FaultFileSystem final : public platform::FileSystem {
 public:
  // Which files it sees, by the path they are opened with.
  using PathFilter = std::function<bool(const std::wstring& path)>;

  // Wraps base (the native file system by default), which must outlive this.
  explicit FaultFileSystem(platform::FileSystem& base = platform::NativeFileSystem());
  ~FaultFileSystem() override;

  // Only files for which filter holds are seen from now on: counted, hooked
  // and faulted. The others open straight through the base.
  void Watch(PathFilter filter) { m_watched = std::move(filter); }
  // The one fault of the next run; replaces any earlier one.
  void Inject(FileOp op, uint64_t nth, FaultMode mode);
  // Called before each write to a seen file reaches it (or fails).
  void BeforeEachWrite(std::function<void(const std::wstring& path)> hook) { m_beforeWrite = std::move(hook); }

  // Operations of the kind seen so far (failed ones included), in all and
  // on the file opened with the path.
  uint64_t Count(FileOp op) const { return m_counts[static_cast<int>(op)]; }
  uint64_t Count(FileOp op, const std::filesystem::path& path) const;
  // Whether the fault has fired, on which file, and the reason it gave.
  bool Fired() const { return m_bFired; }
  const std::wstring& FaultPath() const { return m_strFaultPath; }
  const std::string& FaultReason() const { return m_strFaultReason; }
  // Opens that succeeded, and closes (every close releases its file, also
  // one that reports a failure).
  uint64_t Opened() const { return m_nOpened; }
  uint64_t Closed() const { return m_nClosed; }

  // Power loss. While tracking, every write is remembered with the bytes it
  // replaced until a flush of its file makes it durable. DropUnflushed
  // restores, through the base file system, every file (or every file but
  // the kept ones) to its state at its last flush. With flushes ignored, a
  // flush makes nothing durable (the model of a program that doesn't flush).
  // Files are kept by their names (no folder part); a file that can't be
  // restored raises std::runtime_error.
  void TrackUnflushed(bool ignoreFlushes = false);
  void DropUnflushed(const std::vector<std::wstring>& keep = {});

  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override;

 private:
  friend class FaultFileHandle;
  using Counts = uint64_t[FILE_OP_KINDS];
  // A write not yet flushed: where it went, the bytes it replaced and the
  // file's length before it.
  struct Undo {
    uint64_t position;
    std::vector<uint8_t> before;
    uint64_t lengthBefore;
  };

  // Counts an operation on path; true when it is to fail (with *reason set).
  bool Fails(FileOp op, const std::wstring& path, std::string* reason);
  // True when this operation, the last one counted, is the fault's own
  // number in the given mode (and marks the fault fired on path).
  bool IsFaultAt(FileOp op, FaultMode mode, const std::wstring& path);

  platform::FileSystem& m_base;
  PathFilter m_watched;  // empty: every file
  std::function<void(const std::wstring&)> m_beforeWrite;
  Counts m_counts = {};
  std::map<std::wstring, Counts> m_pathCounts;  // by the path as opened
  FileOp m_faultOp = FileOp::Open;
  uint64_t m_nFaultAt = 0;  // 0: no fault
  FaultMode m_faultMode = FaultMode::Once;
  bool m_bFired = false;
  std::wstring m_strFaultPath;
  std::string m_strFaultReason;
  uint64_t m_nOpened = 0;
  uint64_t m_nClosed = 0;
  bool m_bTracking = false;
  bool m_bIgnoreFlushes = false;
  std::map<std::wstring, std::vector<Undo>> m_unflushed;  // per absolute path, oldest first
};

}  // namespace testing_support
