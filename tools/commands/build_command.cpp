// linkpatch-tool build: writes a patch executable.
#include <cstdio>
#include <system_error>

#include "patch/payload.h"
#include "platform/path.h"
#include "tools/io/atomic_file.h"
#include "tools/install/index_slices.h"
#include "tools/install/mod_files.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "patch/stub_counts.h"
#include "base/display_text.h"
#include "tools/cli/tool.h"

namespace tool {
namespace {

// The limits stated here are enforced in several places: archive numbers and type words in
// ParseEntry, the counts block in CountsStamp::Apply, the missing ENTRY in Build. A change to one
// of them needs a change to this text.
const char kBuildDescription[] =
    "Writes OUTPUT: a copy of STUB (default: the linkpatch program beside this\n"
    "tool) with a patch payload appended, marked executable.\n"
    "\n"
    "With --from, the entries come from the files under OUT, named as 'extract'\n"
    "names them (LINKDATA<k>/<position>.bin, <position>.motion.bin), compared with\n"
    "the same entries of the installation in DIR: an unchanged file makes no\n"
    "entry; a changed .bin a whole-entry patch, or a motion patch when every\n"
    "changed byte lies in the entry's motion block; a changed .motion.bin a\n"
    "motion patch. A file of another size, one that names no entry, a change to a\n"
    "compressed entry 0 (which no patch can reach) or no change at all is refused.\n"
    "No link below OUT is followed: a linked file is refused, a linked folder is\n"
    "left out and named on standard error.\n"
    "The patch is stamped with DIR's record counts (as --counts-from DIR), for the\n"
    "layout whose built-in counts DIR has (the first when neither or both), and\n"
    "records a CRC-32 of each target's contents in DIR. OUTPUT must not exist.\n"
    "\n"
    "Every patch keeps --name, --version, --author and --description, a CRC-32\n"
    "of its entry table and of every data block, for 'show', 'check' and 'apply'\n"
    "(the patcher itself never reads them).\n"
    "\n"
    "  ENTRY        ARCHIVE:POSITION:TYPE:FILE\n"
    "               ARCHIVE   0 to 4 (LINKDATA0.BIN .. LINKDATA4.BIN)\n"
    "               POSITION  the entry's position in its archive, from 0\n"
    "               TYPE      entry (or 0): FILE replaces the entry's stored bytes;\n"
    "                         motion (or 1): FILE (33792 bytes) replaces its motion block\n"
    "               FILE      the data; an empty file makes an entry with no effect\n"
    "\n"
    "The counts are stamped into the copy of STUB inside OUTPUT (STUB itself is\n"
    "not changed). A STUB without exactly one expected-counts block is refused,\n"
    "with or without --counts, and so is a build without ENTRY. Entries are\n"
    "applied in the order given. Nothing is written when any input is bad; the\n"
    "exit status is then 2.\n";

BuildEntry ParseEntry(const std::wstring& text) {
  BuildEntry entry;
  // A missing colon is carried along as npos, from a to b to c, so that one test of c covers all
  // three.
  size_t a = text.find(L':');
  size_t b = a == std::wstring::npos ? a : text.find(L':', a + 1);
  size_t c = b == std::wstring::npos ? b : text.find(L':', b + 1);
  // The npos test has to come first: npos + 1 wraps to 0 and would pass the size test. The second
  // half refuses an empty FILE, as in "0:3:entry:".
  if (c == std::wstring::npos || c + 1 >= text.size())
    throw UsageError("entry '" + Narrow(text) + "' is not ARCHIVE:POSITION:TYPE:FILE");
  entry.archive = ParseU32(text.substr(0, a), "archive number");
  if (entry.archive > 4) throw UsageError("entry '" + Narrow(text) + "': archive number above 4");
  entry.position = ParseU32(text.substr(a + 1, b - a - 1), "entry position");
  const std::wstring type = text.substr(b + 1, c - b - 1);
  if (type == L"entry" || type == L"0") {
    entry.type = PATCH_TYPE_ENTRY;
  } else if (type == L"motion" || type == L"1") {
    entry.type = PATCH_TYPE_MOTION;
  } else {
    throw UsageError("entry '" + Narrow(text) + "': type must be entry (0) or motion (1)");
  }
  const std::wstring file = text.substr(c + 1);
  // The name is kept beside the data so that an error from the building step can say which file it
  // is about.
  entry.name = Narrow(file);
  entry.data = ReadWholeFile(file, "");
  return entry;
}

// Counts to stamp into the stub copy: per table, whether it is given.
struct CountsStamp {
  // The flags tell a given table from one left alone; the arrays can't, as they start out as zeros
  // and 0 is also a number a user could give.
  bool haveA = false, haveB = false;
  uint32_t a[5] = {}, b[5] = {};
  std::wstring fromDir;
  // Set when the counts are to come from the installation in fromDir. They are read only in Apply,
  // because the layout that decides between a and b may not be known earlier.
  bool fromGiven = false;

  bool Any() const { return haveA || haveB || fromGiven; }

