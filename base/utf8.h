// UTF-8: the one decoder of the product, and the conversions between the
// wide strings the programs carry and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Wide (UTF-16 or UTF-32, as wchar_t is) to UTF-8 and back. Bytes that are
// not UTF-8 become the lone surrogates U+DC80..U+DCFF and back again, so any
// byte string survives the round trip.
std::string WideToUtf8(const std::wstring& text);
// The one well-formed UTF-8 sequence at text[i] (i < text.size()): its
// length (1 to 4) and code point, or 0 when the bytes there are none (a
// stray continuation byte, a truncated or overlong sequence, a surrogate,
// beyond U+10FFFF).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* c);
std::wstring Utf8ToWide(const std::string& text);
