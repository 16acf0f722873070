// linkpatch-tool build: writes a patch executable.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "patch/payload.h"
#include "archive/worker_pool.h"
#include "archive/game_files.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "install/extract_manifest.h"
#include "install/game_entries.h"
#include "journal/undo_format.h"
#include "install/index_slices.h"
#include "install/mod_files.h"
#include "cli/mod_patch.h"
#include "patch/patch_builder.h"
#include "patch/patch_info.h"
#include "patch/stub_counts.h"
#include "base/display_text.h"
#include "cli/stock_source.h"
#include "cli/json.h"
#include "manager/ledger_store.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace {

// Shown for build --help through kBuildCommand. The refusals it promises are made in Build,
// CheckAgainst, RequireExtractedInstallation and WritePatch, so a change to those rules needs a
// change here too.
const char kBuildDescription[] =
    "Writes OUTPUT: a copy of STUB (default: the linkpatch program beside this\n"
    "tool) with a patch payload appended, marked executable.\n"
    "\n"
    "With --from, the entries come from the files under OUT, named as 'extract'\n"
    "names them (LINKDATA<k>/<position>.bin, <position>.motion.bin). When OUT holds\n"
    "extract's manifest (linkpatch-extract.json), a file it lists is changed\n"
    "exactly when its size or CRC-32 differs from the manifest's, whatever the\n"
    "installation holds now (an untouched twin .bin or .motion.bin is no change),\n"
    "and the patch is made for the contents extracted. The installation is then\n"
    "the one in DIR (--against DIR or --dir DIR) or else the current directory,\n"
    "and must be the one extracted from (its archives' lengths and index, as an\n"
    "undo file records them, or as one beside its archives records them before\n"
    "its patch): another is refused, saying where it differs. A damaged or\n"
    "changed manifest is refused. Without a manifest (or for a file it does not\n"
    "list) each file is compared with the same entry of the installation in DIR,\n"
    "which must be given. An unchanged file makes no entry; a changed .bin a\n"
    "whole-entry patch, or a motion patch when every changed byte lies in the\n"
    "entry's motion block; a changed .motion.bin a motion patch. A file of\n"
    "another size, one in a LINKDATA<k> folder that names no entry, a change to\n"
    "a compressed entry 0 (which no patch can reach) or no change at all is\n"
    "refused. Left out, and named on standard error: hidden files and folders\n"
    "(.name), editor backups (name~, *.swp, *.bak) and everything outside the\n"
    "folders LINKDATA0 .. LINKDATA4 (but a name in OUT that starts with\n"
    "LINKDATA, as LINKDATA5 does, is refused).\n"
    "No link below OUT is followed: a linked file is refused, a linked folder is\n"
    "left out and named on standard error.\n"
    "The patch is stamped with DIR's record counts (as --counts-from DIR), for the\n"
    "layout whose built-in counts DIR has (the first when neither or both), and\n"
    "records a CRC-32 of each target's contents in DIR (with a manifest: as\n"
    "extracted).\n"
    "\n"
    "When DIR has mods installed (undo files beside its archives), build works\n"
    "against its stock contents: every patch in the files is taken out in memory,\n"
    "newest first, from the original bytes its undo file holds, and DIR is read as\n"
    "it was before them; nothing on disk changes. One line on standard error says\n"
    "so and names the undo files. An undo file that is damaged or can't be undone\n"
    "there refuses the build, saying why. --against-current takes DIR as it\n"
    "stands, mods and all.\n"
    "\n"
    "With ENTRY operands and an installation (--against DIR or --dir DIR), each\n"
    "entry is checked against DIR as the patch run will find it there: a position\n"
    "past its archive's last entry, a data file of another size than the entry\n"
    "(for an entry patch), a motion patch for an entry without a motion block\n"
    "and a change to a compressed entry 0 are refused by name, and the patch is\n"
    "stamped with DIR's record counts, as --counts-from DIR does (unless --counts\n"
    "or --counts-from is given).\n"
    "\n"
    "OUTPUT must not exist; with --force a file there is replaced (the new patch\n"
    "is written beside it and renamed over it whole), but never a game file, a\n"
    "folder or anything but a regular file.\n"
    "\n"
    "Every patch keeps --name, --version, --author and --description, a CRC-32\n"
    "of its entry table and of every data block, for 'show', 'check' and 'apply'\n"
    "(the patcher itself never reads them). The texts must be UTF-8 without\n"
    "control characters; --description may hold line ends (\\n).\n"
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
    "exit status is then 2.\n"
    "\n"
    "With --json, standard output holds one JSON document in place of the line:\n"
    "the patch, its length, stub and layout, and each entry with where its data\n"
    "came from (see docs/JSON.md).\n";

