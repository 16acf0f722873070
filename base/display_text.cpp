#include "base/display_text.h"

#include "base/utf8.h"

namespace tool {

namespace {

// Whether the sequence of the given length and code point passes unchanged.
bool Printable(size_t length, uint32_t c) {
  return length != 0 && c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0);
}

// Whether a backslash followed by what is at text[next] would read back as
// an escape: before an x, another backslash, or anything rendered escaped.
bool BackslashStartsEscape(std::string_view text, size_t next) {
  if (next >= text.size()) return false;
  if (text[next] == 'x' || text[next] == '\\') return true;
  uint32_t c = 0;
  const size_t length = ::DecodeUtf8(text, next, &c);
  return !Printable(length, c);
}

}  // namespace

std::string DisplayName(const std::wstring& text) { return DisplayText(WideToUtf8(text)); }

std::string DisplayText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = ::DecodeUtf8(text, i, &c);
    if (c == '\\' && length == 1) {
      // Doubled only where it could be read as the start of an escape, so
      // that a Windows path reads as it is.
      out += BackslashStartsEscape(text, i + 1) ? "\\\\" : "\\";
      ++i;
    } else if (Printable(length, c)) {
      out.append(text, i, length);
      i += length;
    } else {
      // A control character (each of its bytes) or a byte that is no UTF-8.
      for (size_t end = i + (length == 0 ? 1 : length); i < end; ++i) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
  }
  return out;
}

}  // namespace tool
