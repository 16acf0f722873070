// A file system wrapper that injects faults into the operations of the files
// opened through it, counts every operation, and can model a crash: stop the
// run after a chosen write and lose the writes that were never flushed.
//
// Operations of each kind are numbered from 1 in the order they happen,
// across all files. A fault names a kind and a number: that operation fails
// (Once), or it and every later one of its kind fail (FromThenOn), or, for a
// read, delivers fewer bytes than asked without an error (ShortRead), or, for
// a write, completes and then the run stops with SimulatedCrash (Crash).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace testing_support {

enum class FileOp { Open, Seek, Read, Write, GetLength, SetLength, Flush, Close };
constexpr int FILE_OP_KINDS = 8;
const char* FileOpName(FileOp op);

enum class FaultMode { Once, FromThenOn, ShortRead, Crash };

// Raised by a Crash fault after its write; no code of the program catches it.
struct SimulatedCrash {};

class FaultFileSystem final : public platform::FileSystem {
 public:
  // Wraps base (the native file system by default), which must outlive this.
  explicit FaultFileSystem(platform::FileSystem& base = platform::NativeFileSystem());
  ~FaultFileSystem() override;

  // The one fault of the next run; replaces any earlier one.
  void Inject(FileOp op, uint64_t nth, FaultMode mode);
  // Operations of the kind seen so far (failed ones included).
  uint64_t Count(FileOp op) const { return m_counts[static_cast<int>(op)]; }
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
  // A write not yet flushed: where it went, the bytes it replaced and the
  // file's length before it.
  struct Undo {
    uint64_t position;
    std::vector<uint8_t> before;
    uint64_t lengthBefore;
  };

  // Counts an operation on path; true when it is to fail (with *reason set).
  bool Fails(FileOp op, const std::wstring& path, std::string* reason);
  // True when this read is the one to cut short.
  bool CutsShort(const std::wstring& path);
  // True when this write is the one after which the run stops.
  bool CrashesAfter(const std::wstring& path);

  platform::FileSystem& m_base;
  uint64_t m_counts[FILE_OP_KINDS] = {};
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

// Installs a file system for the life of the object and restores the one
// before it afterwards.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(platform::FileSystem& fs) : m_pBefore(platform::SetFileSystem(&fs)) {}
  ~ScopedFileSystem() { platform::SetFileSystem(m_pBefore == &platform::NativeFileSystem() ? nullptr : m_pBefore); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  platform::FileSystem* m_pBefore;
};

}  // namespace testing_support
