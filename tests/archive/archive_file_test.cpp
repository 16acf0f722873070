// Opening an archive with its slice of the shared index, and the accessors.
#include "archive/archive_file.h"

#include <gtest/gtest.h>

#include <cctype>

#include "tests/archive/archive_fixture.h"

namespace archive_test {
namespace {

// Records with the given offsets, every other word telling the record apart.
std::vector<Rec> WithOffsets(const std::vector<uint64_t>& offsets) {
  // Size, stored size and flag come from the position, so record 3 is {offset, 1003, 2003, 1}. Two
  // records with the same offset still differ, and a slice that starts one record off fails the
  // comparison in ExpectSlice.
  std::vector<Rec> records;
  for (size_t r = 0; r < offsets.size(); ++r) records.push_back(Rec{offsets[r], 1000 + r, 2000 + r, r % 2});
  return records;
}

// Six slices: records 0-2, 3, 4-5, 6-8, 9-10, 11.
const std::vector<uint64_t> kSixSlices = {0, 0x800, 0x1000, 0, 0, 0x800, 0, 0x800, 0x1000, 0, 0x800, 0};
// Positions of the zero offsets in kSixSlices, indexed by slice number; the two tables have to
// change together. The last start, 11, belongs to a sixth slice that no archive digit reaches.
const uint32_t kSixSliceStarts[] = {0, 3, 4, 6, 9, 11};

// Gives every test five archives, LINKDATA0.BIN to LINKDATA4.BIN, but no index. A test writes the
// index it needs, and one that writes none exercises the missing-index path.
class OpenTest : public ArchiveTest {
 protected:
  void SetUp() override {
    for (int k = 0; k < 5; ++k) testing_support::WriteBytes(ArchivePath(k), Contents(4096, k));
  }
  // The archive file is closed and nobody holds it.
  void ExpectClosedAndFree(const CZORVAFile_BIN_QX4& archive, const fs::path& path) {
    EXPECT_FALSE(archive.IsOpen());
    // The exclusive open succeeds only when no other handle to the file is left, so it catches a
    // handle that leaked even though IsOpen reports false. The file has to exist for this check.
    CFile other;
    EXPECT_TRUE(other.Open(path.wstring().c_str(), kArchiveFlags));
  }
  void ExpectSlice(const CZORVAFile_BIN_QX4& archive, const std::vector<Rec>& index, uint32_t first,
                   uint32_t count) {
    EXPECT_EQ(archive.m_nFirstRecord, first);
    // A wrong count has to stop here, because the loop below would read m_pRecords past its end.
    // The assertion leaves only this helper, not the calling test.
    ASSERT_EQ(archive.m_nRecordCount, count);
    // Slice entry j is index record first + j. The Rec stays on the left, since the fixture's
    // comparison is declared as Rec == IndexRecord.
    for (uint32_t j = 0; j < count; ++j) EXPECT_TRUE(index[first + j] == archive.m_pRecords[j]) << "entry " << j;
  }
};

// One index layout, the archive opened against it and the slice expected. When opens is false,
// first and count are not looked at.
struct SliceCase {
  const char* name;
  std::vector<uint64_t> offsets;
  int archive;
  bool opens;
  uint32_t first, count;
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class SliceTest : public OpenTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(SliceTest, ArchiveGetsItsSlice) {
  const SliceCase& c = GetParam();
  const std::vector<Rec> index = WithOffsets(c.offsets);
  WriteIndex(index);
  CZORVAFile_BIN_QX4 archive;
  ASSERT_EQ(Open(archive, c.archive), c.opens);
  // A refused open has no slice to compare; what matters then is that the archive, which does
  // exist on disk, was let go again.
  if (!c.opens) return ExpectClosedAndFree(archive, ArchivePath(c.archive));
  EXPECT_TRUE(archive.IsOpen());
  ExpectSlice(archive, index, c.first, c.count);
  EXPECT_EQ(archive.m_strIndexPath, IndexPath().wstring());
}

// Zeros at 0, 5 and 9 make slices of 5, 4 and 3 records, so archives 3 and 4 have none and must
// fail to open.
const std::vector<uint64_t> kTwelve = {0, 0x800, 0x1000, 0x1800, 0x2000, 0, 0x800, 0x1000, 0x1800, 0, 0x800, 0x1000};
// The two records before the first zero belong to no slice: archive 0 starts at record 2, not at
// 0.
const std::vector<uint64_t> kEight = {0x800, 0x1000, 0, 0x800, 0x1000, 0x1800, 0, 0x800};
// Record 1 is nonzero only in its upper half. Testing just the lower 32 bits would split the first
// slice there and give archive 0 one record instead of two.
const std::vector<uint64_t> kHighHalf = {0, 0x100000000ull, 0, 0x800};
// Adjacent zeros each start a slice, so archive 0 gets the single record 0 and archive 1 gets
// records 1 and 2.
const std::vector<uint64_t> kTwoZeros = {0, 0, 0x800};

INSTANTIATE_TEST_SUITE_P(
    Index, SliceTest,
    ::testing::Values(SliceCase{"twelve0", kTwelve, 0, true, 0, 5}, SliceCase{"twelve1", kTwelve, 1, true, 5, 4},
                      SliceCase{"twelve2", kTwelve, 2, true, 9, 3}, SliceCase{"twelve3", kTwelve, 3, false, 0, 0},
                      SliceCase{"twelve4", kTwelve, 4, false, 0, 0}, SliceCase{"eight0", kEight, 0, true, 2, 4},
                      SliceCase{"eight1", kEight, 1, true, 6, 2}, SliceCase{"eight2", kEight, 2, false, 0, 0},
                      // A zero lower half alone doesn't start a slice.
                      SliceCase{"highHalf0", kHighHalf, 0, true, 0, 2},
                      SliceCase{"highHalf1", kHighHalf, 1, true, 2, 2},
                      SliceCase{"twoZeros0", kTwoZeros, 0, true, 0, 1},
                      SliceCase{"twoZeros1", kTwoZeros, 1, true, 1, 2},
                      // Archive 4's slice ends where the sixth begins.
                      SliceCase{"six3", kSixSlices, 3, true, 6, 3}, SliceCase{"six4", kSixSlices, 4, true, 9, 2}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

TEST_F(OpenTest, EntryOfTheTwelveRecordExampleIsItsIndexRecord) {
  const std::vector<Rec> index = WithOffsets(kTwelve);
  WriteIndex(index);
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 1));
  EXPECT_TRUE(index[5] == archive.m_pRecords[0]);
  EXPECT_TRUE(index[7] == archive.m_pRecords[2]);
  // Slice 1 starts at record 5, so its entry 2 is index record 7, at byte 7 * 32 = 224 of the
  // index file. Anything that locates a record in the index must add m_nFirstRecord first.
  EXPECT_EQ((archive.m_nFirstRecord + 2) * 32, 224u);
}

// The index path is the archive path with its last five characters replaced;
// they also name the slice.
struct SuffixCase {
  // The index name keeps the archive name's own letter case and gains a lower-case extension. Only
  // the one digit before the dot counts: GAME10.BIN uses GAME1.idx and slice 0, not slice 10.
  const char* archiveName;
  const char* indexName;
  int slice;
};

void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.archiveName; }

class SuffixTest : public OpenTest, public ::testing::WithParamInterface<SuffixCase> {};

TEST_P(SuffixTest, DerivesIndexPathAndSlice) {
  const SuffixCase& c = GetParam();
  const std::vector<Rec> index = WithOffsets(kSixSlices);
  testing_support::WriteBytes(m_dir / c.archiveName, Contents(100, 9));
  testing_support::WriteBytes(m_dir / c.indexName, IndexBytes(index));
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(archive.Open((m_dir / c.archiveName).wstring().c_str(), kArchiveFlags));
  EXPECT_EQ(archive.m_strIndexPath, (m_dir / c.indexName).wstring());
  // All cases share the six-slice index, where each slice starts at a different record, so the
  // start alone shows which digit was used.
  EXPECT_EQ(archive.m_nFirstRecord, kSixSliceStarts[c.slice]);
}

INSTANTIATE_TEST_SUITE_P(Paths, SuffixTest,
                         ::testing::Values(SuffixCase{"LINKDATA2.BIN", "LINKDATA.idx", 2},
                                           SuffixCase{"LINKDATA3.Bin", "LINKDATA.idx", 3},
                                           SuffixCase{"linkdata3.bIN", "linkdata.idx", 3},
                                           SuffixCase{"LINKDATA0.bin", "LINKDATA.idx", 0},
                                           SuffixCase{"GAME10.BIN", "GAME1.idx", 0},
                                           SuffixCase{"A4.bin", "A.idx", 4}, SuffixCase{"0.bin", ".idx", 0}),
                         [](const ::testing::TestParamInfo<SuffixCase>& info) {
                           // Google Test accepts only letters, digits and underscores in a
                           // parameter name, so LINKDATA2.BIN becomes LINKDATA2_BIN. The results
                           // must stay distinct within the suite.
                           std::string name = info.param.archiveName;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(OpenTest, PathsWithoutAnArchiveSuffixOpenAndCloseAgain) {
  // The index is present and sound, so a failure below comes from the name. LINKDATA5.bin is
  // refused although a sixth slice exists, because the digits stop at 4.
  WriteIndex(WithOffsets(kSixSlices));
  for (const char* name : {"LINKDATA5.bin", "LINKDATA.bin", "LINKDATA0.bim", "LINKDATA0.bin.bak", "LINKDATA0.bi",
                           "LINKDATA0bin", "LINKDATA-.bin"}) {
    testing_support::WriteBytes(m_dir / name, Contents(100, 3));
    CZORVAFile_BIN_QX4 archive;
    EXPECT_FALSE(archive.Open((m_dir / name).wstring().c_str(), kArchiveFlags)) << name;
    ExpectClosedAndFree(archive, m_dir / name);
    EXPECT_EQ(archive.m_nRecordCount, 0u);
    // Neither the record count nor the index path may keep a trace of the refused name.
    EXPECT_TRUE(archive.m_strIndexPath.empty());
  }
}

TEST_F(OpenTest, RelativePathsKeepTheirFolder) {
  const std::vector<Rec> index = WithOffsets(kSixSlices);
  fs::create_directory(m_dir / "sub");
  testing_support::WriteBytes(m_dir / "sub" / "LINKDATA2.BIN", Contents(100, 4));
  testing_support::WriteBytes(m_dir / "sub" / "LINKDATA.idx", IndexBytes(index));
  // A decoy: if the folder were dropped from sub/LINKDATA2.BIN, this index would be consulted, and
  // it has no slice 2.
  WriteIndex(WithOffsets({0}));  // one slice only, beside the current folder's archives
  testing_support::WriteBytes(m_dir / "0.bin", Contents(100, 5));
  testing_support::WriteBytes(m_dir / ".idx", IndexBytes(WithOffsets({0, 0x800})));

  // The current folder belongs to the whole process. Both results are kept in variables and the
  // folder is restored before the first assertion, since a failing ASSERT returns at once and
  // would leave later tests in the temporary folder.
  const fs::path before = fs::current_path();
  fs::current_path(m_dir.path());
  CZORVAFile_BIN_QX4 inSub, bare;
  const bool subOpened = inSub.Open(L"sub/LINKDATA2.BIN", kArchiveFlags);
  const bool bareOpened = bare.Open(L"0.bin", kArchiveFlags);
  fs::current_path(before);

  ASSERT_TRUE(subOpened);
  EXPECT_EQ(inSub.m_strIndexPath, L"sub/LINKDATA.idx");
  EXPECT_EQ(inSub.m_nFirstRecord, 4u);
  ASSERT_TRUE(bareOpened);
  // With a bare five-character name nothing is left in front of the extension, so the index is
  // .idx in the current folder. Its two records tell it apart from the one-record LINKDATA.idx
  // beside it.
  EXPECT_EQ(bare.m_strIndexPath, L".idx");
  EXPECT_EQ(bare.m_nRecordCount, 2u);
}

TEST_F(OpenTest, MissingArchiveChangesNothing) {
  WriteIndex(WithOffsets(kSixSlices));
  // The index stays in place, so the missing archive alone causes the failure. The last check
  // makes sure that the attempt did not create the file.
  fs::remove(ArchivePath(0));
  CZORVAFile_BIN_QX4 archive;
  EXPECT_FALSE(Open(archive, 0));
  EXPECT_FALSE(archive.IsOpen());
  EXPECT_EQ(archive.m_pRecords, nullptr);
  EXPECT_EQ(archive.m_nRecordCount, 0u);
  EXPECT_TRUE(archive.m_strIndexPath.empty());
  EXPECT_FALSE(fs::exists(ArchivePath(0)));
}

TEST_F(OpenTest, IndexThatDoesNotOpenClosesTheArchive) {
  CZORVAFile_BIN_QX4 missing;
  EXPECT_FALSE(Open(missing, 0));
  ExpectClosedAndFree(missing, ArchivePath(0));
  // Looking for the index must not create an empty one.
  EXPECT_FALSE(fs::exists(IndexPath()));

  WriteIndex(WithOffsets(kSixSlices));
  // The holder lives to the end of the test, so the index exists and is sound but can't be opened.
  // The archive opened before it has to be closed on this path too.
  CFile holder;
  ASSERT_TRUE(holder.Open(IndexPath().wstring().c_str(), OPEN_READ));
  CZORVAFile_BIN_QX4 held;
  EXPECT_FALSE(Open(held, 0));
  ExpectClosedAndFree(held, ArchivePath(0));
}

TEST_F(OpenTest, IndexShorterThanOneRecordHasNoSlice) {
  // The bytes are all zero, so a partial record counted as whole would have offset 0 and start a
  // slice. 31 is the longest length that still holds no record.
  for (size_t length : {0, 1, 31}) {
    testing_support::WriteBytes(IndexPath(), Bytes(length, 0));
    CZORVAFile_BIN_QX4 archive;
    EXPECT_FALSE(Open(archive, 0)) << length;
    ExpectClosedAndFree(archive, ArchivePath(0));
  }
}

TEST_F(OpenTest, BytesAfterTheLastWholeRecordAreIgnored) {
  const std::vector<Rec> index = WithOffsets({0, 0x800, 0x1000});
  Bytes bytes = IndexBytes(index);
  // Three records take 96 bytes and 100 / 32 is still 3. The tail is zero on purpose: taken for a
  // record, it would give archive 1 a slice.
  bytes.insert(bytes.end(), {0, 0, 0, 0});  // 100 bytes
  testing_support::WriteBytes(IndexPath(), bytes);
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 0));
  ExpectSlice(archive, index, 0, 3);
  CZORVAFile_BIN_QX4 second;
  EXPECT_FALSE(Open(second, 1));  // the four zero bytes start no slice
}

// An index cut to every length: the records that are whole still slice as
// before, and an index without one fails cleanly.
TEST_F(OpenTest, IndexTruncationSweep) {
  const std::vector<Rec> index = WithOffsets({0, 0x800, 0x1000, 0, 0x800, 0x1000});
  const Bytes bytes = IndexBytes(index);
  for (size_t length = 0; length <= bytes.size(); ++length) {
    testing_support::WriteBytes(IndexPath(), Bytes(bytes.begin(), bytes.begin() + length));
    // At 150 bytes, 4 records are whole: archive 0 has its full three and archive 1 has one.
    const uint32_t whole = static_cast<uint32_t>(length / 32);
    for (int k = 0; k < 2; ++k) {
      CZORVAFile_BIN_QX4 archive;
      // Archive 1 needs its starting record 3 whole, which is at least 128 bytes; archive 0 needs
      // 32.
      const bool opens = whole > static_cast<uint32_t>(3 * k);
      ASSERT_EQ(Open(archive, k), opens) << length << " bytes, archive " << k;
      // The unsigned whole - 3 * k is worked out only when opens is true, so it can't wrap below
      // zero.
      if (opens) ExpectSlice(archive, index, 3 * k, std::min(whole - 3 * k, 3u));
      else ExpectClosedAndFree(archive, ArchivePath(k));
    }
  }
}

TEST_F(OpenTest, IndexReadThatDeliversLessFailsTheOpen) {
  WriteIndex(WithOffsets(kSixSlices));
  FaultFileSystem shortened;
  // Only the index is watched, so the short read hits the loading of the records and not the
  // archive. The index on disk is complete, which leaves the delivered byte count as the one sign
  // of trouble.
  shortened.Watch([this](const std::wstring& path) { return path == IndexPath().wstring(); });
  shortened.Inject(FileOp::Read, 1, FaultMode::ShortRead);
  // Declared after the file system it installs and before the archive, so that destruction runs in
  // the reverse order: archive, installation, file system.
  platform::ScopedFileSystem installed(shortened);
  CZORVAFile_BIN_QX4 archive;
  EXPECT_FALSE(Open(archive, 0));
  ExpectClosedAndFree(archive, ArchivePath(0));
}

TEST_F(OpenTest, IndexIsReadWholeAtOnceAndLeftUnchanged) {
  WriteIndex(WithOffsets(kSixSlices));
  const Bytes before = ReadFile(IndexPath());
  FaultFileSystem counting;
  platform::ScopedFileSystem installed(counting);
  CZORVAFile_BIN_QX4 archives[5];
  // The archives stay open together through the rest of the test. Five opens and five reads then
  // mean one of each per archive, with no second pass to find the slice.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(Open(archives[k], k));
  EXPECT_EQ(counting.Count(FileOp::Open, IndexPath()), 5u);
  EXPECT_EQ(counting.Count(FileOp::Read, IndexPath()), 5u);
  EXPECT_EQ(counting.Count(FileOp::Write, IndexPath()), 0u);
  EXPECT_EQ(ReadFile(IndexPath()), before);
  // Nothing holds the index between operations.
  CFile index;
  // An exclusive open would fail if one of the five open archives had kept its index handle.
  EXPECT_TRUE(index.Open(IndexPath().wstring().c_str(), kArchiveFlags));
}

TEST_F(OpenTest, SecondOpenerOfAnArchiveFails) {
  WriteIndex(WithOffsets(kSixSlices));
  CZORVAFile_BIN_QX4 first, second;
  ASSERT_TRUE(Open(first, 2));
  // kArchiveFlags asks for exclusive sharing, so the second open is refused at the archive itself.
  // The first object must keep its handle and its two records, 4 and 5.
  EXPECT_FALSE(Open(second, 2));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(first.m_nRecordCount, 2u);
  EXPECT_TRUE(first.IsOpen());
}

TEST_F(OpenTest, DestructionClosesTheArchive) {
  WriteIndex(WithOffsets(kSixSlices));
  {
    CZORVAFile_BIN_QX4 archive;
    ASSERT_TRUE(Open(archive, 0));
  }
  // The default-constructed archive only satisfies the IsOpen check; the exclusive open of
  // LINKDATA0.BIN is what shows that the destructor released the handle.
  ExpectClosedAndFree(CZORVAFile_BIN_QX4(), ArchivePath(0));
}

// The accessors on records of every kind: the lower halves of the words,
// and no size for the seven special sizes (upper half 0) or a lower half 0.
struct AccessorCase {
  // A record with the answers expected from the accessors. The stored size depends on the others:
  // for a compressed record without a size it is 0, whatever the record says.
  Rec record;
  uint32_t offset, storedSize, size;
  bool compressed;
};

TEST_F(OpenTest, AccessorsReadTheLowerHalves) {
  const uint64_t kSeven[] = {0xF0170000, 0x706DAA00, 0x8CA6C600, 0x14500000, 0x38001000, 0x38002000, 0x004F0100};
  std::vector<AccessorCase> cases = {
      {{0x30, 10, 20, 0}, 0x30, 20, 10, false},
      {{0x100000010ull, 10, 20, 0}, 0x10, 20, 10, false},
      {{0x800, 0, 20, 0}, 0x800, 20, 0, false},
      {{0x800, 0, 20, 1}, 0x800, 0, 0, true},
      {{0x800, 0x100000000ull, 20, 1}, 0x800, 0, 0, true},  // lower half 0
      {{0x800, 0x100000005ull, 20, 1}, 0x800, 20, 5, true},
      {{0x800, 30, 0x100000020ull, 1}, 0x800, 0x20, 30, true},
      {{0x800, 30, 40, 0x100000000ull}, 0x800, 40, 30, true},  // upper half alone marks it
      {{0x800, 30, 40, 0xFFFFFFFFFFFFFFFFull}, 0x800, 40, 30, true},
  };
  // Each special size is tried four ways: compressed, where both sizes become 0; plain, where the
  // stored 50 remains; with an upper-half bit, where it is an ordinary size again; and one higher,
  // which is ordinary too.
  for (uint64_t size : kSeven) {
    cases.push_back({{0x800, size, 50, 1}, 0x800, 0, 0, true});
    cases.push_back({{0x800, size, 50, 0}, 0x800, 50, 0, false});
    cases.push_back({{0x800, size | (1ull << 32), 50, 1}, 0x800, 50, static_cast<uint32_t>(size), true});
    cases.push_back({{0x800, size + 1, 50, 1}, 0x800, 50, static_cast<uint32_t>(size + 1), true});
  }
  // Record 0 starts the slice, so case n sits at entry n + 1. Case offsets must not be 0, or the
  // slice would end early and the count check below would fail.
  std::vector<Rec> index = {Rec{0, 1, 1, 0}};
  for (const AccessorCase& c : cases) index.push_back(c.record);
  WriteIndex(index);
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 0));
  ASSERT_EQ(archive.m_nRecordCount, index.size());
  for (uint32_t i = 1; i < archive.m_nRecordCount; ++i) {
    const AccessorCase& c = cases[i - 1];
    SCOPED_TRACE(::testing::Message() << "case " << i - 1 << " size 0x" << std::hex << c.record.size);
    EXPECT_EQ(archive.GetEntryOffset(i), c.offset);
    EXPECT_EQ(archive.GetEntryStoredSize(i), c.storedSize);
    EXPECT_EQ(archive.GetEntrySize(i), c.size);
    EXPECT_EQ(archive.IsEntryCompressed(i), c.compressed);
    // The 64-bit accessor keeps what the 32-bit one drops: for offset 0x100000010 they return
    // 0x100000010 and 0x10.
    EXPECT_EQ(archive.GetEntryOffset64(i), index[i].offset);
  }
}

