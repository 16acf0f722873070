// The byte buffer type: file contents, encodings and data blocks held in
// memory.
#pragma once

#include <cstdint>
#include <vector>

using ByteVector = std::vector<uint8_t>;
