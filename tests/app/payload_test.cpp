// The payload container: its byte layout, the reader's checks on crafted
// files, and the numbering of stored entry indexes.
#include "patch/payload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "base/coding.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::TempDir;

void Put32(Bytes& out, uint32_t v) { ByteWriter(&out).U32(v); }

// A program of `program` bytes, then the table of entries, then a trailer.
struct Crafted {
  // Also where the table starts, hence the 100 in the offsets and sizes below. A built file is
  // program + 32 bytes per entry + 24 bytes of trailer long.
  uint32_t program = 100;
  // In order: archive, index, type, data offset, data length.
  std::vector<std::array<uint32_t, 5>> entries;
  uint32_t version = 1, layoutVariant = 2;
  // Wider than the fields they fill, so that -1 can mean "not set" while every 32-bit value,
  // 0xFFFFFFFF included, can still be written.
  int64_t tableOffset = -1, entryCount = -1;  // -1: as written
  std::string magic = "PATCHDAT";
  Bytes Build() const {
    Bytes out(program, 'x');
    const uint32_t table = static_cast<uint32_t>(out.size());
    for (const auto& e : entries) {
      for (uint32_t v : e) Put32(out, v);
      // Twelve recognizable reserved bytes, C0 to CB, fill the 20 bytes of fields up to the 32 of
      // a record.
      for (int i = 0; i < 12; ++i) out.push_back(static_cast<uint8_t>(0xC0 + i));
    }
    Put32(out, version);
    Put32(out, layoutVariant);
    Put32(out, tableOffset < 0 ? table : static_cast<uint32_t>(tableOffset));
    Put32(out, entryCount < 0 ? static_cast<uint32_t>(entries.size()) : static_cast<uint32_t>(entryCount));
    out.insert(out.end(), magic.begin(), magic.end());
    return out;
  }
};

class ReadPayloadTest : public ::testing::Test {
 protected:
  // Goes through a real file because ReadPayload takes an open CFile. The open is checked with
  // EXPECT, since ASSERT can't be used in a function that returns a value.
  PayloadStatus Read(const Bytes& bytes, Payload* payload) {
    const auto path = m_dir / "patch";
    testing_support::WriteBytes(path, bytes);
    CFile file;
    EXPECT_TRUE(file.Open(path.wstring().c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE));
    return ReadPayload(file, payload);
  }
  PayloadStatus Read(const Bytes& bytes) {
    Payload payload;
    return Read(bytes, &payload);
  }
  TempDir m_dir;
};

TEST(PayloadLayout, EntryAndTrailerBytesAreLittleEndianInFieldOrder) {
  // The values are picked so that each encoded byte equals its own position: 0x03020100 in
  // little-endian order is 0, 1, 2, 3. The five fields fill bytes 0 to 19 and the reserved bytes
  // go on from 20 to 31, so a swapped field or wrong byte order shows at the exact byte.
  PatchEntry entry{0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0x13121110, {}};
  for (int i = 0; i < 12; ++i) entry.reserved[i] = static_cast<uint8_t>(20 + i);
  uint8_t bytes[PATCH_ENTRY_SIZE];
  EncodePatchEntry(entry, bytes);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], i) << "byte " << i;
  const PatchEntry decoded = DecodePatchEntry(bytes);
  EXPECT_EQ(decoded.archive, entry.archive);
  EXPECT_EQ(decoded.index, entry.index);
  EXPECT_EQ(decoded.type, entry.type);
  EXPECT_EQ(decoded.dataOffset, entry.dataOffset);
  EXPECT_EQ(decoded.dataLength, entry.dataLength);
  EXPECT_EQ(std::memcmp(decoded.reserved, entry.reserved, 12), 0);

  uint8_t trailer[PATCH_TRAILER_SIZE];
  EncodePatchTrailer(PatchTrailer{0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C}, trailer);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(trailer[i], i) << "byte " << i;
  EXPECT_EQ(std::memcmp(trailer + 16, "PATCHDAT", 8), 0);
}

TEST_F(ReadPayloadTest, ReadsTrailerAndTable) {
  Crafted c;
  c.layoutVariant = 0xFFFFFFFF;
  // The first entry's data offset lies far outside this 188-byte file and the read still succeeds:
  // ReadPayload checks the table's bounds, not those of the data blocks, which DataBlockInFile
  // tests for a single entry.
  c.entries = {{4, 7, 1, 0x12345678, 0x8400}, {0, 0, 0, 0, 0}};
  Payload payload;
  ASSERT_EQ(Read(c.Build(), &payload), PayloadStatus::Ok);
  EXPECT_EQ(payload.trailer.version, 1u);
  EXPECT_EQ(payload.trailer.layoutVariant, 0xFFFFFFFFu);
  EXPECT_EQ(payload.trailer.entryTableOffset, 100u);
  EXPECT_EQ(payload.trailer.entryCount, 2u);
  EXPECT_EQ(payload.fileLength, 100u + 64 + 24);
  const PatchEntry& e = payload.entries[0];
  EXPECT_EQ(e.archive, 4u);
  EXPECT_EQ(e.index, 7u);
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.dataOffset, 0x12345678u);
  EXPECT_EQ(e.dataLength, 0x8400u);
  EXPECT_EQ(e.reserved[0], 0xC0);
  EXPECT_EQ(e.reserved[11], 0xCB);
}

