// Paths on Windows: the native form is UTF-16, as the wide form.
#include "platform/path.h"

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(path); }

std::wstring WidePath(const std::filesystem::path& path) { return path.native(); }

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  const std::filesystem::path named(name);
  if (folder.empty() || named.has_root_name() || named.has_root_directory()) return name;
  if (name.empty()) return folder;
  const wchar_t last = folder.back();
  return last == L'\\' || last == L'/' || last == L':' ? folder + name : folder + L"\\" + name;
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
