// The benchmark's game data: a large installation written to disk entry by
// entry, and patches aimed at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testdata/gamegen.h"

namespace bench {

namespace fs = std::filesystem;

enum class Kind { Plain, Compressed, Motion, CompressedMotion };

// What entry `position` of `archive` is. A pure function of the two, so an
// installation with fewer records holds the same entries at the same
// positions as a larger one.
struct EntryPlan {
  Kind kind = Kind::Plain;
  uint32_t size = 0;          // contents size N
  uint32_t chunkSize = 0;     // compressed kinds: 32, 64 or 128 KiB
  uint32_t motionBlocks = 0;  // motion kinds: 3 or 4
  uint32_t motionTail = 0;    // motion kinds: bytes after the block
  uint32_t seed = 0;
};
EntryPlan PlanOf(uint32_t archive, uint32_t position);
// The contents of the entry and its stored form.
gamegen::Bytes ContentsOf(const EntryPlan& plan);
gamegen::Entry EntryOf(const EntryPlan& plan);
// Where the motion block of a motion entry starts in its contents.
uint32_t MotionBlockAt(const EntryPlan& plan);

// One entry as written: its record and its plan.
struct Placed {
  EntryPlan plan;
  uint64_t offset = 0;
  uint32_t storedSize = 0;
};

struct Installation {
  fs::path dir;
  uint32_t counts[5] = {};
  std::vector<Placed> entries[5];
  uint64_t archiveLengths[5] = {};  // as written, to restore them
  gamegen::Bytes index;             // LINKDATA.idx as written
  uint64_t TotalBytes() const;
  uint32_t Records() const;
};

// The per-archive record counts for about `records` records in all.
void SplitRecords(uint32_t records, uint32_t counts[5]);

// Writes the five archives and the index into dir, streaming one entry at a
// time. False with a message on failure.
bool WriteInstallation(const fs::path& dir, const uint32_t counts[5], Installation* installation,
                       std::string* error);
// Brings the files back to how WriteInstallation left them: cuts the
// archives to their first lengths and writes the index again.
bool RestoreInstallation(const Installation& installation, std::string* error);

// One entry of a benchmark patch.
struct Target {
  uint32_t archive = 0;
  uint32_t position = 0;
  uint32_t type = 0;  // PATCH_TYPE_ENTRY or PATCH_TYPE_MOTION
};

// Which compressed entries a patch replaces whole.
enum class Mix {
  Uniform,      // any, as they come: mostly entries of one to three chunks
  LargeAssets,  // only the large assets, LARGE_ASSET bytes and more
};
constexpr uint32_t LARGE_ASSET = 256 * 1024;

// n distinct targets among the first counts[k] entries of each archive, in
// a fixed mix: 45% whole entries that are compressed, 30% plain whole
// entries, 15% motion blocks of compressed entries, 10% of plain ones. A
// shorter list is a prefix of a longer one with the same counts and mix.
std::vector<Target> ChooseTargets(const uint32_t counts[5], uint32_t n, Mix mix = Mix::Uniform);

// Writes the patch executable for targets: the patcher stub with the record
// counts stamped in (first layout), then the payload. False with a message
// on failure.
bool WritePatch(const fs::path& stub, const uint32_t counts[5], const std::vector<Target>& targets,
                const fs::path& patch, std::string* error);

}  // namespace bench
