// Paths on POSIX: the native form is the bytes, the wide form their
// UTF-8 reading with escapes for the rest.
#include "platform/path.h"

#include <cstring>

#include "base/utf8.h"


namespace platform {

std::filesystem::path NativePath(const std::wstring& path) { return std::filesystem::path(WideToUtf8(path)); }

std::wstring WidePath(const std::filesystem::path& path) { return Utf8ToWide(path.native()); }

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  // An absolute name wins over the folder.
  if (folder.empty() || (!name.empty() && name[0] == L'/')) return name;
  if (name.empty()) return folder;
  // "a" and "a/" both give "a/b" for name "b".
  return folder.back() == L'/' ? folder + name : folder + L"/" + name;
}

namespace {

bool PlainShellByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("_-./:=@%+,", c) != nullptr;
}

// Whether bytes are well-formed UTF-8 with no control character (C0, DEL,
// C1): text that single quotes show as it is.
bool PrintableUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bytes 0x80 to 0xC1 can't start a sequence and give 0. Bytes from 0xF5 up fall into the 3
    // case here and are turned away by the next line.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || (c >= 0xF0 && n != 4) || i + n > bytes.size()) return false;
    uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(bytes[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    // Guards against overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
    // must reach.
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string ShellQuoted(const std::wstring& word) {
  const std::string bytes = NativePath(word).string();
  // An empty word must be quoted, as '', or the shell would see no word at all.
  bool plain = !bytes.empty();
  for (unsigned char c : bytes) plain = plain && PlainShellByte(c);
  if (plain) return bytes;
  std::string out;
  if (PrintableUtf8(bytes)) {
    out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (char c : bytes) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static const char kHex[] = "0123456789abcdef";
  out = "$'";
  for (unsigned char c : bytes) {
    // In this form the backslash is special too, so both characters get one in front.
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Always two digits: a newline becomes \x0a.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

}  // namespace platform
