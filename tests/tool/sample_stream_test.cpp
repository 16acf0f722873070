// The sample installation streamed one entry at a time is the one made
// whole in memory, byte for byte: counts of one entry, of entries on both
// sides of a 2048-byte boundary, and the compressed first entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testdata/gamegen.h"

namespace {

TEST(SampleStreamTest, StreamedFilesAreTheWholeInstallationsBytes) {
  const struct {
    uint32_t counts[ARCHIVE_COUNT];
    bool compressedFirst;
  } cases[] = {
      {{1, 1, 1, 1, 1}, false},
      {{5, 4, 6, 3, 7}, false},
      {{16, 12, 10, 8, 6}, true},
      {{2049, 1, 2, 1, 1}, false},  // more index records than are held between writes
  };
  for (const auto& c : cases) {
    gamegen::SampleOptions options;
    options.compressedFirst = c.compressedFirst;
    std::vector<gamegen::Bytes> streamed(GAME_FILE_COUNT);
    uint32_t last = 0;
    bool inOrder = true;
    gamegen::StreamSampleInstallation(c.counts, options, [&](uint32_t f, const uint8_t* bytes, size_t n) {
      // The archives one after the other; the index alongside.
      if (f != GAME_INDEX_FILE) {
        inOrder = inOrder && f >= last;
        last = f;
      }
      streamed[f].insert(streamed[f].end(), bytes, bytes + n);
    });
    EXPECT_TRUE(inOrder);
    const auto whole = gamegen::InstallationFileBytes(gamegen::SampleInstallation(c.counts, options));
    ASSERT_EQ(whole.size(), streamed.size());
    for (size_t f = 0; f < whole.size(); ++f) EXPECT_TRUE(whole[f].second == streamed[f]) << whole[f].first;
  }
}

}  // namespace
