#include "platform/long_path_win32.h"

#include <windows.h>

#include <vector>

namespace platform {

std::wstring LongPath(const std::wstring& path) {
  if (path.empty() || path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0) return path;
  // GetFullPathNameW resolves "." and "..", joins the current folder and
  // turns forward slashes into backslashes, at any length.
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::vector<wchar_t> buffer(size);
  DWORD n = ::GetFullPathNameW(path.c_str(), size, buffer.data(), nullptr);
  if (n == 0 || n >= size) return path;
  const std::wstring full(buffer.data(), n);
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace platform
