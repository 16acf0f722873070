// The record counts that the five archives must hold for a patch to apply,
// one table per layout of the game data. They are constants of the program;
// the companion tool can stamp other values into a copy of the executable,
// which it finds behind the 16 bytes "linkpatch:counts".
//
// The marker text exists in the patcher exactly once, in this block: it is
// deliberately not a named constant here, since debug information would
// carry a copy of it for every file that includes this header.
#pragma once

#include <cstdint>

#include "archive/game_files.h"

struct ExpectedCountsBlock {
  char marker[16];      // "linkpatch:counts", no terminator
  uint32_t countsA[ARCHIVE_COUNT];  // first layout (layoutVariant 2), little-endian in the file
  uint32_t countsB[ARCHIVE_COUNT];  // second layout
};

// Read through volatile so that a stamped copy of the executable uses the
// stamped values: nothing may fold them into the code.
extern const volatile ExpectedCountsBlock g_expectedCountsBlock;
inline const volatile uint32_t (&g_expectedCountsA)[ARCHIVE_COUNT] = g_expectedCountsBlock.countsA;
inline const volatile uint32_t (&g_expectedCountsB)[ARCHIVE_COUNT] = g_expectedCountsBlock.countsB;

// The tables the program was built with.
struct ExpectedCounts {
  uint32_t a[ARCHIVE_COUNT];
  uint32_t b[ARCHIVE_COUNT];
};
ExpectedCounts CompiledExpectedCounts();