  // Takes one --counts value and may be called again for the other table: "A=1,2,3,4,5" fills a
  // and leaves b as it was. The length is tested before text[1] is read.
  void Parse(const std::wstring& text) {
    if (text.size() < 2 || text[1] != L'=' || (text[0] != L'A' && text[0] != L'B'))
      throw UsageError("--counts takes A=c0,c1,c2,c3,c4 or B=c0,c1,c2,c3,c4, not '" + Narrow(text) + "'");
    ParseCounts(text.substr(2), text[0] == L'A' ? a : b);
    (text[0] == L'A' ? haveA : haveB) = true;
  }

  // Writes the counts into the block in stub, for a patch of layout. The
  // block must be there (once) whether or not any counts are given: a stub
  // without it is no patcher this tool can make patches from.
  void Apply(std::vector<uint8_t>& stub, const std::string& stubName, uint32_t layout) {
    size_t offset = 0;
    std::string error;
    if (!FindCountsBlock(stub, stub.size(), &offset, &error)) {
      // A reason that starts with "holds" has no subject, so "it " goes before it to make a
      // sentence; other reasons are used as they are. rfind with position 0 tests just the start
      // of the string.
      const std::string reason = (error.rfind("holds", 0) == 0 ? "it " : "") + error;
      throw UsageError(Any() ? "stub " + stubName + " can't be stamped with record counts: " + reason
                             : "stub " + stubName + " is no linkpatch patcher: " + reason);
    }
    // With nothing to stamp the stub's bytes stay as they are, but only after the block was found
    // above.
    if (!Any()) return;
    // The installation gives counts for one table, the one of the patch's layout. The other may
    // still come from --counts: for the first layout, --counts-from together with B=... fills
    // both.
    if (fromGiven) {
      const Slices slices = ReadSlices(fromDir);
      const bool first = IsFirstLayout(layout);
      // Must come before the flag is set below, or it would fire on the table just filled. For the
      // same reason Apply can run only once on a stamp with fromGiven.
      if (first ? haveA : haveB) throw UsageError("--counts-from and --counts set the same table");
      for (int k = 0; k < 5; ++k) (first ? a : b)[k] = slices.archives[k].count;
      (first ? haveA : haveB) = true;
    }
    // Starts from the stub's own counts and replaces only the given tables, so with A alone the B
    // counts the stub was built with survive.
    ExpectedCounts counts = DecodeCounts(stub.data() + offset);
    for (int k = 0; k < 5; ++k) {
      if (haveA) counts.a[k] = a[k];
      if (haveB) counts.b[k] = b[k];
    }
    EncodeCounts(counts, stub.data() + offset);
  }
};

// The layout whose counts in the stub the installation in dir has: the
// second when only its counts match, else the first.
uint32_t LayoutOf(const std::vector<uint8_t>& stub, const std::string& stubName, const std::wstring& dir) {
  size_t offset = 0;
  std::string error;
  if (!FindCountsBlock(stub, stub.size(), &offset, &error))
    throw UsageError("stub " + stubName + " can't be stamped with record counts: it " + error);
  const ExpectedCounts counts = DecodeCounts(stub.data() + offset);
  const Slices slices = ReadSlices(dir);
  // Both start as true and one differing count among the five archives is enough to clear either,
  // so a partial match counts as none.
  bool first = true, second = true;
  for (int k = 0; k < 5; ++k) {
    first = first && counts.a[k] == slices.archives[k].count;
    second = second && counts.b[k] == slices.archives[k].count;
  }
  // Both matching, or neither, gives the first layout. Only a match of B alone gives the second,
  // whose number is one below LAYOUT_FIRST.
  return second && !first ? LAYOUT_FIRST - 1 : LAYOUT_FIRST;
}

// The common end of every build: the stub read and stamped, the payload and
// its information block appended, the executable written.
int WritePatch(const std::filesystem::path& output, std::filesystem::path stub, bool layoutGiven, uint32_t layout,
               CountsStamp& stamp, const std::vector<BuildEntry>& entries, const PatchInfo& info) {
  // An empty path means that no stub was chosen: the linkpatch program beside this tool is used.
  if (stub.empty()) stub = BesideTool("linkpatch");
  std::vector<uint8_t> stubBytes;
  std::string error;
  stubBytes = ReadWholeFile(platform::WidePath(stub), "stub");
  // A finished patch is a patcher with a payload at its end. Taking one as the stub would append a
  // second payload behind the first.
  if (CarriesPayload(stubBytes))
    throw UsageError("stub " + stub.u8string() + " carries a patch payload already: it is a patch, not a patcher");
  // Has to run before stamp.Apply: it compares the installation with the counts built into the
  // stub, and stamping overwrites them. A layout the user gave is never replaced.
  if (stamp.fromGiven && !layoutGiven) layout = LayoutOf(stubBytes, stub.u8string(), stamp.fromDir);
  stamp.Apply(stubBytes, stub.u8string(), layout);
  // Every entry's error names its data file; the stub's were found above.
  std::vector<uint8_t> patch;
  // AddPatchInfo extends the bytes BuildPatch made, so it runs only when that succeeded, and error
  // holds the message of whichever failed.
  if (!BuildPatch(stubBytes, layout, entries, &patch, &error) || !AddPatchInfo(&patch, info, &error))
    throw UsageError(error);
  // The only write in the build, left to the end so that bad input of any kind leaves no output
  // behind.
  WriteNewFile(platform::WidePath(output), patch, "patch", stamp.fromDir, NewFileKind::Executable);
  std::printf("%s: %zu entries, %zu bytes\n", DisplayText(output.u8string()).c_str(), entries.size(), patch.size());
  return 0;
}

}  // namespace

// Turns a plan made from edited files into a patch through the same WritePatch as a build from
// ENTRY operands. The installation compared against also supplies the counts and, unless the order
// gives a layout, the choice of layout. The order's information is copied, because the plan's
// record of the original contents is added to it.
int MakeModPatch(const ModPatchOrder& order, const ModPlan& plan) {
  CountsStamp stamp;
  stamp.fromDir = order.against;
  stamp.fromGiven = true;
  PatchInfo info = order.info;
  info.entries = plan.originals;
  return WritePatch(order.output, order.stub, order.layoutGiven, order.layout, stamp, plan.entries, info);
}

namespace {

// Has two ways to the same end: with --from the entries come from comparing folders, otherwise
// from the operands. The option combinations are checked before either reads any data.
int Build(const Invocation& in) {
  const std::filesystem::path output = PathOf(in.Value("--output"));
  const std::filesystem::path stub = ChosenStub(in);
  const bool layoutGiven = in.Has("--layout");
  // The default is only a starting value: with --counts-from or --from, WritePatch replaces it by
  // the layout the installation's counts point to.
  const uint32_t layout = layoutGiven ? ParseLayout(in.Value("--layout")) : LAYOUT_FIRST;
  const PatchInfo info = InfoFrom(in);
  if (output.empty()) throw UsageError("build needs -o OUTPUT (see 'linkpatch-tool build --help')");
  // True when exactly one of the two is given, so the test below needs to ask only for --from.
  if (in.Has("--from") != in.Has("--against"))
    throw UsageError("--from OUT and --against DIR go together (see 'linkpatch-tool build --help')");
  if (in.Has("--from")) {
    if (!in.operands().empty() || in.Has("--counts") || in.Has("--counts-from"))
      throw UsageError("build --from takes no ENTRY, --counts or --counts-from: DIR's counts are stamped");
    // Before the comparison, which reads the whole installation.
    RequireNewFilePath(platform::WidePath(output), in.Value("--against"), "patch");
    ModPatchOrder order{output, stub, layoutGiven, layout, in.Value("--against"), info};
    return MakeModPatch(order, PlanFromFiles(in.Value("--from"), in.Value("--against")));
  }
  CountsStamp stamp;
  for (const std::wstring& counts : in.Values("--counts")) stamp.Parse(counts);
  if (in.Has("--counts-from")) {
    stamp.fromDir = in.Value("--counts-from");
    stamp.fromGiven = true;
  }
  std::vector<BuildEntry> entries;
  // Keeps the order of the command line, which is the order the entries are applied in.
  for (const std::wstring& operand : in.operands()) entries.push_back(ParseEntry(operand));
  if (entries.empty())
    throw UsageError("build needs at least one ENTRY: a patch without entries changes nothing "
                     "(see 'linkpatch-tool build --help')");
  return WritePatch(output, stub, layoutGiven, layout, stamp, entries, info);
}

}  // namespace

// The least number of operands is 0 because --from takes none, so Build itself has to refuse an
// ordinary build without ENTRY. The closing true in the --counts option lets it be given more than
// once, and Build goes through all its values.
const Command kBuildCommand = {
    "build",
    "make a patch executable from data files or from edited extracted entries",
    "-o OUTPUT [--stub STUB|--windows] [--layout first|second|N]\n"
    "                            [--counts A|B=c0,c1,c2,c3,c4]... [--counts-from DIR] ENTRY...\n"
    "       linkpatch-tool build -o OUTPUT --from OUT --against DIR [--stub STUB|--windows] [--layout ...]",
    kBuildDescription,
    WithInfoOptions({
        {"--output", "-o", "OUTPUT", "the patch executable to write"},
        {"--stub", nullptr, "STUB", "the patcher program to append the payload to"},
        {"--windows", nullptr, nullptr,
         "build on the Windows patcher the release carries\n(share/linkpatch/linkpatch.exe), for players on Windows"},
        {"--layout", nullptr, "LAYOUT",
         "the game data layout the patch is for: first (layout\nvariant 2, the default), second (variant 1), or a\n"
         "layout variant number"},
        {"--counts", nullptr, "A|B=c0,c1,c2,c3,c4",
         "the record counts the patch's patcher expects in the\nfirst (A) or second (B) layout, in place of those it\n"
         "was built with",
         true},
        {"--counts-from", nullptr, "DIR",
         "the record counts of the installation in DIR, for the\npatch's layout (A for the first, B for the second)"},
        {"--from", nullptr, "OUT", "the folder of extracted entries, edited, to make the\npatch from"},
        {"--against", nullptr, "DIR", "the installation the files under OUT are compared with"},
    }),
    0,
    kAnyCount,
    Build,
};

}  // namespace tool
