// linkpatch-tool build, run as a program in a scratch folder: the patch it
// writes, and the bad input it refuses without writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "base/coding.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// The size is tested before the subtraction because size() - 4 would wrap for a file under 4 bytes
// and let a read past the end through. The exception fails the running test instead of reading
// outside the buffer, so callers may pass offsets taken from the patch itself.
uint32_t Get32(const Bytes& b, size_t at) {
  if (b.size() < 4 || at > b.size() - 4) throw std::out_of_range("Get32 past the end");
  return DecodeFixed32(b.data() + at);
}

// Byte i is seed + 3 * i modulo 256: seed 1 gives 1, 4, 7 and so on. Neighbouring bytes differ and
// the run repeats only after 256 bytes, so data copied from a slightly wrong offset doesn't
// compare equal.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 3 * i);
  return out;
}

class BuildCommandTest : public ::testing::Test {
 protected:
  // Runs before each test and lays out the files the command lines name by relative path.
  // block.bin has exactly the 0x8400 bytes that a motion entry must have, and entry.bin has a
  // length that only a plain entry may have. The stub is a copy of the target's patcher, and its
  // bytes stay in m_stub so that tests can derive damaged stubs and check that the original is
  // left alone.
  void SetUp() override {
    const auto& target = testing_support::TargetPrograms();
    m_ext = target.windows ? ".exe" : "";
    m_stub = ReadBytes(target.patcher);
    WriteBytes(m_dir / ("stub" + m_ext), m_stub);
    WriteBytes(m_dir / "entry.bin", Pattern(1000, 1));
    WriteBytes(m_dir / "block.bin", Pattern(0x8400, 2));
    WriteBytes(m_dir / "empty.bin", {});
  }

  // Runs the tool's build with the given arguments in the scratch folder.
  testing_support::ProcessResult Build(std::vector<std::string> args) {
    args.insert(args.begin(), "build");
    testing_support::ProcessOptions options;
    // The arguments name files without a folder, so the tool must run inside the scratch folder to
    // find them and to put its output where the tests look.
    options.cwd = m_dir.path();
    auto result = testing_support::RunProcess(
        testing_support::TargetCommand(testing_support::TargetPrograms().tool, args), options);
    // Only standard output is normalized; err stays as the tool wrote it, so tests that search it
    // look for pieces of a line.
    result.out = testing_support::Normalized(result.out);
    return result;
  }
  std::string Stub() const { return "stub" + m_ext; }
  std::string Out() const { return "out" + m_ext; }

  // GoogleTest makes a new fixture object for each test, so no test sees files another one wrote.
  testing_support::TempDir m_dir;
  std::string m_ext;
  Bytes m_stub;
};

