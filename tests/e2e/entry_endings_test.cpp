// One patch entry at a time: each ending a patch entry's line can have, what
// the run leaves in the game files with it, and the entries that print
// nothing at all.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

const char kPrompt[] = "Press Any Key...";

// The data length of a case: the target's stored size as the index says it
// before the run, its uncompressed size, the motion block's length, or none
// of these; each plus delta.
enum class Length { Stored, Contents, Motion, Fixed };
// What the run does to the game files.
enum class Effect { None, Write, Expand, ExpandWrite, FirstFill };

// One row: the entry put into the payload, the line ending expected for it, and the change
// expected in the files. A position of kPastLast is replaced by the test before use.
struct EndingCase {
  const char* name;
  uint32_t archive, position, type;
  Length length;
  // With Length::Fixed this is the whole length; otherwise it is added to the one looked up.
  int delta;
  bool damage;  // the target's compressed bytes are broken
  // Everything after the colon and space, including the leading tab some endings have and the
  // newline.
  const char* ending;
  Effect effect;
};

// GoogleTest prints a failing case's parameter through this; without it the message would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const EndingCase& c) { return os << c.name; }

// Positions by kind in every archive of the test game: 0 and 4 plain,
// 1 compressed, 2 and 6 motion, 3 compressed motion; at positions 2 and 3
// the block count is 3 in archives 0, 2, 4 and 4 in archives 1, 3. kPastLast is the archive's record count.
constexpr uint32_t kPastLast = 0xFFFFFFFF;
// The rows pin the order of the patcher's steps. An unsupported type leaves even a compressed
// target alone, so the type is checked before the expansion. A motion patch on a compressed entry
// without a header still expands it, so the header is looked for afterwards. Rows beyond the last
// entry use Motion or Fixed lengths, since there is no entry to take a stored size or contents
// from.
const EndingCase kEndingCases[] = {
    {"WholePlainEntry", 0, 4, PATCH_TYPE_ENTRY, Length::Stored, 0, false, "Done\n", Effect::Write},
    {"WholeCompressedEntry", 1, 1, PATCH_TYPE_ENTRY, Length::Contents, 0, false, "Done\n", Effect::ExpandWrite},
    {"WholeMotionEntry", 2, 2, PATCH_TYPE_ENTRY, Length::Stored, 0, false, "Done\n", Effect::Write},
    {"MotionBlockCount3", 0, 2, PATCH_TYPE_MOTION, Length::Motion, 0, false, "Done\n", Effect::Write},
    {"MotionBlockCount4", 3, 2, PATCH_TYPE_MOTION, Length::Motion, 0, false, "Done\n", Effect::Write},
    {"MotionInCompressedEntry", 4, 3, PATCH_TYPE_MOTION, Length::Motion, 0, false, "Done\n", Effect::ExpandWrite},
    {"CompressedEntryDoesNotExpand", 2, 1, PATCH_TYPE_ENTRY, Length::Contents, 0, true, "\tCan't expand data\n",
     Effect::FirstFill},
    {"CompressedMotionEntryDoesNotExpand", 3, 3, PATCH_TYPE_MOTION, Length::Motion, 0, true,
     "\tCan't expand motion data\n", Effect::FirstFill},
    {"MotionInPlainEntryWithoutHeader", 1, 4, PATCH_TYPE_MOTION, Length::Motion, 0, false,
     "\tCan't locate motion data\n", Effect::None},
    {"MotionInCompressedEntryWithoutHeader", 0, 1, PATCH_TYPE_MOTION, Length::Motion, 0, false,
     "\tCan't locate motion data\n", Effect::Expand},
    {"MotionBeyondLastEntry", 2, kPastLast, PATCH_TYPE_MOTION, Length::Motion, 0, false, "\tCan't locate motion data\n",
     Effect::None},
    {"WholeEntryOneByteLonger", 4, 0, PATCH_TYPE_ENTRY, Length::Stored, 1, false, "Unmatch data length\n",
     Effect::None},
    {"WholeEntryOneByteShorter", 0, 2, PATCH_TYPE_ENTRY, Length::Stored, -1, false, "Unmatch data length\n",
     Effect::None},
    // The length is compared after the expansion, with the plain copy's size.
    {"CompressedEntryAtItsCompressedSize", 1, 1, PATCH_TYPE_ENTRY, Length::Stored, 0, false,
     "Unmatch data length\n", Effect::Expand},
    {"WholeEntryBeyondLastEntry", 3, kPastLast, PATCH_TYPE_ENTRY, Length::Fixed, 100, false, "Unmatch data length\n",
     Effect::None},
    {"MotionBlockOneByteLonger", 2, 2, PATCH_TYPE_MOTION, Length::Motion, 1, false, "Unmatch data length\n",
     Effect::None},
    {"Type2", 1, 1, 2, Length::Contents, 0, false, "Unsupport data type\n", Effect::None},
    {"TypeAllOnes", 3, 3, 0xFFFFFFFF, Length::Motion, 0, false, "Unsupport data type\n", Effect::None},
};

// PatcherTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EntryEndingTest : public PatcherTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EntryEndingTest, PrintsItsEndingAndChangesWhatItShould) {
  // A copy, because kPastLast is replaced: archive 2 has 10 entries in the first layout, so its
  // case targets position 10, one past the last.
  EndingCase c = GetParam();
  if (c.position == kPastLast) c.position = Counts(LAYOUT_FIRST)[c.archive];
  MakeTestGame(LAYOUT_FIRST);
  if (c.damage) DamageFirstChunk(c.archive, c.position);
  // A failed ASSERT in a helper returns only from that helper, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  // Signed, because delta can be -1. The stored size must be read before the model's Expand, which
  // replaces it with the uncompressed size, 9098 for archive 1 position 1.
  int64_t length = c.delta;
  if (c.length == Length::Stored) length += static_cast<int64_t>(model().StoredSize(c.archive, c.position));
  if (c.length == Length::Contents) length += static_cast<int64_t>(testGame().contents[c.archive][c.position].size());
  if (c.length == Length::Motion) length += 0x8400;
  const Bytes data = PatchData(static_cast<size_t>(length), 0x5A);

  PayloadWriter writer = Writer();
  writer.AddEntry(c.archive, c.position, c.type, data);
  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Processing patch LINKDATA" + std::to_string(c.archive) + "-" + std::to_string(c.position) +
                            ": " + c.ending + "Success!\n" + kPrompt);
  // Expanding comes first because it moves the entry to the end of the archive, and Offset below
  // must give the new place.
  if (c.effect == Effect::Expand || c.effect == Effect::ExpandWrite) model().Expand(c.archive, c.position);
  if (c.effect == Effect::FirstFill) model().FirstFillOnly(c.archive);
  if (c.effect == Effect::Write || c.effect == Effect::ExpandWrite) {
    uint64_t at = model().Offset(c.archive, c.position);
    // Motion data goes in behind the header, 16 bytes into the entry for MotionBlockCount3 and 32
    // for MotionBlockCount4.
    if (c.type == PATCH_TYPE_MOTION) at += testGame().MotionBlockAt(c.archive, c.position);
    model().Write(c.archive, at, data);
  }
  // All six files are compared in full, so a stray fill or a missed index record fails the case
  // too.
  ExpectGameAsModelled();
}

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Endings, EntryEndingTest, ::testing::ValuesIn(kEndingCases),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// Entries with dataLength left at 0 stand before and after one real entry, whose line is the only
// one expected. The model gets one write and no Expand, so expanding either compressed target
// would show as a longer archive 1 or 3.
TEST_F(PatcherTest, EntryWithNoDataIsSkippedSilentlyWhateverItsFields) {
  MakeTestGame(LAYOUT_FIRST);
  const Bytes data = PatchData(model().StoredSize(0, 0), 1);
  PayloadWriter writer = Writer();
  RawEntry wild;
  wild.archive = 9;
  wild.index = 0xFFFFFFFF;
  wild.type = 7;
  wild.dataOffset = 0xFFFFFFFF;
  writer.AddEntry(wild);
  RawEntry compressedTarget;  // would be expanded if it were looked at
  compressedTarget.archive = 1;
  compressedTarget.index = 1;
  compressedTarget.dataOffset = 0;
  writer.AddEntry(compressedTarget);
  writer.AddEntry(0, 0, PATCH_TYPE_ENTRY, data);
  RawEntry motion;
  motion.archive = 3;
  motion.index = 3;
  motion.type = PATCH_TYPE_MOTION;
  writer.AddEntry(motion);

  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("Processing patch LINKDATA0-0: Done\nSuccess!\n") + kPrompt);
  model().Write(0, model().Offset(0, 0), data);
  ExpectGameAsModelled();
}

