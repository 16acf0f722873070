// Generated patch-run cases: a small installation and a patch for it, made
// from a seed so that together they reach every message the run can print.
// Case c takes scenario c % SCENARIO_COUNT, so any SCENARIO_COUNT
// consecutive cases cover every ending.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "base/coding.h"
#include "archive/motion.h"
#include "tests/e2e/e2e_game.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "testdata/random.h"

namespace e2e {

enum class GameKind { Plain, Compressed, BadCompressed, Motion, CompressedMotion };

struct GeneratedCase {
  gamegen::Installation installation;
  int missingArchive = -1;  // archive file to delete after writing the installation
  gamegen::Bytes patch;     // the whole patch executable
};

constexpr uint32_t SCENARIO_COUNT = 12;

class CaseGenerator {
 public:
  CaseGenerator(const gamegen::Bytes& stub, uint32_t seed) : m_stub(stub), m_random(seed * 2654435761u + 12345u) {}

  GeneratedCase Make(uint32_t scenario) {
    GeneratedCase result;
    const ExpectedCounts counts = TestCounts();
    m_layout = LAYOUT_FIRST;
    if (scenario == 1 || Next() % 4 == 0) {
      const uint32_t others[] = {0, 1, 3, 0xFFFFFFFFu};
      m_layout = others[Next() % 4];
    }
    const uint32_t* expected = IsFirstLayout(m_layout) ? counts.a : counts.b;
    for (uint32_t k = 0; k < 5; ++k) {
      m_kinds[k].clear();
      for (uint32_t p = 0; p < expected[k]; ++p) AddEntry(result.installation, k, KindFor(k, p, expected[k]));
    }
    if (scenario == 2) result.missingArchive = static_cast<int>(Next() % 5);
    if (scenario == 3) {  // one record more or less than expected in one archive
      const uint32_t k = Next() % 5;
      if (Next() % 2 == 0 && result.installation.archives[k].size() > 2) {
        result.installation.archives[k].pop_back();
        m_kinds[k].pop_back();
      } else {
        AddEntry(result.installation, k, GameKind::Plain);
      }
    }

    std::vector<tool::BuildEntry> entries;
    const uint32_t n = 1 + Next() % 6;
    for (uint32_t e = 0; e < n; ++e) entries.push_back(RandomEntry(result.installation));
    ForcedEntries(scenario, result.installation, &entries);
    std::string error;
    if (!tool::BuildPatch(m_stub, m_layout, entries, &result.patch, &error)) throw std::runtime_error(error);
    Damage(scenario, entries.size(), &result.patch);
    return result;
  }

 private:
  uint32_t Next() { return m_random.Next(); }

  // Fixed kinds at a few places, so that every scenario finds its target.
  GameKind KindFor(uint32_t k, uint32_t p, uint32_t count) {
    if (p == 0) return GameKind::Plain;  // starts the slice at offset 0
    if (k == 3 && p == count - 1) return GameKind::BadCompressed;
    if (k == 2 && p == 1) return GameKind::Motion;
    if (k == 4 && p == 2) return GameKind::CompressedMotion;
    const uint32_t r = Next() % 20;
    if (r < 8) return GameKind::Plain;
    if (r < 15) return GameKind::Compressed;
    if (r < 16) return GameKind::BadCompressed;
    if (r < 18) return GameKind::Motion;
    return GameKind::CompressedMotion;
  }

  void AddEntry(gamegen::Installation& installation, uint32_t k, GameKind kind) {
    const uint32_t seed = Next();
    const size_t size = 1 + Next() % 3000;
    gamegen::ChunkOptions chunks;
    chunks.chunkSize = 512u << (Next() % 3);
    chunks.rawWhenLarger = kind != GameKind::BadCompressed;
    gamegen::Entry entry;
    switch (kind) {
      case GameKind::Plain:
        entry = gamegen::PlainEntry(gamegen::MakeContents(size, seed));
        break;
      case GameKind::Compressed:
        entry = gamegen::CompressedEntry(gamegen::MakeContents(size, seed), chunks);
        break;
      case GameKind::BadCompressed:
        entry = gamegen::CompressedEntry(gamegen::MakeContents(size + 600, seed), chunks);
        entry.stored[132] ^= 0xFF;  // the first chunk's zlib header
        break;
      case GameKind::Motion:
      case GameKind::CompressedMotion: {
        gamegen::Bytes motion = gamegen::MotionEntry(3 + Next() % 2, gamegen::Bytes(MOTION_BLOCK_LENGTH, uint8_t(seed)),
                                                     Next() % 300, seed);
        entry = kind == GameKind::Motion ? gamegen::PlainEntry(motion) : gamegen::CompressedEntry(motion, chunks);
        break;
      }
    }
    installation.archives[k].push_back(std::move(entry));
    m_kinds[k].push_back(kind);
  }

  // The data length a whole-entry patch of entry p needs.
  static uint32_t EntryLength(const gamegen::Installation& installation, uint32_t k, uint32_t p) {
    const gamegen::Entry& e = installation.archives[k][p];
    return static_cast<uint32_t>(e.compressed ? e.size : e.stored.size());
  }

