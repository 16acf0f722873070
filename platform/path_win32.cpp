// Paths on Windows: the native form is UTF-16, as the wide form.
#include "platform/path.h"

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(path); }

std::wstring WidePath(const std::filesystem::path& path) { return path.native(); }

bool EnterFolder(const std::wstring& dir, std::string* reason) {
  if (::SetCurrentDirectoryW(dir.c_str())) return true;
  *reason = std::system_category().message(static_cast<int>(::GetLastError()));
  return false;
}

std::string ShellQuoted(const std::wstring& word) {
  // cmd splits at blanks and acts on & | < > ^ ( ) %; a file name holds no
  // double quote, so double quotes keep the word whole (a % in it may still
  // name a variable that exists: rare enough in a path to leave).
  const std::string bytes = std::filesystem::path(word).u8string();
  bool plain = !bytes.empty();
  for (unsigned char c : bytes) plain = plain && c > 0x20 && c < 0x7F && std::strchr("&|<>^()%!;,=", c) == nullptr;
  return plain ? bytes : '"' + bytes + '"';
}

}  // namespace platform