TEST_F(BuildCommandTest, WritesTheStubWithAPayloadNumberedForTheLayout) {
  // The four entries cover both spellings of a type (the word entry and the number 0), an empty
  // data file, and archives whose stored index differs from the position given.
  auto result = Build({"-o", Out(), "--stub", Stub(), "--layout", "second", "1:4:entry:entry.bin",
                       "2:2:motion:block.bin", "0:0:entry:empty.bin", "4:0:0:entry.bin"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Bytes patch = ReadBytes(m_dir / Out());
  // Asserted, not just expected: the comparison below walks the whole stub length inside patch,
  // and the trailer reads count 24 bytes back from its end.
  ASSERT_GT(patch.size(), m_stub.size() + 24);
  EXPECT_TRUE(std::equal(m_stub.begin(), m_stub.end(), patch.begin())) << "the stub comes first, unchanged";
  // The trailer is read backwards from the file's end: magic in the last 8 bytes, then entry count
  // at -12, table offset at -16, layout at -20 and version at -24.
  const size_t s = patch.size();
  EXPECT_EQ(std::string(patch.end() - 8, patch.end()), "PATCHDAT");
  EXPECT_EQ(Get32(patch, s - 24), 1u);  // version
  EXPECT_EQ(Get32(patch, s - 20), 1u);  // the second layout
  const uint32_t table = Get32(patch, s - 16);
  ASSERT_EQ(Get32(patch, s - 12), 4u);
  // The ull makes the sum 64 bits wide, so a table offset near 4 GiB fails here and can't wrap to
  // a small number. The table has to end at or before the trailer.
  ASSERT_LE(table + 4 * 32ull, s - 24);

  // Entries are expected in command-line order with their stored indexes. In the second layout
  // archive 1 is numbered two higher (position 4 is stored as 6), archives 2 and 4 one higher (2
  // as 3, 0 as 1), and archive 0 as given.
  const struct {
    uint32_t archive, index, type;
    Bytes data;
  } expected[] = {{1, 6, 0, Pattern(1000, 1)}, {2, 3, 1, Pattern(0x8400, 2)}, {0, 0, 0, {}}, {4, 1, 0, Pattern(1000, 1)}};
  for (size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE("entry " + std::to_string(n));
    const size_t at = table + 32 * n;
    EXPECT_EQ(Get32(patch, at), expected[n].archive);
    EXPECT_EQ(Get32(patch, at + 4), expected[n].index);
    EXPECT_EQ(Get32(patch, at + 8), expected[n].type);
    // Offsets count from the start of the patch file, not from the end of the stub. The two
    // assertions that follow keep the comparison inside patch; for the empty entry it compares
    // nothing, but its offset must still lie within the file.
    const uint32_t offset = Get32(patch, at + 12), length = Get32(patch, at + 16);
    ASSERT_EQ(length, expected[n].data.size());
    ASSERT_LE(uint64_t(offset) + length, s);
    EXPECT_TRUE(std::equal(expected[n].data.begin(), expected[n].data.end(), patch.begin() + offset));
  }
  // The patch is itself a program, so where permissions decide what can run, the output needs its
  // execute bit.
  if (!testing_support::TargetPrograms().windows) {
    const auto perms = fs::status(m_dir / Out()).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(m_dir / (Out() + ".partial")));
}

TEST_F(BuildCommandTest, LayoutIsTheFirstUnlessToldOtherwise) {
  // Position 4 of archive 1 shows which numbering was used: variant 2, the first layout, stores 4
  // unchanged, while variant 7 stores 6. A layout given as a number goes into the trailer as it
  // is, even when it has no name.
  const struct {
    std::vector<std::string> layout;
    uint32_t variant, index;
  } cases[] = {{{}, 2, 4}, {{"--layout", "first"}, 2, 4}, {{"--layout", "7"}, 7, 6}, {{"--layout", "2"}, 2, 4}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-o", Out(), "--stub", Stub(), "1:4:entry:entry.bin"};
    // The option goes after the entry here, so this also holds the tool to accepting options
    // behind positional arguments.
    args.insert(args.end(), c.layout.begin(), c.layout.end());
    fs::remove(m_dir / Out());  // build never writes over a file
    auto result = Build(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const Bytes patch = ReadBytes(m_dir / Out());
    EXPECT_EQ(Get32(patch, patch.size() - 20), c.variant);
    // The inner read takes the table's offset from the trailer; 4 bytes into the first record is
    // its index field.
    EXPECT_EQ(Get32(patch, Get32(patch, patch.size() - 16) + 4), c.index);
  }
}

TEST_F(BuildCommandTest, BadInputIsRefusedAndNothingIsWritten) {
  // One byte either side of 0x8400 (33792), so the size test must be for equality and not a
  // minimum or a maximum.
  WriteBytes(m_dir / "short.bin", Pattern(0x8400 - 1, 3));
  WriteBytes(m_dir / "long.bin", Pattern(0x8400 + 1, 4));
  Bytes patched = m_stub;
  // The length 24 is passed because the text holds zero bytes, at the first of which a plain C
  // string would end. It spells a complete trailer: version 1, layout 2, table offset 0, no
  // entries, then the magic. A payload without entries must be enough to refuse the stub.
  for (char c : std::string("\x01\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0PATCHDAT", 24)) patched.push_back(static_cast<uint8_t>(c));
  WriteBytes(m_dir / ("patched" + m_ext), patched);
  // Stubs without exactly one expected-counts block: no patcher to build on.
  const std::string marker = "linkpatch:counts";
  // Flipping bit 0x20 turns the marker's first letter from l to L, so the search finds no block
  // while the file keeps its length. The assertion before it guards the write through the
  // iterator, which must not be end().
  Bytes noBlock = m_stub;
  auto at = std::search(noBlock.begin(), noBlock.end(), marker.begin(), marker.end());
  ASSERT_NE(at, noBlock.end());
  *at ^= 0x20;
  WriteBytes(m_dir / ("no-block" + m_ext), noBlock);
  // The untouched stub already holds the marker once, so appending it again makes the two that the
  // error message counts.
  Bytes twoBlocks = m_stub;
  twoBlocks.insert(twoBlocks.end(), marker.begin(), marker.end());
  twoBlocks.resize(twoBlocks.size() + 40, 0);
  WriteBytes(m_dir / ("two-blocks" + m_ext), twoBlocks);
  // Each error names what is wrong: the data file for a data error, the stub
  // for a stub's.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {"missing data file", {"0:0:entry:missing.bin"}, "missing.bin: can't be opened: "},
      {"archive 5", {"5:0:entry:entry.bin"}, "entry '5:0:entry:entry.bin': archive number above 4"},
      {"archive far above 4", {"4294967295:0:entry:entry.bin"}, "archive number above 4"},
      {"type 2", {"0:0:2:entry.bin"}, "entry '0:0:2:entry.bin': type must be"},
      {"type by an unknown name", {"0:0:replace:entry.bin"}, "entry '0:0:replace:entry.bin': type must be"},
      {"motion file one byte short", {"0:2:motion:short.bin"}, ": short.bin: a motion block is 33792 bytes, not 33791"},
      {"motion file one byte long", {"0:2:1:long.bin"}, ": long.bin: a motion block is 33792 bytes, not 33793"},
      {"entry without a file", {"0:0:entry"}, "is not ARCHIVE:POSITION:TYPE:FILE"},
      {"position that is no number", {"0:x:entry:entry.bin"}, "bad entry position"},
      {"good entry, then a bad one", {"0:0:entry:entry.bin", "0:2:motion:short.bin"}, ": short.bin: a motion block"},
      {"no entries", {"--layout", "first"}, "build needs at least one ENTRY"},
      {"stub that carries a payload", {"--stub", "patched" + m_ext, "0:0:entry:entry.bin"},
       "stub patched" + m_ext + " carries a patch payload already"},
      {"missing stub", {"--stub", "no-stub" + m_ext, "0:0:entry:entry.bin"}, "stub no-stub" + m_ext + ": can't be opened"},
      {"stub without a counts block", {"--stub", "no-block" + m_ext, "0:0:entry:entry.bin"},
       "stub no-block" + m_ext + " is no linkpatch patcher: it holds no expected-counts block"},
      {"stub with two counts blocks", {"--stub", "two-blocks" + m_ext, "0:0:entry:entry.bin"},
       "stub two-blocks" + m_ext + " is no linkpatch patcher: it holds the expected-counts marker 2 times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-o", Out()};
    // Cases that start with --stub bring their own; the others get the good one, so that their
    // only fault is the one under test.
    if (c.args[0] != "--stub") args.insert(args.end(), {"--stub", Stub()});
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = Build(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("linkpatch-tool: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
    // The leading space matters: without it, the message for the missing no-stub file would match
    // too, since its name ends in the good stub's name.
    EXPECT_EQ(result.err.find(" " + Stub() + ": "), std::string::npos) << "not the stub's error: " << result.err;
    EXPECT_NE(result.err.find('\n'), std::string::npos);
    EXPECT_EQ(result.out, "");
    // This counts most for the case of a good entry followed by a bad one: accepting the first
    // must not leave a file behind.
    EXPECT_FALSE(fs::exists(m_dir / Out()));
    EXPECT_FALSE(fs::exists(m_dir / (Out() + ".partial")));
  }
}

// -o names a file that is there: refused, saying how to replace it; with
// --force replaced whole by the new patch, but never a game file, a folder
// or a link.
TEST_F(BuildCommandTest, ForceReplacesAnOldPatchButNothingElse) {
  ASSERT_EQ(Build({"-o", Out(), "--stub", Stub(), "0:0:entry:entry.bin"}).status, 0);
  const Bytes first = ReadBytes(m_dir / Out());
  // Position 1 instead of 0 makes this patch differ from the first, so the comparison below would
  // notice if the file had been replaced.
  auto refused = Build({"-o", Out(), "--stub", Stub(), "0:1:entry:entry.bin"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("a file of that name exists; nothing was written (choose another name, or --force to "
                             "replace it)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadBytes(m_dir / Out()), first);

  // A build of the same entry under an unused name is the reference: the forced output must equal
  // it byte for byte, with nothing left of the old patch. It also means the output's own name must
  // not get into its bytes.
  ASSERT_EQ(Build({"-o", "fresh" + m_ext, "--stub", Stub(), "0:1:entry:entry.bin"}).status, 0);
  for (const char* force : {"--force", "-f"}) {
    SCOPED_TRACE(force);
    auto replaced = Build({"-o", Out(), force, "--stub", Stub(), "0:1:entry:entry.bin"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(ReadBytes(m_dir / Out()), ReadBytes(m_dir / ("fresh" + m_ext)));
  }

  fs::create_directory(m_dir / "folder");
  WriteBytes(m_dir / "LINKDATA0.BIN", {1, 2, 3});
  WriteBytes(m_dir / "target.bin", {4, 5});
  const bool links = !testing_support::TargetPrograms().windows;  // links of the host's, seen by a native tool
  // The link's target is relative to the link's folder, so it leads to target.bin beside it.
  if (links) fs::create_symlink("target.bin", m_dir / "link.exe");
  // linkdata.idx is not in the folder and is in lower case, so game files are refused by name
  // alone, whether or not they exist and whatever their case. Where no link is made, the last row
  // repeats the folder case.
  const struct {
    std::string output, says;
  } cases[] = {
      {"LINKDATA0.BIN", "that is the name of a game file"},
      {"linkdata.idx", "that is the name of a game file"},
      {"folder", "a folder of that name exists"},
      {Stub(), "that is the stub the patch is built on"},
      {links ? "link.exe" : "folder", links ? "can't be created (Not a regular file)" : "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = Build({"-o", c.output, "--force", "--stub", Stub(), "0:1:entry:entry.bin"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(ReadBytes(m_dir / "LINKDATA0.BIN"), (Bytes{1, 2, 3}));
  // The link points here: unchanged bytes show that the build did not write through it, and the
  // check below shows that the link itself was not replaced.
  EXPECT_EQ(ReadBytes(m_dir / "target.bin"), (Bytes{4, 5}));
  EXPECT_EQ(ReadBytes(m_dir / Stub()), m_stub);
  EXPECT_TRUE(fs::is_empty(m_dir / "folder"));
  if (links) {
    EXPECT_TRUE(fs::is_symlink(m_dir / "link.exe"));
  }
  // Looks through the folder after all the builds above, forced and refused, for temporary files
  // with this mark in their names.
  for (const auto& item : fs::directory_iterator(m_dir.path()))
    EXPECT_EQ(item.path().filename().string().find(".partial-"), std::string::npos) << item.path();
}

// The texts kept in a patch: UTF-8 without control characters, a line end
// allowed in the description only. A text that is not is refused by its
// option, escaped, and nothing is written.
TEST_F(BuildCommandTest, TextsThatAreNotUTF8OrHoldControlCharactersAreRefused) {
  // A Windows command line is UTF-16: bytes that are no UTF-8 don't get there.
  const bool bytes = !testing_support::TargetPrograms().windows;
  // The second text is split into two literals because a hex escape takes every hex digit that
  // follows, so the 2 would join \x9b. Its bytes C2 9B are valid UTF-8 for the control character
  // U+009B, so it passes the encoding check and must fail the other one. In the description with
  // \r\n the carriage return at 3 is what is refused, as a line feed alone is allowed there.
  const struct {
    std::string option, text, says;
  } cases[] = {
      {"--name", bytes ? "\xff\xfe" : "\x1b", bytes ? "--name '\\xff\\xfe' is not UTF-8 (byte 0xFF at 0)"
                                               : "--name '\\x1b' holds a control character (U+001B at 0)"},
      {"--name", "Hair\xc2\x9b" "2J", "--name 'Hair\\xc2\\x9b2J' holds a control character (U+009B at 4)"},
      {"--version", "1.0\x1b[2J", "--version '1.0\\x1b[2J' holds a control character (U+001B at 3)"},
      {"--author", "Rin\nX", "--author 'Rin\\x0aX' holds a control character (U+000A at 3)"},
      {"--description", "one\r\ntwo", "--description 'one\\x0d\\x0atwo' holds a control character (U+000D at 3)"},
      {"--description", "tab\there", "--description 'tab\\x09here' holds a control character (U+0009 at 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.text);
    auto result = Build({"-o", Out(), "--stub", Stub(), c.option, c.text, "0:0:entry:entry.bin"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("linkpatch-tool: " + c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was written"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(m_dir / Out()));
  }
  // Any script, and lines in a description.
  auto built = Build({"-o", Out(), "--stub", Stub(), "--name", "Haarfarben \xc3\xa4 \xe6\x97\xa5", "--description",
                      "line one\nline two", "0:0:entry:entry.bin"});
  ASSERT_EQ(built.status, 0) << built.err;
  testing_support::ProcessOptions options;
  options.cwd = m_dir.path();
  // Reads the texts back with the show command, so this covers the way into the patch and out
  // again. The second description line is indented by 13 spaces, the width of "description: ".
  auto shown = testing_support::RunProcess(
      testing_support::TargetCommand(testing_support::TargetPrograms().tool, {"show", Out()}), options);
  EXPECT_NE(testing_support::Normalized(shown.out).find("name: Haarfarben \xc3\xa4 \xe6\x97\xa5\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(testing_support::Normalized(shown.out).find("description: line one\n             line two\n"),
            std::string::npos)
      << shown.out;
}

TEST_F(BuildCommandTest, HelpExplainsTheCommand) {
  auto result = Build({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The last phrase contains a line break, so it depends on where the help text wraps; rewrapping
  // that paragraph means changing it here as well.
  for (const char* text : {"usage: linkpatch-tool build", "ARCHIVE:POSITION:TYPE:FILE", "--stub", "--layout", "-o",
                           "33792", "exit status is then 2", "-f, --force", "--dir DIR", "editor backups",
                           "UTF-8 without\ncontrol characters"})
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

}  // namespace
