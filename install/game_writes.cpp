/*
 * Keeps track of which chunks of the game files the tool changes, so that only those need hashing
 * again. LoggedFileSystem wraps a game file opened for writing in a LoggedHandle, which reports
 * its opening, writes, length changes and closing to GameWrites, where one mutex guards all state.
 * Changes pile up until Fingerprinted clears them for a file. The handles hold a reference to the
 * GameWrites, so it must outlive them.
 */
#include "install/game_writes.h"

#include "archive/archive_file.h"

namespace tool {

// Only bare names match, so a path with a folder goes unlogged even if it leads to the same file.
// The equal lengths turn the suffix comparison into one of the whole name.
int GameFileOf(const std::wstring& path) {
  if (path.find_first_of(L"/\\") != std::wstring::npos) return -1;
  for (int f = 0; f < int(GAME_FILE_COUNT); ++f)
    if (path.size() == std::char_traits<wchar_t>::length(g_gameFileNames[f]) &&
        EndsWithNoCase(path.c_str(), g_gameFileNames[f]))
      return f;
  return -1;
}

void GameWrites::Wrote(int file, uint64_t offset, uint64_t n) {
  // Without this, offset + (n - 1) would wrap for an empty write at 0 and mark chunks that nobody
  // touched.
  if (n == 0) return;
  const uint64_t first = offset / kFingerprintChunk;
  // offset + n - 1 can't wrap: a write that was made lies within 2^63.
  const uint64_t last = (offset + (n - 1)) / kFingerprintChunk;
  std::lock_guard<std::mutex> lock(m_mutex);
  Dirty& dirty = m_files[file].dirty;
  // A write of 10 bytes at 1048570 ends at 1048579 and marks chunks 0 and 1. The loop stops at
  // dirty.from, as Has already counts everything from there on.
  for (uint64_t c = first; c <= last && c < dirty.from; ++c) dirty.chunks.insert(c);
}

void GameWrites::Resized(int file, uint64_t before, uint64_t after) {
  // The chunk holding the shorter end counts too, because its contents change: going from 2.5
  // chunks to 4 marks chunk 2 and all after it.
  const uint64_t from = std::min(before, after) / kFingerprintChunk;
  std::lock_guard<std::mutex> lock(m_mutex);
  Dirty& dirty = m_files[file].dirty;
  dirty.from = std::min(dirty.from, from);
}

void GameWrites::Opened(int file, platform::FileHandle* handle, bool known, const platform::FileFacts& facts) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PerFile& f = m_files[file];
  f.live.insert(handle);
  // Later opens only add their handle; the facts of the first one stay, since the file may have
  // been written to since.
  if (f.started) return;
  f.started = true;
  f.known = known;
  f.start = facts;
}

void GameWrites::Closed(int file, const platform::FileHandle* handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PerFile& f = m_files[file];
  const auto found = f.live.find(const_cast<platform::FileHandle*>(handle));
  // Erasing by iterator removes one registration, and a handle that is not registered is ignored.
  if (found != f.live.end()) f.live.erase(found);
}

GameWrites::Dirty GameWrites::Written(int file) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_files[file].dirty;
}

bool GameWrites::Unrecorded() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const PerFile& f : m_files)
    if (f.dirty.Any()) return true;
  return false;
}

bool GameWrites::StartFacts(int file, platform::FileFacts* facts) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const PerFile& f = m_files[file];
  if (!f.started || !f.known) return false;
  *facts = f.start;
  return true;
}

void GameWrites::Fingerprinted(int file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  PerFile& f = m_files[file];
  // Drops whatever was reported up to now, including changes made after Written gave its copy, so
  // no write may fall between the two calls.
  f.dirty = Dirty();
  // A handle still open starts the next changes from the file as it is now.
  f.started = false;
  // Runs at most once, for the first live handle. With none open, started stays false and the next
  // Opened records the facts.
  for (platform::FileHandle* handle : f.live) {
    std::string reason;
    f.started = true;
    f.known = handle->Facts(&f.start, &reason);
    break;
  }
}

bool GameWrites::SetDeferred(bool deferred) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool before = m_deferred;
  m_deferred = deferred;
  return before;
}

bool GameWrites::Deferred() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_deferred;
}

platform::FileHandle* GameWrites::Live(int file) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const PerFile& f = m_files[file];
  return f.live.empty() ? nullptr : *f.live.begin();
}

namespace {

class LoggedHandle final : public platform::ForwardingHandle {
 public:
  LoggedHandle(std::unique_ptr<platform::FileHandle> inner, GameWrites& writes, int file)
      : ForwardingHandle(std::move(inner)), m_writes(writes), m_file(file) {
    platform::FileFacts facts;
    std::string reason;
    // Asked before anything can be written through this handle, so the facts describe the file as
    // it was opened.
    const bool known = ForwardingHandle::Facts(&facts, &reason);
    m_writes.Opened(m_file, this, known, facts);
  }
  ~LoggedHandle() override { Release(); }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    // Recorded before: a write that fails part way may have stored some.
    m_writes.Wrote(m_file, position, n);
    return ForwardingHandle::WriteAt(position, buffer, n, reason);
  }
  bool SetLength(uint64_t length, std::string* reason) override {
    uint64_t before = 0;
    // The old length is gone once the change is made, so it is read first; if that fails, the
    // length is left alone and no change goes unreported.
    if (!ForwardingHandle::GetLength(&before, reason)) return false;
    m_writes.Resized(m_file, before, length);
    return ForwardingHandle::SetLength(length, reason);
  }
  bool Close(std::string* reason) override {
    // Unregistered before the inner handle closes, so Live does not hand out a closed one.
    Release();
    return ForwardingHandle::Close(reason);
  }

 private:
  void Release() {
    // Close and the destructor both come here; the flag makes the second call do nothing.
    if (m_released) return;
    m_released = true;
    m_writes.Closed(m_file, this);
  }
  GameWrites& m_writes;
  int m_file;
  bool m_released = false;
};

}  // namespace

std::unique_ptr<platform::FileHandle> LoggedFileSystem::Open(const std::wstring& path, uint32_t flags,
                                                             std::string* reason) {
  std::unique_ptr<platform::FileHandle> handle = m_inner.Open(path, flags, reason);
  const int file = GameFileOf(path);
  // A failed open, another file or a handle opened only for reading is passed back unwrapped, as
  // it has nothing to report.
  if (!handle || file < 0 || (flags & (OPEN_WRITE | OPEN_READ_WRITE)) == 0) return handle;
  return std::unique_ptr<platform::FileHandle>(new LoggedHandle(std::move(handle), m_writes, file));
}

}  // namespace tool
