// linkpatch-tool extract on the sample installation, against a plain program
// that writes and flushes the same files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// Makes a sample installation of `entries` entries (a fifth in each
// archive) in dir, then measures, repeats times each and alternating:
// 'linkpatch-tool extract' of every entry as a process, and the plain
// program's writes and flushes of the files that extract writes. Prints
// the medians. False with a message when a run fails.
bool MeasureExtract(const std::filesystem::path& dir, uint32_t entries, int repeats, std::string* error);

}  // namespace bench
