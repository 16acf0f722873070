/*
 * Holds the names as wide strings, converted to UTF-8 on each call.
 */
#include "archive/game_files.h"

#include "base/utf8.h"

// The index must stay last, at GAME_INDEX_FILE (5).
const wchar_t* const g_gameFileNames[GAME_FILE_COUNT] = {L"LINKDATA0.BIN", L"LINKDATA1.BIN", L"LINKDATA2.BIN",
                                                         L"LINKDATA3.BIN", L"LINKDATA4.BIN", L"LINKDATA.idx"};

std::string GameFileName(uint32_t n) { return WideToUtf8(g_gameFileNames[n]); }
