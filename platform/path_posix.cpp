// Paths on POSIX: the native form is the bytes, the wide form their
// UTF-8 reading with escapes for the rest.
#include "platform/path.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/file.h"
#include "platform/long_path_posix.h"

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(WideToUtf8(path)); }

std::wstring WidePath(const std::filesystem::path& path) { return Utf8ToWide(path.native()); }

bool EnterFolder(const std::wstring& dir, std::string* reason) {
  PathParent parent;
  int fd = -1;
  if (parent.Walk(WideToUtf8(dir))) fd = ::openat(parent.dir(), parent.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fchdir(fd) != 0) {
    *reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace platform