TEST_F(PatcherTest, ReservedBytesChangeNothing) {
  MakeTestGame(LAYOUT_FIRST);
  const Bytes whole = PatchData(testGame().contents[2][1].size(), 2);
  const Bytes block = PatchData(0x8400, 3);
  PayloadWriter writer = Writer();
  for (const auto& e : {std::make_tuple(2u, 1u, PATCH_TYPE_ENTRY, &whole),
                        std::make_tuple(4u, 2u, PATCH_TYPE_MOTION, &block)}) {
    // Filled field by field because the AddEntry that takes data leaves the reserved bytes zero.
    RawEntry entry;
    entry.archive = std::get<0>(e);
    entry.index = std::get<1>(e);
    entry.type = std::get<2>(e);
    entry.dataLength = static_cast<uint32_t>(std::get<3>(e)->size());
    entry.dataOffset = writer.AddBlock(*std::get<3>(e));
    for (uint8_t& b : entry.reserved) b = 0xA5;
    entry.reserved[0] = 0x01;
    writer.AddEntry(entry);
  }
  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("Processing patch LINKDATA2-1: Done\n"
                                    "Processing patch LINKDATA4-2: Done\n"
                                    "Success!\n") +
                            kPrompt);
  model().Expand(2, 1);
  model().Write(2, model().Offset(2, 1), whole);
  model().Write(4, model().Offset(4, 2) + testGame().MotionBlockAt(4, 2), block);
  ExpectGameAsModelled();
}

// Two entries naming the same target, applied in table order: the first
// expands it, the second finds it plain, and the later bytes remain.
TEST_F(PatcherTest, TwoEntriesOnOneCompressedTarget) {
  MakeTestGame(LAYOUT_FIRST);
  const size_t size = testGame().contents[3][1].size();
  const Bytes first = PatchData(size, 10), second = PatchData(size, 11);
  const Bytes block1 = PatchData(0x8400, 12), block2 = PatchData(0x8400, 13);
  // The two targets alternate, so each second patch comes after work on another archive. Seeds one
  // apart make every byte of the second data differ from the first.
  fs::path patch = BuildPatch(LAYOUT_FIRST, {{3, 1, PATCH_TYPE_ENTRY, first, ""},
                                             {0, 3, PATCH_TYPE_MOTION, block1, ""},
                                             {3, 1, PATCH_TYPE_ENTRY, second, ""},
                                             {0, 3, PATCH_TYPE_MOTION, block2, ""}});
  auto result = Run(patch);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("Processing patch LINKDATA3-1: Done\n"
                                    "Processing patch LINKDATA0-3: Done\n"
                                    "Processing patch LINKDATA3-1: Done\n"
                                    "Processing patch LINKDATA0-3: Done\n"
                                    "Success!\n") +
                            kPrompt);
  // One Expand per target although two entries name it: a second expansion would append another
  // copy and move the record again. Only the later data is written, as it covers the earlier in
  // full.
  model().Expand(3, 1);
  model().Write(3, model().Offset(3, 1), second);
  model().Expand(0, 3);
  model().Write(0, model().Offset(0, 3) + testGame().MotionBlockAt(0, 3), block2);
  ExpectGameAsModelled();
}

