// Whole files written as bytes, with a message on failure: what the game data
// generator and the benchmark write. WriteFile replaces a file in place; the
// tool's commands write through atomic_file.h instead, and every reader
// reads through ReadWholeFile there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tool {

// Writes bytes to path, replacing it. False with a message on failure.
bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace tool
