// An installation's index as the archive class reads it: each archive's
// slice (the index command prints them; build and conflicts use them).
#pragma once

#include <cstdint>
#include <string>

#include "archive/game_files.h"
#include "platform/file.h"

namespace tool {

struct Slice {
  uint32_t first = 0, count = 0, compressed = 0;
  uint64_t length = 0;  // the archive file's
};
struct Slices {
  Slice archives[ARCHIVE_COUNT];
  uint32_t totalRecords = 0;
};
// Reads the slices of the installation in dir (empty: the current
// directory), every file opened for reading; Failure when one fails.
Slices ReadSlices(const std::wstring& dir);
// The same for the installation whose game files files opens by name.
Slices ReadSlices(platform::FileSystem& files);
// "c0,c1,c2,c3,c4".
std::string CountsList(const Slices& slices);

}  // namespace tool
