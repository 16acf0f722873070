/*
 * Finds out whether a folder can hold a file past 4 GiB by writing one byte far into a probe file.
 */
#include "tests/support/sparse_file.h"

#include <fstream>
#include <system_error>

namespace testing_support {

bool HoldsSparseFiles(const std::filesystem::path& dir, std::string* why) {
  const std::filesystem::path probe = dir / ".sparse-probe";
  bool held = false;
  {
    std::ofstream out(probe, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kBeyond4GiB));
    out.put('x');
    out.flush();
    held = static_cast<bool>(out);
  }
  std::error_code ec;
  // The byte at offset kBeyond4GiB makes the length one more; a failed size query doesn't match
  // either.
  if (held && std::filesystem::file_size(probe, ec) != kBeyond4GiB + 1) held = false;
  if (!held) *why = "a byte at " + std::to_string(kBeyond4GiB) + " can't be written in " + dir.string();
  std::filesystem::remove(probe, ec);
  return held;
}

}  // namespace testing_support
