// linkpatch-tool conflicts: entries of different patches that write the same
// data of an installation.
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "patch/payload.h"
#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "platform/path.h"
#include "dryrun/dry_run.h"
#include "io/atomic_file.h"
#include "base/display_text.h"
#include "install/index_slices.h"
#include "install/game_entries.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "patch/stub_counts.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

// Finds entries of different patches whose writes overlap. Conflicts reads all the payloads, then
// fills one map from Space to the writes made there: EntryWrites does so from the patch tables
// alone, RangeWrites from a dry run of each patch in DIR. Both modes then share one pairwise
// search that compares patch numbers and ranges. Grouping by Space means that only writes to the
// same archive file or the same plain copy are compared. A patch number indexes the paths and the
// payloads alike, so the two vectors must keep the same order.
const char kConflictsDescription[] =
    "Lists every pair of entries of two different patches that write the same\n"
    "archive entry: by archive and entry position, or, with --dir, by the byte\n"
    "ranges each entry would write into the installation in DIR (a dry run of\n"
    "each patch on its own: only entries that would be applied count, and a\n"
    "motion block and a whole-entry patch of the same entry overlap).\n"
    "\n"
    "With --json, one JSON document: every pair (\"conflicts\": each entry's patch,\n"
    "table position, archive, entry position and type, and with --dir the bytes\n"
    "both write) and the patches that would not apply in DIR (\"notApplying\").\n"
    "\n"
    "Exit status: 0 no conflicts, 1 conflicts found, 2 bad usage or unreadable input.\n";

// Where an entry writes: an archive file's own bytes, or the plain copy an
// expansion makes of a compressed entry (which lies wherever the run that
// made it appended it).
struct Space {
  uint32_t archive;
  bool copy;
  // Stays 0 for an archive's own bytes, so that all direct writes to one archive fall under a
  // single key and can be compared with each other.
  uint32_t entry;  // for a copy
  // All three fields must take part: std::map treats two keys as the same when neither is less, so
  // a field left out here would merge different spaces.
  bool operator<(const Space& o) const { return std::tie(archive, copy, entry) < std::tie(o.archive, o.copy, o.entry); }
};

struct Write {
  size_t patch;
  uint32_t archive;
  // The entry's place in the patch's own table, shown after the "#" in the printed line.
  uint32_t tablePosition;
  uint32_t position;  // the adjusted entry number
  uint32_t type;
  // Half-open: [100, 200) and [200, 250) touch but share no byte. Without DIR every write gets the
  // same range, so any two in one space overlap.
  uint64_t start, end;  // in the space; [0, 1) without DIR
};

Payload ReadPatch(const std::wstring& path) {
  CFile file;
  OpenOrFail(file, path);
  Payload payload;
  // A file that does not parse ends the whole command, so the payloads that Conflicts goes on with
  // are all complete.
  if (ReadPayload(file, &payload) != PayloadStatus::Ok) throw UsageError(WideToUtf8(path) + ": not a readable patch");
  return payload;
}

IndexRecord RecordAt(const ByteVector& index, uint64_t record) {
  // Tests the end of the record, not its start, so a partly present last record is refused too. A
  // record outside the index reads as all zeros, which RangeWrites takes as not compressed and at
  // offset 0.
  if ((record + 1) * INDEX_RECORD_SIZE > index.size()) return IndexRecord{0, 0, 0, 0};
  return DecodeIndexRecord(index.data() + record * INDEX_RECORD_SIZE);
}

// Every entry that writes, by archive and position alone.
void EntryWrites(size_t p, const Payload& payload, std::map<Space, std::vector<Write>>* writes) {
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // An entry with no data, an archive number out of range or another type is left out, so it
    // can't take part in a conflict.
    if (e.dataLength == 0 || e.archive >= ARCHIVE_COUNT || (e.type != PATCH_TYPE_ENTRY && e.type != PATCH_TYPE_MOTION))
      continue;
    // Positions are adjusted by each patch's own layout variant before they are compared, so
    // patches with different variants meet at the same entry. The key is marked as a copy only to
    // make the entry number count; a motion patch and a whole-entry patch of one entry thus share
    // a key.
    const uint32_t i = AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant);
    (*writes)[Space{e.archive, true, i}].push_back(Write{p, e.archive, n, i, e.type, 0, 1});
  }
}

