// A JSON document written piece by piece, for the tool's --json output: one
// line, keys in the order written, text exactly as it is, in UTF-8. A byte
// that is not UTF-8 (a POSIX file name may hold any bytes) is written as the
// escape of a lone surrogate, \udc80..\udcff for the bytes 0x80..0xff: the
// same escape the tool's wide strings carry, and what Python's
// "surrogateescape" turns back into the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tool {

class Json {
 public:
  Json& BeginObject() { return Open('{'); }
  Json& EndObject() { return Close('}'); }
  Json& BeginArray() { return Open('['); }
  Json& EndArray() { return Close(']'); }
  // The key of the next value, inside an object.
  Json& Key(const std::string& key);

  Json& Value(const std::string& text);
  Json& Value(const char* text) { return Value(std::string(text)); }
  Json& Value(bool value) { return Raw(value ? "true" : "false"); }
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  Json& Value(T number) {
    return Raw(std::is_signed_v<T> ? std::to_string(static_cast<int64_t>(number))
                                   : std::to_string(static_cast<uint64_t>(number)));
  }
  Json& Null() { return Raw("null"); }
  Json& Strings(const std::vector<std::string>& items);

  // Key and value at once.
  template <typename T>
  Json& Field(const std::string& key, const T& value) {
    return Key(key).Value(value);
  }

  // The document, with a line end; every object and array must be closed.
  std::string Text() const;

  static std::string Quoted(const std::string& text);

 private:
  Json& Open(char bracket);
  Json& Close(char bracket);
  Json& Raw(const std::string& text);
  void Separate();

  std::string m_text;
  std::vector<bool> m_first;  // per open bracket: nothing in it yet
  bool m_afterKey = false;
};

}  // namespace tool
