// Write permission on POSIX systems: access(2) for the process's user.
#include <unistd.h>

#include "platform/file.h"
#include "platform/writable.h"

namespace platform {

bool IsWritableFile(const std::wstring& path) { return ::access(WideToUtf8(path).c_str(), W_OK) == 0; }

}  // namespace platform
