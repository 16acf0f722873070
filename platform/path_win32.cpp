// Paths on Windows: the native form is UTF-16, as the wide form.
#include "platform/path.h"

#include <windows.h>

#include <system_error>

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(path); }

std::wstring WidePath(const std::filesystem::path& path) { return path.native(); }

bool EnterFolder(const std::wstring& dir, std::string* reason) {
  if (::SetCurrentDirectoryW(dir.c_str())) return true;
  *reason = std::system_category().message(static_cast<int>(::GetLastError()));
  return false;
}

}  // namespace platform
