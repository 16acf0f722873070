// The names of an installation's six game files, the one table of them: the
// five archives LINKDATA0.BIN .. LINKDATA4.BIN and their shared index
// LINKDATA.idx.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t GAME_FILE_COUNT = 6;
// The index's place in the table, after the five archives.
constexpr uint32_t GAME_INDEX_FILE = 5;

// The archives 0 to 4, then the index.
extern const wchar_t* const g_gameFileNames[GAME_FILE_COUNT];

// Game file n (below GAME_FILE_COUNT) by name, in UTF-8.
std::string GameFileName(uint32_t n);
