// linkpatch-tool sample: writes a small sample installation, and the data
// files of a sample patch for it.
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "patch/expected_counts.h"
#include "patch/payload.h"
#include "platform/new_file.h"
#include "archive/motion.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "testdata/gamegen.h"
#include "base/display_text.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

// Makes a sample installation of generated archives and an index and, on request, data files for a
// patch that fits it. Sample settles the record counts first, from --counts or from the
// compiled-in ones for the layout, then looks for files that are in the way, and only then writes.
// The game files are all begun, then filled through one callback, then committed; the patch data
// follows. The counts also decide which data files can exist, and the same test is made in the
// check beforehand and in the writing loop, so the two must stay in step.
const char kSampleDescription[] =
    "Writes a sample installation into DIR: LINKDATA0.BIN .. LINKDATA4.BIN and\n"
    "LINKDATA.idx, with plain, compressed and motion entries. The record counts are\n"
    "those the patcher beside this tool expects for the layout (default: first),\n"
    "or the counts given. It writes only new files: when any of them exists,\n"
    "nothing is written.\n"
    "\n"
    "With --data, also writes into DATADIR the data files of a sample patch, named\n"
    "after the entry each replaces:\n"
    "  entry-a0-p0.bin   archive 0, entry 0 (plain): all its bytes\n"
    "  entry-a1-p1.bin   archive 1, entry 1 (compressed): all its bytes\n"
    "  motion-a2-p2.bin  archive 2, entry 2 (plain): its motion block\n"
    "  motion-a3-p3.bin  archive 3, entry 3 (compressed): its motion block\n"
    "A file whose entry the counts leave out (archive 3 of three entries, say) is\n"
    "not written, and the tool names it.\n";

// The sample patch's data files, in the order the help lists them: file n
// replaces entry n of archive n (or its motion block).
const char* const kDataFiles[] = {"entry-a0-p0.bin", "entry-a1-p1.bin", "motion-a2-p2.bin", "motion-a3-p3.bin"};
// The loops use this index as an archive number into counts as well, so the list must not grow
// longer than ARCHIVE_COUNT.
const size_t kDataFileCount = sizeof kDataFiles / sizeof kDataFiles[0];

// Fills n bytes by repeating text: with the 23 characters of "linkpatch sample patch ", byte 23 is
// 'l' again. text must not be empty, since its length is the divisor.
gamegen::Bytes Marked(size_t n, const char* text) {
  gamegen::Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(text[i % std::char_traits<char>::length(text)]);
  return bytes;
}

