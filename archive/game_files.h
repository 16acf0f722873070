// The names of an installation's six game files, the one table of them: the
// five archives LINKDATA0.BIN .. LINKDATA4.BIN and their shared index
// LINKDATA.idx.
#pragma once

#include <cstdint>
#include <string>

// The archives, LINKDATA0.BIN .. LINKDATA4.BIN, numbered from 0.
constexpr uint32_t ARCHIVE_COUNT = 5;
// The game files: the archives, then the index.
constexpr uint32_t GAME_FILE_COUNT = ARCHIVE_COUNT + 1;
// The index's place in the table, after the archives.
constexpr uint32_t GAME_INDEX_FILE = ARCHIVE_COUNT;

// The archives 0 to 4, then the index.
extern const wchar_t* const g_gameFileNames[GAME_FILE_COUNT];

// Game file n (below GAME_FILE_COUNT) by name, in UTF-8.
std::string GameFileName(uint32_t n);
