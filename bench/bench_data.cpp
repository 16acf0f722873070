/*
 * Builds a reproducible installation of five archives and one index, and patches to apply to it.
 * PlanOf derives each entry from its archive and position alone, so WriteInstallation,
 * ChooseTargets and WritePatch agree on every entry without passing plans around, provided they
 * get the same counts. WriteInstallation also records the archive lengths and the index, which
 * RestoreInstallation needs to put the installation back between runs.
 */
#include "bench/bench_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/coding.h"
#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "archive/archive_file.h"
#include "io/atomic_file.h"
#include "io/file_bytes.h"
#include "base/error.h"
#include "cli/tool.h"
#include "patch/patch_builder.h"
#include "patch/stub_counts.h"

namespace bench {
namespace {

constexpr uint64_t ALIGNMENT = 2048;


// Mixes the pair without any state, so equal arguments give equal results in every run. Changing a
// constant changes the plans, and an installation written earlier no longer matches new patches.
uint32_t Hash(uint32_t a, uint32_t b) {
  uint64_t x = (uint64_t(a) << 32 | b) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint32_t>(x);
}

// Uniform in [low, high) from a hash.
uint32_t Between(uint32_t hash, uint32_t low, uint32_t high) { return low + hash % (high - low); }

// Plain entries are mostly small; compressed ones are the larger assets, with
// a long tail of entries of many chunks.
uint32_t PlainSize(uint32_t h) {
  // The low digits choose the size class and the bits from 10 up the size within it, so one hash
  // serves both choices.
  const uint32_t r = h % 1000;
  if (r < 750) return Between(h >> 10, 256, 6 * 1024);
  if (r < 970) return Between(h >> 10, 6 * 1024, 24 * 1024);
  return Between(h >> 10, 24 * 1024, 128 * 1024);
}

// In the last class the exponent stays below 1 and 160 KiB * 6.4 is 1 MiB, so the size stays under
// that; an exponent of 0.5 gives about 405 KiB.
uint32_t CompressedSize(uint32_t h) {
  const uint32_t r = h % 1000;
  if (r < 400) return Between(h >> 10, 4 * 1024, 32 * 1024);
  if (r < 900) return Between(h >> 10, 32 * 1024, 160 * 1024);
  // 160 KiB to 1 MiB, evenly on a log scale.
  return static_cast<uint32_t>(160 * 1024 * std::pow(6.4, ((h >> 10) % 10000) / 10000.0));
}

// Half of the compressed entries in 32 KiB chunks, a third in 64 KiB, the
// rest in 128 KiB.
uint32_t ChunkSize(uint32_t h) {
  const uint32_t r = h % 100;
  return r < 50 ? 32 * 1024 : r < 85 ? 64 * 1024 : 128 * 1024;
}

// Covers the early returns, where an error is already being reported. The success path releases
// the pointer and checks fclose itself.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool WriteAll(FILE* f, const void* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

}  // namespace

// Adding 1 to the archive keeps the pair (0, 0) away from Hash, which would map it to 0. The kind
// comes from h, the sizes and the seed from h2.
EntryPlan PlanOf(uint32_t archive, uint32_t position) {
  const uint32_t h = Hash(archive + 1, position);
  const uint32_t h2 = Hash(h, 0x5EED);
  EntryPlan plan;
  plan.seed = h2;
  plan.size = PlainSize(h2);
  // Entry 0 starts its archive's slice at offset 0: always plain.
  if (position == 0) return plan;
  // Out of 100 values, 0 to 3 give compressed motion entries, 4 to 32 other compressed ones, 33 to
  // 37 plain motion entries, and the remaining 62 stay plain.
  const uint32_t u = h % 100;
  if (u < 33) {
    plan.kind = u < 4 ? Kind::CompressedMotion : Kind::Compressed;
    plan.chunkSize = ChunkSize(h >> 8);
    plan.size = CompressedSize(h2);
  } else if (u < 38) {
    plan.kind = Kind::Motion;
  }
  if (plan.kind == Kind::Motion || plan.kind == Kind::CompressedMotion) {
    plan.motionBlocks = 3 + (h >> 12) % 2;
    plan.motionTail = (h2 >> 8) % (plan.kind == Kind::Motion ? 16384 : 65536);
    // Replaces the size drawn above. motionBlocks must be set by now, because MotionBlockAt reads
    // it.
    plan.size = MotionBlockAt(plan) + 0x8400 + plan.motionTail;
  }
  return plan;
}

// Has to agree with the position LocateMotionData computes from the header: 3 blocks give 31
// rounded down to 16, 4 blocks give 35 rounded down to 32.
uint32_t MotionBlockAt(const EntryPlan& plan) { return (4 * plan.motionBlocks + 19) & ~uint32_t(15); }

gamegen::Bytes ContentsOf(const EntryPlan& plan) {
  if (plan.kind == Kind::Motion || plan.kind == Kind::CompressedMotion)
    return gamegen::MotionEntry(plan.motionBlocks, gamegen::MakeContents(0x8400, plan.seed + 2), plan.motionTail,
                                plan.seed);
  return gamegen::MakeContents(plan.size, plan.seed);
}

gamegen::Entry EntryOf(const EntryPlan& plan) {
  if (plan.kind == Kind::Plain || plan.kind == Kind::Motion) return gamegen::PlainEntry(ContentsOf(plan));
  gamegen::ChunkOptions options;
  options.chunkSize = plan.chunkSize;
  options.leadWord = plan.seed;
  return gamegen::CompressedEntry(ContentsOf(plan), options);
}

uint64_t Installation::TotalBytes() const {
  uint64_t total = index.size();
  for (uint64_t length : archiveLengths) total += length;
  return total;
}

uint32_t Installation::Records() const { return counts[0] + counts[1] + counts[2] + counts[3] + counts[4]; }

// Dividing first keeps the product within 32 bits; the last archive takes what the rounding
// leaves. 1050 records split into 300, 250, 200, 150 and 150, and fewer than 100 all go to the
// last archive.
void SplitRecords(uint32_t records, uint32_t counts[5]) {
  // Unequal archives, as game data has them.
  const uint32_t shares[5] = {30, 25, 20, 15, 10};
  uint32_t left = records;
  for (int k = 0; k < 4; ++k) {
    counts[k] = records / 100 * shares[k];
    left -= counts[k];
  }
  counts[4] = left;
}

bool WriteInstallation(const fs::path& dir, const uint32_t counts[5], Installation* installation,
                       std::string* error) {
  std::error_code ec;
  // The result isn't checked here: a directory that is missing afterwards shows up as a failure to
  // create the first archive.
  fs::create_directories(dir, ec);
  installation->dir = dir;
  installation->index.clear();
  for (int k = 0; k < 5; ++k) {
    installation->counts[k] = counts[k];
    installation->entries[k].clear();
    const fs::path path = dir / ("LINKDATA" + std::to_string(k) + ".BIN");
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
      *error = path.string() + ": can't be created";
      return false;
    }
    static const uint8_t zeros[ALIGNMENT] = {};
    uint64_t length = 0;
    for (uint32_t p = 0; p < counts[k]; ++p) {
      const EntryPlan plan = PlanOf(static_cast<uint32_t>(k), p);
      const gamegen::Entry entry = EntryOf(plan);
      // An entry starts at the next multiple of ALIGNMENT: after 5000 bytes it goes to 6144,
      // behind 1144 zeros. The gap is always shorter than ALIGNMENT, so the zeros array covers it
      // in one write.
      const uint64_t offset = RoundUp(length, ALIGNMENT);
      if (!WriteAll(f.get(), zeros, offset - length) || !WriteAll(f.get(), entry.stored.data(), entry.stored.size())) {
        *error = path.string() + ": can't be written";
        return false;
      }
      length = offset + entry.stored.size();
      installation->entries[k].push_back(Placed{plan, offset, static_cast<uint32_t>(entry.stored.size())});
      uint8_t record[32];
      EncodeIndexRecord(IndexRecord{offset, entry.size, entry.stored.size(), entry.compressed ? 1u : 0u}, record);
      installation->index.insert(installation->index.end(), record, record + 32);
    }
    // fclose flushes what is still buffered, so its failure counts as a failed write. release()
    // comes first so that File doesn't close the same handle again.
    if (!WriteAll(f.get(), zeros, RoundUp(length, ALIGNMENT) - length) || std::fclose(f.release()) != 0) {
      *error = path.string() + ": can't be written";
      return false;
    }
    installation->archiveLengths[k] = RoundUp(length, ALIGNMENT);
  }
  return tool::WriteFile(dir / "LINKDATA.idx", installation->index, error);
}

