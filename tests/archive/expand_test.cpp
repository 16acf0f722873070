// Expanding compressed entries: the appended copy with its fills, the one
// record rewritten in memory and in the index file, and every refusal that
// leaves both files and the record as they were.
#include "archive/expand.h"
#include "base/coding.h"

#include <gtest/gtest.h>

#include "archive/entry_reader.h"
#include "tests/archive/archive_fixture.h"
#include "tests/support/sparse_file.h"

namespace archive_test {
namespace {

constexpr uint32_t kTarget = 1;     // the compressed entry of archive 1
constexpr uint32_t kFirstOfArchive1 = 2;

bool AllZero(const Bytes& bytes) {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

Bytes Range(const Bytes& bytes, uint64_t from, uint64_t to) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
}


class ExpandTest : public ArchiveTest {
 protected:
  // Archive 0: two records. Archive 1: a plain entry, the compressed target
  // holding contents, a plain entry, then unreferenced bytes up to length.
  // Archive 2: one record. Opens archive 1.
  void Prepare(const Bytes& contents, uint64_t length, uint32_t chunkSize = 1024) {
    ArchiveImage first, second, third;
    first.AddPlain(Contents(100, 2));
    second.AddCompressed(contents, chunkSize);
    second.AddPlain(Contents(300, 3));
    ASSERT_LE(second.bytes.size(), length);
    second.bytes.resize(length, 0x5C);
    m_images = {first, second, third};
    WriteImages(m_images);
    Reopen();
  }

  void Reopen() {
    m_archive = std::make_unique<CZORVAFile_BIN_QX4>();
    ASSERT_TRUE(Open(*m_archive, 1));
    ASSERT_EQ(m_archive->m_nFirstRecord, kFirstOfArchive1);
    m_archiveBefore = ReadFile(ArchivePath(1));
    m_indexBefore = ReadFile(IndexPath());
    m_recordBefore = m_archive->m_pRecords[kTarget];
  }

  void ExpectNothingTouched() {
    EXPECT_EQ(ReadFile(ArchivePath(1)), m_archiveBefore);
    EXPECT_EQ(ReadFile(IndexPath()), m_indexBefore);
    const IndexRecord& now = m_archive->m_pRecords[kTarget];
    EXPECT_TRUE((Rec{m_recordBefore.offset, m_recordBefore.size, m_recordBefore.storedSize,
                     m_recordBefore.compressed}) == now);
  }

  // The index file differs from before in the target's 32 bytes alone, which
  // hold record.
  void ExpectIndexRewritten(const Rec& record) {
    Bytes expected = m_indexBefore;
    const Bytes bytes = IndexBytes({record});
    std::copy(bytes.begin(), bytes.end(), expected.begin() + (kFirstOfArchive1 + kTarget) * 32);
    EXPECT_EQ(ReadFile(IndexPath()), expected);
  }

  FaultFileSystem m_counting;  // sees every file the test opens
  platform::ScopedFileSystem m_installed{m_counting};
  std::vector<ArchiveImage> m_images;
  std::unique_ptr<CZORVAFile_BIN_QX4> m_archive;
  Bytes m_archiveBefore, m_indexBefore;
  IndexRecord m_recordBefore{};
};

// Fills from the old length L up to the copy, and after the N bytes.
struct FillCase {
  uint64_t length;
  uint32_t size;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << "L " << c.length << ", N " << c.size; }

class ExpandFillTest : public ExpandTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(ExpandFillTest, AppendsTheCopyOn2048ByteBoundaries) {
  const FillCase& c = GetParam();
  const Bytes contents = Contents(c.size, c.size);
  Prepare(contents, c.length);
  const uint64_t writesBefore = m_counting.Count(FileOp::Write, ArchivePath(1));
  ASSERT_TRUE(ExpandEntry(*m_archive, kTarget));
  // Each fill is one write, and so are the data and the record.
  const uint64_t fills = (c.length % 2048 != 0) + (c.size % 2048 != 0);
  EXPECT_EQ(m_counting.Count(FileOp::Write, ArchivePath(1)) - writesBefore, fills + 1);
  EXPECT_EQ(m_counting.Count(FileOp::Write, IndexPath()), 1u);

