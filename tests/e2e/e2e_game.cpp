/*
 * Builds the test installation, keeps a byte-for-byte copy of its six files on which a test
 * repeats what the patcher should have done, and assembles patch payloads. MakeTestGame produces
 * each entry twice, as stored and as uncompressed contents; GameModel appends the latter when a
 * compressed entry is expanded. The model keeps a reference to the TestGame, which must outlive
 * it. An expansion moves the entry's record, so Expand has to come before the Offset a write uses.
 * PayloadWriter collects blocks and entries until Finish adds the table and trailer.
 */
#include "tests/e2e/e2e_game.h"

#include <stdexcept>

#include "base/coding.h"
namespace e2e {
namespace {

void Put32(Bytes& out, uint32_t v) { ByteWriter(&out).U32(v); }

constexpr uint32_t kMotionBlock = 0x8400;

}  // namespace

Kind TestGame::KindOf(uint32_t position) { return static_cast<Kind>(position % 4); }

// The header is 4 bytes plus 4 per block, rounded up to 16: block count 3 gives 31 & ~15 = 16,
// block count 4 gives 35 & ~15 = 32. The count is read from the first byte alone.
uint32_t TestGame::MotionBlockAt(uint32_t archive, uint32_t position) const {
  const uint8_t* p = contents[archive].at(position).data();
  return (4 * p[0] + 19) & ~15u;  // blockCount is 3 or 4
}

TestGame MakeTestGame(const uint32_t counts[5]) {
  TestGame game;
  gamegen::ChunkOptions chunks;
  chunks.chunkSize = 0x1000;  // several chunks per entry
  for (uint32_t k = 0; k < 5; ++k) {
    for (uint32_t p = 0; p < counts[k]; ++p) {
      const uint32_t seed = 100 * k + p;
      const uint32_t blockCount = 3 + (p / 4 + k) % 2;
      Bytes contents;
      switch (TestGame::KindOf(p)) {
        case Kind::Plain: contents = gamegen::MakeContents(300 + 37 * p + 11 * k, seed); break;
        case Kind::Compressed: contents = gamegen::MakeContents(9000 + 91 * p + 7 * k, seed); break;
        case Kind::Motion:
        case Kind::CompressedMotion:
          contents = gamegen::MotionEntry(blockCount, gamegen::MakeContents(kMotionBlock, seed), 100 + p, seed);
          break;
      }
      const bool compressed = TestGame::KindOf(p) == Kind::Compressed || TestGame::KindOf(p) == Kind::CompressedMotion;
      game.installation.archives[k].push_back(compressed ? gamegen::CompressedEntry(contents, chunks)
                                                         : gamegen::PlainEntry(contents));
      game.contents[k].push_back(std::move(contents));
    }
  }
  return game;
}

GameModel::GameModel(const TestGame& game, std::vector<Bytes> files)
    : m_game(game), m_files(std::move(files)), m_records(gamegen::LayOut(game.installation)) {}

// Records run through the archives in order: with 16 and 12 entries before it, archive 2 position
// 1 is record 29. A position past the archive's last entry isn't caught here; it lands on the next
// archive's record.
uint32_t GameModel::RecordNumber(uint32_t archive, uint32_t position) const {
  uint32_t n = position;
  for (uint32_t k = 0; k < archive; ++k) n += static_cast<uint32_t>(m_game.installation.archives[k].size());
  return n;
}

uint64_t GameModel::Offset(uint32_t archive, uint32_t position) const {
  return m_records.at(RecordNumber(archive, position)).offset;
}

uint64_t GameModel::StoredSize(uint32_t archive, uint32_t position) const {
  return m_records.at(RecordNumber(archive, position)).storedSize;
}

void GameModel::Write(uint32_t archive, uint64_t position, const Bytes& data) {
  Bytes& file = m_files.at(archive);
  if (position + data.size() > file.size()) throw std::logic_error("model write past the end");
  std::copy(data.begin(), data.end(), file.begin() + static_cast<std::ptrdiff_t>(position));
}

void GameModel::FirstFillOnly(uint32_t archive) { m_files.at(archive).resize(RoundUp(m_files[archive].size(), 2048), 0); }

void GameModel::Expand(uint32_t archive, uint32_t position) {
  Bytes& file = m_files.at(archive);
  const Bytes& contents = m_game.contents[archive].at(position);
  const uint64_t offset = RoundUp(file.size(), 2048);
  file.resize(offset, 0);
  file.insert(file.end(), contents.begin(), contents.end());
  file.resize(RoundUp(file.size(), 2048), 0);
  const uint32_t r = RecordNumber(archive, position);
  // The new record goes both into m_records, which Offset and StoredSize read, and into the index
  // file, where record 29 would start at byte 928.
  m_records.at(r) = gamegen::Record{offset, contents.size(), contents.size(), 0};
  uint8_t* record = m_files.at(5).data() + 32 * static_cast<size_t>(r);
  EncodeFixed64(record, offset);
  EncodeFixed64(record + 8, contents.size());
  EncodeFixed64(record + 16, contents.size());
  EncodeFixed64(record + 24, 0);
}

uint32_t PayloadWriter::AddBlock(const Bytes& data) {
  const uint32_t offset = size();
  m_bytes.insert(m_bytes.end(), data.begin(), data.end());
  return offset;
}

void PayloadWriter::AddEntry(uint32_t archive, uint32_t index, uint32_t type, const Bytes& data) {
  RawEntry entry;
  entry.archive = archive;
  entry.index = index;
  entry.type = type;
  entry.dataOffset = AddBlock(data);
  entry.dataLength = static_cast<uint32_t>(data.size());
  AddEntry(entry);
}

// Works on a copy of m_bytes, so one writer can finish several payloads. A table row is 32 bytes:
// five 32-bit fields and 12 reserved bytes.
Bytes PayloadWriter::Finish(const Trailer& trailer) const {
  Bytes out = m_bytes;
  const uint32_t tableOffset = static_cast<uint32_t>(out.size());
  for (const RawEntry& e : m_entries) {
    for (uint32_t v : {e.archive, e.index, e.type, e.dataOffset, e.dataLength}) Put32(out, v);
    out.insert(out.end(), e.reserved, e.reserved + sizeof e.reserved);
  }
  Put32(out, trailer.version);
  Put32(out, trailer.layoutVariant);
  Put32(out, trailer.tableOffset < 0 ? tableOffset : static_cast<uint32_t>(trailer.tableOffset));
  Put32(out, trailer.entryCount < 0 ? static_cast<uint32_t>(m_entries.size())
                                    : static_cast<uint32_t>(trailer.entryCount));
  out.insert(out.end(), trailer.magic.begin(), trailer.magic.end());
  out.insert(out.end(), trailer.after.begin(), trailer.after.end());
  return out;
}

Bytes PatchData(size_t n, uint8_t seed) {
  Bytes out(n);
  // Without i >> 8 the pattern would repeat every 256 bytes; from seed 0x5A, byte 0 is 0x5A and
  // byte 256 is 0x5B.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

}  // namespace e2e
