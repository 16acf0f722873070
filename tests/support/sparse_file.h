// Files that reach past 4 GiB without taking the space: where a test puts
// bytes at a position whose lower 32 bits name another place, and the skip
// for a file system that holds no sparse files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

// 4 GiB + 2 KiB: its lower 32 bits are 0x800, a position of its own.
constexpr uint64_t kBeyond4GiB = (uint64_t{4} << 30) + 0x800;

// Whether a file in dir can reach past 4 GiB as a sparse file: a probe file
// of that length is written at its far end and removed. False with the
// system's reason.
bool HoldsSparseFiles(const std::filesystem::path& dir, std::string* why);

}  // namespace testing_support

// Skips the test (GTEST_SKIP, in a test that includes gtest) unless dir
// holds sparse files past 4 GiB.
#define SKIP_UNLESS_SPARSE_FILES(dir)                                             \
  do {                                                                            \
    std::string sparseWhy_;                                                       \
    if (!testing_support::HoldsSparseFiles((dir), &sparseWhy_))                   \
      GTEST_SKIP() << "no sparse files here: " << sparseWhy_;                     \
  } while (0)