// All checks that can refuse the request, from the options to the files already there, come before
// the first game file is begun. Only the folder DIR itself may have been created by then.
int Sample(const Invocation& in) {
  const std::filesystem::path dir = PathOf(in.Dir(0));
  const std::filesystem::path dataDir = PathOf(in.Value("--data"));
  // The layout serves only to choose between the two sets of compiled counts; with --counts it is
  // parsed but changes nothing in the output.
  const uint32_t layout = in.Has("--layout") ? ParseLayout(in.Value("--layout")) : LAYOUT_FIRST;
  const bool haveCounts = in.Has("--counts");
  uint32_t counts[ARCHIVE_COUNT];
  if (haveCounts) ParseCounts(in.Value("--counts"), counts);
  if (dir.empty()) throw UsageError("sample needs DIR (see 'linkpatch-tool sample --help')");
  if (!haveCounts) {
    const ExpectedCounts compiled = CompiledExpectedCounts();
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) counts[k] = IsFirstLayout(layout) ? compiled.a[k] : compiled.b[k];
  }
  // Holds for given and compiled counts alike.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (counts[k] < 1) throw UsageError("a sample archive needs at least one entry");

  std::error_code ec;
  // The error code isn't looked at here; whether DIR is a folder afterwards is what decides, and
  // that covers a folder that was there before.
  std::filesystem::create_directories(dir, ec);
  if (!platform::IsDirectory(platform::WidePath(dir)))
    throw UsageError(dir.u8string() + ": can't be made a folder; nothing was written");
  // A folder that holds game files already is someone's installation.
  for (const std::filesystem::directory_entry& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::wstring name = platform::WidePath(item.path().filename());
    std::wstring upper;
    // Uppercases ASCII letters only, so the test below catches "LinkData.idx" as well as
    // "LINKDATA0.BIN". It is a test of the prefix: "old-linkdata.bin" doesn't stop the command.
    for (wchar_t c : name) upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    if (upper.rfind(L"LINKDATA", 0) == 0)
      throw UsageError(dir.u8string() + " holds " + WideToUtf8(name) +
                       " already: sample writes only new files; nothing was written");
  }
  // If the folder can't be opened, the iterator starts at its end and the loop runs zero times, so
  // without this check an unreadable folder would pass for an empty one.
  if (ec) throw UsageError(dir.u8string() + ": can't be read (" + ec.message() + "); nothing was written");
  if (!dataDir.empty())
    for (size_t n = 0; n < kDataFileCount; ++n) {
      // File n needs entry n of archive n, which exists only if the count is above n. With three
      // entries in archive 3, motion-a3-p3.bin won't be written, so an old one is not in the way.
      if (counts[n] <= n) continue;
      const std::filesystem::path target = dataDir / kDataFiles[n];
      if (platform::PathExists(platform::WidePath(target)))
        throw UsageError(target.u8string() + " exists already: sample writes only new files; nothing was written");
    }
  // Every file begun (its name checked, its temporary made) before anything
  // is generated; then the installation is made one entry at a time, each
  // archive and the index streamed to its file, and all six put in place.
  std::vector<std::unique_ptr<NewFileWriter>> files;
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    // The position in files is the game file's number, which the callback below uses to find the
    // writer for each piece.
    files.push_back(std::make_unique<NewFileWriter>(platform::WidePath(dir / GameFileName(f)), "game file",
                                                    NewFileKind::GameFile));
    files.back()->Begin();
  }
  gamegen::StreamSampleInstallation(counts, gamegen::SampleOptions(),
                                    [&](uint32_t f, const uint8_t* bytes, size_t n) { files[f]->Write(bytes, n); });
  // Reached only when everything has been generated; an exception before this point leaves all of
  // them uncommitted.
  for (const std::unique_ptr<NewFileWriter>& file : files) file->Commit();
  std::printf("sample installation in %s: %u, %u, %u, %u, %u records\n", DisplayText(dir.u8string()).c_str(), counts[0],
              counts[1], counts[2], counts[3], counts[4]);
  if (dataDir.empty()) return 0;

  // The data files come after the installation is in place, which is why their names were checked
  // before it was begun.
  std::filesystem::create_directories(dataDir, ec);
  const char* text = "linkpatch sample patch ";
  std::string leftOut;
  for (size_t n = 0; n < kDataFileCount; ++n) {
    if (counts[n] > n) {
      // The two whole entries take their entry's length, the motion blocks theirs.
      const size_t length =
          n < 2 ? static_cast<size_t>(gamegen::SampleEntry(static_cast<uint32_t>(n), static_cast<uint32_t>(n)).size)
                : MOTION_BLOCK_LENGTH;
      WriteNewFile(platform::WidePath(dataDir / kDataFiles[n]), Marked(length, text), "data file");
    } else {
      // Gathers text such as "motion-a3-p3.bin (LINKDATA3.BIN holds 3 entries)", so that a file
      // left out is named rather than silently missing.
      leftOut += leftOut.empty() ? "" : ", ";
      leftOut += std::string(kDataFiles[n]) + " (LINKDATA" + std::to_string(n) + ".BIN holds " +
                 std::to_string(counts[n]) + (counts[n] == 1 ? " entry)" : " entries)");
    }
  }
  std::printf("sample patch data in %s\n", DisplayText(dataDir.u8string()).c_str());
  if (!leftOut.empty()) std::printf("not written, for want of the entry: %s\n", leftOut.c_str());
  return 0;
}

}  // namespace

// DIR may come as an operand or through --dir, so no operand is required here and Sample itself
// refuses when neither is given.
const Command kSampleCommand = {
    "sample",
    "make a sample game installation (and data for a sample patch)",
    "DIR [--layout first|second]\n"
    "                             [--counts c0,c1,c2,c3,c4] [--data DATADIR]",
    kSampleDescription,
    {
        {"--dir", nullptr, "DIR", "the folder to write the installation into (or DIR)"},
        {"--layout", nullptr, "LAYOUT", "first (the default) or second: whose record counts\nto use"},
        {"--counts", nullptr, "c0,c1,c2,c3,c4", "the five archives' record counts (one or more each)"},
        {"--data", nullptr, "DATADIR", "also write the data files of a sample patch into DATADIR"},
    },
    0,
    1,
    Sample,
};

}  // namespace tool
