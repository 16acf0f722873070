// The payload as the run reads it: the trailer checks, both layouts with
// their index numbering and expected counts, and what happens to tables and
// blocks that reach past the end of the patch file.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

const char kPrompt[] = "Press Any Key...";
constexpr uint32_t kSecondLayout = 1;

// How much larger a stored index is than the entry's position, per archive,
// in the second layout (none in the first).
constexpr uint32_t kSecondLayoutShift[5] = {0, 2, 1, 0, 1};

std::string Line(uint32_t archive, int index, const std::string& ending) {
  return "Processing patch LINKDATA" + std::to_string(archive) + "-" + std::to_string(index) + ": " + ending;
}

TEST_F(PatcherTest, FirstLayoutUsesEveryIndexAsStored) {
  MakeTestGame(LAYOUT_FIRST);
  PayloadWriter writer = Writer();
  std::string expected;
  std::vector<Bytes> data;
  for (uint32_t k = 0; k < 5; ++k) {
    // Position 6 is a motion entry, 4 a plain one: a shifted index would
    // meet a different length.
    const uint32_t p = k == 1 ? 6 : 4;
    data.push_back(PatchData(model().StoredSize(k, p), static_cast<uint8_t>(k)));
    writer.AddEntry(k, p, PATCH_TYPE_ENTRY, data.back());
    expected += Line(k, static_cast<int>(p), "Done\n");
    model().Write(k, model().Offset(k, p), data.back());
  }
  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected + "Success!\n" + kPrompt);
  ExpectGameAsModelled();
}

