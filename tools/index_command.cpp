// linkpatch-tool index: the shared index of an installation, slice by slice,
// read through the archive class exactly as the patch run reads it.
#include <cstdio>
#include <string>

#include "archive/archive_file.h"
#include "platform/path.h"
#include "tools/tool.h"

namespace tool {
namespace {

const char kIndexDescription[] =
    "Prints the index LINKDATA.idx of the installation in DIR (--dir DIR is the\n"
    "same; default: the current folder): for each of LINKDATA0.BIN .. LINKDATA4.BIN\n"
    "its slice of records (first record, record count), how many of its entries\n"
    "are compressed and the archive file's length; then the records that belong to\n"
    "no slice; and on the last line the five record counts as 'build --counts' and\n"
    "the CMake settings take them. Opens every file for reading only.\n"
    "\n"
    "Exit status: 0, or 2 when a file can't be read or has no slice.\n";

// An empty dir gives the bare name, which the system resolves against the current folder.
std::wstring InDir(const std::wstring& dir, const wchar_t* name) {
  return dir.empty() ? std::wstring(name) : platform::WidePath(PathOf(dir) / name);
}

// Why an archive does not open, for the message: the archive file or the
// index failing to open as the archive class opens them (the index without
// sharing), or else the index holding no slice for it.
std::string OpenFailure(const std::wstring& dir, const std::wstring& archive) {
  // ReadSlices comes here only after the archive class has failed to open; the opens are repeated
  // one by one because its plain false does not tell which file was at fault.
  CFile probe;
  CFileException error;
  if (!probe.Open(archive.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return CantOpen(error);
  if (!probe.Open(InDir(dir, L"LINKDATA.idx").c_str(), OPEN_READ, &error)) return CantOpen(error);
  return Narrow(InDir(dir, L"LINKDATA.idx")) + " holds no slice for " + Narrow(archive);
}

}  // namespace

// Gathers everything or throws: the first archive that does not open ends the whole read, so
// callers never see a partly filled result.
Slices ReadSlices(const std::wstring& dir) {
  Slices slices;
  {
    // The block ends this handle's life before the loop. Each archive.Open below opens the same
    // index without sharing, and a handle still held here could make it fail.
    CFile index;
    const std::wstring path = InDir(dir, L"LINKDATA.idx");
    OpenOrFail(index, path);
    // The division drops an incomplete record at the end of the index.
    slices.totalRecords = static_cast<uint32_t>(index.GetLength()) / INDEX_RECORD_SIZE;
  }
  for (uint32_t k = 0; k < 5; ++k) {
    const std::wstring name = InDir(dir, (L"LINKDATA" + std::to_wstring(k) + L".BIN").c_str());
    CZORVAFile_BIN_QX4 archive;
    if (!archive.Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) throw UsageError(OpenFailure(dir, name));
    Slice& slice = slices.archives[k];
    slice.first = archive.m_nFirstRecord;
    slice.count = archive.m_nRecordCount;
    // i counts from the start of the archive's own slice, not from the start of the index.
    for (uint32_t i = 0; i < archive.m_nRecordCount; ++i) slice.compressed += archive.IsEntryCompressed(i) ? 1 : 0;
    slice.length = archive.GetLength();
  }
  return slices;
}

namespace {

// All reading is done before the first line is printed, so a failure leaves no partial listing on
// stdout.
int Index(const Invocation& in) {
  const std::wstring dir = in.Dir(0);
  const Slices slices = ReadSlices(dir);
  for (uint32_t k = 0; k < 5; ++k) {
    const Slice& s = slices.archives[k];
    // The last record is inclusive, hence the - 1: first 10 with count 5 prints 10..14.
    std::printf("LINKDATA%u.BIN: records %u..%u (%u), %u compressed, %llu bytes\n", k, s.first, s.first + s.count - 1,
                s.count, s.compressed, static_cast<unsigned long long>(s.length));
  }
  // Only the outer edges are compared with the index, which takes the five slices to follow one
  // another in archive order. With edges 4 and 100 in an index of 120 records, the lines below
  // report 0..3 (4) before and 100..119 (20) after.
  const uint32_t firstSlice = slices.archives[0].first;
  const uint32_t slicesEnd = slices.archives[4].first + slices.archives[4].count;
  std::printf("LINKDATA.idx: %u records%s\n", slices.totalRecords,
              firstSlice == 0 && slicesEnd == slices.totalRecords ? ", every one in a slice" : "");
  if (firstSlice > 0)
    std::printf("no slice: records 0..%u (%u), before LINKDATA0's slice\n", firstSlice - 1, firstSlice);
  if (slicesEnd < slices.totalRecords)
    std::printf("no slice: records %u..%u (%u), after LINKDATA4's slice\n", slicesEnd, slices.totalRecords - 1,
                slices.totalRecords - slicesEnd);
  std::printf("%s\n", CountsList(slices).c_str());
  return 0;
}

}  // namespace

// Index has internal linkage, so other files reach it through this entry.
const Command kIndexCommand = {
    "index", "print an installation's index, slice by slice", "[DIR] [--dir DIR]", kIndexDescription, {kDirOption},
    0,       1,
    Index,
};

// Joins the counts in archive order with commas and no spaces, such as 3,5,2,7,1; the order
// matters, since nothing in the text names the archives.
std::string CountsList(const Slices& slices) {
  std::string text;
  for (int k = 0; k < 5; ++k) text += (k ? "," : "") + std::to_string(slices.archives[k].count);
  return text;
}

}  // namespace tool
