// Locating the motion block of a plain entry from its 12-byte header.
#include "archive/motion.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "archive/expand.h"
#include "tests/archive/archive_fixture.h"
#include "tests/support/sparse_file.h"

namespace archive_test {
namespace {

// Planted in the outputs before each search, so a search that refuses an entry can be shown to
// have left them alone.
constexpr uint32_t kUntouched32 = 0xAAAAAAAA;
constexpr uint64_t kUntouched64 = 0xBBBBBBBBBBBBBBBBull;

// found has no default, so whoever builds a Located must set it; the other members start at values
// a test can recognise as never written.
struct Located {
  bool found;
  uint32_t offset = kUntouched32, length = kUntouched32;
  uint64_t offset64 = kUntouched64;
  uint64_t archiveReads = 0;  // of the archive, by the search
};

// An entry of blockCount, second and third word, holding `length` bytes.
Bytes MotionBytes(uint32_t blockCount, uint32_t second, uint32_t third, size_t length) {
  // The filler goes in first and the three words are written over its start, so length must be at
  // least 12.
  Bytes bytes = Contents(length, blockCount);
  PutLe32(bytes, 0, blockCount);
  PutLe32(bytes, 4, second);
  PutLe32(bytes, 8, third);
  return bytes;
}

class MotionTest : public ArchiveTest {
 protected:
  // Writes archive 0 with the entry as entry 1 at offset 2048 (its record's
  // stored size the entry's length unless given) and locates its block.
  Located Locate(const Bytes& stored, bool compressed = false, uint64_t storedSize = UINT64_MAX) {
    ArchiveImage image;
    // A compressed entry gets a full size 100 bytes above its stored size, while a plain one has
    // the two equal.
    const uint32_t i = image.Add(stored, compressed ? stored.size() + 100 : stored.size(), compressed);
    // Only the record is altered: the entry's bytes stay as given, so a test can make the record
    // claim more or less than the archive holds.
    if (storedSize != UINT64_MAX) image.records[i].storedSize = storedSize;
    WriteImages({image});
    return LocateOpened(i);
  }

  // Opens archive 0, which must already be written, and searches entry i. Reads are counted as a
  // difference around the search, so those made while opening don't show up in archiveReads.
  Located LocateOpened(uint32_t i) {
    FaultFileSystem counting;
    // Must be installed before Open, so that the archive's reads pass through the counter.
    platform::ScopedFileSystem installed(counting);
    CZORVAFile_BIN_QX4 archive;
    // A throw, because ASSERT macros need a function returning void; GoogleTest reports the
    // exception as a failure of the test.
    if (!Open(archive, 0)) throw std::runtime_error("the archive did not open");
    const uint64_t before = counting.Count(FileOp::Read, ArchivePath(0));
    Located located;
    located.found = LocateMotionData(archive, i, located.offset, located.length, &located.offset64);
    located.archiveReads = counting.Count(FileOp::Read, ArchivePath(0)) - before;
    // Done here so that each refusal going through this helper also proves that no output was
    // written.
    if (!located.found) ExpectUntouched(located);
    return located;
  }

