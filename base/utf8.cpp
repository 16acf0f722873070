/*
 * Converts between wide strings and UTF-8 so that a string of any bytes comes back unchanged. Both
 * directions share the escape range above kEscapeBase: Utf8ToWide asks DecodeUtf8 for one sequence
 * at a time and escapes a byte it rejects, and WideToUtf8 turns such an escape back into its byte.
 */
#include "base/utf8.h"

// Bytes that are not UTF-8 (a file name on POSIX may hold any bytes) travel
// as the lone surrogates U+DC80..U+DCFF, one per byte, and turn back into the
// same bytes: a path read from the system names the same file when it goes
// back to the system.
constexpr uint32_t kEscapeBase = 0xDC00;

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // Pairs are joined before the escape test, since a low half may itself lie in U+DC80..U+DCFF:
    // D83D DC80 gives 0x10000 + 0xF400 + 0x80 = U+1F480, not a stray byte 0x80.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out += static_cast<char>(c - kEscapeBase);
      continue;
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;  // not a character
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* c) {
  const uint8_t b = static_cast<uint8_t>(text[i]);
  size_t length;
  uint32_t min;
  if (b < 0x80) {
    *c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2, min = 0x80, *c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, min = 0x800, *c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, *c = b & 0x07;
  } else {
    return 0;
  }
  if (length > text.size() - i) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *c = (*c << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. By now *c has been
  // written, so only the returned length tells whether it counts.
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c < 0xE000)) return 0;
  return length;
}


std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = 0;
    size_t length = DecodeUtf8(text, i, &c);
    if (length == 0) {
      // DecodeUtf8 accepts every byte below 0x80, so a rejected one lands in U+DC80..U+DCFF.
      // Stepping a single byte lets decoding resume at the very next one.
      c = kEscapeBase + static_cast<uint8_t>(text[i]);
      length = 1;
    }
    i += length;
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}