// Cuts off what was appended to the archives and rewrites the index. Bytes overwritten within the
// recorded lengths are not brought back.
bool RestoreInstallation(const Installation& installation, std::string* error) {
  for (int k = 0; k < 5; ++k) {
    std::error_code ec;
    const fs::path path = installation.dir / ("LINKDATA" + std::to_string(k) + ".BIN");
    fs::resize_file(path, installation.archiveLengths[k], ec);
    if (ec) {
      *error = path.string() + ": " + ec.message();
      return false;
    }
  }
  return tool::WriteFile(installation.dir / "LINKDATA.idx", installation.index, error);
}

// The order depends only on counts and mix, so the list for a smaller n is the beginning of the
// list for a larger one. It is shorter than n when the entries run out.
std::vector<Target> ChooseTargets(const uint32_t counts[5], uint32_t n, Mix mix) {
  // The mix, twenty entries at a time: 9 compressed whole entries, 6 plain
  // whole entries, 3 motion blocks in compressed entries, 2 in plain ones.
  static const Kind pattern[20] = {
      Kind::Compressed, Kind::Plain,  Kind::Compressed, Kind::CompressedMotion, Kind::Plain,
      Kind::Compressed, Kind::Motion, Kind::Compressed, Kind::Plain,            Kind::CompressedMotion,
      Kind::Compressed, Kind::Plain,  Kind::Compressed, Kind::Motion,           Kind::Compressed,
      Kind::Plain,      Kind::Compressed, Kind::CompressedMotion, Kind::Plain,  Kind::Compressed};
  // Every entry but each archive's first, in a fixed shuffled order, one
  // queue per kind.
  std::vector<Target> byKind[4];
  for (uint32_t k = 0; k < 5; ++k)
    for (uint32_t p = 1; p < counts[k]; ++p) {
      const EntryPlan plan = PlanOf(k, p);
      const Kind kind = plan.kind;
      // Only whole compressed entries are filtered by size; the other kinds take part in either
      // mix.
      if (mix == Mix::LargeAssets && kind == Kind::Compressed && plan.size < LARGE_ASSET) continue;
      const bool motion = kind == Kind::Motion || kind == Kind::CompressedMotion;
      byKind[static_cast<int>(kind)].push_back(Target{k, p, motion ? PATCH_TYPE_MOTION : PATCH_TYPE_ENTRY});
    }
  for (auto& queue : byKind)
    std::sort(queue.begin(), queue.end(), [](const Target& a, const Target& b) {
      return Hash(a.archive, a.position ^ 0xABCDEF) < Hash(b.archive, b.position ^ 0xABCDEF);
    });
  std::vector<Target> targets;
  size_t taken[4] = {};
  // j counts pattern slots, also those skipped because their kind is used up. Even the rarest kind
  // has 2 slots in 20, so 40 * n slots would offer it 4 * n turns and fill the list; past the
  // limit every queue is therefore empty.
  for (uint32_t j = 0; targets.size() < n; ++j) {
    const int kind = static_cast<int>(pattern[j % 20]);
    if (taken[kind] >= byKind[kind].size()) {
      if (j > n * 40 + 100) break;  // too few entries of every kind left
      continue;
    }
    targets.push_back(byKind[kind][taken[kind]++]);
  }
  return targets;
}

