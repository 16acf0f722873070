// linkpatch-tool extract: the plain contents of an installation's entries,
// one file each, named so that build --from finds them again.
#include <cstdio>
#include <set>
#include <string>
#include <vector>
#include <system_error>
#include <utility>

#include "archive/motion.h"
#include "archive/game_files.h"
#include "archive/worker_pool.h"
#include "platform/folder.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "patch/patch_info.h"
#include "install/extract_manifest.h"
#include "install/game_entries.h"
#include "install/mod_files.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "base/display_text.h"
#include "cli/stock_source.h"
#include "cli/tool.h"
#include "cli/commands/commands.h"

namespace tool {
namespace fs = std::filesystem;
namespace {

// Writes the plain contents of chosen entries to separate files below OUT, with a manifest that
// describes them. Extract works in phases: Parse turns the operands into a Request, the entries
// are checked, every name that could be written is looked for, and only then are entries read and
// handed to a batch of new files. The manifest joins the batch last and one Commit puts everything
// in place, so a stop before that leaves no file under its final name. Entries that don't read are
// collected and reported at the end without holding up the others.
const char kExtractDescription[] =
    "Writes the plain contents of each named entry of the installation in DIR\n"
    "(default: the current directory; every entry when none is named) to\n"
    "OUT/LINKDATA<k>/<position>.bin, ARCHIVE being 0 to 4 and POSITION the entry's\n"
    "position in its archive, from 0. Compressed entries are decompressed as the\n"
    "patch run decompresses them; an entry that does not read is named on\n"
    "standard error and left out, the others are still written. --motion also\n"
    "writes OUT/LINKDATA<k>/<position>.motion.bin, the 33792-byte motion block, for\n"
    "every entry that holds one. Beside them, OUT/linkpatch-extract.json, the\n"
    "manifest, records the installation they came from and each file's entry,\n"
    "kind, size and CRC-32: 'build --from OUT' takes as edited exactly the files\n"
    "that no longer match it (see docs/FORMAT.md). OUT is made when it is\n"
    "missing; when it holds a file that extract would write (a manifest of an\n"
    "earlier extract too), nothing is written. No link below OUT is\n"
    "followed: one where a folder or file would go is refused, with nothing\n"
    "written. Each file is written beside its place; once all are written, they\n"
    "are flushed, then moved there, and each folder is flushed once.\n"
    "On a terminal, standard error shows the progress. Edit the files and give\n"
    "OUT to 'build --from'.\n"
    "\n"
    "When DIR has mods installed (undo files beside its archives), extract writes\n"
    "its stock contents, and the manifest records the stock installation: every\n"
    "patch in the files is taken out in memory, newest first, from the original\n"
    "bytes its undo file holds (nothing on disk changes), and one line on standard\n"
    "error says so and names the undo files. An undo file that is damaged or can't\n"
    "be undone there refuses the extract, saying why. --against-current takes DIR\n"
    "as it stands, mods and all.\n"
    "With --json, standard output holds one JSON document instead of the line:\n"
    "OUT, the manifest, every file written (its name below OUT, entry, kind,\n"
    "size and CRC-32, as the manifest has them) and the entries not extracted\n"
    "(see docs/JSON.md).\n"
    "\n"
    "Exit status: 0 every entry written, 1 an entry did not read, 2 bad usage or\n"
    "a file that can't be read or written, 130 stopped by Ctrl-C before any file\n"
    "was put in place.\n";

// "digits:digits": an entry, as opposed to DIR.
bool LooksLikeEntry(const std::wstring& text) {
  const size_t colon = text.find(L':');
  // Digits are needed on both sides of the first colon, and the loop below refuses any second one:
  // "0:12" is an entry, while ":3", "1:", "1:2:3" and a path such as "C:\game" are not and are
  // taken as DIR. Whether the numbers are in range is left to the callers.
  if (colon == std::wstring::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && (text[i] < L'0' || text[i] > L'9')) return false;
  return true;
}

struct Request {
  std::wstring dir;
  std::wstring out;
  // Empty after Parse when no entry was named; Extract then fills it with every entry of the
  // installation.
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // archive, position
  bool motion = false;
};

// The operands: entries, and DIR (or --dir) once.
Request Parse(const Invocation& in) {
  Request request;
  request.out = in.Value("--output");
  request.motion = in.Has("--motion");
  request.dir = in.Value("--dir");
  // Giving --dir counts as having DIR, so a later operand that is no entry is refused rather than
  // quietly replacing it.
  bool haveDir = in.Has("--dir");
  for (const std::wstring& arg : in.operands()) {
    if (LooksLikeEntry(arg)) {
      const size_t colon = arg.find(L':');
      const uint32_t archive = ParseU32(arg.substr(0, colon), "archive number");
      // Bounded here because Extract uses the number as an array index and to ask for an archive's
      // entry count. The position can be checked only there, once the installation is open.
      if (archive > 4) throw UsageError("entry '" + WideToUtf8(arg) + "': archive number above 4");
      request.entries.emplace_back(archive, ParseU32(arg.substr(colon + 1), "entry position"));
    } else if (!haveDir) {
      request.dir = arg;
      haveDir = true;
    } else {
      throw UsageError("'" + WideToUtf8(arg) + "' is no ARCHIVE:POSITION, and DIR is given already");
    }
  }
  if (request.out.empty()) throw UsageError("extract needs -o OUT (see 'linkpatch-tool extract --help')");
  return request;
}

int Extract(const Invocation& in) {
  Request request = Parse(in);
  // The files and the manifest's installation: stock contents where mods
  // are installed.
  const StockSource source(request.dir, in.Has("--against-current"));
  GameEntries game(request.dir);
  ExtractManifest manifest;
  manifest.installation = IdentifyInstallation(request.dir);
  if (request.entries.empty())
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
      for (uint32_t p = 0; p < game.Count(k); ++p) request.entries.emplace_back(k, p);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& [k, p] : request.entries) {
    // Positions count from 0: in an archive of 10 entries, 9 is accepted and 10 refused. All
    // requests are checked before OUT is touched, so one bad position stops the command with
    // nothing written.
    if (p >= game.Count(k))
      throw UsageError("there is no entry " + EntryName(k, p) + ": " + GameFileName(k) + " holds " +
                       std::to_string(game.Count(k)) + " entries");
    // An entry named twice would put two files of the same name into the batch.
    if (!seen.insert({k, p}).second) throw UsageError(EntryName(k, p) + " is named twice");
  }

