// Writing a file the tool makes (an extracted entry, a patch): written
// beside its place, flushed to stable storage, then moved into place only
// where no file is, so that nothing that exists is ever overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tool {

// Writes bytes to path as above; `executable` adds the execute permissions.
// UsageError naming the file when it exists already or can't be written; no
// file is then left behind, beside it or in its place.
void WriteNewFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, bool executable = false);

}  // namespace tool
