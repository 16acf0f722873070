// linkpatch-tool index: the shared index of an installation, slice by slice,
// read through the archive class exactly as the patch run reads it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "install/index_slices.h"
#include "archive/game_files.h"
#include "cli/json.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

const char kIndexDescription[] =
    "Prints the index LINKDATA.idx of the installation in DIR (--dir DIR is the\n"
    "same; default: the current folder): for each of LINKDATA0.BIN .. LINKDATA4.BIN\n"
    "its slice of records (first record, record count), how many of its entries\n"
    "are compressed and the archive file's length; then the records that belong to\n"
    "no slice; and on the last line the five record counts as 'build --counts' and\n"
    "the CMake settings take them. Opens every file for reading only. With --json,\n"
    "the same as one JSON document.\n"
    "\n"
    "Exit status: 0, or 2 when a file can't be read or has no slice.\n";

// Records that belong to no slice: [first, first + count).
struct Unsliced {
  uint32_t first, count;
  // Points at a string literal in both uses, so nothing has to own or free it.
  const char* where;
};

// Compares only the two ends of the index with the slices, so it relies on the five slices lying
// in archive order with no gap between them. With LINKDATA0 starting at record 2, LINKDATA4
// holding 5 records from 90 and 100 records in total, the result is {0, 2} and {95, 5}.
std::vector<Unsliced> RecordsOutsideSlices(const Slices& slices) {
  std::vector<Unsliced> outside;
  const uint32_t firstSlice = slices.archives[0].first;
  const uint32_t slicesEnd = slices.archives[4].first + slices.archives[4].count;
  if (firstSlice > 0) outside.push_back({0, firstSlice, "before LINKDATA0's slice"});
  if (slicesEnd < slices.totalRecords)
    outside.push_back({slicesEnd, slices.totalRecords - slicesEnd, "after LINKDATA4's slice"});
  return outside;
}

void PrintText(const Slices& slices) {
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const Slice& s = slices.archives[k];
    // The range is printed with its last record included: first 10 and count 5 give 10..14. This
    // needs a count of at least 1.
    std::printf("LINKDATA%u.BIN: records %u..%u (%u), %u compressed, %llu bytes\n", k, s.first, s.first + s.count - 1,
                s.count, s.compressed, static_cast<unsigned long long>(s.length));
  }
  const std::vector<Unsliced> outside = RecordsOutsideSlices(slices);
  std::printf("LINKDATA.idx: %u records%s\n", slices.totalRecords, outside.empty() ? ", every one in a slice" : "");
  // The strict comparisons that made these ranges keep each count at 1 or more, so the last record
  // is never below the first.
  for (const Unsliced& u : outside)
    std::printf("no slice: records %u..%u (%u), %s\n", u.first, u.first + u.count - 1, u.count, u.where);
  // Kept as the last line, where the command's description promises the counts.
  std::printf("%s\n", CountsList(slices).c_str());
}

void PrintJson(const std::wstring& dir, const Slices& slices) {
  Json json;
  // An empty dir stands for the current folder and is written as a dot, so the key always names a
  // folder.
  json["dir"] = WideToUtf8(dir.empty() ? L"." : dir);
  Json archives = Json::array();
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const Slice& s = slices.archives[k];
    archives.push_back({{"file", GameFileName(k)},
                        {"firstRecord", s.first},
                        {"lastRecord", s.first + s.count - 1},
                        {"records", s.count},
                        {"compressed", s.compressed},
                        {"length", s.length}});
  }
  json["archives"] = std::move(archives);
  const std::vector<Unsliced> outside = RecordsOutsideSlices(slices);
  // everyOneInASlice comes from the same vector as outsideSlices below, so the flag and the list
  // can't disagree.
  json["index"] = {{"file", "LINKDATA.idx"}, {"records", slices.totalRecords}, {"everyOneInASlice", outside.empty()}};
  Json unsliced = Json::array();
  for (const Unsliced& u : outside)
    unsliced.push_back({{"firstRecord", u.first},
                        {"lastRecord", u.first + u.count - 1},
                        {"records", u.count},
                        {"where", u.where}});
  json["outsideSlices"] = std::move(unsliced);
  Json counts = Json::array();
  // The order is that of the archives, so the fifth number belongs to LINKDATA4.BIN.
  for (const Slice& s : slices.archives) counts.push_back(s.count);
  json["counts"] = std::move(counts);
  // Written in one go after the whole document is built, so an exception on the way leaves no
  // partial JSON on stdout.
  std::fputs(JsonText(json).c_str(), stdout);
}

// Reads all slices before either printer starts, and hands both the same result. Nothing here
// tests for failure, so the function itself returns only 0.
int Index(const Invocation& in) {
  const std::wstring dir = in.Dir(0);
  const Slices slices = ReadSlices(dir);
  in.Has("--json") ? PrintJson(dir, slices) : PrintText(slices);
  return 0;
}

}  // namespace

const Command kIndexCommand = {
    "index", "print an installation's index, slice by slice", "[DIR] [--dir DIR] [--json]", kIndexDescription,
    {kDirOption, kJsonOption}, 0, 1, Index,
};

}  // namespace tool
