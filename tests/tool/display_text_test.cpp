// Outside text on a terminal and in JSON: nothing a terminal acts on gets
// through DisplayText, every rendering reads back to one text, and JSON keeps
// each byte so that a script can get it back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "base/display_text.h"
#include "cli/json.h"

namespace {

using tool::DisplayText;

// What DisplayText makes of each text, byte for byte.
TEST(DisplayTextTest, EscapesControlsAndBytesThatAreNoUtf8) {
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain ASCII", "Hair colours 1.0", "Hair colours 1.0"},
      {"empty", "", ""},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"line ends and tab", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"ESC of a screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"OSC title with BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"last C0 and DEL", "\x1f\x7f", "\\x1f\\x7f"},
      {"C1 CSI encoded in UTF-8", "x\xc2\x9b" "2J", "x\\xc2\\x9b2J"},
      {"C1 NEL and APC encoded", "\xc2\x85\xc2\x9f", "\\xc2\\x85\\xc2\\x9f"},
      {"C1 CSI as a raw byte", "x\x9b" "2J", "x\\x9b2J"},
      {"first character past C1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
      {"stray bytes", "mod-\xff\xfe.exe", "mod-\\xff\\xfe.exe"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong NUL in three bytes", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
      {"encoded surrogates", "\xed\xa0\x80\xed\xb2\x80", "\\xed\\xa0\\x80\\xed\\xb2\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut short at the end", "ab\xe6\x96", "ab\\xe6\\x96"},
      {"cut short by a control", "\xe6\x1b", "\\xe6\\x1b"},
      {"a lead byte before a character", "\xe6" "a\xe6\x97\xa5", "\\xe6a\xe6\x97\xa5"},
      {"CJK, kana and an emoji", "\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\x8b\xf0\x9f\x98\x80",
       "\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\x8b\xf0\x9f\x98\x80"},
      {"Windows path", "C:\\games\\data\\mod.undo", "C:\\games\\data\\mod.undo"},
      {"backslash before an x", "C:\\games\\x41", "C:\\games\\\\x41"},
      {"two backslashes", "a\\\\b", "a\\\\\\b"},
      {"backslash at the end", "a\\", "a\\"},
      {"backslash before an escape", "\\\x1b", "\\\\\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = DisplayText(c.text);
    EXPECT_EQ(shown, c.shown);
    for (unsigned char b : shown) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << int(b);
  }
}

// Reads a rendering back: \\ and \xNN are the only escapes; any other
// backslash is itself.
std::string Unescape(const std::string& shown) {
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\') {
      text += shown[i];
    } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
      text += '\\';
      ++i;
    } else if (i + 1 == shown.size() || shown[i + 1] != 'x') {
      text += '\\';
    } else {
      text += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
      i += 3;
    }
  }
  return text;
}

// Every two-byte text and a sample of three-byte ones: the rendering is one
// safe line, and reads back to the text it came from.
TEST(DisplayTextTest, EveryRenderingReadsBackToItsText) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string text = {static_cast<char>(a), static_cast<char>(b)};
      if ((a * 7 + b) % 5 == 0) text += static_cast<char>(0x80 + (a ^ b) % 64);
      const std::string shown = DisplayText(text);
      ASSERT_EQ(Unescape(shown), text) << a << " " << b;
      for (unsigned char c : shown) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << a << " " << b;
    }
  }
}

// JSON keeps the text; a byte that is no UTF-8 becomes the lone surrogate the
// tool's wide strings use for it, so the path a document names is the file.
TEST(JsonTextTest, BytesThatAreNoUtf8BecomeTheirSurrogateEscapes) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\x1b]0;t\x07\n\"\\", "\"\\u001b]0;t\\u0007\\n\\\"\\\\\""},
      {"\xe6\x97\xa5\xc2\x9b", "\"\xe6\x97\xa5\xc2\x9b\""},
      {"mod-\xff\x80.undo", "\"mod-\\udcff\\udc80.undo\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
      // Every control character but \n, \r and \t as \u00XX (\b and \f
      // too), DEL and C1 characters as they are.
      {"\b\f\r\t\x01\x1f", "\"\\u0008\\u000c\\r\\t\\u0001\\u001f\""},
      {"\x7f\xc2\x80", "\"\x7f\xc2\x80\""},
      // A byte that is no UTF-8 between escapes and well-formed text.
      {"a\\\xfe\"\xe2\x82", "\"a\\\\\\udcfe\\\"\\udce2\\udc82\""},
      {std::string("\0x", 2), "\"\\u0000x\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::JsonQuoted(c.text), c.quoted);
    // The escapes are the wide form's: as a path, the same file.
    if (c.quoted.find("\\udc") != std::string::npos) {
      const std::wstring wide = Utf8ToWide(c.text);
      for (wchar_t w : wide) {
        if (w >= 0xDC80 && w <= 0xDCFF) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(w));
          EXPECT_NE(c.quoted.find(escape), std::string::npos) << escape;
        }
      }
    }
  }
}

// A whole document: the tool's one form (one line, ", " and ": "), keys in
// the order set, numbers of every width as they are.
TEST(JsonTextTest, DocumentsKeepTheirOrderAndForm) {
  tool::Json document;
  document["z"] = "\xff";
  document["a"] = {{"max", UINT64_MAX}, {"min", INT64_MIN}, {"none", nullptr}, {"yes", true}, {"no", false}};
  document["list"] = {1, -1, 4294967295u};
  document["empty"] = tool::Json::array();
  document["nothing"] = tool::Json::object();
  document["nested"] = tool::Json::array({tool::Json::object({{"k\n", "v"}}), tool::Json::array()});
  EXPECT_EQ(tool::JsonText(document),
            "{\"z\": \"\\udcff\", \"a\": {\"max\": 18446744073709551615, \"min\": -9223372036854775808, "
            "\"none\": null, \"yes\": true, \"no\": false}, \"list\": [1, -1, 4294967295], \"empty\": [], "
            "\"nothing\": {}, \"nested\": [{\"k\\n\": \"v\"}, []]}\n");
  EXPECT_EQ(tool::JsonText(tool::Json{{"error", "x"}}), "{\"error\": \"x\"}\n");
}

}  // namespace