  const uint64_t start = RoundUp(c.length, 2048);
  const uint64_t end = start + RoundUp(c.size, 2048);
  const Bytes after = ReadFile(ArchivePath(1));
  ASSERT_EQ(after.size(), end);
  EXPECT_EQ(Range(after, 0, c.length), m_archiveBefore);
  EXPECT_TRUE(AllZero(Range(after, c.length, start)));
  EXPECT_EQ(Range(after, start, start + c.size), contents);
  EXPECT_TRUE(AllZero(Range(after, start + c.size, end)));

  const Rec record{start, c.size, c.size, 0};
  EXPECT_TRUE(record == m_archive->m_pRecords[kTarget]);
  EXPECT_FALSE(m_archive->IsEntryCompressed(kTarget));
  EXPECT_EQ(m_archive->GetEntryOffset(kTarget), start);
  EXPECT_EQ(m_archive->GetEntryStoredSize(kTarget), c.size);
  EXPECT_EQ(m_archive->GetEntrySize(kTarget), c.size);
  ExpectIndexRewritten(record);

  // A later run finds the entry plain at its copy.
  m_archive.reset();
  CZORVAFile_BIN_QX4 later;
  ASSERT_TRUE(Open(later, 1));
  EXPECT_FALSE(later.IsEntryCompressed(kTarget));
  std::unique_ptr<uint8_t[]> data = ReadEntryData(later, kTarget);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data.get(), data.get() + c.size), contents);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ExpandFillTest,
                         ::testing::Values(FillCase{40 * 2048, 2048},              // no fill at all
                                           FillCase{40 * 2048 + 1, 2048 + 1},      // 2047 and 2047
                                           FillCase{36 * 2048 + 837, 2 * 2048 + 904},
                                           FillCase{40 * 2048 + 1, 2 * 2048},      // none after
                                           FillCase{41 * 2048 + 2047, 1}),
                         [](const ::testing::TestParamInfo<FillCase>& info) {
                           return "L" + std::to_string(info.param.length) + "N" + std::to_string(info.param.size);
                         });

TEST_F(ExpandTest, WrittenRecordIsPlainWhateverTheOldOneHeld) {
  const Bytes contents = Contents(3000, 4);
  ArchiveImage first, second;
  first.AddPlain(Contents(10, 5));
  const uint32_t i = second.AddCompressed(contents);
  second.records[i].storedSize |= 0xABCD00000000ull;
  second.records[i].compressed = 0x100000000ull;
  WriteImages({first, second});
  Reopen();
  ASSERT_TRUE(ExpandEntry(*m_archive, kTarget));
  const Rec record{RoundUp(m_archiveBefore.size(), 2048), 3000, 3000, 0};
  EXPECT_TRUE(record == m_archive->m_pRecords[kTarget]);
  ExpectIndexRewritten(record);
}

TEST_F(ExpandTest, SecondExpansionFindsTheEntryPlain) {
  Prepare(Contents(5000, 6), 20 * 2048 + 5);
  ASSERT_TRUE(ExpandEntry(*m_archive, kTarget));
  const Bytes archiveOnce = ReadFile(ArchivePath(1)), indexOnce = ReadFile(IndexPath());
  const IndexRecord recordOnce = m_archive->m_pRecords[kTarget];
  ASSERT_TRUE(ExpandEntry(*m_archive, kTarget));
  EXPECT_EQ(ReadFile(ArchivePath(1)), archiveOnce);
  EXPECT_EQ(ReadFile(IndexPath()), indexOnce);
  EXPECT_EQ(m_archive->m_pRecords[kTarget].offset, recordOnce.offset);
}

TEST_F(ExpandTest, PlainEntryIsLeftAlone) {
  Prepare(Contents(5000, 7), 20 * 2048 + 5);
  FaultFileSystem counting;
  platform::ScopedFileSystem installed(counting);
  EXPECT_TRUE(ExpandEntry(*m_archive, 2));
  EXPECT_TRUE(ExpandEntry(*m_archive, 0));
  EXPECT_EQ(counting.Count(FileOp::Open, IndexPath()), 0u);
  ExpectNothingTouched();
  EXPECT_EQ(m_archive->m_pRecords[2].offset, m_images[1].records[2].offset);
}