// Splits at the first three colons only, so FILE may hold colons itself. In "1:20:motion:m.bin"
// they stand at 1, 4 and 11: the archive is "1", the position "20", the type "motion" and the file
// "m.bin". The data is read here too, so the entry needs its file no more afterwards.
BuildEntry ParseEntry(const std::wstring& text) {
  BuildEntry entry;
  size_t a = text.find(L':');
  // A missing colon is handed on as npos, so testing c alone finds any shortage. Searching on from
  // npos + 1 instead would wrap to 0 and find the earlier colons again.
  size_t b = a == std::wstring::npos ? a : text.find(L':', a + 1);
  size_t c = b == std::wstring::npos ? b : text.find(L':', b + 1);
  if (c == std::wstring::npos || c + 1 >= text.size())
    throw UsageError("entry '" + WideToUtf8(text) + "' is not ARCHIVE:POSITION:TYPE:FILE");
  entry.archive = ParseU32(text.substr(0, a), "archive number");
  // Five archives, numbered from 0. The position has no such fixed limit: it depends on the
  // installation, and CheckAgainst tests it when one is given.
  if (entry.archive > 4) throw UsageError("entry '" + WideToUtf8(text) + "': archive number above 4");
  entry.position = ParseU32(text.substr(a + 1, b - a - 1), "entry position");
  const std::wstring type = text.substr(b + 1, c - b - 1);
  if (type == L"entry" || type == L"0") {
    entry.type = PATCH_TYPE_ENTRY;
  } else if (type == L"motion" || type == L"1") {
    entry.type = PATCH_TYPE_MOTION;
  } else {
    throw UsageError("entry '" + WideToUtf8(text) + "': type must be entry (0) or motion (1)");
  }
  const std::wstring file = text.substr(c + 1);
  // Kept for messages and for "from" in the JSON document; the builder's errors name the entry by
  // it.
  entry.name = WideToUtf8(file);
  entry.data = ReadWholeFile(file, "");
  return entry;
}

// Counts to stamp into the stub copy: per table, whether it is given.
struct CountsStamp {
  // A table whose flag is false is left as the stub has it, so one patch may stamp A, B, both or
  // neither. The flags are needed because a count of 0 can't be told from one not given.
  bool haveA = false, haveB = false;
  uint32_t a[ARCHIVE_COUNT] = {}, b[ARCHIVE_COUNT] = {};
  // fromGiven is separate from fromDir because the folder may be empty and still be meant: with a
  // manifest and no DIR, MakeModPatch passes the empty name on for the current directory.
  std::wstring fromDir;
  bool fromGiven = false;

  // Counts asked for from a folder are included before they are read: haveA and haveB change for
  // them only inside Apply.
  bool Any() const { return haveA || haveB || fromGiven; }

  // Called once for each --counts, so A and B can both be given. The length is tested before
  // text[1] is looked at; "A=" passes here and leaves its empty list to ParseCounts.
  void Parse(const std::wstring& text) {
    if (text.size() < 2 || text[1] != L'=' || (text[0] != L'A' && text[0] != L'B'))
      throw UsageError("--counts takes A=c0,c1,c2,c3,c4 or B=c0,c1,c2,c3,c4, not '" + WideToUtf8(text) + "'");
    // The letter picks the array and the flag alike, and the flag is set only after ParseCounts
    // has returned without throwing.
    ParseCounts(text.substr(2), text[0] == L'A' ? a : b);
    (text[0] == L'A' ? haveA : haveB) = true;
  }

