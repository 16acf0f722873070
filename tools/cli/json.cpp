/*
 * Builds JSON text by appending to m_text, with no tree kept in memory. Keys, values and opening
 * brackets first go through Separate, which decides on a comma from two pieces of state: m_first,
 * one flag per open bracket, and m_afterKey, set between a key and its value. Open and Close keep
 * m_first as a stack, and Text throws until that stack is empty and no key waits for its value.
 */
#include "tools/cli/json.h"

#include <cstdio>
#include <stdexcept>

#include "base/utf8.h"

namespace tool {

std::string Json::Quoted(const std::string& text) {
  std::string out = "\"";
  // No increment here: each branch advances i itself, by one byte or by a whole decoded sequence.
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    uint32_t code = 0;
    const size_t length = ::DecodeUtf8(text, i, &code);
    if (length == 0) {
      // The escape the tool's wide strings use for the byte (U+DC80..U+DCFF):
      // a script turns it back into the byte (in Python, with
      // encode("utf-8", "surrogateescape")).
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
      out += escape;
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

// Writing 1 and then 2 in an array gives "[1, 2": the first finds its flag set and clears it, the
// second finds it cleared and adds the comma. A value after a key gets no comma, as Key has
// already separated the pair.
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