// Entry 0 of a slice is the record at offset 0 that starts the slice; a
// copy elsewhere would merge the slice into the one before it. It is refused
// in every archive before anything is opened or written, and the index still
// splits into the same slices afterwards.
TEST_F(ExpandTest, CompressedFirstEntryOfASliceIsRefused) {
  std::vector<ArchiveImage> images(3);
  for (uint32_t k = 0; k < 3; ++k) {
    images[k].records.clear();
    images[k].bytes.clear();
    images[k].AddCompressed(Contents(5000 + 100 * k, 20 + k), 1024);
    images[k].AddPlain(Contents(300, 30 + k));
    images[k].bytes.resize(images[k].bytes.size() + 837, 0x5C);  // an expansion would start with a fill
  }
  WriteImages(images);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Bytes archiveBefore = ReadFile(ArchivePath(k));
    const Bytes indexBefore = ReadFile(IndexPath());
    CZORVAFile_BIN_QX4 archive;
    ASSERT_TRUE(Open(archive, k));
    ASSERT_TRUE(archive.IsEntryCompressed(0));
    const IndexRecord before = archive.m_pRecords[0];
    FaultFileSystem counting;
    platform::ScopedFileSystem installed(counting);
    EXPECT_FALSE(ExpandEntry(archive, 0));
    EXPECT_FALSE(ExpandEntry(archive, 0));  // and again: still nothing
    EXPECT_EQ(counting.Count(FileOp::Open, IndexPath()), 0u);
    EXPECT_EQ(counting.Count(FileOp::Write, ArchivePath(k)), 0u);
    EXPECT_EQ(ReadFile(ArchivePath(k)), archiveBefore);
    EXPECT_EQ(ReadFile(IndexPath()), indexBefore);
    EXPECT_TRUE((Rec{before.offset, before.size, before.storedSize, before.compressed}) == archive.m_pRecords[0]);
    EXPECT_TRUE(archive.IsEntryCompressed(0));
    // The entry's other neighbours are not held back: entry 1 is plain.
    EXPECT_TRUE(ExpandEntry(archive, 1));
  }
  for (int k = 0; k < 3; ++k) {
    CZORVAFile_BIN_QX4 archive;
    ASSERT_TRUE(Open(archive, k)) << k;
    EXPECT_EQ(archive.m_nFirstRecord, 2u * k);
    EXPECT_EQ(archive.m_nRecordCount, 2u);
  }
}

TEST_F(ExpandTest, NumberOutsideTheSliceIsRefused) {
  Prepare(Contents(5000, 8), 20 * 2048 + 5);
  EXPECT_FALSE(ExpandEntry(*m_archive, m_archive->m_nRecordCount));
  EXPECT_FALSE(ExpandEntry(*m_archive, 0xFFFFFFFF));
  ExpectNothingTouched();
}

TEST_F(ExpandTest, FailedReadLeavesTheFirstFillOnly) {
  const Bytes contents = Contents(5000, 9);
  ArchiveImage first, second;
  first.AddPlain(Contents(10, 5));
  std::vector<Bytes> chunks = ZlibChunks(contents, 1024);
  chunks.back()[6] ^= 0xFF;  // damage the last chunk's stream
  second.Add(ChunkedEntry(1024, chunks), contents.size(), true);
  second.bytes.resize(20 * 2048 + 1, 0x5C);
  WriteImages({first, second});
  Reopen();
  EXPECT_FALSE(ExpandEntry(*m_archive, kTarget));
  Bytes expected = m_archiveBefore;
  expected.resize(21 * 2048, 0);
  EXPECT_EQ(ReadFile(ArchivePath(1)), expected);
  EXPECT_EQ(ReadFile(IndexPath()), m_indexBefore);
  EXPECT_TRUE(m_archive->IsEntryCompressed(kTarget));
  EXPECT_EQ(m_archive->m_pRecords[kTarget].offset, m_recordBefore.offset);
}

