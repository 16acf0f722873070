// linkpatch-tool list: every entry of every archive of an installation, as
// the patch run finds it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "patch/payload.h"
#include "archive/game_files.h"
#include "install/game_entries.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

const char kListDescription[] =
    "Lists every entry of LINKDATA0.BIN .. LINKDATA4.BIN in DIR (default: the\n"
    "current directory): its position in its archive, the stored index a patch\n"
    "gives it in the first and in the second layout, its offset in the archive\n"
    "file, its size, its stored size, whether it is stored compressed, and for an\n"
    "entry whose plain contents begin with a motion header the header's block\n"
    "count and where its 33792-byte motion block lies (in the archive file for a\n"
    "plain entry; in its plain contents for a compressed one, which a patch\n"
    "expands first). Compressed entries are read as the patch run reads them; one\n"
    "that does not read is marked damaged. --json prints one JSON document.\n"
    "Opens every file for reading only.\n"
    "\n"
    "Exit status: 0, 1 when an entry is damaged, 2 when a file can't be read.\n";

// One entry as both printers need it, so that text and JSON rest on the same reading of the
// archive.
struct Listed {
  uint32_t position = 0;
  IndexRecord record{};
  bool compressed = false;
  bool damaged = false;
  bool motion = false;
  // Meaningful only when motion is true; both printers test that first.
  MotionPlace place;
  // Stays 0 for a compressed entry, where no such offset exists, so a reader must look at
  // compressed before using it.
  uint64_t blockOffset = 0;  // in the archive file, plain entries only
};

// Reads and, where needed, expands each entry in turn. The contents live for one round of the loop
// only, so the result holds just the facts about the entries and not their data.
std::vector<Listed> ListArchive(GameEntries& game, uint32_t k) {
  std::vector<Listed> entries;
  for (uint32_t p = 0; p < game.Count(k); ++p) {
    Listed e;
    e.position = p;
    e.record = game.Record(k, p);
    e.compressed = game.Compressed(k, p);
    ByteVector contents;
    // A failed read marks this entry and the loop goes on, so one bad entry doesn't hide those
    // after it.
    e.damaged = !game.ReadPlain(k, p, &contents);
    // Only contents that were read are searched, so a damaged entry never has motion set.
    if (!e.damaged) e.motion = game.HoldsMotionBlock(k, p, contents, &e.place);
    // For a plain entry the position in the contents is also the position in the stored bytes: an
    // entry at offset 4096 with its block at 64 gives 4160.
    if (e.motion && !e.compressed) e.blockOffset = e.record.offset + e.place.within;
    entries.push_back(e);
  }
  return entries;
}

// printf needs the exact type for %llu, and uint64_t is unsigned long on some platforms.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }


void PrintText(uint32_t k, const std::vector<Listed>& entries, uint64_t length) {
  std::printf("LINKDATA%u.BIN: %zu entries, %llu bytes\n", k, entries.size(), U(length));
  for (const Listed& e : entries) {
    // The second layout is passed as LAYOUT_FIRST + 1, so the two layout numbers must stay
    // consecutive.
    std::printf("  %u: offset %llu, size %llu, stored %llu, %s, stored index %u (first layout), %u (second)", e.position,
                U(e.record.offset), U(e.record.size), U(e.record.storedSize), e.compressed ? "compressed" : "plain",
                StoredIndex(k, e.position, LAYOUT_FIRST), StoredIndex(k, e.position, LAYOUT_FIRST + 1));
    // The place of the block is counted from a different start in each case: from the beginning of
    // the expanded contents here, from the beginning of the archive file for a plain entry.
    if (e.motion && e.compressed)
      std::printf(", motion: %u blocks, block at %u of its plain contents", e.place.blockCount, e.place.within);
    else if (e.motion)
      std::printf(", motion: %u blocks, block at %llu", e.place.blockCount, U(e.blockOffset));
    // Can't follow a motion part on the same line, as motion is looked for only in entries that
    // read.
    if (e.damaged) std::printf(", damaged: does not read");
    std::printf("\n");
  }
}

Json JsonArchive(uint32_t k, const std::vector<Listed>& entries) {
  Json listed = Json::array();
  for (const Listed& e : entries) {
    Json entry;
    entry["position"] = e.position;
    entry["storedIndex"] = {{"first", StoredIndex(k, e.position, LAYOUT_FIRST)},
                            {"second", StoredIndex(k, e.position, LAYOUT_FIRST + 1)}};
    entry["offset"] = e.record.offset;
    entry["size"] = e.record.size;
    entry["storedSize"] = e.record.storedSize;
    entry["compressed"] = e.compressed;
    entry["damaged"] = e.damaged;
    // The whole value is null for an entry without a motion block. With one, blockPosition is
    // always given, but blockOffset is null for a compressed entry, so that its unused 0 can't
    // pass for a real offset.
    entry["motion"] = e.motion ? Json{{"blockCount", e.place.blockCount},
                                      {"blockOffset", e.compressed ? Json() : Json(e.blockOffset)},
                                      {"blockPosition", e.place.within}}
                               : Json();
    listed.push_back(std::move(entry));
  }
  return {{"name", GameFileName(k)}, {"entries", std::move(listed)}};
}

// Goes through the archives in order with one GameEntries object. A damaged entry doesn't stop the
// listing and only changes the exit status at the end.
int List(const Invocation& in) {
  const bool json = in.Has("--json");
  GameEntries game(in.Dir(0));
  bool damaged = false;
  Json archives = Json::array();
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const std::vector<Listed> entries = ListArchive(game, k);
    // Once set, the flag stays set through the later archives.
    for (const Listed& e : entries) damaged = damaged || e.damaged;
    // Text goes out archive by archive, so if a later one throws, the earlier ones are already
    // printed. JSON is only collected here and printed after the last archive.
    json ? archives.push_back(JsonArchive(k, entries)) : PrintText(k, entries, game.ArchiveLength(k));
  }
  if (json) std::fputs(JsonText(Json{{"archives", std::move(archives)}}).c_str(), stdout);
  // The status reflects damage in any archive, in text and JSON alike.
  return damaged ? 1 : 0;
}

}  // namespace

const Command kListCommand = {
    "list", "list every entry of an installation's archives", "[DIR] [--dir DIR] [--json]", kListDescription,
    {kDirOption, kJsonOption}, 0, 1, List,
};

}  // namespace tool