  // Every file it could write is looked for before anything is written.
  // Below OUT, names are looked at and opened one by one and never through a
  // link: a link in OUT (say OUT/LINKDATA0 to the game's folder) would take
  // the files elsewhere.
  const fs::path out = platform::NativePath(request.out);
  // The error code selects the overloads of the filesystem calls that report failure through it
  // instead of throwing.
  std::error_code ec;
  if (fs::exists(out, ec) && !fs::is_directory(out, ec))
    throw UsageError(out.u8string() + " exists and is not a directory");
  // The distinct archives, so that each folder is looked at once however many of its entries are
  // asked for.
  std::set<uint32_t> archives;
  for (const auto& entry : request.entries) archives.insert(entry.first);
  // Throws on either path, which the callers count on: they go on as if the name were free, with
  // no return of their own.
  auto refuse = [&](const fs::path& name, platform::NameKind kind) {
    const std::string shown = (out / name).u8string();
    if (kind == platform::NameKind::Link)
      throw UsageError(shown + ": a symbolic link: extract follows no link below OUT (nothing was written)");
    throw UsageError(shown + " exists already: extract writes no file over another (nothing was written)");
  };
  platform::Folder root;
  std::string reason;
  if (fs::exists(out, ec)) {
    if (!root.Open(request.out, &reason)) throw UsageError(out.u8string() + ": can't be opened: " + reason);
    const platform::NameKind kind = root.Look(platform::WidePath(fs::u8path(kManifestName)));
    if (kind != platform::NameKind::Missing) refuse(fs::u8path(kManifestName), kind);
    for (uint32_t k : archives) {
      const fs::path folder = ExtractedName(k, 0, false).parent_path();
      const platform::NameKind kind = root.Look(platform::WidePath(folder));
      // A folder that isn't there can't hold a file in the way, so its entries need no lookup.
      if (kind == platform::NameKind::Missing) continue;
      // A link is refused here as well as a plain file, before OpenChild is tried on the name.
      if (kind != platform::NameKind::Folder) refuse(folder, kind);
      platform::Folder sub;
      if (!root.OpenChild(platform::WidePath(folder), false, &sub, &reason))
        throw UsageError((out / folder).u8string() + ": can't be opened: " + reason);
      for (const auto& [a, p] : request.entries)
        for (bool motion : {false, true})
          if (a == k && (!motion || request.motion)) {
            // With --motion the motion name is looked up for every requested entry, because
            // whether an entry holds a block is known only after it has been read.
            const fs::path name = ExtractedName(k, p, motion);
            const platform::NameKind there = sub.Look(platform::WidePath(name.filename()));
            if (there != platform::NameKind::Missing) refuse(name, there);
          }
    }
  }

