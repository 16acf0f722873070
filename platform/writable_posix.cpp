// Write permission on POSIX systems: faccessat(2) for the process's user,
// at a path of any length.
#include <fcntl.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/long_path_posix.h"
#include "platform/writable.h"

namespace platform {

bool IsWritableFile(const std::wstring& path) {
  PathParent parent;
  return parent.Walk(WideToUtf8(path)) && ::faccessat(parent.dir(), parent.name(), W_OK, 0) == 0;
}

}  // namespace platform
