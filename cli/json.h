// The tool's --json documents. A command builds its document as a
// nlohmann::ordered_json value (keys stay in the order they are set) and
// prints it with JsonText, in the one form every document of the tool has:
// one line, ", " between items and ": " after a key, numbers in decimal,
// text exactly as it is, in UTF-8, with JSON's own escapes (\" \\ \n \r \t,
// \u00XX for the other control characters).
//
// A byte that is not UTF-8 (a POSIX file name may hold any bytes) is
// written as the escape of a lone surrogate, \udc80..\udcff for the bytes
// 0x80..0xff: the same escape the tool's wide strings carry, and what
// Python's "surrogateescape" turns back into the bytes. nlohmann's own
// serializer refuses such text (or replaces it), which is why the strings
// are written here, over its escaping of the well-formed parts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tool {

using Json = nlohmann::ordered_json;

// The document, with a line end.
std::string JsonText(const Json& document);

// text as a JSON string, quotes included.
std::string JsonQuoted(const std::string& text);

}  // namespace tool