  // OUT is made when missing, then each LINKDATA<k> below it when first
  // written to.
  bool rootOpen = false;
  // Indexed by archive number and opened on first use. They are declared before the batch and so
  // destroyed after it, which keeps them alive while the batch removes its temporaries on an early
  // exit.
  platform::Folder subfolders[ARCHIVE_COUNT];
  bool subfolderOpen[ARCHIVE_COUNT] = {};
  auto Root = [&]() -> platform::Folder& {
    // False even when the lookup above has opened OUT, so the first call makes sure that the
    // folder exists and opens it in either case.
    if (!rootOpen) {
      // A failure here is not tested by itself: if OUT could not be made, the Open that follows
      // fails and gives the reason.
      fs::create_directories(out, ec);
      if (!root.Open(request.out, &reason)) throw UsageError(out.u8string() + ": can't be opened: " + reason);
      rootOpen = true;
    }
    return root;
  };
  auto Subfolder = [&](uint32_t k) -> platform::Folder& {
    Root();
    if (!subfolderOpen[k]) {
      const fs::path folder = ExtractedName(k, 0, false).parent_path();
      // The true makes the folder when it is missing, unlike the lookup above, which passes false
      // and only opens what is there.
      if (!root.OpenChild(platform::WidePath(folder), true, &subfolders[k], &reason))
        throw UsageError((out / folder).u8string() + ": can't be made or opened: " + reason);
      subfolderOpen[k] = true;
    }
    return subfolders[k];
  };
  // Every file goes to a temporary beside its name first; once all are
  // written, the batch flushes them all, moves each into place and flushes
  // each folder once. A run stopped before that leaves no file under its
  // name, and the batch removes the temporaries.
  platform::NewFileBatch batch;
  // Must match the batch entry for entry, since Commit reports a failure as an index into it.
  // WriteBelow therefore adds a name only after the batch has accepted the file.
  std::vector<fs::path> names;  // in the batch's order
  auto WriteBelow = [&](platform::Folder& folder, const fs::path& name, const void* data, size_t n) {
    if (!batch.Add(folder, platform::WidePath(name.filename()), data, n, &reason))
      throw UsageError("extracted file " + (out / name).u8string() + ": can't be written (" + reason +
                       "); nothing was put in place");
    names.push_back(name);
  };