  tool::BuildEntry Entry(uint32_t k, uint32_t p, uint32_t type, uint32_t length) {
    tool::BuildEntry entry;
    entry.archive = k;
    entry.position = p;
    entry.type = type;
    entry.data = gamegen::MakeContents(length, Next());
    return entry;
  }

  tool::BuildEntry RandomEntry(const gamegen::Installation& installation) {
    const uint32_t k = Next() % 5;
    const uint32_t count = static_cast<uint32_t>(installation.archives[k].size());
    const uint32_t p = Next() % (count + 1);  // sometimes past the slice
    const bool motionTarget =
        p < count && (m_kinds[k][p] == GameKind::Motion || m_kinds[k][p] == GameKind::CompressedMotion);
    const uint32_t r = Next() % 10;
    if ((motionTarget && r < 7) || r == 9) return Entry(k, p, PATCH_TYPE_MOTION, r == 8 ? 0 : MOTION_BLOCK_LENGTH);
    uint32_t length = p < count ? EntryLength(installation, k, p) : 1 + Next() % 100;
    if (r == 7) length += 1;  // does not match
    if (r == 8) length = 0;   // skipped
    return Entry(k, p, PATCH_TYPE_ENTRY, length);
  }

  void ForcedEntries(uint32_t scenario, const gamegen::Installation& installation,
                     std::vector<tool::BuildEntry>* entries) {
    const uint32_t last3 = static_cast<uint32_t>(installation.archives[3].size()) - 1;
    switch (scenario) {
      case 10:
        entries->push_back(Entry(3, last3, PATCH_TYPE_ENTRY, EntryLength(installation, 3, last3)));
        entries->push_back(Entry(3, last3, PATCH_TYPE_MOTION, MOTION_BLOCK_LENGTH));
        break;
      case 11:
        entries->push_back(Entry(0, 0, PATCH_TYPE_MOTION, MOTION_BLOCK_LENGTH));
        entries->push_back(Entry(4, 2, PATCH_TYPE_MOTION, MOTION_BLOCK_LENGTH));
        entries->push_back(Entry(4, 2, PATCH_TYPE_MOTION, MOTION_BLOCK_LENGTH));
        entries->push_back(Entry(2, 1, PATCH_TYPE_MOTION, MOTION_BLOCK_LENGTH));
        break;
      default:
        entries->push_back(Entry(0, 0, PATCH_TYPE_ENTRY, EntryLength(installation, 0, 0)));
        break;
    }
  }

  static void Put32(gamegen::Bytes* bytes, size_t at, uint32_t v) {
    EncodeFixed32(bytes->data() + at, v);
  }
  static uint32_t Get32(const gamegen::Bytes& bytes, size_t at) {
    return DecodeFixed32(bytes.data() + at);
  }

  // Edits of the built patch: trailer damage, or one entry of the table
  // given a field the builder never writes.
  void Damage(uint32_t scenario, size_t entryCount, gamegen::Bytes* patch) {
    const size_t size = patch->size();
    const size_t table = Get32(*patch, size - 16);
    const size_t entry = table + PATCH_ENTRY_SIZE * (Next() % entryCount);
    switch (scenario) {
      case 1:  // a stored index below the layout's shift wraps around
        Put32(patch, entry, 1);
        Put32(patch, entry + 4, Next() % 2);
        if (Get32(*patch, entry + 16) == 0) Put32(patch, entry + 16, 7);
        break;
      case 4:
        if (Next() % 2 == 0)
          patch->resize(m_stub.size());
        else
          (*patch)[size - 1 - Next() % 8] ^= 0x20;
        break;
      case 5:
        Put32(patch, size - 24, Next() % 2 == 0 ? 0 : 2);
        break;
      case 6:
        Put32(patch, size - 16, static_cast<uint32_t>(size - 24 + 1 + Next() % 64));
        break;
      case 7:
        Put32(patch, entry, 5 + Next() % 100);
        if (Get32(*patch, entry + 16) == 0) Put32(patch, entry + 16, 1);
        break;
      case 8:
        Put32(patch, entry + 8, 2 + Next() % 1000);
        if (Get32(*patch, entry + 16) == 0) Put32(patch, entry + 16, 1);
        break;
      case 9: {  // the data block reaches past the end of the file
        const size_t last = table + PATCH_ENTRY_SIZE * (entryCount - 1);  // the forced entry 0:0 is valid
        Put32(patch, last + 12, static_cast<uint32_t>(size - Get32(*patch, last + 16) + 1 + Next() % 16));
        break;
      }
      default:
        break;
    }
  }

  const gamegen::Bytes& m_stub;
  gamegen::Random m_random;
  uint32_t m_layout = LAYOUT_FIRST;
  std::vector<GameKind> m_kinds[5];
};

// The ending of each line of a run's output, with archive digits replaced by
// <k>: "Done", "\tCan't expand data", "Can't open LINKDATA<k>.BIN", ...
inline std::set<std::string> Endings(const std::string& out) {
  std::set<std::string> endings;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::string prefix = "Processing patch ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
      const size_t colon = line.find(": ", prefix.size());
      line = colon == std::string::npos ? line : line.substr(colon + 2);
    }
    for (char& c : line)
      if (c >= '0' && c <= '9') c = '#';
    endings.insert(line);
  }
  return endings;
}

}  // namespace e2e