// counts must be those the installation was written with: they are stamped into the in-memory copy
// of the stub, twice, and the targets' plans supply the data sizes.
bool WritePatch(const fs::path& stub, const uint32_t counts[5], const std::vector<Target>& targets,
                const fs::path& patch, std::string* error) {
  gamegen::Bytes stubBytes;
  try {
    stubBytes = tool::ReadWholeFile(stub.wstring(), "stub");
  } catch (const Failure& e) {
    *error = e.what();
    return false;
  }
  size_t block = 0;
  if (!tool::FindCountsBlock(stubBytes, stubBytes.size(), &block, error)) return false;
  ExpectedCounts stamped{};
  std::copy(counts, counts + 5, stamped.a);
  std::copy(counts, counts + 5, stamped.b);
  tool::EncodeCounts(stamped, stubBytes.data() + block);
  std::vector<tool::BuildEntry> entries;
  for (const Target& t : targets) {
    const EntryPlan plan = PlanOf(t.archive, t.position);
    tool::BuildEntry e;
    e.archive = t.archive;
    e.position = t.position;
    e.type = t.type;
    // The replacement keeps the size of what it replaces, but its seed differs from those
    // ContentsOf uses for the same plan.
    e.data = gamegen::MakeContents(t.type == PATCH_TYPE_MOTION ? 0x8400 : plan.size, plan.seed ^ 0xDA7A);
    entries.push_back(std::move(e));
  }
  gamegen::Bytes bytes;
  if (!tool::BuildPatch(stubBytes, 2, entries, &bytes, error)) return false;
  if (!tool::WriteFile(patch, bytes, error)) return false;
  std::error_code ec;
  // Adds the owner's execute right among others. A failure here is ignored, as the patch itself is
  // already written.
  fs::permissions(patch, fs::perms::owner_all, fs::perm_options::add, ec);
  return true;
}

}  // namespace bench