  // Writes the counts into the block in stub, for a patch of layout. The
  // block must be there (once) whether or not any counts are given: a stub
  // without it is no patcher this tool can make patches from.
  void Apply(std::vector<uint8_t>& stub, const std::string& stubName, uint32_t layout) {
    size_t offset = 0;
    std::string error;
    // Searched for even when there is nothing to stamp, because this is also the test that the
    // stub is a patcher at all. offset is then where the block starts in stub.
    if (!FindCountsBlock(stub, stub.size(), &offset, &error)) {
      // rfind from position 0 is a test for a prefix: an error that starts with "holds" lacks a
      // subject and gets "it " before it, while other errors stand as they are.
      const std::string reason = (error.rfind("holds", 0) == 0 ? "it " : "") + error;
      throw UsageError(Any() ? "stub " + stubName + " can't be stamped with record counts: " + reason
                             : "stub " + stubName + " is no linkpatch patcher: " + reason);
    }
    // Leaves the stub's built-in counts untouched, now that the block is known to be there.
    if (!Any()) return;
    // An installation has one count per archive, and they go into the table of the patch's layout
    // alone: A for the first, B for the second. This is why layout must be settled before Apply is
    // called.
    if (fromGiven) {
      const Slices slices = ReadSlices(fromDir);
      const bool first = IsFirstLayout(layout);
      // Only the same table clashes. For the first layout, --counts-from with --counts A=... is
      // refused, but with --counts B=... both are stamped: A from the folder, B from the option.
      if (first ? haveA : haveB) throw UsageError("--counts-from and --counts set the same table");
      for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) (first ? a : b)[k] = slices.archives[k].count;
      (first ? haveA : haveB) = true;
    }
    // Read, changed and written back as a whole, so the counts of a table that was not given
    // survive from the stub.
    ExpectedCounts counts = DecodeCounts(stub.data() + offset);
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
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
  // These must be the stub's own counts, read before CountsStamp::Apply: once a table is stamped
  // from dir it would match dir whatever the patcher was built for.
  const ExpectedCounts counts = DecodeCounts(stub.data() + offset);
  const Slices slices = ReadSlices(dir);
  // One differing archive of the five is enough to rule a layout out.
  bool first = true, second = true;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    first = first && counts.a[k] == slices.archives[k].count;
    second = second && counts.b[k] == slices.archives[k].count;
  }
  // The second layout is the variant number just below the first. It is chosen only when B matches
  // and A does not; when both match, or neither, the first is the answer.
  return second && !first ? LAYOUT_FIRST - 1 : LAYOUT_FIRST;
}

