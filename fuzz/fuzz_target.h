// What every fuzz target defines: libFuzzer's entry point, which aborts on
// a broken invariant, and its seeds, made in code from small valid fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

std::vector<std::vector<uint8_t>> FuzzSeeds();
