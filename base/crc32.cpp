#include "base/crc32.h"

#include <zlib.h>

#include <algorithm>

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc) {
  // zlib takes a 32-bit length: a larger buffer goes in pieces.
  while (n > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, piece));
    data += piece;
    n -= piece;
  }
  return crc;
}
