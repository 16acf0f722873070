/*
 * Wraps another file system so that operations on the files it sees are counted, and one chosen
 * operation can be made to fail, read short or stop the run. Open hands out a FaultFileHandle that
 * holds the base handle and calls back into the FaultFileSystem, which must therefore outlive its
 * handles. Each read or write calls Fails first, which counts it, and only then IsFaultAt, which
 * relies on that count. While tracking, writes leave undo records in m_unflushed, which Flush
 * erases for its file and DropUnflushed plays back.
 */
#include "tests/support/fault_file_system.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

const char* FileOpName(FileOp op) {
  static const char* const kNames[FILE_OP_KINDS] = {"open",       "read",  "write", "length",
                                                     "set length", "flush", "close"};
  return kNames[static_cast<int>(op)];
}

namespace {
// The reasons a failing device gives.
const char* InjectedReason(FileOp op) {
  return op == FileOp::Write || op == FileOp::SetLength ? "No space left on device" : "Input/output error";
}
}  // namespace

class FaultFileHandle final : public platform::FileHandle {
 public:
  FaultFileHandle(FaultFileSystem& fs, std::unique_ptr<platform::FileHandle> base, std::wstring path)
      : m_fs(fs), m_base(std::move(base)), m_path(std::move(path)),
        m_absolutePath(std::filesystem::absolute(m_path).wstring()) {}

  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    if (m_fs.Fails(FileOp::Read, m_path, reason)) return false;
    // Halving rounds down: 9 bytes asked become 4, and 1 becomes 0. The base still reports
    // success, so the caller can tell only from *got.
    const size_t ask = m_fs.IsFaultAt(FileOp::Read, FaultMode::ShortRead, m_path) ? n / 2 : n;
    return m_base->ReadAt(position, buffer, ask, got, reason);
  }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    // The hook runs before the write is counted, so a Count taken inside it doesn't include this
    // write.
    if (m_fs.m_beforeWrite) m_fs.m_beforeWrite(m_path);
    if (m_fs.Fails(FileOp::Write, m_path, reason)) {
      std::string ignored;
      // Only the write with the fault's exact number stores its half (7 bytes store 3); later ones
      // fail with nothing stored. The base's own messages go to ignored, so that *reason keeps the
      // injected one.
      if (m_fs.IsFaultAt(FileOp::Write, FaultMode::HalfWrite, m_path) && n > 1 &&
          (!m_fs.m_bTracking || Remember(position, n / 2, &ignored)))
        m_base->WriteAt(position, buffer, n / 2, &ignored);
      return false;
    }
    // The old bytes must be read before the base write replaces them; when they can't be, the
    // write isn't made.
    if (m_fs.m_bTracking && !Remember(position, n, reason)) return false;
    if (!m_base->WriteAt(position, buffer, n, reason)) return false;
    // By now the bytes are in the base file and, while tracking, their undo record is kept, so
    // DropUnflushed can still take this write back.
    if (m_fs.IsFaultAt(FileOp::Write, FaultMode::Crash, m_path)) throw SimulatedCrash();
    return true;
  }

  bool GetLength(uint64_t* length, std::string* reason) override {
    if (m_fs.Fails(FileOp::GetLength, m_path, reason)) return false;
    return m_base->GetLength(length, reason);
  }

  bool SetLength(uint64_t length, std::string* reason) override {
    if (m_fs.Fails(FileOp::SetLength, m_path, reason)) return false;
    return m_base->SetLength(length, reason);
  }

  bool Flush(std::string* reason) override {
    if (m_fs.Fails(FileOp::Flush, m_path, reason)) return false;
    if (!m_base->Flush(reason)) return false;
    if (!m_fs.m_bIgnoreFlushes) m_fs.m_unflushed.erase(m_absolutePath);
    return true;
  }

  bool Close(std::string* reason) override {
    ++m_fs.m_nClosed;
    std::string ignored;
    const bool failing = m_fs.Fails(FileOp::Close, m_path, reason);
    // The file is released whatever the close reports, as close(2) does.
    const bool closed = m_base->Close(failing ? &ignored : reason);
    return closed && !failing;
  }

 private:
  // Keeps the bytes that a write of n bytes at position replaces.
  bool Remember(uint64_t position, size_t n, std::string* reason) {
    uint64_t length = 0;
    if (!m_base->GetLength(&length, reason)) return false;
    // For a 10-byte file, a write of 8 bytes at 6 keeps the 4 old bytes from 6 to 9 and the length
    // 10. A write at 10 or beyond keeps no bytes; the length alone undoes it.
    FaultFileSystem::Undo undo{position, {}, length};
    if (position < length) {
      undo.before.resize(static_cast<size_t>(std::min<uint64_t>(n, length - position)));
      size_t got = 0;
      if (!m_base->ReadAt(position, undo.before.data(), undo.before.size(), &got, reason)) return false;
      undo.before.resize(got);
    }
    m_fs.m_unflushed[m_absolutePath].push_back(std::move(undo));
    return true;
  }

  FaultFileSystem& m_fs;
  std::unique_ptr<platform::FileHandle> m_base;
  std::wstring m_path;          // as the program opened it
  std::wstring m_absolutePath;  // the same file wherever the current folder is
};

