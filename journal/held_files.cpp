/*
 * Opens the game files once, exclusively, and keeps them open until destruction, so that other
 * processes can't get in between two steps of a run. Open answers a game file's name with a View
 * that forwards to the one held handle, and passes other names to the base file system. Views
 * refer to the held handle and to beforeChange without owning them, so they must not outlive the
 * HeldInstallation.
 */
#include "journal/held_files.h"

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "install/game_writes.h"

namespace tool {

struct HeldInstallation::Held {
  std::unique_ptr<platform::FileHandle> handle;
  bool writable = true;  // held read-only where writing is not allowed
};

namespace {

class View final : public platform::FileHandle {
 public:
  View(platform::FileHandle& held, const std::function<void()>& beforeChange)
      : m_held(held), m_beforeChange(beforeChange) {}
  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    return m_held.ReadAt(position, buffer, n, got, reason);
  }
  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    Before();
    return m_held.WriteAt(position, buffer, n, reason);
  }
  bool GetLength(uint64_t* length, std::string* reason) override { return m_held.GetLength(length, reason); }
  bool SetLength(uint64_t length, std::string* reason) override {
    Before();
    return m_held.SetLength(length, reason);
  }
  bool Flush(std::string* reason) override {
    Before();
    return m_held.Flush(reason);
  }
  // Leaves the held handle open, since closing it would end the hold; the destructor closes it.
  bool Close(std::string* /*reason*/) override { return true; }
  bool Facts(platform::FileFacts* facts, std::string* reason) override { return m_held.Facts(facts, reason); }

 private:
  void Before() {
    if (m_beforeChange) m_beforeChange();
  }
  platform::FileHandle& m_held;
  // A reference, so that a callback set after the file was opened is still called.
  const std::function<void()>& m_beforeChange;
};

}  // namespace

HeldInstallation::HeldInstallation(platform::FileSystem& base) : m_base(base) {
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    std::string reason;
    std::unique_ptr<platform::FileHandle> handle =
        m_base.Open(g_gameFileNames[f], OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &reason);
    bool writable = true;
    if (!handle) {
      // A file that may only be read is held for reading: the run reads it
      // and its opens for writing fail, as they would without the hold.
      std::string readReason;
      handle = m_base.Open(g_gameFileNames[f], OPEN_READ | OPEN_SHARE_EXCLUSIVE, &readReason);
      writable = false;
    }
    // Keeps the reason of the read-write attempt even when the read-only one succeeds: it is what
    // a later open for writing reports.
    m_reasons[f] = reason.empty() ? "can't be opened" : reason;
    if (!handle) continue;
    m_held[f].reset(new Held{std::move(handle), writable});
  }
}

HeldInstallation::~HeldInstallation() {
  for (auto& held : m_held)
    if (held) {
      std::string ignored;
      held->handle->Close(&ignored);
    }
}

std::unique_ptr<platform::FileHandle> HeldInstallation::Open(const std::wstring& path, uint32_t flags,
                                                             std::string* reason) {
  const int f = GameFileOf(path);
  if (f < 0) return m_base.Open(path, flags, reason);
  // A file held read-only still opens for reading; only the flags that ask for writing are
  // refused.
  if (!m_held[f] || (!m_held[f]->writable && (flags & (OPEN_WRITE | OPEN_READ_WRITE)) != 0)) {
    *reason = m_reasons[f];
    return nullptr;
  }
  return std::unique_ptr<platform::FileHandle>(new View(*m_held[f]->handle, beforeChange));
}

// Empty when all are held for writing, else the first that isn't.
std::string HeldInstallation::Missing() const {
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f)
    if (!m_held[f] || !m_held[f]->writable) return WideToUtf8(g_gameFileNames[f]) + ": " + m_reasons[f];
  return std::string();
}

// The range is tested before the index is used, and a read-only hold counts as not held.
bool HeldInstallation::IsHeld(int file) const { return file >= 0 && file < static_cast<int>(GAME_FILE_COUNT) && m_held[file] && m_held[file]->writable; }

// file must be a valid index, because the tables are read with it whenever IsHeld says false.
std::string HeldInstallation::Why(int file) const {
  return IsHeld(file) ? std::string() : WideToUtf8(g_gameFileNames[file]) + ": " + m_reasons[file];
}

const wchar_t* HeldInstallation::Name(int file) { return g_gameFileNames[file]; }

}  // namespace tool