  // Ctrl-C while the files are written stops the run with none of them in
  // place and their temporaries removed.
  platform::CatchInterrupts();
  size_t files = 0;
  std::vector<std::string> damaged;  // one message each, printed once the progress line is gone
  Json notExtracted = Json::array();  // the same, for --json
  {
    Progress progress(Progress::ShownOnStandardError());
    progress.Begin("extracting", static_cast<uint32_t>(request.entries.size()), 0);
    for (const auto& [k, p] : request.entries) {
      // Leaves the loop instead of returning, so that the progress line is ended and the helpers
      // are stopped before the command reports the stop.
      if (platform::InterruptRequested()) break;
      ByteVector contents;
      if (!game.ReadPlain(k, p, &contents)) {
        const char* why = game.Compressed(k, p) ? "its compressed data does not read (damaged)"
                                                : "its stored bytes reach past the archive's end";
        damaged.push_back(EntryName(k, p) + ": not extracted: " + why);
        notExtracted.push_back({{"archive", k}, {"position", p}, {"problem", why}});
        // Entries that don't read are counted as well, so the progress still reaches the total
        // given to Begin.
        progress.EntryDone();
        continue;
      }
      // Asked for only after a successful read, so an archive whose requested entries all fail
      // gets no folder.
      platform::Folder& folder = Subfolder(k);
      WriteBelow(folder, ExtractedName(k, p, false), contents.data(), contents.size());
      // Size and CRC-32 are taken from the very bytes given to the batch, which is what lets a
      // later comparison with the manifest show whether a file was edited.
      manifest.files.push_back(
          {k, p, false, static_cast<uint32_t>(contents.size()), Crc32(contents.data(), contents.size())});
      ++files;
      MotionPlace place;
      if (request.motion && game.HoldsMotionBlock(k, p, contents, &place)) {
        // Points into contents, so the block has to be written and summed before contents goes out
        // of scope at the end of this pass.
        const uint8_t* block = contents.data() + place.within;
        WriteBelow(folder, ExtractedName(k, p, true), block, MOTION_BLOCK_LENGTH);
        manifest.files.push_back({k, p, true, MOTION_BLOCK_LENGTH, Crc32(block, MOTION_BLOCK_LENGTH)});
        ++files;
      }
      progress.AddBytes(contents.size());
      progress.EntryDone();
    }
    progress.End();
  }
  StopHelpers();
  // Asked again after the loop, which covers both the break and a Ctrl-C during the last entry.
  // Returning here destroys the batch without a Commit. From this point on the command no longer
  // looks for an interrupt.
  if (platform::InterruptRequested()) {
    std::fprintf(stderr, "linkpatch-tool: extract stopped: no file was put in place\n");
    if (in.Has("--json")) std::fputs(JsonText(Json{{"error", "extract stopped: no file was put in place"}}).c_str(), stdout);
    return 130;
  }
  for (const std::string& message : damaged) std::fprintf(stderr, "linkpatch-tool: %s\n", message.c_str());
  // The manifest goes through the same batch: it appears whole and flushed
  // with the files it describes, or not at all.
  const std::string text = EncodeManifest(manifest);
  // Calls Root() itself, because OUT may not have been made yet: when no entry could be read, the
  // manifest is the only file written.
  WriteBelow(Root(), fs::u8path(kManifestName), text.data(), text.size());
  size_t failed = 0;
  if (!batch.Commit(&failed, &reason))
    throw UsageError(failed < names.size()
                         ? "extracted file " + (out / names[failed]).u8string() + ": can't be put in place (" +
                               reason + ")"
                         : out.u8string() + ": a folder can't be flushed (" + reason + ")");
  if (in.Has("--json")) {
    Json document;
    document["out"] = WideToUtf8(request.out);
    document["manifest"] = WideToUtf8(platform::WidePath(out / fs::u8path(kManifestName)));
    // Counts entries, not files: of 10 requested with 1 damaged and 4 motion blocks written, this
    // is 9 while "files" lists 13. The manifest is in neither figure.
    document["entries"] = request.entries.size() - damaged.size();
    Json written = Json::array();
    for (const ManifestFile& f : manifest.files)
      written.push_back({{"file", ExtractedName(f.archive, f.position, f.motion).generic_u8string()},
                         {"archive", f.archive},
                         {"position", f.position},
                         {"kind", f.motion ? "motion" : "entry"},
                         {"size", f.size},
                         {"crc", f.crc}});
    document["files"] = std::move(written);
    document["notExtracted"] = std::move(notExtracted);
    std::fputs(JsonText(document).c_str(), stdout);
    return damaged.empty() ? 0 : 1;
  }
  // The temporary strings behind the c_str() calls live until the whole printf statement ends, so
  // the pointers hold for the call.
  std::printf("%s: %zu files written for %zu entries%s\n", DisplayText(out.u8string()).c_str(), files,
              request.entries.size() - damaged.size(),
              damaged.empty() ? "" : (", " + std::to_string(damaged.size()) + " not extracted").c_str());
  return damaged.empty() ? 0 : 1;
}

}  // namespace

// No operand is required: without any, every entry of the default folder is extracted. Entries and
// DIR may come in any order, as Parse tells them apart by their form.
const Command kExtractCommand = {
    "extract",
    "write entries' plain contents to files, for editing",
    "[DIR] -o OUT [ARCHIVE:POSITION ...] [--motion] [--dir DIR]\n"
    "                            [--against-current] [--json]",
    kExtractDescription,
    {kDirOption,
     {"--output", "-o", "OUT", "the folder to write the files to (made when missing)"},
     {"--motion", nullptr, nullptr, "also write each motion block as <position>.motion.bin"},
     kAgainstCurrentOption,
     kJsonOption},
    0,
    kAnyCount,
    Extract,
};

}  // namespace tool