std::string Size(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Refuses an entry given by hand that the patch run would refuse in the
// installation in dir: a position past its archive's last entry, data of
// another size than the entry's plain contents (an entry patch), a motion
// patch for an entry that holds no motion block, a compressed entry 0 (never
// expanded). An empty data file makes an entry without effect: only its
// position is checked.
void CheckAgainst(const std::vector<BuildEntry>& entries, const std::wstring& dir) {
  // One reader serves all entries. Each entry is checked against the installation alone, not
  // against what earlier entries in the list would change, and the first refusal ends the build.
  GameEntries game(dir);
  const std::string in = " in " + WideToUtf8(dir) + "; nothing was written";
  for (const BuildEntry& e : entries) {
    const std::string target = EntryName(e.archive, e.position);
    const std::string what = e.name + ": " + target;
    const uint32_t count = game.Count(e.archive);
    // Positions count from 0, so with 10 entries 9 is the last good one and 10 is refused. This
    // comes before any read, and before the empty-file case, which still needs a real position.
    if (e.position >= count)
      throw UsageError(what + ": no such entry: " + GameFileName(e.archive) + " holds " +
                       std::to_string(count) + (count == 1 ? " entry" : " entries") + in);
    if (e.data.empty()) continue;
    // Filled with the plain contents, so for a compressed entry the sizes compared below are the
    // expanded ones, not those stored in the archive.
    ByteVector contents;
    if (!game.ReadPlain(e.archive, e.position, &contents))
      throw UsageError(what + ": the entry does not read (damaged)" + in);
    if (e.type == PATCH_TYPE_MOTION) {
      // Needed for the call only; what counts here is whether a motion block was found, not where
      // it lies.
      MotionPlace place;
      if (!game.HoldsMotionBlock(e.archive, e.position, contents, &place))
        throw UsageError(what + ": the entry holds no motion block" + in);
    } else if (e.data.size() != contents.size()) {
      throw UsageError(e.name + ": " + Size(e.data.size()) + ", but " + target + " holds " + Size(contents.size()) +
                       " (a patch keeps an entry's size)" + in);
    }
    // Applies to both patch types. Compressed entries at other positions pass. Since the size is
    // compared first, a data file of the wrong size for a compressed entry 0 is reported for its
    // size.
    if (e.position == 0 && game.Compressed(e.archive, e.position))
      throw UsageError(what + ": stored compressed, and entry 0 of an archive is never expanded, so no patch can "
                              "change it" + in);
  }
  StopHelpers();
}

// build --json and diff --json: the patch written and its entries.
void PrintPatchJson(const std::filesystem::path& output, const std::filesystem::path& stub, size_t length,
                    uint32_t layout, const std::vector<BuildEntry>& entries) {
  // length is the size of the finished executable, stub and information block included, not of the
  // payload alone. Standard output must carry nothing besides this document, so notes go to
  // standard error.
  Json document;
  document["patch"] = WideToUtf8(platform::WidePath(output));
  document["length"] = length;
  document["stub"] = WideToUtf8(platform::WidePath(stub));
  document["layoutVariant"] = layout;
  document["layout"] = IsFirstLayout(layout) ? "first" : "second";
  Json listed = Json::array();
  for (size_t n = 0; n < entries.size(); ++n) {
    const BuildEntry& e = entries[n];
    // "table" is the entry's place in the list, from 0, which is the order the entries are applied
    // in. storedIndex depends on the layout, so the caller must pass the layout the patch was
    // built for, which may differ from the default Build started with.
    listed.push_back({{"table", n},
                      {"archive", e.archive},
                      {"position", e.position},
                      {"storedIndex", StoredIndex(e.archive, e.position, layout)},
                      {"type", e.type == PATCH_TYPE_MOTION ? "motion" : "entry"},
                      {"dataLength", e.data.size()},
                      {"from", e.name}});
  }
  document["entries"] = std::move(listed);
  std::fputs(JsonText(document).c_str(), stdout);
}

// The common end of every build: the stub read and stamped, the payload and
// its information block appended, the executable written (a file there is
// to it as existing says; installation is the folder whose game files it
// must not be); one line printed, or with json the document.
int WritePatch(const std::filesystem::path& output, std::filesystem::path stub, bool layoutGiven, uint32_t layout,
               CountsStamp& stamp, const std::vector<BuildEntry>& entries, const PatchInfo& info,
               const std::wstring& installation, Existing existing, bool json) {
  // An empty stub means that none was chosen. It is filled in before anything else because the
  // comparison with the output, the messages and the JSON document all use the final path.
  if (stub.empty()) stub = BesideTool("linkpatch");
  std::vector<uint8_t> stubBytes;
  std::string error;
  stubBytes = ReadWholeFile(platform::WidePath(stub), "stub");
  // --force must not turn the patcher itself into a patch.
  if (platform::SameFile(platform::WidePath(output), platform::WidePath(stub)))
    throw UsageError("patch " + output.u8string() + ": that is the stub the patch is built on; nothing was written");
  // Checked before stamping and appending: a finished patch is itself a patcher with a payload at
  // its end, and building on it would put a second payload after the first.
  if (CarriesPayload(stubBytes))
    throw UsageError("stub " + stub.u8string() + " carries a patch payload already: it is a patch, not a patcher");
  // Without --layout, the folder the counts come from decides the layout. This has to run before
  // stamp.Apply, which overwrites one of the tables LayoutOf compares and needs the layout to know
  // which. A layout given by the user is kept even when the counts suit the other.
  if (stamp.fromGiven && !layoutGiven) layout = LayoutOf(stubBytes, stub.u8string(), stamp.fromDir);
  // Called with or without counts, since it also refuses a stub that lacks the counts block. It
  // changes the bytes in memory; the stub file stays as it is.
  stamp.Apply(stubBytes, stub.u8string(), layout);
  // Every entry's error names its data file; the stub's were found above.
  std::vector<uint8_t> patch;
  // The information block is added only to a payload that was built, as || stops at the first
  // failure. Whichever step fails has filled error.
  if (!BuildPatch(stubBytes, layout, entries, &patch, &error) || !AddPatchInfo(&patch, info, &error))
    throw UsageError(error);
  // The first and only write. Everything that can refuse the stub, the counts or the entries has
  // run by now on bytes in memory, so a refusal up to here leaves OUTPUT as it was.
  WriteNewFile(platform::WidePath(output), patch, "patch", installation, NewFileKind::Executable, existing);
  if (json) {
    PrintPatchJson(output, stub, patch.size(), layout, entries);
    return 0;
  }
  std::printf("%s: %zu entries, %zu bytes\n", DisplayText(output.u8string()).c_str(), entries.size(), patch.size());
  return 0;
}

}  // namespace

