// The patch information block: what build writes is read back exactly, and
// damage anywhere in it is never taken for information; the names extract
// gives its files, and where a motion block lies in plain contents.
#include <gtest/gtest.h>

#include "base/coding.h"
#include "tests/support/test_support.h"
#include "cli/tool.h"
#include "install/game_entries.h"
#include "install/mod_files.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"

namespace {

using testing_support::Bytes;

Bytes PatchWithInfo(const tool::PatchInfo& info) {
  Bytes patch;
  std::string error;
  EXPECT_TRUE(tool::BuildPatch(Bytes(300, 0x90), LAYOUT_FIRST,
                               {{0, 1, PATCH_TYPE_ENTRY, Bytes(40, 1), ""},
                                {2, 2, PATCH_TYPE_MOTION, Bytes(0x8400, 2), ""},
                                {3, 0, PATCH_TYPE_ENTRY, Bytes(), ""}},
                               &patch, &error))
      << error;
  EXPECT_TRUE(tool::AddPatchInfo(&patch, info, &error)) << error;
  return patch;
}

tool::InfoStatus Read(const Bytes& bytes, tool::PatchInfo* info) {
  testing_support::TempDir dir;
  testing_support::WriteBytes(dir / "patch", bytes);
  CFile file;
  EXPECT_TRUE(file.Open((dir / "patch").wstring().c_str(), OPEN_READ));
  Payload payload;
  if (ReadPayload(file, &payload) != PayloadStatus::Ok) return tool::InfoStatus::Absent;
  return tool::ReadPatchInfo(file, payload, info);
}

tool::PatchInfo Sample() {
  tool::PatchInfo info;
  info.name = "Hair";
  info.version = "2.1";
  info.author = "Rin";
  info.description = "linkpatch:counts in a text is only text";
  info.entries = {{0, true, 0x12345678, 40}, {0, true, 0x9ABCDEF0, 0x9000}, {}};
  return info;
}

TEST(PatchInfoTest, WhatIsWrittenIsReadBack) {
  const Bytes patch = PatchWithInfo(Sample());
  tool::PatchInfo read;
  ASSERT_EQ(Read(patch, &read), tool::InfoStatus::Ok);
  EXPECT_EQ(read.name, "Hair");
  EXPECT_EQ(read.version, "2.1");
  EXPECT_EQ(read.author, "Rin");
  EXPECT_EQ(read.description, Sample().description);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0].dataCrc, Crc32(Bytes(40, 1).data(), 40));
  EXPECT_EQ(read.entries[1].dataCrc, Crc32(Bytes(0x8400, 2).data(), 0x8400));
  EXPECT_EQ(read.entries[2].dataCrc, 0u);
  EXPECT_TRUE(read.entries[1].originalKnown);
  EXPECT_EQ(read.entries[1].originalCrc, 0x9ABCDEF0u);
  EXPECT_EQ(read.entries[1].originalSize, 0x9000u);
  EXPECT_FALSE(read.entries[2].originalKnown);
  // The table stays where it was, right after the data blocks.
  const size_t s = patch.size();
  const uint32_t table = DecodeFixed32(&patch[s - 16]);
  EXPECT_EQ(table, 300u + 40 + 0x8400);
  EXPECT_EQ(read.tableCrc, Crc32(patch.data() + table, 3 * 32));
}

TEST(PatchInfoTest, APatchWithoutOneHasNone) {
  Bytes patch;
  std::string error;
  ASSERT_TRUE(tool::BuildPatch(Bytes(300, 0x90), LAYOUT_FIRST, {{0, 1, PATCH_TYPE_ENTRY, Bytes(40, 1), ""}}, &patch,
                               &error));
  tool::PatchInfo read;
  EXPECT_EQ(Read(patch, &read), tool::InfoStatus::Absent);
  // Nor does a data block that ends in the marker hold one: it is data.
  Bytes data(100, 3);
  std::copy(tool::g_aboutMarker, tool::g_aboutMarker + 16, data.end() - 16);
  ASSERT_TRUE(tool::BuildPatch(Bytes(300, 0x90), LAYOUT_FIRST, {{0, 1, PATCH_TYPE_ENTRY, data, ""}}, &patch, &error));
  // Table first, then the block, as another builder may lay them out.
  Bytes moved(patch.begin(), patch.begin() + 300);
  moved.insert(moved.end(), patch.end() - 24 - 32, patch.end() - 24);
  moved.insert(moved.end(), data.begin(), data.end());
  moved.insert(moved.end(), patch.end() - 24, patch.end());
  EncodeFixed32(&moved[moved.size() - 16], 300);  // table at 300
  EncodeFixed32(&moved[300 + 12], 300 + 32);      // data after it
  EXPECT_EQ(Read(moved, &read), tool::InfoStatus::Absent);
}

