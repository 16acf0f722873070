// Finding the expected-counts block of a patch's patcher: exactly one
// marker outside the data blocks, wherever it lies in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "patch/payload.h"
#include "tests/support/test_support.h"
#include "testdata/gamegen.h"
#include "patch/patch_builder.h"
#include "patch/stub_counts.h"
#include "base/error.h"
#include "cli/tool.h"

namespace {

using gamegen::Bytes;

// A stub of size bytes holding a counts block at each of the offsets.
Bytes StubWithBlocks(size_t size, const std::vector<size_t>& offsets, const ExpectedCounts& counts) {
  Bytes stub(size, 0x90);
  uint8_t block[tool::COUNTS_BLOCK_SIZE];
  std::memcpy(block, tool::g_countsMarker, sizeof tool::g_countsMarker);
  tool::EncodeCounts(counts, block);
  for (size_t at : offsets) std::memcpy(stub.data() + at, block, std::min(sizeof block, size - at));
  return stub;
}

bool Equal(const ExpectedCounts& x, const ExpectedCounts& y) {
  return std::memcmp(x.a, y.a, sizeof x.a) == 0 && std::memcmp(x.b, y.b, sizeof x.b) == 0;
}

TEST(PatchCountsTest, FindsTheOneBlockOutsideTheDataBlocks) {
  const ExpectedCounts counts{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  const size_t piece = 1u << 20;  // the size the file is searched in
  struct Case {
    const char* name;
    size_t stubSize;
    std::vector<size_t> blocks;
    bool markerInData;
    bool found;
  } cases[] = {
      {"small stub", 4096, {100}, false, true},
      {"marker across a piece boundary", piece + 4096, {piece - 8}, false, true},
      {"marker at the start of the second piece", piece + 4096, {piece}, false, true},
      {"a data block holding the marker too", 4096, {100}, true, true},
      {"no marker", 4096, {}, false, false},
      {"two markers", piece + 4096, {10, piece + 10}, false, false},
      {"block cut off by the payload", 4096, {4096 - 20}, false, false},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(64, 1);
    if (c.markerInData) {
      std::memcpy(data.data() + 8, tool::g_countsMarker, sizeof tool::g_countsMarker);
      tool::EncodeCounts(ExpectedCounts{}, data.data() + 8);
    }
    Bytes patch;
    std::string error;
    ASSERT_TRUE(tool::BuildPatch(StubWithBlocks(c.stubSize, c.blocks, counts), LAYOUT_FIRST,
                                 {{0, 0, PATCH_TYPE_ENTRY, data, ""}}, &patch, &error));
    testing_support::WriteBytes(dir / "p.exe", patch);
    bool needed = false;
    if (c.found) {
      EXPECT_TRUE(Equal(tool::PatchCounts((dir / "p.exe").wstring(), &needed), counts));
      EXPECT_TRUE(needed);
    } else {
      EXPECT_THROW(tool::PatchCounts((dir / "p.exe").wstring(), &needed), Failure);
    }
  }
}

// A file with no valid payload never gets to the counts: none are needed.
TEST(PatchCountsTest, NotNeededWithoutAPayload) {
  testing_support::TempDir dir;
  testing_support::WriteBytes(dir / "p.exe", Bytes(4096, 0));
  bool needed = true;
  EXPECT_TRUE(Equal(tool::PatchCounts((dir / "p.exe").wstring(), &needed), CompiledExpectedCounts()));
  EXPECT_FALSE(needed);
}

}  // namespace