namespace {

// The installation an undo file was made for, as it was before its apply.
InstallationIdentity IdentityBefore(const UndoData& undo) {
  // Gives the same kind of value as IdentifyInstallation, so that RequireExtractedInstallation can
  // compare both with the manifest's by ==.
  InstallationIdentity identity;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    identity.archiveLength[k] = undo.archives[k].originalLength;
    identity.firstRecord[k] = undo.archives[k].firstRecord;
    identity.recordCount[k] = undo.archives[k].recordCount;
  }
  // The undo file holds the original index bytes themselves, so their length and checksum are
  // worked out here. The checksum must be made in the same way as the manifest's, or no undo file
  // would match.
  identity.indexLength = undo.index.size();
  identity.indexCrc = Crc32(undo.index.data(), undo.index.size());
  return identity;
}

// Refuses an installation in dir (empty: the current directory) that is
// not the one the manifest of OUT was extracted from: neither as it stands
// nor before the patch of an undo file beside its archives (a patch that
// expanded entries changes the index and archives' lengths). stock: dir is
// read in its stock contents (see StockSource).
void RequireExtractedInstallation(const ExtractManifest& manifest, const std::wstring& dir, const std::wstring& out,
                                  bool stock) {
  InstallationIdentity now;
  // A failure for a folder the user named is passed on unchanged. With no folder named, the
  // current directory was only a default, so the message says instead how to name the right one.
  try {
    now = IdentifyInstallation(dir);
  } catch (const Failure& e) {
    if (!dir.empty()) throw;
    throw UsageError(std::string("build --from: the current directory holds no installation to build for (") +
                     e.what() + "): give the one " + PathOf(out).u8string() +
                     " was extracted from with --against DIR; nothing was written");
  }
  // The usual case; the undo files are read only when the installation differs from the manifest.
  if (now == manifest.installation) return;
  namespace fs = std::filesystem;
  // A folder that can't be opened, such as a mods folder that does not exist, gives an empty
  // iteration through ec instead of throwing. It then counts as holding no undo files.
  std::error_code ec;
  // An empty path can't be iterated, so the current directory needs its name here.
  const fs::path folder = dir.empty() ? fs::path(".") : PathOf(dir);
  // The undo files beside the archives, and the journals in the mods folder.
  for (const fs::path& where : {folder, folder / platform::NativePath(kModsFolder)}) {
    std::error_code link;
    // The mods folder is not followed when it is a link, but the installation folder itself may be
    // one, as the user chose it.
    if (where != folder && fs::is_symlink(where, link)) continue;
    for (const auto& item : fs::directory_iterator(where, ec)) {
      std::error_code kind;
      // is_regular_file follows links and would accept a link to a file, so links are ruled out by
      // a test of their own.
      if (item.path().extension() != ".undo" || !item.is_regular_file(kind) || item.is_symlink(kind)) continue;
      try {
        // Any one match is enough, not just the newest or oldest. With mods 1 and 2 applied in
        // turn, the undo file of 1 matches files extracted before both, and that of 2 matches
        // files extracted between them.
        if (IdentityBefore(ReadUndoFile(platform::WidePath(item.path()))) == manifest.installation) return;
      } catch (const Failure&) {
        // A damaged undo file tells nothing of the installation.
      }
    }
  }
  const fs::path manifestPath = PathOf(out) / fs::u8path(kManifestName);
  // Compares with the installation as it stands now, since no single undo file is the right one to
  // report. The remark on --against-current is added only when stock contents were read, where
  // files extracted with mods in place would differ.
  throw UsageError((dir.empty() ? std::string("the current directory") : WideToUtf8(dir)) +
                   " is not the installation " + PathOf(out).u8string() + " was extracted from (" +
                   manifestPath.u8string() + "): " + IdentityDifference(now, manifest.installation) +
                   (stock ? " (in its stock contents; files extracted with --against-current are built with it too)"
                          : "") +
                   "; give that installation with --against DIR; nothing was written");
}

}  // namespace

