// The undo file format: round trip, and every damaged or foreign file
// refused before anything is restored from it.
#include "tools/undo_file.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using tool::ByteVector;
using tool::UndoData;

UndoData Sample() {
  UndoData undo;
  undo.patchName = "mod.exe";
  undo.createdTime = 1700000000;
  tool::UndoFileRecord archive{"LINKDATA1.BIN", 10000, 14336, {}};
  archive.ranges.push_back({100, 50, 0x12345678, ByteVector(50, 7)});
  archive.ranges.push_back({9000, 5336, 0x9abcdef0, ByteVector(1000, 8)});  // reaches past the old end
  undo.files.push_back(archive);
  tool::UndoFileRecord index{"LINKDATA.idx", 1664, 1664, {}};
  index.ranges.push_back({544, 32, 1, ByteVector(32, 9)});
  undo.files.push_back(index);
  undo.files.push_back(tool::UndoFileRecord{"LINKDATA0.BIN", 4096, 4096, {}});
  return undo;
}

bool Same(const UndoData& a, const UndoData& b) {
  if (a.patchName != b.patchName || a.createdTime != b.createdTime || a.files.size() != b.files.size()) return false;
  for (size_t f = 0; f < a.files.size(); ++f) {
    const auto& x = a.files[f];
    const auto& y = b.files[f];
    if (x.name != y.name || x.originalLength != y.originalLength || x.appliedLength != y.appliedLength ||
        x.ranges.size() != y.ranges.size())
      return false;
    for (size_t r = 0; r < x.ranges.size(); ++r)
      if (x.ranges[r].offset != y.ranges[r].offset || x.ranges[r].length != y.ranges[r].length ||
          x.ranges[r].appliedCrc != y.ranges[r].appliedCrc || x.ranges[r].original != y.ranges[r].original)
        return false;
  }
  return true;
}

TEST(UndoFileTest, RoundTrips) {
  const ByteVector bytes = tool::EncodeUndo(Sample());
  UndoData decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodeUndo(bytes, &decoded, &error)) << error;
  EXPECT_TRUE(Same(decoded, Sample()));
}

TEST(UndoFileTest, EveryTruncationAndEveryFlippedByteIsRefused) {
  const ByteVector bytes = tool::EncodeUndo(Sample());
  UndoData decoded;
  std::string error;
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(tool::DecodeUndo(ByteVector(bytes.begin(), bytes.begin() + n), &decoded, &error)) << n;
    ByteVector flipped = bytes;
    flipped[n] ^= 0x10;
    EXPECT_FALSE(tool::DecodeUndo(flipped, &decoded, &error)) << n;
  }
}

// Files whose checksum is right but whose content must not be acted on.
TEST(UndoFileTest, RefusesWhatNoApplyWrites) {
  struct Case {
    const char* what;
    void (*edit)(UndoData*);
  } cases[] = {
      {"a file that is no game file", [](UndoData* u) { u->files[0].name = "../LINKDATA1.BIN"; }},
      {"overlapping ranges", [](UndoData* u) { u->files[0].ranges[1].offset = 120; }},
      {"an empty range", [](UndoData* u) { u->files[1].ranges[0].length = 0; }},
      {"a file listed twice", [](UndoData* u) { u->files[2].name = "LINKDATA1.BIN"; }},
  };
  for (const Case& c : cases) {
    UndoData undo = Sample();
    c.edit(&undo);
    for (auto& file : undo.files)  // keep the saved bytes consistent with the edited ranges
      for (auto& range : file.ranges)
        range.original.resize(range.offset >= file.originalLength
                                  ? 0
                                  : std::min(range.offset + range.length, file.originalLength) - range.offset);
    UndoData decoded;
    std::string error;
    EXPECT_FALSE(tool::DecodeUndo(tool::EncodeUndo(undo), &decoded, &error)) << c.what;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