  static void ExpectUntouched(const Located& located) {
    EXPECT_EQ(located.offset, kUntouched32);
    EXPECT_EQ(located.length, kUntouched32);
    EXPECT_EQ(located.offset64, kUntouched64);
  }
};

// within is the block's distance from the start of its entry; refused cases leave it 0, and it
// isn't looked at.
struct HeaderCase {
  uint32_t blockCount, second, third;
  bool found;
  uint32_t within;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << std::hex << "0x" << c.blockCount << " 0x" << c.second << " 0x" << c.third;
}

class MotionHeaderTest : public MotionTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MotionHeaderTest, Header) {
  const HeaderCase& c = GetParam();
  // Long enough for a block at 16 or at 32 with 100 bytes to spare, so a refusal can only come
  // from the header words.
  const Located located = Locate(MotionBytes(c.blockCount, c.second, c.third, 32 + 0x8400 + 100));
  ASSERT_EQ(located.found, c.found);
  // Checked before the early return: a header that is refused still costs its one read.
  EXPECT_EQ(located.archiveReads, 1u);
  if (!c.found) return;
  // The entry starts at 2048, so a count of 3 gives 2064 and a count of 4 gives 2080.
  EXPECT_EQ(located.offset, 2048 + c.within);
  EXPECT_EQ(located.offset64, 2048 + c.within);
  EXPECT_EQ(located.length, 0x8400u);
}

// Counts 3 and 4 put the block at 16 and 32, and their neighbours 2 and 5 are refused. The length
// is the sum of the last two words, 0x3C00 + 0x4800 = 0x8400, yet each word must match by itself:
// swapping them keeps the sum and is still refused.
INSTANTIATE_TEST_SUITE_P(Words, MotionHeaderTest,
                         ::testing::Values(HeaderCase{3, 0x3C00, 0x4800, true, 16},
                                           HeaderCase{4, 0x3C00, 0x4800, true, 32},
                                           HeaderCase{2, 0x3C00, 0x4800, false, 0},
                                           HeaderCase{5, 0x3C00, 0x4800, false, 0},
                                           HeaderCase{0, 0x3C00, 0x4800, false, 0},
                                           HeaderCase{0xFFFFFFFF, 0x3C00, 0x4800, false, 0},
                                           HeaderCase{3, 0x4800, 0x3C00, false, 0},  // swapped
                                           HeaderCase{4, 0x3C00, 0x4801, false, 0},
                                           HeaderCase{3, 0x3C01, 0x4800, false, 0},
                                           HeaderCase{3, 0, 0, false, 0}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) {
                           // Three words of at most eight hex digits need 31 characters and the
                           // terminator, so 64 is ample.
                           char name[64];
                           std::snprintf(name, sizeof name, "count%X_%X_%X", info.param.blockCount, info.param.second,
                                         info.param.third);
                           return std::string(name);
                         });

// The stored size must hold the header before anything is read, and the
// whole block for the block to be found.
struct SizeCase {
  uint32_t blockCount;
  uint64_t storedSize;
  bool found;
  uint64_t reads;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.blockCount << " stored " << c.storedSize; }

class MotionSizeTest : public MotionTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MotionSizeTest, StoredSize) {
  const SizeCase& c = GetParam();
  // The bytes written are the same whatever the stored size, so the outcome depends on the record
  // alone.
  const Located located = Locate(MotionBytes(c.blockCount, 0x3C00, 0x4800, 32 + 0x8400 + 100), false, c.storedSize);
  EXPECT_EQ(located.found, c.found);
  EXPECT_EQ(located.archiveReads, c.reads);
}

