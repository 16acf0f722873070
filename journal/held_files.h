// The installation held for one command: the five archives and the index
// opened once, read-write and exclusive, and kept open until the command
// ends, so that no other process (another patcher, another apply) can open
// them in between. As a file system, it hands the holder's own opens of
// those files views of the held handles.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "archive/game_files.h"
#include "platform/file.h"

namespace tool {

class HeldInstallation final : public platform::FileSystem {
 public:
  // Holds what it can of the six game files that base (an installation's
  // file system, which outlives this object) opens by their names; a file
  // that can't be held (missing, read-only, in use) is opened by nobody
  // through this object, and Missing() says why.
  explicit HeldInstallation(platform::FileSystem& base);
  ~HeldInstallation() override;

  // Opens of a game file's name (any folder-free spelling the run uses) get a
  // view of the held handle with its own position, whatever the flags; its
  // Close releases nothing. Other paths go to base.
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override;
  // Asked of base: whether the file could be written were it not held.
  bool IsWritable(const std::wstring& path) override { return m_base.IsWritable(path); }

  // The first game file that could not be held, with the reason; empty when
  // all six are held.
  std::string Missing() const;
  bool IsHeld(int file) const;  // 0..4 archives, 5 the index
  // "<name>: <reason>" for a file that is not held for writing; empty when it is.
  std::string Why(int file) const;

  // Called before every write, length change and flush through a view: the
  // moments at which a change is about to reach a game file.
  std::function<void()> beforeChange;

  // The game file names, by number (0..4 archives, 5 the index).
  static const wchar_t* Name(int file);

 private:
  struct Held;
  platform::FileSystem& m_base;
  std::unique_ptr<Held> m_held[GAME_FILE_COUNT];
  std::string m_reasons[GAME_FILE_COUNT];
};

}  // namespace tool
