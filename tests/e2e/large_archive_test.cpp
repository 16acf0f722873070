// Entries that lie 4 GiB or more into their archive are written where they
// lie, never at the position cut to 32 bits. The archive is a sparse file:
// its first bytes again after a 4 GiB hole.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/sparse_file.h"

namespace e2e {
namespace {

constexpr uint64_t k4GiB = uint64_t(1) << 32;

Bytes ReadRange(const fs::path& path, uint64_t at, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  Bytes out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  if (!in) throw std::runtime_error("can't read " + path.string());
  return out;
}

void WriteRange(const fs::path& path, uint64_t at, const Bytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

TEST_F(PatcherTest, EntriesBeyond4GiBAreWrittenWhereTheyLie) {
  SKIP_UNLESS_SPARSE_FILES(game());
  MakeTestGame(LAYOUT_FIRST);
  const fs::path archive = game() / "LINKDATA0.BIN";
  const std::vector<Bytes> before = model().files();
  const Bytes& low = before[0];
  // The archive's bytes once more at 4 GiB; entries 2 (motion) and 4 (plain)
  // are moved there in the index, so that their cut-off positions are those
  // of the copies below 4 GiB.
  fs::resize_file(archive, k4GiB);
  WriteRange(archive, k4GiB, low);
  Bytes index = before[5];
  for (uint32_t p : {2u, 4u}) {
    uint8_t* offset = index.data() + 32 * model().RecordNumber(0, p);
    offset[4] += 1;  // the upper half of the 64-bit offset
  }
  testing_support::WriteBytes(game() / "LINKDATA.idx", index);

  const Bytes whole = PatchData(model().StoredSize(0, 4), 1);
  const Bytes block = PatchData(0x8400, 2);
  fs::path patch = BuildPatch(LAYOUT_FIRST, {{0, 4, PATCH_TYPE_ENTRY, whole, ""}, {0, 2, PATCH_TYPE_MOTION, block, ""}});
  auto result = Run(patch);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Processing patch LINKDATA0-4: Done\n"
            "Processing patch LINKDATA0-2: Done\n"
            "Success!\n"
            "Press Any Key...");

  Bytes high = low;
  std::copy(whole.begin(), whole.end(), high.begin() + static_cast<std::ptrdiff_t>(model().Offset(0, 4)));
  std::copy(block.begin(), block.end(),
            high.begin() + static_cast<std::ptrdiff_t>(model().Offset(0, 2) + testGame().MotionBlockAt(0, 2)));
  EXPECT_EQ(fs::file_size(archive), k4GiB + low.size());
  EXPECT_TRUE(ReadRange(archive, 0, low.size()) == low) << "bytes below 4 GiB changed";
  EXPECT_TRUE(ReadRange(archive, k4GiB, low.size()) == high) << "the entries at 4 GiB are not as patched";
  for (uint32_t k = 1; k < 5; ++k)
    EXPECT_TRUE(testing_support::ReadBytes(game() / GameFiles()[k]) == before[k]) << GameFiles()[k];
  EXPECT_TRUE(testing_support::ReadBytes(game() / "LINKDATA.idx") == index);
}

}  // namespace
}  // namespace e2e
