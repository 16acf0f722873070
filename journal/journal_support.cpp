/*
 * Guards the boundary between the 64-bit lengths in undo files and what memory and a single read
 * can take: a short read or an oversized length raises an exception and is never truncated.
 */
#include "journal/journal_support.h"

#include <algorithm>

#include "base/error.h"

namespace tool {
namespace journal {

void ReadExactly(CFile& file, uint64_t offset, uint8_t* out, uint64_t n) {
  file.Seek(static_cast<int64_t>(offset), CFile::begin);
  uint64_t done = 0;
  while (done < n) {
    // The 1 GiB cap keeps each step within 32 bits: n of 2.5 GiB takes at least three reads.
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n - done, 1u << 30));
    const uint32_t got = file.Read(out + done, step);
    if (got == 0) throw CFileException(file.GetFilePath(), "shorter than its records say");
    done += got;
  }
}

size_t InMemory(uint64_t n) {
  if (n > SIZE_MAX) throw CMemoryException();
  return static_cast<size_t>(n);
}

size_t WholeLength(uint64_t length, const std::wstring& file) {
  if (length > SIZE_MAX)
    throw Failure(WideToUtf8(file) + ": too large to read whole (" + std::to_string(length) + " bytes)");
  return static_cast<size_t>(length);
}

}  // namespace journal
}  // namespace tool
