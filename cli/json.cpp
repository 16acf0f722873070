#include "cli/json.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace tool {
namespace {

void AppendEscape(unsigned code, std::string* out) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  *out += escape;
}

// Well-formed UTF-8 without a backspace or form feed, escaped by nlohmann.
void AppendWellFormed(const std::string& text, size_t start, size_t end, std::string* out) {
  if (start == end) return;
  const std::string quoted = Json(text.substr(start, end - start)).dump();
  out->append(quoted, 1, quoted.size() - 2);
}

void Append(const Json& value, std::string* out) {
  switch (value.type()) {
    case Json::value_t::object: {
      *out += '{';
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) *out += ", ";
        *out += JsonQuoted(item.key());
        *out += ": ";
        Append(item.value(), out);
      }
      *out += '}';
      return;
    }
    case Json::value_t::array: {
      *out += '[';
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (item != value.begin()) *out += ", ";
        Append(*item, out);
      }
      *out += ']';
      return;
    }
    case Json::value_t::string:
      *out += JsonQuoted(value.get_ref<const std::string&>());
      return;
    default:
      // null, true, false and numbers.
      *out += value.dump();
      return;
  }
}

}  // namespace

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  size_t run = 0;  // where the well-formed text not yet written starts
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t length = ::DecodeUtf8(text, i, &code);
    if (length == 0) {
      // The escape the tool's wide strings use for the byte (U+DC80..U+DCFF).
      AppendWellFormed(text, run, i, &out);
      AppendEscape(0xdc00 + static_cast<uint8_t>(text[i]), &out);
      run = ++i;
    } else if (code == '\b' || code == '\f') {
      // As every other control character: nlohmann would write \b and \f.
      AppendWellFormed(text, run, i, &out);
      AppendEscape(code, &out);
      run = ++i;
    } else {
      i += length;
    }
  }
  AppendWellFormed(text, run, text.size(), &out);
  return out + "\"";
}

std::string JsonText(const Json& document) {
  std::string text;
  Append(document, &text);
  return text + "\n";
}

}  // namespace tool