// Every layoutVariant other than 2 is the second layout: its expected counts
// and its index numbering, the same for each.
TEST_F(PatcherTest, EveryOtherLayoutVariantIsTheSecondLayout) {
  MakeTestGame(kSecondLayout);
  const std::vector<Bytes> initial = model().files();
  std::string expected;
  struct Planned {
    uint32_t archive, position, type;
    Bytes data;
  };
  std::vector<Planned> planned;
  for (uint32_t k = 0; k < 5; ++k) {
    planned.push_back({k, 4, PATCH_TYPE_ENTRY, PatchData(model().StoredSize(k, 4), static_cast<uint8_t>(k))});
    planned.push_back({k, 2, PATCH_TYPE_MOTION, PatchData(0x8400, static_cast<uint8_t>(k + 20))});
  }
  for (const Planned& e : planned) {
    expected += Line(e.archive, static_cast<int>(e.position), "Done\n");
    const uint64_t at = model().Offset(e.archive, e.position) +
                        (e.type == PATCH_TYPE_MOTION ? testGame().MotionBlockAt(e.archive, e.position) : 0);
    model().Write(e.archive, at, e.data);
  }
  for (uint32_t variant : {0u, 1u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("layoutVariant " + std::to_string(variant));
    Restore(initial);
    PayloadWriter writer = Writer();
    for (const Planned& e : planned)
      writer.AddEntry(e.archive, e.position + kSecondLayoutShift[e.archive], e.type, e.data);
    auto result = Run(WritePatch(writer.Finish(variant)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected + "Success!\n" + kPrompt);
    ExpectGameAsModelled();
  }
}

TEST_F(PatcherTest, LayoutVariantChoosesTheExpectedCounts) {
  for (uint32_t gameLayout : {LAYOUT_FIRST, kSecondLayout}) {
    const uint32_t patchLayout = gameLayout == LAYOUT_FIRST ? kSecondLayout : LAYOUT_FIRST;
    uint32_t k = 0;
    while (k < 5 && Counts(gameLayout)[k] == Counts(patchLayout)[k]) ++k;
    if (k == 5) continue;  // both layouts expect the same counts
    MakeTestGame(gameLayout);
    PayloadWriter writer = Writer();
    writer.AddEntry(0, 0, PATCH_TYPE_ENTRY, PatchData(model().StoredSize(0, 0), 1));
    auto result = Run(WritePatch(writer.Finish(patchLayout)));
    EXPECT_EQ(result.out, "Invalid LINKDATA" + std::to_string(k) + ".BIN\n" + kPrompt);
    ExpectGameAsModelled();
  }
}

// Stored indexes below the shift wrap around and print as negative numbers;
// nothing is found there.
TEST_F(PatcherTest, SecondLayoutIndexWrapsBelowZero) {
  MakeTestGame(kSecondLayout);
  PayloadWriter writer = Writer();
  writer.AddEntry(1, 1, PATCH_TYPE_ENTRY, PatchData(100, 1));
  writer.AddEntry(1, 1, PATCH_TYPE_MOTION, PatchData(0x8400, 2));
  writer.AddEntry(1, 0, PATCH_TYPE_ENTRY, PatchData(50, 3));
  writer.AddEntry(2, 0, PATCH_TYPE_MOTION, PatchData(0x8400, 4));
  writer.AddEntry(4, 0, PATCH_TYPE_ENTRY, PatchData(10, 5));
  writer.AddEntry(0, 0xFFFFFFFF, PATCH_TYPE_ENTRY, PatchData(10, 6));
  auto result = Run(WritePatch(writer.Finish(kSecondLayout)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Processing patch LINKDATA1--1: Unmatch data length\n"
            "Processing patch LINKDATA1--1: \tCan't locate motion data\n"
            "Processing patch LINKDATA1--2: Unmatch data length\n"
            "Processing patch LINKDATA2--1: \tCan't locate motion data\n"
            "Processing patch LINKDATA4--1: Unmatch data length\n"
            "Processing patch LINKDATA0--1: Unmatch data length\n"
            "Success!\n" +
                std::string(kPrompt));
  ExpectGameAsModelled();
}

// Payloads that the run refuses before it opens any archive. Each carries an
// entry that would be applied if the payload were taken.
TEST_F(PatcherTest, PayloadsRefusedBeforeAnyArchiveIsOpened) {
  MakeTestGame(LAYOUT_FIRST);
  PayloadWriter writer = Writer();
  writer.AddEntry(1, 1, PATCH_TYPE_ENTRY, PatchData(testGame().contents[1][1].size(), 7));
  const uint32_t fileSize = writer.size() + 32 + 24;
  using T = PayloadWriter::Trailer;
  auto with = [](auto change) {
    T t;
    change(t);
    return t;
  };
  const struct {
    const char* name;
    T trailer;
    const char* message;
  } cases[] = {
      {"lower-case magic", with([](T& t) { t.magic = "patchdat"; }), "Can't find patch data\n"},
      {"one byte after the magic", with([](T& t) { t.after = {0}; }), "Can't find patch data\n"},
      {"magic one letter off", with([](T& t) { t.magic = "PATCHDAt"; }), "Can't find patch data\n"},
      {"no magic at all", with([](T& t) { t.magic = std::string("PATCH\0\0\0", 8); }), "Can't find patch data\n"},
      {"version 0", with([](T& t) { t.version = 0; }), "Unsupport patch data version\n"},
      {"version 2", with([](T& t) { t.version = 2; }), "Unsupport patch data version\n"},
      {"version all ones", with([](T& t) { t.version = 0xFFFFFFFF; }), "Unsupport patch data version\n"},
      {"one entry more than the table holds", with([](T& t) { t.entryCount = 2; }), "Invalid patch data\n"},
      {"table offset all ones", with([](T& t) { t.tableOffset = 0xFFFFFFFF; }), "Invalid patch data\n"},
      {"entry count all ones", with([](T& t) { t.entryCount = 0xFFFFFFFF; }), "Invalid patch data\n"},
      {"table of 4 GiB", with([](T& t) { t.entryCount = 0x08000000; }), "Invalid patch data\n"},
      {"empty table past the end", with([&](T& t) { t.tableOffset = fileSize + 1, t.entryCount = 0; }),
       "Invalid patch data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Run(WritePatch(writer.Finish(c.trailer)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.message + std::string(kPrompt));
    ExpectGameAsModelled();
  }
  // The patcher with nothing appended.
  auto result = Run(WritePatch(Stub()));
  EXPECT_EQ(result.out, "Can't find patch data\n" + std::string(kPrompt));
  ExpectGameAsModelled();
}

// A table that ends exactly at the end of the file is inside it. Here its one
// record takes its last 24 bytes from the trailer: type = version (1),
// dataOffset = layoutVariant, dataLength = the table's offset.
TEST_F(PatcherTest, TableEndingAtTheEndOfTheFileIsRead) {
  MakeTestGame(LAYOUT_FIRST);
  PayloadWriter writer = Writer();
  writer.AddBlock({0, 0, 0, 0, 2, 0, 0, 0});  // archive 0, index 2 (a motion entry)
  PayloadWriter::Trailer trailer;
  trailer.tableOffset = writer.size() - 8;
  trailer.entryCount = 1;
  auto result = Run(WritePatch(writer.Finish(trailer)));
  EXPECT_EQ(result.out, "Processing patch LINKDATA0-2: Unmatch data length\nSuccess!\n" + std::string(kPrompt));
  ExpectGameAsModelled();
}

TEST_F(PatcherTest, EmptyTableOpensAndChecksTheArchivesAndWritesNothing) {
  MakeTestGame(LAYOUT_FIRST);
  PayloadWriter writer = Writer();
  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Success!\n" + std::string(kPrompt));
  ExpectGameAsModelled();

  PayloadWriter::Trailer atTheEnd;  // an empty table right at the end of the file
  atTheEnd.tableOffset = writer.size() + 24;
  result = Run(WritePatch(writer.Finish(atTheEnd)));
  EXPECT_EQ(result.out, "Success!\n" + std::string(kPrompt));
  ExpectGameAsModelled();

  // The counts are still checked: one record more in archive 2.
  uint32_t counts[5];
  std::copy(Counts(LAYOUT_FIRST), Counts(LAYOUT_FIRST) + 5, counts);
  ++counts[2];
  MakeTestGame(LAYOUT_FIRST, counts);
  result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.out, "Invalid LINKDATA2.BIN\n" + std::string(kPrompt));
  ExpectGameAsModelled();
}

// Blocks that reach past the end of the file are not written; a block that
// ends exactly at the end of the file (here: the last bytes of the patch,
// trailer included) is.
TEST_F(PatcherTest, DataBlockPastTheEndOfTheFileIsNotWritten) {
  MakeTestGame(LAYOUT_FIRST);
  const uint32_t n0 = static_cast<uint32_t>(model().StoredSize(0, 0));
  const uint32_t n2 = static_cast<uint32_t>(model().StoredSize(2, 4));
  const uint32_t n1 = static_cast<uint32_t>(testGame().contents[1][1].size());
  const uint32_t n3 = static_cast<uint32_t>(model().StoredSize(3, 0));
  const Bytes last = PatchData(model().StoredSize(4, 0), 9);
  PayloadWriter writer = Writer();
  const uint32_t lastOffset = writer.AddBlock(last);
  const uint32_t fileSize = writer.size() + 5 * 32 + 24;
  auto entry = [](uint32_t archive, uint32_t index, uint32_t offset, uint32_t length) {
    RawEntry e;
    e.archive = archive;
    e.index = index;
    e.dataOffset = offset;
    e.dataLength = length;
    return e;
  };
  writer.AddEntry(entry(0, 0, fileSize - n0 + 1, n0));
  writer.AddEntry(entry(2, 4, 0xFFFFFFFF, n2));
  writer.AddEntry(entry(1, 1, fileSize, n1));  // expanded before the copy step
  writer.AddEntry(entry(3, 0, fileSize - n3, n3));
  writer.AddEntry(entry(4, 0, lastOffset, static_cast<uint32_t>(last.size())));
  const Bytes patch = writer.Finish(LAYOUT_FIRST);
  ASSERT_EQ(patch.size(), fileSize);

  auto result = Run(WritePatch(patch));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Processing patch LINKDATA0-0: \tCan't read patch data\n"
                        "Processing patch LINKDATA2-4: \tCan't read patch data\n"
                        "Processing patch LINKDATA1-1: \tCan't read patch data\n"
                        "Processing patch LINKDATA3-0: Done\n"
                        "Processing patch LINKDATA4-0: Done\n"
                        "Success!\n" +
                            std::string(kPrompt));
  model().Expand(1, 1);
  model().Write(3, model().Offset(3, 0), Bytes(patch.end() - n3, patch.end()));
  model().Write(4, model().Offset(4, 0), last);
  ExpectGameAsModelled();
}

// An archive number of 5 or more names no archive: the line shows it and the
// stored index as they are, nothing is touched and the run goes on.
TEST_F(PatcherTest, ArchiveNumberAboveFourIsAnInvalidArchive) {
  MakeTestGame(kSecondLayout);
  const Bytes data = PatchData(model().StoredSize(1, 4), 1);
  PayloadWriter writer = Writer();
  writer.AddEntry(5, 3, PATCH_TYPE_ENTRY, PatchData(10, 2));
  writer.AddEntry(6, 1, PATCH_TYPE_MOTION, PatchData(0x8400, 3));
  writer.AddEntry(0xFFFFFFFF, 0xFFFFFFFF, 2, PatchData(1, 4));
  writer.AddEntry(1, 4 + kSecondLayoutShift[1], PATCH_TYPE_ENTRY, data);
  auto result = Run(WritePatch(writer.Finish(kSecondLayout)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Processing patch LINKDATA5-3: \tInvalid archive\n"
            "Processing patch LINKDATA6-1: \tInvalid archive\n"
            "Processing patch LINKDATA4294967295--1: \tInvalid archive\n"
            "Processing patch LINKDATA1-4: Done\n"
            "Success!\n" +
                std::string(kPrompt));
  model().Write(1, model().Offset(1, 4), data);
  ExpectGameAsModelled();
}

}  // namespace
}  // namespace e2e
