/*
 * Builds JSON text piece by piece into one string. Opening a bracket, writing a key and writing a
 * value each go through Separate first, which decides from a stack of open containers and an
 * after-key flag whether a comma is due. Strings are quoted on the way in, and Text hands out the
 * result once the containers are closed.
 */
#include "tools/json.h"

#include <cstdio>
#include <stdexcept>

namespace tool {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = byte(i);
  size_t length;
  uint32_t c;
  uint32_t min;
  // ASCII stops here; the longer forms set min, the smallest code point that needs that many
  // bytes.
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    length = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past Unicode's range and surrogates: C0 80 decodes to 0, below
  // min 0x80, so it yields 0, while E2 82 AC gives 0x20AC and passes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
  return length;
}

}  // namespace

std::string Json::Quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t length = Utf8Length(text, i);
    // Skips one byte only, so that decoding can resume at the next one; each malformed byte
    // becomes its own replacement character.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A value right after its key takes no comma. Otherwise the innermost container's flag tells
// whether an item came before.
void Json::Separate() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_first.empty()) {
    if (!m_first.back()) m_text += ", ";
    m_first.back() = false;
  }
}

Json& Json::Open(char bracket) {
  // Must run before the push: the comma belongs to the outer container, not to the new one.
  Separate();
  m_text += bracket;
  m_first.push_back(true);
  return *this;
}

Json& Json::Close(char bracket) {
  if (m_first.empty() || m_afterKey) throw std::logic_error("JSON: nothing to close");
  m_first.pop_back();
  m_text += bracket;
  return *this;
}

Json& Json::Key(const std::string& key) {
  Separate();
  m_text += Quoted(key) + ": ";
  m_afterKey = true;
  return *this;
}

Json& Json::Raw(const std::string& text) {
  Separate();
  m_text += text;
  return *this;
}

Json& Json::Value(const std::string& text) { return Raw(Quoted(text)); }

Json& Json::Strings(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& item : items) Value(item);
  return EndArray();
}

std::string Json::Text() const {
  if (!m_first.empty() || m_afterKey) throw std::logic_error("JSON: the document is not closed");
  return m_text + "\n";
}

}  // namespace tool
