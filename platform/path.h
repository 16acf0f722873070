// Paths between the wide strings the programs carry and std::filesystem.
// On POSIX a path is bytes: the wide form holds bytes that are not UTF-8 as
// escapes (WideToUtf8/Utf8ToWide), and these conversions keep every byte,
// whatever the locale. On Windows both forms are UTF-16 already.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

std::filesystem::path NativePath(const std::wstring& path);
std::wstring WidePath(const std::filesystem::path& path);

// path made absolute against the current directory (as given when it can't be).
inline std::wstring Absolute(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(NativePath(path), ec);
  return ec ? path : WidePath(absolute);
}

// name taken inside folder: name as it is when folder is empty (the current
// directory) or name is absolute (on Windows also when it names a drive or
// a root of its own), else folder and name joined by one separator. Nothing
// is looked up: ".." and links are the system's to resolve when the path is
// used.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

// word (a path or an argument, in the wide form the programs carry) as the
// system's command shell reads it back as exactly that one word: on POSIX
// as is when it holds only letters, digits and _ - . / : = @ % + , in single
// quotes otherwise, and as $'...' with \xNN escapes when it holds a
// control character or a byte that is not UTF-8, so that the line printed
// holds no byte a terminal acts on; on Windows in double quotes where cmd
// would split or expand it. Paste-ready: print it as it is, not through
// DisplayText.
std::string ShellQuoted(const std::wstring& word);

}  // namespace platform