// A whole-entry patch that keeps a motion header, then a motion patch into
// the bytes it wrote.
TEST_F(PatcherTest, MotionPatchSeesTheWholeEntryWrittenBeforeIt) {
  MakeTestGame(LAYOUT_FIRST);
  Bytes whole = testGame().contents[1][3];
  // The first 12 bytes stay, with the block count in byte 0, so MotionBlockAt, which reads the
  // original contents, still holds for the new entry: block count 4 puts the block at 32.
  for (size_t i = 12; i < whole.size(); ++i) whole[i] ^= 0x3C;
  const Bytes block = PatchData(0x8400, 14);
  fs::path patch = BuildPatch(LAYOUT_FIRST, {{1, 3, PATCH_TYPE_ENTRY, whole, ""}, {1, 3, PATCH_TYPE_MOTION, block, ""}});
  auto result = Run(patch);
  EXPECT_EQ(result.out, std::string("Processing patch LINKDATA1-3: Done\n"
                                    "Processing patch LINKDATA1-3: Done\n"
                                    "Success!\n") +
                            kPrompt);
  model().Expand(1, 3);
  // Written in table order: the block overlaps the whole entry and would be lost if it came first.
  model().Write(1, model().Offset(1, 3), whole);
  model().Write(1, model().Offset(1, 3) + testGame().MotionBlockAt(1, 3), block);
  ExpectGameAsModelled();
}

// A failing entry only skips itself: every ending in one table, each on its
// own line, and the run still goes through to "Success!".
TEST_F(PatcherTest, EveryEntryFailingStillEndsInSuccess) {
  MakeTestGame(LAYOUT_FIRST);
  DamageFirstChunk(2, 1);
  DamageFirstChunk(4, 3);
  if (HasFatalFailure()) return;
  PayloadWriter writer = Writer();
  writer.AddEntry(2, 1, PATCH_TYPE_ENTRY, PatchData(testGame().contents[2][1].size(), 1));
  writer.AddEntry(4, 3, PATCH_TYPE_MOTION, PatchData(0x8400, 2));
  writer.AddEntry(0, 0, PATCH_TYPE_MOTION, PatchData(0x8400, 3));
  writer.AddEntry(1, 0, 2, PatchData(10, 4));
  writer.AddEntry(3, 0, PATCH_TYPE_ENTRY, PatchData(model().StoredSize(3, 0) + 1, 5));
  // The archives are numbered 0 to 4; the line still prints the number from the table.
  writer.AddEntry(7, 0, PATCH_TYPE_ENTRY, PatchData(10, 6));
  RawEntry pastTheEnd;
  pastTheEnd.archive = 1;
  pastTheEnd.index = 4;
  // Only 256 bytes lie between this offset and 2^32, and the target was made with 459 bytes of
  // contents, so a 32-bit sum of offset and length would wrap to a small number. The length
  // matches the target's stored size, so it can't be the reason for the ending.
  pastTheEnd.dataOffset = 0xFFFFFF00;
  pastTheEnd.dataLength = static_cast<uint32_t>(model().StoredSize(1, 4));
  writer.AddEntry(pastTheEnd);
  auto result = Run(WritePatch(writer.Finish(LAYOUT_FIRST)));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string("Processing patch LINKDATA2-1: \tCan't expand data\n"
                                    "Processing patch LINKDATA4-3: \tCan't expand motion data\n"
                                    "Processing patch LINKDATA0-0: \tCan't locate motion data\n"
                                    "Processing patch LINKDATA1-0: Unsupport data type\n"
                                    "Processing patch LINKDATA3-0: Unmatch data length\n"
                                    "Processing patch LINKDATA7-0: \tInvalid archive\n"
                                    "Processing patch LINKDATA1-4: \tCan't read patch data\n"
                                    "Success!\n") +
                            kPrompt);
  // The two failed expansions leave their zero fill behind; the other five entries change nothing.
  model().FirstFillOnly(2);
  model().FirstFillOnly(4);
  ExpectGameAsModelled();
}

}  // namespace
}  // namespace e2e
