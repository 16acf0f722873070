// Built into the patcher for the terminal test (linkpatch_held): the first
// read of one file waits until the test lets it go, so that the test sees
// what the patcher has shown while that read's work is still to come.
//   LINKPATCH_HOLD_FILE  the file, as the end of the path it is opened by
//   LINKPATCH_HOLD_FDS   "R,W": the hook writes one byte to W once it holds
//                        the read, then reads one byte from R before going on
// Without them the program is the patcher itself.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/file.h"

namespace {

std::wstring g_heldName;
int g_releaseFd = -1;
int g_reachedFd = -1;
bool g_held = false;  // the one read has been held

void Hold() {
  const char reached = 'H';
  (void)!::write(g_reachedFd, &reached, 1);
  char release = 0;
  (void)!::read(g_releaseFd, &release, 1);
}

class HeldHandle final : public platform::ForwardingHandle {
 public:
  using ForwardingHandle::ForwardingHandle;
  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    if (!g_held) {
      g_held = true;
      Hold();
    }
    return ForwardingHandle::ReadAt(position, buffer, n, got, reason);
  }
};

class HoldingFileSystem final : public platform::FileSystem {
 public:
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override {
    std::unique_ptr<platform::FileHandle> handle = platform::NativeFileSystem().Open(path, flags, reason);
    const bool named = path.size() >= g_heldName.size() &&
                       path.compare(path.size() - g_heldName.size(), g_heldName.size(), g_heldName) == 0;
    if (!handle || !named || g_held) return handle;
    return std::unique_ptr<platform::FileHandle>(new HeldHandle(std::move(handle)));
  }
};

struct Installer {
  Installer() {
    const char* name = std::getenv("LINKPATCH_HOLD_FILE");
    const char* fds = std::getenv("LINKPATCH_HOLD_FDS");
    if (name == nullptr || *name == '\0' || fds == nullptr ||
        std::sscanf(fds, "%d,%d", &g_releaseFd, &g_reachedFd) != 2)
      return;
    g_heldName = Utf8ToWide(name);
    static HoldingFileSystem fs;
    platform::SetFileSystem(&fs);
  }
} g_installer;

}  // namespace
