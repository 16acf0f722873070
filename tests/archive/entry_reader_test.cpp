// Reading entries: plain bytes, chunked compressed layouts, and every
// malformed layout refused without reading or writing outside the buffers.
#include "archive/entry_reader.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/archive/archive_fixture.h"
#include "tests/support/sparse_file.h"

namespace archive_test {
namespace {

Bytes Slice(const Bytes& bytes, size_t from, size_t n) { return Bytes(bytes.begin() + from, bytes.begin() + from + n); }
Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class ReaderTest : public ArchiveTest {
 protected:
  // Writes archive 0 with the entry as entry 1 (its record's stored size the
  // entry's length unless given), opens it and reads the entry: its bytes, or
  // nothing when the read fails.
  std::optional<Bytes> Read(const Bytes& stored, uint64_t size, bool compressed,
                            std::optional<uint64_t> storedSize = std::nullopt) {
    ArchiveImage image;
    const uint32_t i = image.Add(stored, size, compressed);
    if (storedSize) image.records[i].storedSize = *storedSize;
    WriteImages({image});
    return ReadOpened(i);
  }

  std::optional<Bytes> ReadOpened(uint32_t i) {
    CZORVAFile_BIN_QX4 archive;
    if (!Open(archive, 0)) throw std::runtime_error("the archive did not open");
    std::unique_ptr<uint8_t[]> data = ReadEntryData(archive, i);
    if (!data) return std::nullopt;
    const bool compressed = i < archive.m_nRecordCount && archive.IsEntryCompressed(i);
    const uint32_t length = i >= archive.m_nRecordCount ? 0
                            : compressed                ? archive.GetEntrySize(i)
                                                        : archive.GetEntryStoredSize(i);
    return Bytes(data.get(), data.get() + length);
  }
};

TEST_F(ReaderTest, PlainEntryIsItsStoredBytesWhateverTheyHold) {
  const Bytes contents = Contents(5000, 7);
  const Bytes lookAlike = ChunkedEntry(1000, ZlibChunks(Contents(2500, 8), 1000));
  EXPECT_EQ(Read(contents, contents.size(), false), contents);
  EXPECT_EQ(Read(lookAlike, 2500, false), lookAlike);
  EXPECT_EQ(Read(lookAlike, 0x14500000, false), lookAlike);  // the size plays no part
  EXPECT_EQ(Read(Bytes{1, 2, 3}, 3, false), (Bytes{1, 2, 3}));
  EXPECT_EQ(Read(Bytes{}, 0, false), Bytes{});
}

TEST_F(ReaderTest, NumberOutsideTheSliceReadsAsAnEmptyPlainEntry) {
  WriteImages({ArchiveImage()});
  EXPECT_EQ(ReadOpened(1), Bytes{});
  EXPECT_EQ(ReadOpened(0xFFFFFFFF), Bytes{});
}

// Chunk forms: raw when the stored length equals the expected output, a lead
// word and a zlib stream otherwise.
struct FormCase {
  const char* name;
  uint32_t chunkSize;
  std::vector<Bytes> chunks;
  Bytes expected;
  uint32_t thirdWord;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

std::vector<FormCase> FormCases() {
  const Bytes a = Contents(256, 1), b = Contents(256, 2), c = Contents(188, 3);
  // A zlib chunk whose stored length equals its expected output is copied.
  const Bytes zlibAsRaw = ZlibChunk(Contents(900, 4));
  return {
      {"allRaw", 256, {a, b, c}, Join({a, b, c}), 0},
      {"allZlib", 256, {ZlibChunk(a), ZlibChunk(b), ZlibChunk(c)}, Join({a, b, c}), 0},
      {"mixed", 256, {a, ZlibChunk(b, 0xFFFFFFFF), c}, Join({a, b, c}), 0xFFFFFFFF},
      {"zlibLast", 256, {a, b, ZlibChunk(c, 0x12345678)}, Join({a, b, c}), 0x12345678},
      {"zlibBytesOfRawLength", static_cast<uint32_t>(zlibAsRaw.size()), {zlibAsRaw}, zlibAsRaw, 0},
      {"oneByte", 256, {Bytes{0x42}}, Bytes{0x42}, 0},
  };
}

class ChunkFormTest : public ReaderTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ChunkFormTest, AssemblesTheContents) {
  const FormCase& c = GetParam();
  const Bytes stored = ChunkedEntry(c.chunkSize, c.chunks, 0xEE, c.thirdWord);
  EXPECT_EQ(Read(stored, c.expected.size(), true), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, ChunkFormTest, ::testing::ValuesIn(FormCases()),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// The first chunk follows the table on the next multiple of 128.
struct CountCase {
  uint32_t chunkCount;
  size_t firstChunkAt;
  bool zlib;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.chunkCount << (c.zlib ? " zlib" : " raw"); }

class ChunkCountTest : public ReaderTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ChunkCountTest, FirstChunkPosition) {
  const CountCase& c = GetParam();
  const Bytes contents = Contents(16 * c.chunkCount, c.chunkCount);
  std::vector<Bytes> chunks = ZlibChunks(contents, 16);
  if (!c.zlib)
    for (uint32_t k = 0; k < c.chunkCount; ++k) chunks[k] = Slice(contents, 16 * k, 16);
  const Bytes stored = ChunkedEntry(16, chunks);
  ASSERT_EQ(Slice(stored, c.firstChunkAt, chunks[0].size()), chunks[0]);
  EXPECT_EQ(Read(stored, contents.size(), true), contents);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChunkCountTest,
                         ::testing::Values(CountCase{1, 128, false}, CountCase{29, 128, false},
                                           CountCase{30, 256, false}, CountCase{29, 128, true},
                                           CountCase{30, 256, true}, CountCase{61, 256, false},
                                           CountCase{62, 384, true}),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                           return std::to_string(info.param.chunkCount) + (info.param.zlib ? "zlib" : "raw");
                         });

// The next chunk starts at the end of the one before, rounded up to 128.
struct FollowCase {
  size_t firstLength;
  bool zlib;
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.firstLength << (c.zlib ? " zlib" : " raw"); }

class ChunkFollowTest : public ReaderTest, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(ChunkFollowTest, NextChunkAt512) {
  const FollowCase& c = GetParam();
  const uint32_t chunkSize = c.zlib ? 1000 : static_cast<uint32_t>(c.firstLength);
  // Repeated phrases, so that a zlib stream fits the first chunk's length.
  Bytes contents;
  while (contents.size() < 2 * chunkSize) contents = Join({contents, Contents(50, 11)});
  contents.resize(2 * chunkSize);
  const Bytes first = Slice(contents, 0, chunkSize), second = Slice(contents, chunkSize, chunkSize);
  const Bytes stored =
      ChunkedEntry(chunkSize, {c.zlib ? ZlibChunk(first, 0, c.firstLength) : first, ZlibChunk(second)});
  ASSERT_EQ(Slice(stored, 512, 4), Bytes({0xA5, 0xA5, 0xA5, 0xA5}));  // the second chunk's lead word
  EXPECT_EQ(Read(stored, contents.size(), true), contents);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChunkFollowTest,
                         ::testing::Values(FollowCase{300, false}, FollowCase{384, false}, FollowCase{300, true},
                                           FollowCase{384, true}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) {
                           return std::to_string(info.param.firstLength) + (info.param.zlib ? "zlib" : "raw");
                         });

TEST_F(ReaderTest, StoredBytesAreReadAtOnce) {
  const Bytes contents = Contents(9000, 23);
  ArchiveImage image;
  const uint32_t i = image.AddCompressed(contents, 1024);
  WriteImages({image});
  FaultFileSystem counting;
  platform::ScopedFileSystem installed(counting);
  CZORVAFile_BIN_QX4 archive;
  ASSERT_TRUE(Open(archive, 0));
  ASSERT_NE(ReadEntryData(archive, i), nullptr);
  EXPECT_EQ(counting.Count(FileOp::Read, ArchivePath(0)), 1u);
  EXPECT_EQ(counting.Count(FileOp::Write, ArchivePath(0)), 0u);
}

TEST_F(ReaderTest, LastChunkYieldsTheRemainder) {
  const Bytes contents = Contents(2500, 12);
  EXPECT_EQ(Read(ChunkedEntry(1000, ZlibChunks(contents, 1000)), 2500, true), contents);
  const std::vector<Bytes> raw = {Slice(contents, 0, 1000), Slice(contents, 1000, 1000), Slice(contents, 2000, 500)};
  EXPECT_EQ(Read(ChunkedEntry(1000, raw), 2500, true), contents);
}

// A stream that yields other than its expected output, or is damaged, fails
// the whole read even when every earlier chunk was sound.
struct DamageCase {
  const char* name;
  size_t chunk;        // of the three, 1000 + 1000 + 500 bytes
  int outputChange;    // bytes added to (or taken from) the chunk's output
  size_t flipAt;       // a byte of the stored chunk flipped, 0 for none
  size_t cutTo;        // the stored chunk cut to this length, 0 for none
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ChunkDamageTest : public ReaderTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ChunkDamageTest, FailsTheRead) {
  const DamageCase& c = GetParam();
  const Bytes contents = Contents(2500, 13);
  std::vector<Bytes> chunks;
  for (size_t k = 0; k < 3; ++k) {
    Bytes part = Slice(contents, 1000 * k, k == 2 ? 500 : 1000);
    if (k == c.chunk && c.outputChange < 0) part.pop_back();
    if (k == c.chunk && c.outputChange > 0) part.push_back(0x99);
    Bytes chunk = ZlibChunk(part);
    if (k == c.chunk && c.flipAt != 0) chunk.at(c.flipAt) ^= 0x55;
    if (k == c.chunk && c.cutTo != 0) chunk.resize(c.cutTo);
    chunks.push_back(chunk);
  }
  EXPECT_EQ(Read(ChunkedEntry(1000, chunks), 2500, true), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, ChunkDamageTest,
    ::testing::Values(DamageCase{"lastOneTooFew", 2, -1, 0, 0}, DamageCase{"lastOneTooMany", 2, 1, 0, 0},
                      DamageCase{"firstOneTooFew", 0, -1, 0, 0}, DamageCase{"middleOneTooMany", 1, 1, 0, 0},
                      DamageCase{"lastStreamHeader", 2, 0, 4, 0}, DamageCase{"middleStreamHeader", 1, 0, 5, 0},
                      DamageCase{"lastCutShort", 2, 0, 0, 40}, DamageCase{"firstCutShort", 0, 0, 0, 40}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, DamagedChecksumOfTheLastChunkFails) {
  const Bytes contents = Contents(2500, 14);
  std::vector<Bytes> chunks = ZlibChunks(contents, 1000);
  chunks[2].back() ^= 0x01;  // the stream's Adler-32
  EXPECT_EQ(Read(ChunkedEntry(1000, chunks), 2500, true), std::nullopt);
}

TEST_F(ReaderTest, BytesAfterTheStreamWithinTheChunkAreIgnored) {
  const Bytes contents = Contents(1000, 15);
  const Bytes chunk = ZlibChunk(contents, 0, ZlibChunk(contents).size() + 50);
  EXPECT_EQ(Read(ChunkedEntry(1000, {chunk}), 1000, true), contents);
}

// Layouts that break the well-formedness rules, each one change to a sound
// three-chunk entry of 2500 bytes in chunks of 1000; all checks in 64 bits.
struct MalformedCase {
  const char* name;
  void (*damage)(Bytes& stored, std::vector<Bytes>& chunks, uint64_t& size, uint64_t& storedSize);
  bool rebuild;  // lay the entry out again from the changed chunks
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public ReaderTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedTest, IsRefused) {
  const MalformedCase& c = GetParam();
  const Bytes contents = Contents(2500, 16);
  std::vector<Bytes> chunks = {Slice(contents, 0, 1000), ZlibChunk(Slice(contents, 1000, 1000)),
                               ZlibChunk(Slice(contents, 2000, 500))};
  Bytes stored = ChunkedEntry(1000, chunks);
  uint64_t size = contents.size(), storedSize = stored.size();
  ASSERT_EQ(Read(stored, size, true, storedSize), contents) << "the sound entry reads";
  c.damage(stored, chunks, size, storedSize);
  if (c.rebuild) {
    const uint32_t chunkSize = GetLe32(stored, 0);
    stored = ChunkedEntry(chunkSize, chunks);
    storedSize = stored.size();
  }
  EXPECT_EQ(Read(stored, size, true, storedSize), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MalformedTest,
    ::testing::Values(
        MalformedCase{"storedSize11", [](Bytes&, std::vector<Bytes>&, uint64_t&, uint64_t& s) { s = 11; }, false},
        MalformedCase{"storedSize0", [](Bytes&, std::vector<Bytes>&, uint64_t&, uint64_t& s) { s = 0; }, false},
        MalformedCase{"tablePastStoredSize",
                      [](Bytes&, std::vector<Bytes>&, uint64_t&, uint64_t& s) { s = 12 + 4 * 3 - 1; }, false},
        MalformedCase{"lastChunkOneBytePast", [](Bytes&, std::vector<Bytes>&, uint64_t&, uint64_t& s) { --s; },
                      false},
        MalformedCase{"lengthThatWraps32Bits",
                      [](Bytes& b, std::vector<Bytes>&, uint64_t&, uint64_t&) { PutLe32(b, 16, 0xFFFFFFF0); },
                      false},
        MalformedCase{"tooManyChunks",
                      [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c.push_back(ZlibChunk(Bytes(1))); },
                      true},
        MalformedCase{"tooFewChunks", [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c.pop_back(); },
                      true},
        MalformedCase{"noChunks", [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c.clear(); }, true},
        MalformedCase{"chunkSizeZero", [](Bytes& b, std::vector<Bytes>&, uint64_t&, uint64_t&) { PutLe32(b, 0, 0); },
                      false},
        // (count - 1) x chunkSize is 0 and count x chunkSize 0x80000000 in 32
        // bits: the first chunk yields everything, the others would land 2 GiB
        // and 4 GiB into the output.
        MalformedCase{"chunkSizeThatWraps32Bits",
                      [](Bytes& b, std::vector<Bytes>& c, uint64_t&, uint64_t&) {
                        PutLe32(b, 0, 0x80000000);
                        c = {ZlibChunk(Contents(2500, 16)), ZlibChunk(Bytes(1, 1)), ZlibChunk(Bytes(1, 2))};
                      },
                      true},
        MalformedCase{"compressedChunkOfLength3",
                      [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c[1].resize(3); }, true},
        MalformedCase{"compressedChunkOfLength0",
                      [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c[1].clear(); }, true},
        MalformedCase{"compressedChunkOfLength4",
                      [](Bytes&, std::vector<Bytes>& c, uint64_t&, uint64_t&) { c[2].resize(4); }, true},
        MalformedCase{"noSize", [](Bytes&, std::vector<Bytes>&, uint64_t& n, uint64_t&) { n = 0x38002000; }, false}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// A compressed chunk too short for its lead word is refused even when a
// sound stream follows it (which a reader that took its length less 4 would
// decompress).
TEST_F(ReaderTest, CompressedChunkShorterThanItsLeadWordIsRefused) {
  const Bytes contents = Contents(2500, 22);
  const Bytes last = Slice(contents, 2000, 500);
  Bytes stored = ChunkedEntry(1000, {Slice(contents, 0, 1000), Slice(contents, 1000, 1000), ZlibChunk(last)});
  stored.resize(stored.size() + 64, 0);
  ASSERT_EQ(Read(stored, 2500, true), contents);
  PutLe32(stored, 12 + 8, 3);
  EXPECT_EQ(Read(stored, 2500, true), std::nullopt);
}

TEST_F(ReaderTest, ChunkEndingExactlyAtTheStoredSizeReads) {
  const Bytes contents = Contents(1000, 17);
  const Bytes stored = ChunkedEntry(1000, {ZlibChunk(contents)});
  Bytes longer = stored;
  longer.resize(stored.size() + 300, 0xEE);  // bytes after the entry's stored size
  EXPECT_EQ(Read(longer, 1000, true, stored.size()), contents);
  EXPECT_EQ(Read(longer, 1000, true, stored.size() - 1), std::nullopt);
}

// Every stored size short of the last chunk's end is refused, each checked on
// a buffer of exactly that many bytes.
TEST(DecompressEntryTest, TruncationSweep) {
  const Bytes contents = Contents(2500, 24);
  const Bytes stored = ChunkedEntry(1000, {Slice(contents, 0, 1000), ZlibChunk(Slice(contents, 1000, 1000)),
                                           ZlibChunk(Slice(contents, 2000, 500))});
  Bytes out(contents.size());
  ASSERT_TRUE(DecompressEntry(stored.data(), static_cast<uint32_t>(stored.size()), out.data(), 2500));
  ASSERT_EQ(out, contents);
  for (size_t length = 0; length < stored.size(); ++length) {
    const std::unique_ptr<uint8_t[]> cut(new uint8_t[length + 1]);
    std::copy(stored.begin(), stored.begin() + length, cut.get());
    EXPECT_FALSE(DecompressEntry(cut.get(), static_cast<uint32_t>(length), out.data(), 2500)) << length;
  }
}

TEST(DecompressEntryTest, NoChunksForNoSizeIsAnEmptySuccess) {
  Bytes stored(12, 0);
  PutLe32(stored, 0, 0x8000);
  uint8_t out = 0;
  EXPECT_TRUE(DecompressEntry(stored.data(), 12, &out, 0));
  EXPECT_FALSE(DecompressEntry(stored.data(), 12, &out, 1));
  EXPECT_FALSE(DecompressEntry(stored.data(), 11, &out, 0));
}

// Stored bytes that the archive cuts short are never taken as contents.
TEST_F(ReaderTest, StoredBytesCutShortByTheArchiveEndFail) {
  const Bytes contents = Contents(3000, 18);
  const Bytes stored = ChunkedEntry(1000, ZlibChunks(contents, 1000));
  for (bool compressed : {false, true}) {
    const Bytes& bytes = compressed ? stored : contents;
    ArchiveImage image;
    const uint32_t i = image.Add(bytes, contents.size(), compressed);
    image.records[i].storedSize = bytes.size() + 1;
    WriteImages({image});
    EXPECT_EQ(ReadOpened(i), std::nullopt) << compressed;
    image.records[i].storedSize = bytes.size();
    WriteImages({image});
    EXPECT_EQ(ReadOpened(i), contents) << compressed;
  }
}

// Entries at or beyond 4 GiB are read where they lie, not at the wrapped
// position (which holds another entry here).
TEST_F(ReaderTest, EntriesBeyond4GiBReadAtTheirFullOffset) {
  SKIP_UNLESS_SPARSE_FILES(m_dir.path());
  constexpr uint64_t kFar = testing_support::kBeyond4GiB;
  const Bytes plain = Contents(3000, 19), packed = Contents(5000, 20);
  const Bytes stored = ChunkedEntry(2048, ZlibChunks(packed, 2048));
  const Bytes decoy = Contents(8192, 21);
  WriteAt(ArchivePath(0), 0, Contents(16, 1));
  WriteAt(ArchivePath(0), 0x800, decoy);
  WriteAt(ArchivePath(0), kFar, plain);
  WriteAt(ArchivePath(0), kFar + 0x1000, stored);
  WriteIndex({Rec{0, 16, 16, 0}, Rec{0x800, 8192, 8192, 0}, Rec{kFar, plain.size(), plain.size(), 0},
              Rec{kFar + 0x1000, packed.size(), stored.size(), 1}});
  EXPECT_EQ(ReadOpened(2), plain);
  EXPECT_EQ(ReadOpened(3), packed);
}

}  // namespace
}  // namespace archive_test
