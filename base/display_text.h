// Text from outside (a patch's name or description, a file name, an undo
// file's contents) made safe to print on a terminal.
//
// The text is taken as UTF-8 bytes. Printable characters pass unchanged,
// whatever their script. Everything a terminal could act on becomes an
// escape: the C0 controls (U+0000..U+001F, line ends and ESC among them),
// DEL and the C1 controls (U+0080..U+009F), as well as every byte that is not
// part of well-formed UTF-8 (a stray byte, a truncated or overlong sequence,
// an encoded surrogate, a code point beyond U+10FFFF). Each such byte is
// written as \xNN (two lower-case hex digits): a C1 control sent as its two
// UTF-8 bytes reads \xc2\x9b, the raw byte 0x9b \x9b. A backslash is written
// as \\ where it could be taken for the start of an escape (before an x,
// another backslash or an escaped byte) and as itself elsewhere, so that a
// Windows path reads as it is and every rendering still reads back to
// exactly one text. The result is one line: it holds no byte below 0x20 and
// no DEL.
#pragma once

#include <string>
#include <string_view>

namespace tool {

std::string DisplayText(std::string_view text);
// A name or path (any wide string, see base/utf8.h) as DisplayText shows it.
std::string DisplayName(const std::wstring& text);

}  // namespace tool