// Every entry that a dry run in the installation applies, by the bytes it
// writes. False when the patch would not get to its entries.
bool RangeWrites(Installation& here, size_t p, const std::wstring& path, const Payload& payload, const Slices& slices,
                 const ByteVector& originalIndex, std::map<Space, std::vector<Write>>* writes) {
  Progress progress(Progress::ShownOnStandardError());
  progress.Begin("checking " + DisplayName(platform::WidePath(PathOf(path).filename())), payload.trailer.entryCount, 0);
  const DryRun dry = RunDry(here.Files(), path, PatchCounts(path), &progress);
  progress.End();
  // Returns before anything is added to writes, so a patch that stops early takes no part in the
  // comparison and is only listed as not applying.
  if (dry.result.end != RunEnd::Completed) return false;
  for (const EntryReport& report : dry.entries) {
    if (report.ending != EntryEnding::Done) continue;
    // The report's table position indexes the payload read earlier, which works because the dry
    // run was given the same patch file.
    const PatchEntry& e = payload.entries[report.tablePosition];
    const uint32_t i = AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant);
    // The index holds the archives' records in slices: with a slice starting at record 500, entry
    // 3 is record 503.
    const uint64_t record = uint64_t(slices.archives[e.archive].first) + i;
    // Asked of the index as it was before the run, which still shows whether the entry was
    // compressed and so had to be expanded.
    const bool copy = RecordAt(originalIndex, record).compressed != 0;
    // The copy's offset comes from the index this dry run produced. Each patch is run on its own
    // and may place its copy elsewhere, so absolute positions in a copy can't be compared between
    // patches.
    const uint64_t base = copy ? RecordAt(dry.index, record).offset : 0;
    // Makes the start relative to the copy: a target at 10500 in a copy at 10000 starts at 500,
    // and 100 bytes of data give [500, 600). For an entry that was not compressed the base is 0
    // and the start is the position in the archive file.
    const uint64_t start = report.targetPosition - base;
    (*writes)[Space{e.archive, copy, copy ? i : 0}].push_back(
        Write{p, e.archive, report.tablePosition, i, e.type, start, start + e.dataLength});
  }
  return true;
}

std::string Describe(const std::vector<std::wstring>& patches, const Write& w) {
  // The position is shown as signed, so an adjusted number that wrapped below zero reads as such:
  // 4294967295 prints as -1.
  return DisplayName(platform::WidePath(PathOf(patches[w.patch]).filename())) + " #" + std::to_string(w.tablePosition) + " (LINKDATA" +
         std::to_string(w.archive) + "-" + std::to_string(static_cast<int>(w.position)) + " " +
         (w.type == PATCH_TYPE_MOTION ? "motion" : "entry") + ")";
}

Json WriteJson(const std::vector<std::wstring>& patches, const Write& w) {
  return {{"patch", WideToUtf8(platform::WidePath(PathOf(patches[w.patch]).filename()))},
          {"table", w.tablePosition},
          {"archive", w.archive},
          {"position", static_cast<int32_t>(w.position)},
          {"type", w.type == PATCH_TYPE_MOTION ? "motion" : "entry"}};
}