// The end of a build whose entries were found by comparing files. The counts come from the order's
// folder without being asked for, so unless a layout was given WritePatch also picks it by that
// folder.
int MakeModPatch(const ModPatchOrder& order, const ModPlan& plan) {
  CountsStamp stamp;
  stamp.fromDir = order.against;
  stamp.fromGiven = true;
  PatchInfo info = order.info;
  // What the plan recorded of the targets goes into the information block along with the user's
  // texts. The order is const, so a copy is filled in. Builds from ENTRY operands pass their
  // PatchInfo on without this step.
  info.entries = plan.originals;
  return WritePatch(order.output, order.stub, order.layoutGiven, order.layout, stamp, plan.entries, info,
                    order.against, order.existing, order.json);
}

namespace {

// Has two forms that meet in WritePatch: --from compares a folder of files with the installation
// and goes through MakeModPatch, while ENTRY operands are parsed and checked here. Refusals are
// thrown, so a return means that the patch was written.
int Build(const Invocation& in) {
  const std::filesystem::path output = PathOf(in.Value("--output"));
  const std::filesystem::path stub = ChosenStub(in);
  const bool layoutGiven = in.Has("--layout");
  // Without --layout this is only a starting value: WritePatch replaces it when the counts come
  // from a folder. layoutGiven travels with it for that reason.
  const uint32_t layout = layoutGiven ? ParseLayout(in.Value("--layout")) : LAYOUT_FIRST;
  if (output.empty()) throw UsageError("build needs -o OUTPUT (see 'linkpatch-tool build --help')");
  const PatchInfo info = InfoFrom(in);
  // Forceable still refuses a file that is there, and is kept apart from Replace so that the
  // writer knows which command it serves: one where --force exists.
  const Existing existing = in.Has("--force") ? Existing::Replace : Existing::Forceable;
  // The installation the entries are for: --against (the older name) or --dir.
  if (in.Has("--against") && in.Has("--dir"))
    throw UsageError("--against DIR and --dir DIR both name the installation: give one");
  const bool haveDir = in.Has("--against") || in.Has("--dir");
  // With neither option, haveDir is what tells that no folder was named; only a manifest allows
  // the --from form to go on then, with the current directory.
  const std::wstring dir = in.Has("--against") ? in.Value("--against") : in.Value("--dir");
  if (in.Has("--from")) {
    if (!in.operands().empty() || in.Has("--counts") || in.Has("--counts-from"))
      throw UsageError("build --from takes no ENTRY, --counts or --counts-from: DIR's counts are stamped");
    const std::wstring from = in.Value("--from");
    ExtractManifest manifest;
    // Whether a manifest was read changes the rules: with one, DIR may be left out but must be the
    // installation extracted from; without one, DIR is required and is what the files are compared
    // with.
    const bool haveManifest = ReadManifest(from, &manifest);
    if (!haveDir && !haveManifest)
      throw UsageError("--from OUT needs the installation to compare with: --against DIR (OUT holds no " +
                       std::string(kManifestName) + " of extract; see 'linkpatch-tool build --help')");
    // Must come before all that reads DIR and live until the patch is written, so that the
    // identity check, the comparison and the record counts see the same contents: stock, or as it
    // stands with --against-current.
    const StockSource source(dir, in.Has("--against-current"));
    if (haveManifest) RequireExtractedInstallation(manifest, dir, from, source.Active());
    // Before the comparison, which reads the whole installation.
    RequireNewFilePath(platform::WidePath(output), dir, "patch", NewFileKind::Executable, existing);
    // Filled by position, so the values must stay in the order of ModPatchOrder's members.
    ModPatchOrder order{output, stub, layoutGiven, layout, dir, info, existing, in.Has("--json")};
    // The manifest is passed on only when one was read; a null pointer makes the plan compare with
    // DIR itself. The notes go to standard error to keep the JSON document on standard output
    // whole.
    return MakeModPatch(order, PlanFromFiles(from, dir, haveManifest ? &manifest : nullptr, [](const std::string& line) {
                          std::fprintf(stderr, "linkpatch-tool: %s\n", line.c_str());
                        }));
  }
  CountsStamp stamp;
  for (const std::wstring& counts : in.Values("--counts")) stamp.Parse(counts);
  // An explicit --counts-from wins over DIR. --counts of either table also turns off the stamping
  // from DIR: with --dir DIR --counts B=..., table A keeps the stub's counts.
  if (in.Has("--counts-from")) {
    stamp.fromDir = in.Value("--counts-from");
    stamp.fromGiven = true;
  } else if (haveDir && !in.Has("--counts")) {
    // Made for DIR: for its record counts too, as the patch run will find them.
    stamp.fromDir = dir;
    stamp.fromGiven = true;
  }
  std::vector<BuildEntry> entries;
  // Operand order is kept, as it is the order in which the entries are applied. Every data file is
  // read here, before the installation or the stub is looked at.
  for (const std::wstring& operand : in.operands()) entries.push_back(ParseEntry(operand));
  if (entries.empty())
    throw UsageError("build needs at least one ENTRY: a patch without entries changes nothing "
                     "(see 'linkpatch-tool build --help')");
  if (in.Has("--against-current") && !haveDir)
    throw UsageError("--against-current takes the installation given with --dir DIR (or --against DIR) as it stands: "
                     "give it");
  // Nothing below names it; it matters by being in scope while CheckAgainst and WritePatch read
  // DIR. Without DIR there is nothing to take back to stock, so a folder given by --counts-from
  // alone is read as it stands.
  const StockSource source(dir, !haveDir || in.Has("--against-current"));
  if (haveDir) CheckAgainst(entries, dir);
  // The folder passed on is the one whose game files OUTPUT must not replace. When no DIR was
  // given, the folder of --counts-from takes that part, and it is empty when neither was.
  return WritePatch(output, stub, layoutGiven, layout, stamp, entries, info, haveDir ? dir : stamp.fromDir, existing,
                    in.Has("--json"));
}

}  // namespace

