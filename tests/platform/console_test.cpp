// The formatted wide print.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(FormatWideTest, WideStringsBecomeUtf8) {
  EXPECT_EQ(FormatWideText(L"Processing patch %s-%d: ", L"LINKDATA3", 12), "Processing patch LINKDATA3-12: ");
  // The empty argument leaves nothing before the bar, and U+1F600, beyond the 16-bit range, must
  // come out as one four-byte sequence.
  EXPECT_EQ(FormatWideText(L"%s|%s", L"", L"\u00e4\u6587\U0001F600"), "|\xc3\xa4\xe6\x96\x87\xf0\x9f\x98\x80");
  EXPECT_EQ(FormatWideText(L"[%s]", static_cast<const wchar_t*>(nullptr)), "[(null)]");
  // Text of the format itself is encoded too, not just the arguments: U+00E9 becomes c3 a9.
  EXPECT_EQ(FormatWideText(L"caf\u00e9 %s", L"ok"), "caf\xc3\xa9 ok");
}

TEST(FormatWideTest, IntegersAre32Bit) {
  EXPECT_EQ(FormatWideText(L"%d %d %d", 0, -1, 42), "0 -1 42");
  EXPECT_EQ(FormatWideText(L"%d %d", INT32_MIN, INT32_MAX), "-2147483648 2147483647");
  // All 32 bits set read as signed give -1; the same bits under %u below give 4294967295.
  EXPECT_EQ(FormatWideText(L"%d", static_cast<int>(0xFFFFFFFFu)), "-1");
  EXPECT_EQ(FormatWideText(L"%u %u", 0u, 0xFFFFFFFFu), "0 4294967295");
}

TEST(FormatWideTest, PercentSignsAndOtherConversions) {
  EXPECT_EQ(FormatWideText(L"100%% done"), "100% done");
  // The first two percent signs pair up into one, so the s after them is plain text and x goes to
  // the later %s.
  EXPECT_EQ(FormatWideText(L"%%s %s", L"x"), "%s x");
  EXPECT_EQ(FormatWideText(L"%x %d", 5), "%x 5");  // not a conversion of ours: copied, no argument taken
  // A lone percent sign at the very end is dropped, while the space before it stays.
  EXPECT_EQ(FormatWideText(L"end %"), "end ");
  EXPECT_EQ(FormatWideText(L""), "");
  EXPECT_EQ(FormatWideText(L"Press Any Key...\n"), "Press Any Key...\n");
}

}  // namespace
