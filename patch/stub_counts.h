// The expected record counts inside a patcher executable: the
// ExpectedCountsBlock behind the 16-byte marker "linkpatch:counts", which
// the patcher holds exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "patch/expected_counts.h"

#include "platform/file.h"

namespace tool {

extern const char g_countsMarker[16];  // "linkpatch:counts", no terminator
constexpr size_t COUNTS_BLOCK_SIZE = 16 + 2 * 5 * 4;

// A byte range [begin, end) of a file.
struct ByteSpan {
  uint64_t begin, end;
};

// Finds the one counts block in bytes[0, end), leaving out markers that lie
// within one of the skipped spans. False with a message when there is none,
// more than one, or the block is cut off.
bool FindCountsBlock(const std::vector<uint8_t>& bytes, size_t end, size_t* offset, std::string* error,
                     const std::vector<ByteSpan>& skipped = {});

ExpectedCounts DecodeCounts(const uint8_t* block);
void EncodeCounts(const ExpectedCounts& counts, uint8_t* block);

// The counts a patch executable's run would use, read from its patcher: the
// bytes before the entry table, less the data blocks. When the file carries no valid
// payload the run never compares counts; then *needed is false and the
// compiled counts are returned. Failure when the file can't be
// read or a payload's stub has no single counts block.
ExpectedCounts PatchCounts(const std::wstring& patchPath, bool* needed = nullptr);

// What kind of program a file is, from its first bytes: "PE32" (a 32-bit
// Windows program), "PE32+" (64-bit), "ELF 32-bit" or "ELF 64-bit" (a Linux
// program), "ELF" or "unknown".
std::string ExecutableKind(CFile& file);
bool IsWindowsKind(const std::string& kind);

}  // namespace tool