// Whether ENTRY operands fit is decided in Build, not here, because --from refuses them and the
// other form needs at least one. --counts is the one option marked true in this list, and the one
// Build reads as a list of values.
const Command kBuildCommand = {
    "build",
    "make a patch executable from data files or from edited extracted entries",
    "-o OUTPUT [-f] [--stub STUB|--windows] [--layout first|second|N]\n"
    "                            [--counts A|B=c0,c1,c2,c3,c4]... [--counts-from DIR]\n"
    "                            [--dir DIR [--against-current]] [--json] ENTRY...\n"
    "       linkpatch-tool build -o OUTPUT [-f] --from OUT [--against DIR] [--against-current]\n"
    "                            [--stub STUB|--windows] [--layout ...] [--json]",
    kBuildDescription,
    WithInfoOptions({
        {"--output", "-o", "OUTPUT", "the patch executable to write"},
        {"--force", "-f", nullptr,
         "replace OUTPUT when a file is there (never a game file,\na folder or anything but a regular file)"},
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
        {"--against", nullptr, "DIR",
         "the installation the files under OUT are compared with\n(with extract's manifest: the one extracted from, by\n"
         "default the current directory), or the ENTRY operands\nchecked against"},
        {"--dir", nullptr, "DIR", "the same as --against DIR"},
        kAgainstCurrentOption,
        kJsonOption,
    }),
    0,
    kAnyCount,
    Build,
};

}  // namespace tool