TEST_F(ReadPayloadTest, RefusesWhatIsNoValidPayload) {
  // Starts from a valid file of 100 + 32 + 24 = 156 bytes and applies one change, so the status
  // can be put down to that change.
  auto with = [](auto change) {
    Crafted c;
    c.entries = {{0, 0, 0, 0, 10}};
    change(c);
    return c.Build();
  };
  Bytes magicThenOneByte = with([](Crafted&) {});
  magicThenOneByte.push_back('T');
  // The table cases work against those 156 bytes. A second entry would need 100 + 64 = 164; an
  // empty table at 157 starts one byte too far. Offset 0xFFFFFFF0 plus 32 would be 16 in 32 bits,
  // and 0x08000000 records of 32 bytes would come to 0, so the reader has to calculate in 64 bits
  // and check before it allocates.
  const struct {
    const char* name;
    Bytes bytes;
    PayloadStatus status;
  } cases[] = {
      {"nothing appended", Bytes(200, 'x'), PayloadStatus::NoPayload},
      {"magic alone", Bytes{'P', 'A', 'T', 'C', 'H', 'D', 'A', 'T'}, PayloadStatus::NoPayload},
      {"lower-case magic", with([](Crafted& c) { c.magic = "patchdat"; }), PayloadStatus::NoPayload},
      {"one byte after the magic", magicThenOneByte, PayloadStatus::NoPayload},
      {"version 0", with([](Crafted& c) { c.version = 0; }), PayloadStatus::BadVersion},
      {"version 2", with([](Crafted& c) { c.version = 2; }), PayloadStatus::BadVersion},
      {"one entry more", with([](Crafted& c) { c.entryCount = 2; }), PayloadStatus::BadTable},
      {"table starts past the end", with([](Crafted& c) { c.tableOffset = 100 + 32 + 24 + 1, c.entryCount = 0; }),
       PayloadStatus::BadTable},
      // 32-bit sums would wrap into the file for these two.
      {"table offset near 4 GiB", with([](Crafted& c) { c.tableOffset = 0xFFFFFFF0; }), PayloadStatus::BadTable},
      {"entry count too large to allocate", with([](Crafted& c) { c.entryCount = 0xFFFFFFFF; }),
       PayloadStatus::BadTable},
      {"table size exactly 4 GiB", with([](Crafted& c) { c.entryCount = 0x08000000, c.tableOffset = 0; }),
       PayloadStatus::BadTable},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.bytes), c.status) << c.name;
}

TEST_F(ReadPayloadTest, TableMayEndExactlyAtTheEndOfTheFile) {
  Crafted c;  // no entries written; the one record read is the file's last 32 bytes
  // The file is 124 bytes long, so a record at 92 ends exactly with it and overlaps the trailer.
  // Its archive and index are the last 8 program bytes; the trailer's version then falls on type,
  // its layout on the data offset and its table offset, 92, on the data length.
  c.tableOffset = 100 - 8;
  c.entryCount = 1;
  Payload payload;
  ASSERT_EQ(Read(c.Build(), &payload), PayloadStatus::Ok);
  EXPECT_EQ(payload.entries[0].type, 1u);  // the trailer's version
  EXPECT_EQ(payload.entries[0].dataLength, 92u);

  Crafted empty;
  // An empty table may start at the very end of the file, here 124; one byte further is refused,
  // as the case above shows.
  empty.tableOffset = 100 + 24;  // the file's size
  EXPECT_EQ(Read(empty.Build()), PayloadStatus::Ok);
}

// Every shorter cut of a valid patch file loses its trailer: no payload, and
// nothing read outside the file.
TEST_F(ReadPayloadTest, EveryTruncationFindsNoPayload) {
  Crafted c;
  c.entries = {{1, 2, 0, 0, 50}, {3, 4, 1, 10, 0x8400}};
  const Bytes whole = c.Build();
  ASSERT_EQ(Read(whole), PayloadStatus::Ok);
  // Covers lengths 0 to 187, including those under 24 bytes, where there is no room for a trailer
  // at all.
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_EQ(Read(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))), PayloadStatus::NoPayload)
        << n << " bytes";
}

TEST(DataBlockInFile, BlockMustEndWithinTheFile) {
  PatchEntry e{};
  e.dataOffset = 90;
  e.dataLength = 10;
  // 90 + 10 is exactly 100, so the block may touch the end of the file; in a file one byte shorter
  // it no longer fits.
  EXPECT_TRUE(DataBlockInFile(e, 100));
  EXPECT_FALSE(DataBlockInFile(e, 99));
  e.dataOffset = 0xFFFFFFFF;
  e.dataLength = 2;  // wraps to 1 in 32 bits
  EXPECT_FALSE(DataBlockInFile(e, 100));
}

TEST(IndexNumbering, AdjustmentWrapsIn32Bits) {
  // In variant 1 adjusting takes 2 from an index of archive 1 and 1 from those of archives 2 and
  // 4. Going below zero is no error: 1 - 2 becomes 0xFFFFFFFF, and storing adds the 2 back to give
  // 1.
  EXPECT_EQ(AdjustIndex(1, 1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(AdjustIndex(1, 0, 1), 0xFFFFFFFEu);
  EXPECT_EQ(AdjustIndex(2, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(AdjustIndex(4, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(StoredIndex(1, 0xFFFFFFFF, 1), 1u);
}

TEST(IndexNumbering, StoredAndAdjustedRoundTrip) {
  // Each function must undo the other in both directions for all five archives. The positions
  // include both ends of the 32-bit range, where the added or subtracted numbers wrap, and the
  // variants include ones without a layout name.
  for (uint32_t variant : {0u, 1u, 2u, 3u, 0xFFFFFFFFu})
    for (uint32_t archive = 0; archive < 5; ++archive)
      for (uint32_t p : {0u, 1u, 2u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        EXPECT_EQ(AdjustIndex(archive, StoredIndex(archive, p, variant), variant), p);
        EXPECT_EQ(StoredIndex(archive, AdjustIndex(archive, p, variant), variant), p);
      }
}

}  // namespace