// Every byte of the block changed, and every cut of it: never read as
// information.
TEST(PatchInfoTest, DamageIsNeverTakenForInformation) {
  const Bytes patch = PatchWithInfo(Sample());
  const size_t blockEnd = patch.size() - 24;
  const size_t blockBegin = 300 + 40 + 0x8400 + 3 * 32;
  for (size_t at = blockBegin; at < blockEnd; ++at) {
    Bytes damaged = patch;
    damaged[at] ^= 0x01;
    tool::PatchInfo read;
    EXPECT_NE(Read(damaged, &read), tool::InfoStatus::Ok) << "byte " << at - blockBegin;
  }
  for (size_t cut = blockBegin; cut < blockEnd; cut += 7) {
    Bytes damaged(patch.begin(), patch.begin() + cut);
    damaged.insert(damaged.end(), patch.end() - 24, patch.end());
    tool::PatchInfo read;
    EXPECT_NE(Read(damaged, &read), tool::InfoStatus::Ok) << "cut at " << cut - blockBegin;
  }
}

// Blocks edited and their CRC-32 stamped again, as anyone can: the reader's
// own checks refuse them as damaged, and the block's bytes are never read
// outside the block.
TEST(PatchInfoTest, AResealedBlockOfAnotherLayoutIsDamaged) {
  const Bytes patch = PatchWithInfo(Sample());
  const size_t footer = patch.size() - PATCH_TRAILER_SIZE - tool::ABOUT_FOOTER_SIZE;
  const uint32_t length = DecodeFixed32(&patch[footer]);
  const size_t body = footer - length;
  // Where the fields are: format, flags, the four texts, the table's CRC,
  // the count, then four words per entry.
  const tool::PatchInfo info = Sample();
  const size_t name = body + 8, version = name + 4 + info.name.size(), author = version + 4 + info.version.size(),
               description = author + 4 + info.author.size(), count = description + 4 + info.description.size() + 4,
               entry0 = count + 4;
  const struct {
    const char* what;
    size_t at;  // a 32-bit word's place; the whole patch's indices
    uint32_t value;
  } cases[] = {
      {"format 2", body, 2},
      {"a block flag", body + 4, 1},
      {"a reserved entry flag", entry0 + 4, 0x00FE0000},
      {"entry flags of all bits", entry0 + 16 + 4, UINT32_MAX},
      {"a name longer than the body", name, length},
      {"a name of 2^32-1 bytes", name, UINT32_MAX},
      {"a description of 2^32-1 bytes", description, UINT32_MAX},
      {"a text one byte shorter", author, static_cast<uint32_t>(info.author.size() - 1)},
      {"one entry fewer", count, 2},
      {"one entry more", count, 4},
      {"a count of 2^32-1", count, UINT32_MAX},
      {"a count of 2^28, whose entries would fill 2^32 bytes", count, 1u << 28},
      {"a block length past the file's start", footer, static_cast<uint32_t>(footer + 1)},
      {"a block length reaching into the entry table", footer, length + 8},
      {"a block length of 2^32-1", footer, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes edited = patch;
    EncodeFixed32(&edited[c.at], c.value);
    // The CRC-32 of the body as the footer now gives it, where it lies
    // inside the file; the edit stays where it was.
    const uint32_t newLength = DecodeFixed32(&edited[footer]);
    if (newLength <= footer)
      EncodeFixed32(&edited[footer + 4], Crc32(&edited[footer - newLength], newLength));
    tool::PatchInfo read;
    EXPECT_EQ(Read(edited, &read), tool::InfoStatus::Damaged);
  }
  // A reserved bit is damage to show and check alike.
  Bytes flagged = patch;
  EncodeFixed32(&flagged[entry0 + 4], 0x00FE0001);
  EncodeFixed32(&flagged[footer + 4], Crc32(&flagged[body], length));
  testing_support::TempDir dir;
  testing_support::WriteBytes(dir / "patch", flagged);
  EXPECT_THROW(tool::VerifyPatch((dir / "patch").wstring(), nullptr), Failure);
}

// The texts a patch is built with: UTF-8 of any script, line ends in a
// description only, no other control character; each fault said with the
// byte or character and where it is.
TEST(InfoTextFaultTest, UTF8WithoutControlCharacters) {
  const struct {
    std::string text;
    bool lines;
    std::string fault;  // empty: accepted
  } cases[] = {
      {"", false, ""},
      {"Hair colours 1.0", false, ""},
      {"Haarfarben \xc3\xa4 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", false, ""},  // a-umlaut, CJK, an emoji
      {"\xc2\xa0no-break space is printable", false, ""},
      {"line one\nline two\n", true, ""},
      {"line one\nline two", false, "holds a control character (U+000A at 8)"},
      {"\xff\xfe", false, "is not UTF-8 (byte 0xFF at 0)"},
      {"ok\xc3", true, "is not UTF-8 (byte 0xC3 at 2)"},                // cut short
      {"a\xc0\xaf" "b", false, "is not UTF-8 (byte 0xC0 at 1)"},          // overlong '/'
      {"\xed\xa0\x80", false, "is not UTF-8 (byte 0xED at 0)"},        // an encoded surrogate
      {"\xf4\x90\x80\x80", false, "is not UTF-8 (byte 0xF4 at 0)"},    // past U+10FFFF
      {"x\x9b", false, "is not UTF-8 (byte 0x9B at 1)"},                // a C1 control as a raw byte
      {"Hair\x1b[2J", false, "holds a control character (U+001B at 4)"},
      {"CR\r\n", true, "holds a control character (U+000D at 2)"},
      {"tab\there", true, "holds a control character (U+0009 at 3)"},
      {std::string("nul\0", 4), false, "holds a control character (U+0000 at 3)"},
      {"del\x7f", false, "holds a control character (U+007F at 3)"},
      {"\xc3\xa4\xc2\x9b", true, "holds a control character (U+009B at 2)"},  // C1 as UTF-8, after a 2-byte one
      {"\xc2\x85next line", false, "holds a control character (U+0085 at 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool::InfoTextFault(c.text, c.lines), c.fault);
  }
}

TEST(ExtractedNameTest, OnlyTheNamesExtractWrites) {
  const struct {
    const char* path;
    bool ok;
    uint32_t archive, position;
    bool motion;
  } cases[] = {
      {"LINKDATA0/0.bin", true, 0, 0, false},
      {"LINKDATA4/4294967295.motion.bin", true, 4, 4294967295u, true},
      {"LINKDATA3/12.bin", true, 3, 12, false},
      {"LINKDATA5/1.bin", false, 0, 0, false},
      {"linkdata1/1.bin", false, 0, 0, false},
      {"LINKDATA1/01.bin", false, 0, 0, false},
      {"LINKDATA1/4294967296.bin", false, 0, 0, false},
      {"LINKDATA1/1.BIN", false, 0, 0, false},
      {"LINKDATA1/1.txt", false, 0, 0, false},
      {"LINKDATA1/.bin", false, 0, 0, false},
      {"LINKDATA1/x/1.bin", false, 0, 0, false},
      {"1.bin", false, 0, 0, false},
      {"LINKDATA1/1.motion.motion.bin", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t archive = 99, position = 99;
    bool motion = false;
    ASSERT_EQ(tool::ParseExtractedName(std::filesystem::u8path(c.path), &archive, &position, &motion), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(archive, c.archive);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(motion, c.motion);
    EXPECT_EQ(tool::ExtractedName(archive, position, motion), std::filesystem::u8path(c.path));
  }
}

TEST(FindMotionBlockTest, AsThePatchRunLocatesIt) {
  auto header = [](uint32_t count, uint32_t second, uint32_t third, size_t size) {
    Bytes b(size, 0);
    EncodeFixed32(&b[0], count);
    EncodeFixed32(&b[4], second);
    EncodeFixed32(&b[8], third);
    return b;
  };
  const struct {
    const char* name;
    Bytes contents;
    bool found;
    uint32_t within;
  } cases[] = {
      {"3 blocks", header(3, 0x3C00, 0x4800, 16 + 0x8400), true, 16},
      {"4 blocks", header(4, 0x3C00, 0x4800, 32 + 0x8400), true, 32},
      {"4 blocks, one byte short", header(4, 0x3C00, 0x4800, 32 + 0x8400 - 1), false, 0},
      {"2 blocks", header(2, 0x3C00, 0x4800, 0x9000), false, 0},
      {"5 blocks", header(5, 0x3C00, 0x4800, 0x9000), false, 0},
      {"words swapped", header(3, 0x4800, 0x3C00, 0x9000), false, 0},
      {"11 bytes", Bytes(11, 3), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tool::MotionPlace place;
    ASSERT_EQ(tool::FindMotionBlock(c.contents.data(), c.contents.size(), &place), c.found);
    if (c.found) {
      EXPECT_EQ(place.within, c.within);
    }
  }
}

}  // namespace