// GetEntryStoredSize asks the class's own operations, so a derived class
// that answers differently changes it.
class NoSizeArchive : public CZORVAFile_BIN_QX4 {
 public:
  // The overrides contradict the record below, which is plain with size 100. Reading the record
  // directly would give a stored size of 200 both times; asking the overrides gives 0 while
  // compressed is true.
  uint32_t GetEntrySize(uint32_t) override { return 0; }
  bool IsEntryCompressed(uint32_t) override { return compressed; }
  bool compressed = true;
};

TEST_F(OpenTest, StoredSizeAsksThroughTheVirtualOperations) {
  WriteIndex({Rec{0, 100, 200, 0}});
  NoSizeArchive archive;
  ASSERT_TRUE(Open(archive, 0));
  EXPECT_EQ(archive.GetEntryStoredSize(0), 0u);
  archive.compressed = false;
  EXPECT_EQ(archive.GetEntryStoredSize(0), 200u);
}

struct EndsWithCase {
  const wchar_t* text;
  const wchar_t* suffix;
  bool ends;
};

TEST(EndsWithNoCaseTest, ComparesTheTailIgnoringAsciiCase) {
  const EndsWithCase cases[] = {
      {L"LINKDATA0.BIN", L"0.bin", true}, {L"linkdata0.bin", L"0.BIN", true}, {L"0.bin", L"0.bin", true},
      {L"x3.bIn", L"3.BiN", true},        {L"LINKDATA0.BIN", L"1.bin", false}, {L".bin", L"0.bin", false},
      {nullptr, L"0.bin", false},         {L"0.bin", nullptr, false},          {L"", L"0.bin", false},
      {L"0.bin", L"", false},             {L"", L"", false},
      // Only A-Z fold: not other letters, nor characters 0x20 apart.
      {L"\u00c9", L"\u00e9", false},      {L"[", L"{", false},                 {L"@", L"`", false},
  };
  for (const EndsWithCase& c : cases)
    EXPECT_EQ(EndsWithNoCase(c.text, c.suffix), c.ends)
        << (c.text ? WideToUtf8(c.text) : "(null)") << " / " << (c.suffix ? WideToUtf8(c.suffix) : "(null)");
}

TEST(ReplaceSuffixWithIdxTest, ReplacesTheSuffixWithLowerCaseIdx) {
  std::wstring path = L"dir/LINKDATA3.BIN";
  EXPECT_TRUE(ReplaceSuffixWithIdx(path, L"3.bin"));
  EXPECT_EQ(path, L"dir/LINKDATA.idx");
  path = L"dir/LINKDATA3.BIN";
  // A suffix that does not match, or is null, must leave the path as it was; the comparison below
  // checks both calls.
  EXPECT_FALSE(ReplaceSuffixWithIdx(path, L"2.bin"));
  EXPECT_FALSE(ReplaceSuffixWithIdx(path, nullptr));
  EXPECT_EQ(path, L"dir/LINKDATA3.BIN");
  // The suffix needs no digit here, and it may be the whole path, which leaves just the extension.
  path = L"a.bin";
  EXPECT_TRUE(ReplaceSuffixWithIdx(path, L"A.BIN"));
  EXPECT_EQ(path, L".idx");
}

}  // namespace
}  // namespace archive_test