// Entries with no size to expand to, or a size beyond 32 bits, are refused
// before anything is opened or written.
TEST_F(ExpandTest, EntriesThatCanNotBeExpandedSafelyAreRefused) {
  for (uint64_t size : {0ull, 0x14500000ull, 0x38001000ull, 0x100000000ull, 0x100000000ull + 5000}) {
    SCOPED_TRACE(size);
    Prepare(Contents(5000, 10), 20 * 2048 + 5);
    m_images[1].records[kTarget].size = size;
    WriteImages(m_images);
    Reopen();
    FaultFileSystem counting;
    platform::ScopedFileSystem installed(counting);
    EXPECT_FALSE(ExpandEntry(*m_archive, kTarget));
    EXPECT_EQ(counting.Count(FileOp::Open, IndexPath()), 0u);
    ExpectNothingTouched();
  }
}

TEST_F(ExpandTest, IndexThatCanNotBeWrittenRefusesTheExpansion) {
  Prepare(Contents(5000, 11), 20 * 2048 + 5);
  {
    CFile holder;
    ASSERT_TRUE(holder.Open(IndexPath().wstring().c_str(), OPEN_READ));
    EXPECT_FALSE(ExpandEntry(*m_archive, kTarget));
  }
  ExpectNothingTouched();

  fs::remove(IndexPath());
  EXPECT_FALSE(ExpandEntry(*m_archive, kTarget));
  EXPECT_FALSE(fs::exists(IndexPath()));
  EXPECT_EQ(ReadFile(ArchivePath(1)), m_archiveBefore);
  EXPECT_TRUE(m_archive->IsEntryCompressed(kTarget));
  EXPECT_EQ(m_archive->m_pRecords[kTarget].offset, m_recordBefore.offset);
}

// A copy that lands at or beyond 4 GiB keeps its full offset in the record;
// an entry that lies there is read where it lies.
TEST_F(ExpandTest, OffsetsBeyond4GiBAreKeptWhole) {
  SKIP_UNLESS_SPARSE_FILES(m_dir.path());
  constexpr uint64_t kFar = testing_support::kBeyond4GiB;
  const Bytes contents = Contents(6000, 12);
  const Bytes stored = ChunkedEntry(1024, ZlibChunks(contents, 1024));
  const Bytes decoy = Contents(0x4000, 13);
  WriteAt(ArchivePath(1), 0, Contents(16, 1));
  WriteAt(ArchivePath(1), 0x800, decoy);
  WriteAt(ArchivePath(1), kFar, stored);
  WriteAt(ArchivePath(0), 0, Contents(16, 2));
  const std::vector<Rec> index = {Rec{0, 16, 16, 0}, Rec{0x800, 1, 1, 0}, Rec{0, 16, 16, 0},
                                  Rec{kFar, contents.size(), stored.size(), 1}, Rec{0x800, 0x4000, 0x4000, 0}};
  WriteIndex(index);
  const Bytes indexBefore = ReadFile(IndexPath());
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 1));
  const uint64_t length = kFar + stored.size();
  ASSERT_TRUE(ExpandEntry(archive, kTarget));

  const uint64_t start = RoundUp(length, 2048);
  const Rec record{start, contents.size(), contents.size(), 0};
  EXPECT_TRUE(record == archive.m_pRecords[kTarget]);
  EXPECT_EQ(archive.GetEntryOffset(kTarget), static_cast<uint32_t>(start));
  EXPECT_EQ(archive.GetEntryOffset64(kTarget), start);
  EXPECT_EQ(fs::file_size(ArchivePath(1)), start + RoundUp(contents.size(), 2048));
  EXPECT_EQ(ReadAt(ArchivePath(1), start, contents.size()), contents);
  EXPECT_EQ(ReadAt(ArchivePath(1), 0x800, decoy.size()), decoy);
  Bytes expectedIndex = indexBefore;
  const Bytes bytes = IndexBytes({record});
  std::copy(bytes.begin(), bytes.end(), expectedIndex.begin() + 3 * 32);
  EXPECT_EQ(ReadFile(IndexPath()), expectedIndex);
}

}  // namespace
}  // namespace archive_test