int Conflicts(const Invocation& in) {
  std::vector<std::wstring> patches;
  for (const std::wstring& operand : in.operands()) patches.push_back(platform::Absolute(operand));
  const bool haveDir = in.Has("--dir");
  const bool json = in.Has("--json");
  const std::wstring dir = in.Dir();

  std::vector<Payload> payloads;
  // All patches are read before DIR is looked at, so an unreadable one ends the command before any
  // dry run is spent.
  for (const std::wstring& patch : patches) payloads.push_back(ReadPatch(patch));
  std::map<Space, std::vector<Write>> writes;
  std::vector<std::string> notApplying;
  if (haveDir) {
    Installation here(dir);
    RequireFolder(here);
    const Slices slices = ReadSlices(here.Files());
    // One copy of the index serves all the patches, since a dry run leaves the files as they are
    // and each patch starts from the same state.
    const ByteVector originalIndex = here.ReadWhole(g_gameFileNames[GAME_INDEX_FILE], "");
    for (size_t p = 0; p < patches.size(); ++p)
      if (!RangeWrites(here, p, patches[p], payloads[p], slices, originalIndex, &writes)) notApplying.push_back(WideToUtf8(patches[p]));
  } else {
    for (size_t p = 0; p < patches.size(); ++p) EntryWrites(p, payloads[p], &writes);
  }
  if (!json)
    for (const std::string& patch : notApplying)
      std::fprintf(stderr, "%s would not apply here: none of its entries counts\n", DisplayText(patch).c_str());

  Json document;
  // named refers to a value inside document and is filled before further keys are added; keep it
  // that way, as adding keys may move the values.
  Json& named = document["patches"] = Json::array();
  for (const std::wstring& patch : patches) named.push_back(WideToUtf8(patch));
  document["by"] = haveDir ? "bytes" : "entry";
  document["notApplying"] = notApplying;
  Json conflicts = Json::array();
  size_t found = 0;
  for (const auto& [space, list] : writes) {
    for (size_t a = 0; a < list.size(); ++a) {
      // Starting at a + 1 meets each pair once and never pairs a write with itself.
      for (size_t b = a + 1; b < list.size(); ++b) {
        const Write& x = list[a];
        const Write& y = list[b];
        // Writes of one patch are not conflicts with each other. For the rest, [0, 100) and [99,
        // 150) share byte 99 and pass, while [0, 100) and [100, 150) are skipped.
        if (x.patch == y.patch || x.start >= y.end || y.start >= x.end) continue;
        ++found;
        std::string line = "conflict: " + Describe(patches, x) + " and " + Describe(patches, y);
        const std::string archive = std::to_string(space.archive);
        Json pair;
        pair["first"] = WriteJson(patches, x);
        pair["second"] = WriteJson(patches, y);
        if (haveDir) {
          // The shared part runs from the later start to the earlier end. The test above
          // guarantees that it holds at least one byte, so to - 1 can't wrap: [0, 100) and [80,
          // 120) are shown as 80..99.
          const uint64_t from = std::max(x.start, y.start);
          const uint64_t to = std::min(x.end, y.end);
          const std::string where =
              space.copy ? "the plain copy of " + EntryName(space.archive, space.entry) : GameFileName(space.archive);
          line += ": bytes " + std::to_string(from) + ".." + std::to_string(to - 1) + " of " + where;
          pair["bytes"] = {{"in", where},
                           {"archive", space.archive},
                           {"plainCopy", space.copy},
                           {"first", from},
                           {"last", to - 1}};
        }
        conflicts.push_back(std::move(pair));
        if (!json) std::printf("%s\n", line.c_str());
      }
    }
  }
  document["conflicts"] = std::move(conflicts);
  document["count"] = found;
  if (json)
    std::fputs(JsonText(document).c_str(), stdout);
  else if (found == 0)
    std::printf("no conflicts\n");
  // Only conflicts decide the status; patches that would not apply are reported but do not change
  // it.
  return found == 0 ? 0 : 1;
}

}  // namespace

const Command kConflictsCommand = {
    "conflicts",
    "find entries of different patches that write the same data",
    "PATCH... [--dir DIR] [--json]",
    kConflictsDescription,
    {{"--dir", nullptr, "DIR",
      "compare by the bytes each patch would write into the\ninstallation in DIR (without it: by archive and entry\n"
      "position)"},
     kJsonOption},
    1,
    kAnyCount,
    Conflicts,
};

}  // namespace tool