FaultFileSystem::FaultFileSystem(platform::FileSystem& base) : m_base(base) {}
FaultFileSystem::~FaultFileSystem() = default;

// The counters aren't reset, so nth goes on from the operations already seen: after 5 reads, the
// next read is number 6. An nth of 0 sets no fault.
void FaultFileSystem::Inject(FileOp op, uint64_t nth, FaultMode mode) {
  m_faultOp = op;
  m_nFaultAt = nth;
  m_faultMode = mode;
  m_bFired = false;
}

uint64_t FaultFileSystem::Count(FileOp op, const std::filesystem::path& path) const {
  auto found = m_pathCounts.find(path.wstring());
  return found == m_pathCounts.end() ? 0 : found->second[static_cast<int>(op)];
}

bool FaultFileSystem::Fails(FileOp op, const std::wstring& path, std::string* reason) {
  const uint64_t n = ++m_counts[static_cast<int>(op)];
  ++m_pathCounts[path][static_cast<int>(op)];
  if (m_nFaultAt == 0 || op != m_faultOp) return false;
  // Once fails the one operation; FromThenOn and HalfWrite it and every
  // later one. ShortRead and Crash fail none (see IsFaultAt).
  const bool once = m_faultMode == FaultMode::Once;
  const bool fromThenOn = m_faultMode == FaultMode::FromThenOn || m_faultMode == FaultMode::HalfWrite;
  if (!(once ? n == m_nFaultAt : fromThenOn && n >= m_nFaultAt)) return false;
  // Only the first failure is recorded, so FaultPath names the file where the fault began even
  // when later operations fail on others.
  if (!m_bFired) {
    m_bFired = true;
    m_strFaultPath = path;
    m_strFaultReason = InjectedReason(op);
  }
  *reason = InjectedReason(op);
  return true;
}

bool FaultFileSystem::IsFaultAt(FileOp op, FaultMode mode, const std::wstring& path) {
  // Count(op) is this operation's number only because Fails has just counted it; calling this
  // before Fails would compare with the previous operation.
  if (m_faultMode != mode || m_faultOp != op || Count(op) != m_nFaultAt) return false;
  m_bFired = true;
  m_strFaultPath = path;
  return true;
}

void FaultFileSystem::TrackUnflushed(bool ignoreFlushes) {
  // The files as they are now become the state to return to, since records of earlier writes are
  // dropped.
  m_bTracking = true;
  m_bIgnoreFlushes = ignoreFlushes;
  m_unflushed.clear();
}

void FaultFileSystem::DropUnflushed(const std::vector<std::wstring>& keep) {
  for (auto& file : m_unflushed) {
    const std::wstring name = std::filesystem::path(file.first).filename().wstring();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::string reason;
    std::unique_ptr<platform::FileHandle> handle =
        m_base.Open(file.first, OPEN_READ_WRITE | OPEN_SHARE_DENY_NONE, &reason);
    if (!handle) throw std::runtime_error("can't restore " + WideToUtf8(file.first) + ": " + reason);
    const std::vector<Undo>& undos = file.second;
    // Newest first, because writes may overlap: if A was replaced by B and then B by C, the
    // records hold A and B, and playing B then A ends with A.
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
      if (it->before.empty()) continue;
      handle->WriteAt(it->position, it->before.data(), it->before.size(), &reason);
    }
    // The oldest record holds the length before the first unflushed write, so a file that grew
    // from 10 to 14 bytes is cut back to 10.
    if (!undos.empty()) handle->SetLength(undos.front().lengthBefore, &reason);
    handle->Close(&reason);
  }
  m_unflushed.clear();
}

std::unique_ptr<platform::FileHandle> FaultFileSystem::Open(const std::wstring& path, uint32_t flags,
                                                            std::string* reason) {
  // The filter is asked once, at the open: an unwatched file gets the bare base handle, and
  // nothing done through that is counted or faulted.
  if (m_watched && !m_watched(path)) return m_base.Open(path, flags, reason);
  if (Fails(FileOp::Open, path, reason)) return nullptr;
  std::unique_ptr<platform::FileHandle> base = m_base.Open(path, flags, reason);
  if (!base) return nullptr;
  ++m_nOpened;
  return std::unique_ptr<platform::FileHandle>(new FaultFileHandle(*this, std::move(base), path));
}

}  // namespace testing_support