// The limits are exact: count 3 needs 16 + 0x8400 = 33808 bytes and count 4 needs 33824, one byte
// less being refused. The size that suffices for count 3 is too small for count 4, so the check
// must use the position chosen by the count. In the last case the lower half is 11, below the
// 12-byte header, hence no read.
INSTANTIATE_TEST_SUITE_P(Sizes, MotionSizeTest,
                         ::testing::Values(SizeCase{3, 11, false, 0}, SizeCase{3, 0, false, 0},
                                           SizeCase{3, 12, false, 1},  // read, then the block doesn't fit
                                           SizeCase{3, 16 + 0x8400, true, 1}, SizeCase{3, 16 + 0x83FF, false, 1},
                                           SizeCase{4, 32 + 0x8400, true, 1}, SizeCase{4, 32 + 0x83FF, false, 1},
                                           SizeCase{4, 16 + 0x8400, false, 1},
                                           // Only the lower half of the stored size counts.
                                           SizeCase{3, 0x100000000ull + 11, false, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           // GoogleTest needs a distinct name for each case; count and size
                           // together provide it.
                           return "count" + std::to_string(info.param.blockCount) + "stored" +
                                  std::to_string(info.param.storedSize);
                         });

TEST_F(MotionTest, CompressedEntryIsRefusedWithoutARead) {
  // As a plain entry these bytes would hold a complete block, so only the compressed flag can
  // cause the refusal.
  const Located located = Locate(MotionBytes(3, 0x3C00, 0x4800, 16 + 0x8400), true);
  EXPECT_FALSE(located.found);
  EXPECT_EQ(located.archiveReads, 0u);
}

TEST_F(MotionTest, NumberOutsideTheSliceIsRefusedWithoutARead) {
  WriteImages({ArchiveImage()});
  // 1 is the first number past the end, and 0xFFFFFFFF would slip through a check that adds one
  // and wraps to 0.
  for (uint32_t i : {1u, 0xFFFFFFFFu}) {
    const Located located = LocateOpened(i);
    EXPECT_FALSE(located.found);
    EXPECT_EQ(located.archiveReads, 0u);
  }
}

TEST_F(MotionTest, HeaderCutShortByTheArchiveEndIsRefused) {
  const Bytes header = MotionBytes(3, 0x3C00, 0x4800, 12);
  // The record claims a whole block, so the size check passes and the read is tried; it finds only
  // 11 of the 12 bytes.
  const Located located = Locate(Bytes(header.begin(), header.begin() + 11), false, 16 + 0x8400);
  EXPECT_FALSE(located.found);
  EXPECT_EQ(located.archiveReads, 1u);
}

// The header is read at the entry's full offset, and the block's full
// position is reported beside its lower half.
TEST_F(MotionTest, EntryBeyond4GiBIsFoundWhereItLies) {
  SKIP_UNLESS_SPARSE_FILES(m_dir.path());
  constexpr uint64_t kFar = testing_support::kBeyond4GiB;
  WriteAt(ArchivePath(0), 0, Contents(16, 1));
  // A decoy with count 4: a search that dropped the upper half of the offset would land here and
  // report a block 32 bytes in, not 16.
  WriteAt(ArchivePath(0), 0x800, MotionBytes(4, 0x3C00, 0x4800, 32 + 0x8400));  // at the wrapped position
  WriteAt(ArchivePath(0), kFar, MotionBytes(3, 0x3C00, 0x4800, 16 + 0x8400));
  // Entry 1 is the decoy and entry 2 the far one, which is the one searched.
  WriteIndex({Rec{0, 16, 16, 0}, Rec{0x800, 32 + 0x8400, 32 + 0x8400, 0}, Rec{kFar, 16 + 0x8400, 16 + 0x8400, 0}});
  const Located located = LocateOpened(2);
  ASSERT_TRUE(located.found);
  EXPECT_EQ(located.offset64, kFar + 16);
  EXPECT_EQ(located.offset, static_cast<uint32_t>(kFar + 16));
  EXPECT_EQ(located.length, 0x8400u);
}

TEST_F(MotionTest, OptionalFullPositionMayBeLeftOut) {
  WriteImages({[] {
    ArchiveImage image;
    image.AddPlain(MotionBytes(4, 0x3C00, 0x4800, 32 + 0x8400));
    return image;
  }()});
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 0));
  uint32_t offset = 0, length = 0;
  // Called without the last argument, the search must still succeed and fill the two 32-bit
  // outputs.
  ASSERT_TRUE(LocateMotionData(archive, 1, offset, length));
  EXPECT_EQ(offset, 2048u + 32u);
}

// A compressed motion entry is located once expanded, in its copy.
TEST_F(MotionTest, ExpandedEntryIsFoundInItsCopy) {
  const Bytes contents = MotionBytes(3, 0x3C00, 0x4800, 16 + 0x8400 + 50);
  ArchiveImage image;
  const uint32_t i = image.AddCompressed(contents, 0x4000);
  WriteImages({image});
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 0));
  uint32_t offset = kUntouched32, length = kUntouched32;
  // Refused while still compressed, which shows that the later success comes from the expansion.
  EXPECT_FALSE(LocateMotionData(archive, i, offset, length));
  ASSERT_TRUE(ExpandEntry(archive, i));
  ASSERT_TRUE(LocateMotionData(archive, i, offset, length));
  // The entry's offset is asked for after expanding, since the block is expected in the copy and
  // not at the place the entry was stored.
  EXPECT_EQ(offset, archive.GetEntryOffset(i) + 16);
  EXPECT_EQ(length, 0x8400u);
}

}  // namespace
}  // namespace archive_test
