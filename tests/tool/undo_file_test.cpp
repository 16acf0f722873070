// The undo file format: round trip, and every damaged or foreign file
// refused before anything is restored from it.
#include "journal/undo_format.h"

#include <gtest/gtest.h>

#include "archive/archive_file.h"
#include "base/coding.h"
#include "patch/patch_info.h"

namespace {

using tool::UndoData;

// Builds the undo data that the tests below encode, compare and spoil. Its numbers fit together so
// that an edit can break a chosen rule: the index holds 20 records of 32 bytes, five archives take
// four records apiece (archive 3 has 12 to 15), and the ranges lie within the original lengths.
// All values are fixed, so two calls give equal data.
UndoData Sample() {
  UndoData undo;
  undo.patchName = "mod.exe";
  undo.createdTime = 1700000000;
  undo.index.assign(20 * 32, 3);
  for (uint32_t k = 0; k < 5; ++k) {
    undo.archives[k].originalLength = 10000 + k;
    undo.archives[k].longestLength = 10000 + k;
    undo.archives[k].firstRecord = 4 * k;
    undo.archives[k].recordCount = 4;
  }
  undo.archives[1].ranges.push_back({100, ByteVector(50, 7), {}});
  // AddWrite puts the bytes at the end of the shared write data and notes their place there: the
  // three calls fill 0 to 49, 50 to 1049 and 1050 to 1059, 1060 bytes in all. The range is looked
  // up anew for each call, since push_back may move the ranges.
  undo.AddWrite(&undo.archives[1].ranges[0], 100, ByteVector(50, 1));
  undo.archives[1].ranges.push_back({9000, ByteVector(1000, 8), {}});
  undo.AddWrite(&undo.archives[1].ranges[1], 9000, ByteVector(1000, 2));
  // Lies inside the write before it, which covers 9000 to 9999, so the sample also has writes that
  // overlap within one range.
  undo.AddWrite(&undo.archives[1].ranges[1], 9100, ByteVector(10, 3));
  // A write of bytes another write has already: they are kept once.
  undo.archives[1].ranges[1].writes.push_back({9500, 10, undo.archives[1].ranges[1].writes[1].data});
  // Record 14 (LINKDATA3-2) compressed, 8000 bytes plain: expanded to a
  // copy appended on a 2048-byte boundary.
  const IndexRecord compressed{4096, 8000, 3000, 1};
  EncodeIndexRecord(compressed, &undo.index[14 * 32]);
  // Archive 3 is 10003 bytes long: the copy starts at the next boundary, 10240, and its 8000 bytes
  // take up four blocks of 2048, 8192 in all, which makes 18432.
  undo.archives[3].longestLength = 10240 + 8192;
  undo.expansions.push_back({3, 2, 8000});
  return undo;
}

// The undo data passed must be the one that write belongs to: a write holds just a place in that
// object's write data, not the bytes themselves.
ByteVector WriteBytes(const UndoData& undo, const tool::UndoWrite& write) {
  return ByteVector(undo.Bytes(write), undo.Bytes(write) + write.length);
}

// The file an earlier tool wrote (version 2): each write holds its bytes.
ByteVector EncodeVersion2(const UndoData& undo) {
  ByteVector out;
  const auto u32 = [&out](uint32_t v) {
    // The pointer is taken after the resize, which may have moved the buffer.
    out.resize(out.size() + 4);
    EncodeFixed32(&out[out.size() - 4], v);
  };
  const auto u64 = [&out](uint64_t v) {
    out.resize(out.size() + 8);
    EncodeFixed64(&out[out.size() - 8], v);
  };
  const auto bytes = [&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
  bytes(reinterpret_cast<const uint8_t*>("LINKUNDO"), 8);
  u32(2);
  u32(static_cast<uint32_t>(undo.patchName.size()));
  bytes(reinterpret_cast<const uint8_t*>(undo.patchName.data()), undo.patchName.size());
  u64(undo.createdTime);
  for (const tool::UndoArchive& a : undo.archives) {
    u64(a.originalLength);
    u64(a.longestLength);
    u32(a.firstRecord);
    u32(a.recordCount);
    u32(static_cast<uint32_t>(a.ranges.size()));
    for (const tool::UndoRange& range : a.ranges) {
      u64(range.offset);
      u64(range.original.size());
      bytes(range.original.data(), range.original.size());
      u32(static_cast<uint32_t>(range.writes.size()));
      for (const tool::UndoWrite& write : range.writes) {
        u64(write.offset);
        u64(write.length);
        // The bytes stand right behind the write's length, so the 10 bytes that two writes of the
        // sample share are put twice here.
        bytes(undo.Bytes(write), write.length);
      }
    }
  }
  u32(static_cast<uint32_t>(undo.expansions.size()));
  for (const tool::UndoExpansion& e : undo.expansions) {
    u32(e.archive);
    u32(e.entry);
    u32(e.size);
  }
  u64(undo.index.size());
  bytes(undo.index.data(), undo.index.size());
  // The arguments are worked out before u32 makes room for the number, so the checksum covers all
  // that comes before it and not itself.
  u32(Crc32(out.data(), out.size()));
  return out;
}

// Compares what the undo data says, not how it is held: writes are compared by offset and bytes,
// while their places in the write data are left out, as these may differ when repeated bytes were
// stored twice. A write's length is compared along with its bytes.
bool Same(const UndoData& a, const UndoData& b) {
  if (a.patchName != b.patchName || a.createdTime != b.createdTime || a.index != b.index ||
      a.expansions.size() != b.expansions.size())
    return false;
  for (size_t e = 0; e < a.expansions.size(); ++e)
    if (a.expansions[e].archive != b.expansions[e].archive || a.expansions[e].entry != b.expansions[e].entry ||
        a.expansions[e].size != b.expansions[e].size)
      return false;
  for (int k = 0; k < 5; ++k) {
    const auto& x = a.archives[k];
    const auto& y = b.archives[k];
    if (x.originalLength != y.originalLength || x.longestLength != y.longestLength ||
        x.firstRecord != y.firstRecord || x.recordCount != y.recordCount || x.ranges.size() != y.ranges.size())
      return false;
    for (size_t r = 0; r < x.ranges.size(); ++r)
      if (x.ranges[r].offset != y.ranges[r].offset || x.ranges[r].original != y.ranges[r].original ||
          x.ranges[r].writes.size() != y.ranges[r].writes.size())
        return false;
    // The loop above has made sure that both sides have equally many writes in each range, so y
    // can be indexed by x's counts.
    for (size_t r = 0; r < x.ranges.size(); ++r)
      for (size_t w = 0; w < x.ranges[r].writes.size(); ++w)
        if (x.ranges[r].writes[w].offset != y.ranges[r].writes[w].offset ||
            WriteBytes(a, x.ranges[r].writes[w]) != WriteBytes(b, y.ranges[r].writes[w]))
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

// Files of the earlier version still read, with the same contents; bytes
// that several writes put are kept once in the current version.
TEST(UndoFileTest, ReadsVersion2AndKeepsRepeatedBytesOnce) {
  const ByteVector old = EncodeVersion2(Sample());
  UndoData decoded;
  std::string error;
  ASSERT_TRUE(tool::DecodeUndo(old, &decoded, &error)) << error;
  EXPECT_TRUE(Same(decoded, Sample()));
  // The fourth write adds nothing: it points at place 1050, where the third has its 10 bytes.
  EXPECT_EQ(Sample().writeData.size(), 50u + 1000 + 10);
  // Less the repeated 10 bytes, plus the write data's length and each
  // write's place in it.
  EXPECT_EQ(tool::EncodeUndo(Sample()).size(), old.size() - 10 + 8 + 4 * 8);
  // The older layout must be refused when damaged just as the current one is: cut to any shorter
  // length, the empty file included, or with one bit changed in any byte, those of the checksum
  // included.
  for (size_t n = 0; n < old.size(); ++n) {
    EXPECT_FALSE(tool::DecodeUndo(ByteVector(old.begin(), old.begin() + n), &decoded, &error)) << n;
    ByteVector flipped = old;
    flipped[n] ^= 0x10;
    EXPECT_FALSE(tool::DecodeUndo(flipped, &decoded, &error)) << n;
  }
}

// A CRC-32 catches any change of a single bit, so even a flip in content that would pass as valid,
// such as a saved original byte, has to be refused.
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
  // Some edits are chosen to get past a simpler test. 7000 bytes take up the same 8192 as 8000, so
  // the archive's length still agrees and the size has to be held against the record. UINT64_MAX -
  // 10 plus 1000 wraps to 989, and UINT64_MAX - 5 plus 10 wraps to 4: compared as sums, both would
  // look in bounds.
  struct Case {
    const char* what;
    // The edits depend on the numbers in Sample and must change with them: place 1055 is too far
    // because 1055 + 10 exceeds 1060, and entry 4 lies outside a slice of four although record 12
    // + 4 is still in the index.
    void (*edit)(UndoData*);
  } cases[] = {
      {"overlapping ranges", [](UndoData* u) { u->archives[1].ranges[1].offset = 120; }},
      {"a range past the original end", [](UndoData* u) { u->archives[1].ranges[1].offset = 9500; }},
      {"a range nothing writes", [](UndoData* u) { u->archives[1].ranges[0].writes.clear(); }},
      {"a write outside its range", [](UndoData* u) { u->archives[1].ranges[1].writes[1].offset = 9995; }},
      {"an expansion outside the archives", [](UndoData* u) { u->expansions[0].archive = 5; }},
      {"an expansion outside its slice", [](UndoData* u) { u->expansions[0].entry = 4; }},
      {"a slice outside the index", [](UndoData* u) { u->archives[4].recordCount = 5; }},
      {"a longest length below the original", [](UndoData* u) { u->archives[0].longestLength = 9000; }},
      {"a write whose offset lies past its range's end",
       [](UndoData* u) { u->archives[1].ranges[1].writes[1].offset = 10500; }},
      {"a write before its range", [](UndoData* u) { u->archives[1].ranges[1].writes[1].offset = 8990; }},
      {"ranges out of order", [](UndoData* u) { std::swap(u->archives[1].ranges[0], u->archives[1].ranges[1]); }},
      {"a range whose end wraps", [](UndoData* u) { u->archives[1].ranges[1].offset = UINT64_MAX - 10; }},
      {"a longest length past where the expansions end", [](UndoData* u) { u->archives[3].longestLength += 2048; }},
      {"a longer archive with nothing expanded", [](UndoData* u) { u->archives[2].longestLength = 20480; }},
      {"an expansion of a plain record", [](UndoData* u) { u->index[14 * 32 + 24] = 0; }},
      {"an expansion of another size than its record", [](UndoData* u) { u->expansions[0].size = 7000; }},
      {"the same expansion twice", [](UndoData* u) {
         u->expansions.push_back(u->expansions[0]);
         // The length grows with the second copy, from 18432 to 26624, so it agrees with two
         // expansions and the repeat itself has to be noticed.
         u->archives[3].longestLength += 8192;
       }},
      {"overlapping slices", [](UndoData* u) { u->archives[2].firstRecord = 6; }},
      {"an index not of whole records", [](UndoData* u) { u->index.push_back(0); }},
      {"a write whose bytes lie past the write data", [](UndoData* u) { u->archives[1].ranges[1].writes[2].data = 1055; }},
      {"a write whose place in the write data wraps",
       [](UndoData* u) { u->archives[1].ranges[1].writes[2].data = UINT64_MAX - 5; }},
  };
  for (const Case& c : cases) {
    UndoData undo = Sample();
    c.edit(&undo);
    UndoData decoded;
    std::string error;
    EXPECT_FALSE(tool::DecodeUndo(tool::EncodeUndo(undo), &decoded, &error)) << c.what;
    EXPECT_FALSE(error.empty());
    // A complaint about the checksum would mean that the rule under test was not reached.
    EXPECT_EQ(error.find("checksum"), std::string::npos) << c.what << ": " << error;
  }
}

}  // namespace
