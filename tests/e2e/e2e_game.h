// Game data for the end-to-end tests, the bytes the game files should hold
// after a run, and patch payloads crafted byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/expected_counts.h"
#include "testdata/gamegen.h"
#include "base/bytes.h"

namespace e2e {

using Bytes = ByteVector;

// The record counts of the tests' installations. Every patch the tests build
// carries them, stamped into its copy of the patcher as `build --counts`
// does, so that the suite holds whatever counts the tree was configured with.
inline const ExpectedCounts& TestCounts() {
  static const ExpectedCounts counts = {{16, 12, 10, 8, 6}, {18, 14, 11, 8, 7}};
  return counts;
}

// "A=c0,c1,c2,c3,c4" or "B=...": the --counts argument of the tool for one
// of the tables.
inline std::string CountsArgument(const char* table, const uint32_t* counts) {
  std::string text = std::string(table) + "=";
  for (int k = 0; k < 5; ++k) text += (k ? "," : "") + std::to_string(counts[k]);
  return text;
}

// What an entry of the test game holds.
enum class Kind { Plain, Compressed, Motion, CompressedMotion };

// A game installation whose entry kinds follow the position p: p % 4 gives
// Plain, Compressed, Motion, CompressedMotion (entry 0 of each archive is
// plain, since it starts the archive's slice). Motion entries alternate
// between block counts 3 and 4. Compressed entries have several chunks and a
// size that is no multiple of 2048.
struct TestGame {
  gamegen::Installation installation;
  std::vector<Bytes> contents[5];  // uncompressed contents of every entry
  static Kind KindOf(uint32_t position);
  // Position of the motion block within a motion entry's contents.
  uint32_t MotionBlockAt(uint32_t archive, uint32_t position) const;
};
TestGame MakeTestGame(const uint32_t counts[5]);

// Junk bytes appended to archive k after its last entry, so that every
// archive's length is no multiple of 2048 and an expansion starts with a fill.
inline size_t TailBytes(uint32_t archive) { return 837 + 211 * archive; }

// The six game files (in GameFiles() order) as a run should leave them,
// starting from the bytes written for a TestGame.
class GameModel {
 public:
  GameModel(const TestGame& game, std::vector<Bytes> files);
  // The files as they stand in the model.
  const std::vector<Bytes>& files() const { return m_files; }
  // Where entry p of archive k lies now.
  uint64_t Offset(uint32_t archive, uint32_t position) const;
  uint64_t StoredSize(uint32_t archive, uint32_t position) const;
  // data written at byte position of archive k.
  void Write(uint32_t archive, uint64_t position, const Bytes& data);
  // A compressed entry expanded: fill, its contents, fill; record rewritten.
  void Expand(uint32_t archive, uint32_t position);
  // A failed expansion: the archive padded to a multiple of 2048 only.
  void FirstFillOnly(uint32_t archive);
  uint32_t RecordNumber(uint32_t archive, uint32_t position) const;

 private:
  const TestGame& m_game;
  std::vector<Bytes> m_files;
  std::vector<gamegen::Record> m_records;
};

// A patch payload assembled field by field on top of base (normally the
// patcher stub): blocks, then entry table, then trailer.
struct RawEntry {
  uint32_t archive = 0, index = 0, type = 0, dataOffset = 0, dataLength = 0;
  uint8_t reserved[12] = {};
};
class PayloadWriter {
 public:
  explicit PayloadWriter(Bytes base) : m_bytes(std::move(base)) {}
  // Appends a data block; returns its offset.
  uint32_t AddBlock(const Bytes& data);
  void AddEntry(const RawEntry& entry) { m_entries.push_back(entry); }
  // An entry whose block is appended now.
  void AddEntry(uint32_t archive, uint32_t index, uint32_t type, const Bytes& data);
  uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }

  struct Trailer {
    uint32_t version = 1;
    uint32_t layoutVariant = 2;
    int64_t tableOffset = -1;  // -1: where the table is written
    int64_t entryCount = -1;   // -1: the number of entries added
    std::string magic = "PATCHDAT";
    Bytes after;               // bytes after the magic
  };
  // The table, then the trailer.
  Bytes Finish(const Trailer& trailer) const;
  Bytes Finish(uint32_t layoutVariant) const {
    Trailer t;
    t.layoutVariant = layoutVariant;
    return Finish(t);
  }

 private:
  Bytes m_bytes;
  std::vector<RawEntry> m_entries;
};

// n bytes that differ from anything in the game: a pattern from seed.
Bytes PatchData(size_t n, uint8_t seed);

}  // namespace e2e
