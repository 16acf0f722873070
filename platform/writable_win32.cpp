// Write permission on Windows: the file's read-only attribute.
#include <windows.h>

#include "platform/long_path_win32.h"
#include "platform/writable.h"

namespace platform {

bool IsWritableFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace platform
