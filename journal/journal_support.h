// What the undo file's plan and restore share: exact reads and lengths held
// in memory. Internal to journal/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace tool {
namespace journal {

// Reads exactly n bytes at offset, or raises naming the file.
void ReadExactly(CFile& file, uint64_t offset, uint8_t* out, uint64_t n);

// A length of bytes to hold in memory as a size_t; one a 32-bit build can't
// hold raises CMemoryException instead of wrapping.
size_t InMemory(uint64_t n);

// A file's length as a count of bytes to read whole, or Failure naming the
// file ("too large to read whole") when it does not fit in size_t.
size_t WholeLength(uint64_t length, const std::wstring& file);


}  // namespace journal
}  // namespace tool
