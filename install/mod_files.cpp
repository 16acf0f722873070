#include "install/mod_files.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <system_error>

#include "patch/payload.h"
#include "archive/motion.h"
#include "archive/game_files.h"
#include "archive/worker_pool.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "base/display_text.h"

namespace tool {
namespace fs = std::filesystem;

namespace {

// A canonical decimal number (no sign, no leading zero) below 2^32.
bool ParseDecimal(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Size(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

uint32_t StoredCrc(const ByteVector& bytes) { return Crc32(bytes.data(), bytes.size()); }

// What each planned entry is for, to find two files that patch one entry.
struct Planned {
  BuildEntry entry;
  EntryIntegrity original;
  std::string what;
};

// The block in which diff compares two entries' stored bytes: memory stays
// bounded whatever the entries' sizes.
constexpr uint32_t kCompareBlock = 1 << 20;

// Whether entry (k, p) is the same in both installations by its record
// (all of it but the offset) and its stored bytes as the archives hold them:
// the same plain contents then, whatever they are, and neither need be read
// whole or decompressed.
bool SameStored(GameEntries& a, GameEntries& b, uint32_t k, uint32_t p, ByteVector* left, ByteVector* right) {
  const IndexRecord& x = a.Record(k, p);
  const IndexRecord& y = b.Record(k, p);
  if (x.size != y.size || x.storedSize != y.storedSize || x.compressed != y.compressed) return false;
  const uint32_t stored = a.StoredSize(k, p);
  left->resize(kCompareBlock);
  right->resize(kCompareBlock);
  for (uint32_t at = 0; at < stored;) {
    const uint32_t step = std::min(kCompareBlock, stored - at);
    const uint32_t got = a.ReadStored(k, p, at, left->data(), step);
    if (b.ReadStored(k, p, at, right->data(), step) != got ||
        !std::equal(left->begin(), left->begin() + got, right->begin()))
      return false;
    // Both archives end here, inside the entry, after the same bytes.
    if (got < step) return true;
    at += step;
  }
  return true;
}

ModPlan Finish(std::map<std::pair<uint32_t, uint32_t>, Planned>& planned) {
  ModPlan plan;
  for (auto& [key, p] : planned) {
    plan.entries.push_back(std::move(p.entry));
    plan.originals.push_back(p.original);
  }
  return plan;
}

// Adds a planned entry; two different ones for one target are refused.
void Add(std::map<std::pair<uint32_t, uint32_t>, Planned>& planned, Planned p) {
  const auto key = std::make_pair(p.entry.archive, p.entry.position);
  auto it = planned.find(key);
  if (it == planned.end()) {
    planned.emplace(key, std::move(p));
    return;
  }
  if (it->second.entry.type == p.entry.type && it->second.entry.data == p.entry.data) return;
  throw Failure(it->second.what + " and " + p.what + " both change " + EntryName(key.first, key.second) +
                   ", differently: keep the change in one of them");
}

// Why build --from leaves the file or folder at relative (to OUT) out, or
// nullptr when it takes it: hidden names (starting with a dot) and editor
// backups (ending in ~, .swp or .bak) anywhere, and whatever lies outside
// the folders LINKDATA0 .. LINKDATA4. A name at the top that starts as an
// archive folder's does (LINKDATA5, linkdata0, LINKDATA0.BIN) is taken, so
// that it is refused by name rather than an edit in it lost.
const char* WhyIgnored(const fs::path& relative, bool folder) {
  const std::string name = relative.filename().u8string();
  if (!name.empty() && name[0] == '.') return folder ? "a hidden folder" : "a hidden file";
  if (EndsWith(name, "~") || EndsWith(name, ".swp") || EndsWith(name, ".bak")) return "an editor's backup";
  if (std::distance(relative.begin(), relative.end()) != 1) return nullptr;
  if (folder && name.size() == 9 && name.compare(0, 8, "LINKDATA") == 0 && name[8] >= '0' && name[8] <= '4')
    return nullptr;
  std::string start = name.substr(0, 8);
  for (char& c : start) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (start == "LINKDATA") return nullptr;
  return "outside the folders LINKDATA0 .. LINKDATA4";
}

}  // namespace

fs::path ExtractedName(uint32_t archive, uint32_t position, bool motion) {
  return fs::u8path("LINKDATA" + std::to_string(archive)) /
         fs::u8path(std::to_string(position) + (motion ? ".motion.bin" : ".bin"));
}

bool ParseExtractedName(const fs::path& relative, uint32_t* archive, uint32_t* position, bool* motion) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.u8string());
  if (parts.size() != 2 || parts[0].size() != 9 || parts[0].compare(0, 8, "LINKDATA") != 0) return false;
  if (parts[0][8] < '0' || parts[0][8] > '4') return false;
  *archive = static_cast<uint32_t>(parts[0][8] - '0');
  std::string name = parts[1];
  *motion = EndsWith(name, ".motion.bin");
  if (!*motion && !EndsWith(name, ".bin")) return false;
  name.resize(name.size() - (*motion ? 11 : 4));
  return ParseDecimal(name, position);
}

bool PlanEntry(GameEntries& game, uint32_t archive, uint32_t position, const ByteVector& original,
               const ByteVector& edited, bool motionFile, const std::string& what, BuildEntry* entry) {
  const std::string target = EntryName(archive, position);
  MotionPlace place;
  const bool hasBlock = game.HoldsMotionBlock(archive, position, original, &place);
  if (motionFile && !hasBlock) throw Failure(what + ": " + target + " holds no motion block");
  const size_t expected = motionFile ? MOTION_BLOCK_LENGTH : original.size();
  if (edited.size() != expected)
    throw Failure(what + ": " + Size(edited.size()) + ", but " +
                     (motionFile ? "a motion block is " + Size(expected)
                                 : target + " holds " + Size(expected) + " (a patch keeps an entry's size)"));
  const auto block = original.begin() + (hasBlock ? place.within : 0);
  if (motionFile ? std::equal(edited.begin(), edited.end(), block) : edited == original) return false;
  if (position == 0 && game.Compressed(archive, position))
    throw Failure(what + ": " + target +
                     " is stored compressed, and entry 0 of an archive is never expanded, so no patch can change it");

  entry->archive = archive;
  entry->position = position;
  entry->name = what;
  if (motionFile) {
    entry->type = PATCH_TYPE_MOTION;
    entry->data = edited;
    return true;
  }
  // The smaller patch: the motion block alone when nothing else changed.
  const size_t first = static_cast<size_t>(std::mismatch(edited.begin(), edited.end(), original.begin()).first - edited.begin());
  size_t last = edited.size();
  while (last > first && edited[last - 1] == original[last - 1]) --last;
  if (hasBlock && first >= place.within && last <= place.within + MOTION_BLOCK_LENGTH) {
    entry->type = PATCH_TYPE_MOTION;
    entry->data.assign(edited.begin() + place.within, edited.begin() + place.within + MOTION_BLOCK_LENGTH);
  } else {
    entry->type = PATCH_TYPE_ENTRY;
    entry->data = edited;
  }
  return true;
}

namespace {

// The patch entry that turns extracted contents (stock, as the manifest
// records them) into `edited` when the installation's entry no longer holds
// them (a patch applied to it, say): made from the file alone, a whole-entry
// patch for a .bin, a motion patch for a .motion.bin, so that its effect on
// the extracted contents is the file's bytes.
void PlanFromManifest(GameEntries& game, uint32_t archive, uint32_t position, const ManifestFile& stock,
                      const ByteVector& edited, bool motionFile, const std::string& what, BuildEntry* entry) {
  const std::string target = EntryName(archive, position);
  const size_t expected = motionFile ? MOTION_BLOCK_LENGTH : stock.size;
  if (edited.size() != expected)
    throw Failure(what + ": " + Size(edited.size()) + ", but " +
                     (motionFile ? "a motion block is " + Size(expected)
                                 : target + " held " + Size(expected) + " when extracted (a patch keeps an entry's size)"));
  // A motion file the manifest lists was extracted from a block: the
  // contents extracted hold one, whatever the installation's entry holds now.
  if (position == 0 && game.Compressed(archive, position))
    throw Failure(what + ": " + target +
                     " is stored compressed, and entry 0 of an archive is never expanded, so no patch can change it");
  entry->archive = archive;
  entry->position = position;
  entry->name = what;
  entry->type = motionFile ? PATCH_TYPE_MOTION : PATCH_TYPE_ENTRY;
  entry->data = edited;
}

}  // namespace

ModPlan PlanFromFiles(const std::wstring& out, const std::wstring& dir, const ExtractManifest* manifest,
                      const std::function<void(const std::string&)>& notice) {
  const fs::path root = platform::NativePath(out);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Failure(root.u8string() + ": not a directory");
  // No link below OUT is followed, whether its target lies inside OUT or
  // not: extract writes none, a target can change between a look at it and
  // the read, and a file read through a link is some other file than the
  // one its name says. A linked file is refused (it may hold a change the
  // maker means, so leaving it out would make another patch than asked), a
  // linked folder is left out and said to be (the iteration never enters
  // one), and every file is opened refusing a link that replaced it since.
  std::vector<fs::path> files, skipped;
  std::vector<std::pair<fs::path, const char*>> ignored;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status own = it->symlink_status(ec);
    if (ec) break;
    // The manifest (read by the caller) is no entry's file.
    if (manifest && it->path() == root / fs::u8path(kManifestName)) continue;
    if (const char* why = WhyIgnored(it->path().lexically_relative(root), fs::is_directory(own))) {
      ignored.emplace_back(it->path(), why);
      if (fs::is_directory(own)) it.disable_recursion_pending();
    } else if (fs::is_symlink(own)) {
      std::error_code ignored;
      if (!fs::is_directory(it->path(), ignored))
        throw Failure(it->path().u8string() +
                         ": a symbolic link: build --from reads no file through a link, inside OUT or out "
                         "(put the file itself there); nothing was written");
      skipped.push_back(it->path());
    } else if (!fs::is_directory(own)) {
      files.push_back(it->path());
    }
  }
  if (ec) throw Failure(root.u8string() + ": can't be read (" + ec.message() + ")");
  std::sort(files.begin(), files.end());
  std::sort(skipped.begin(), skipped.end());
  std::sort(ignored.begin(), ignored.end());
  for (const auto& [path, why] : ignored)
    if (notice) notice(DisplayText(path.u8string()) + ": ignored: " + why);
  for (const fs::path& folder : skipped)
    if (notice) notice(DisplayText(folder.u8string()) + ": skipped: a symbolic link to a folder (build --from enters no link)");

  GameEntries game(dir);
  std::map<std::pair<uint32_t, uint32_t>, Planned> planned;
  for (const fs::path& file : files) {
    const std::string what = file.u8string();
    uint32_t k = 0, p = 0;
    bool motion = false;
    if (!ParseExtractedName(file.lexically_relative(root), &k, &p, &motion))
      throw Failure(what + ": names no entry (files are LINKDATA<k>/<position>.bin or <position>.motion.bin, "
                              "as extract writes them)");
    if (p >= game.Count(k))
      throw Failure(what + ": names no entry: " + GameFileName(k) + " holds " +
                       std::to_string(game.Count(k)) + " entries");
    ByteVector edited = ReadWholeFile(platform::WidePath(file), "file", true), original;
    if (const ManifestFile* listed = manifest ? manifest->Find(k, p, motion) : nullptr) {
      // Untouched since extract: no edit, whatever the installation holds.
      if (edited.size() == listed->size && StoredCrc(edited) == listed->crc) continue;
      const ManifestFile& stock = *manifest->Find(k, p, false);
      Planned one;
      if (game.ReadPlain(k, p, &original) && original.size() == stock.size && StoredCrc(original) == stock.crc) {
        // The installation holds the entry as extracted: the smallest patch.
        if (!PlanEntry(game, k, p, original, edited, motion, what, &one.entry)) continue;
      } else {
        PlanFromManifest(game, k, p, stock, edited, motion, what, &one.entry);
      }
      one.original = EntryIntegrity{0, true, stock.crc, stock.size};
      one.what = what;
      Add(planned, std::move(one));
      continue;
    }
    if (!game.ReadPlain(k, p, &original))
      throw Failure(what + ": " + EntryName(k, p) + " does not read in the installation (damaged)");
    Planned one;
    if (!PlanEntry(game, k, p, original, edited, motion, what, &one.entry)) continue;
    one.original = EntryIntegrity{0, true, StoredCrc(original), static_cast<uint32_t>(original.size())};
    one.what = what;
    Add(planned, std::move(one));
  }
  StopHelpers();
  if (planned.empty())
    throw Failure("nothing changed: every file under " + root.u8string() +
                     (manifest ? " matches its entry as extracted" : " matches its entry"));
  return Finish(planned);
}

ModPlan PlanDiff(const std::wstring& original, const std::wstring& modified) {
  GameEntries before(original), after(modified);
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (before.Count(k) != after.Count(k))
      throw Failure(GameFileName(k) + " holds " + std::to_string(before.Count(k)) +
                       " entries in " + WideToUtf8(original) + " but " + std::to_string(after.Count(k)) + " in " +
                       WideToUtf8(modified) + ": a patch can't add or remove entries");
  std::map<std::pair<uint32_t, uint32_t>, Planned> planned;
  ByteVector left, right;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    for (uint32_t p = 0; p < before.Count(k); ++p) {
      // Only an entry that differs by its record or stored bytes is read
      // (and refused when it does not read): one damaged alike in both
      // installations is no difference.
      if (SameStored(before, after, k, p, &left, &right)) continue;
      ByteVector was, now;
      if (!before.ReadPlain(k, p, &was))
        throw Failure(EntryName(k, p) + " does not read in " + WideToUtf8(original) + " (damaged)");
      if (!after.ReadPlain(k, p, &now))
        throw Failure(EntryName(k, p) + " does not read in " + WideToUtf8(modified) + " (damaged)");
      if (was == now) continue;
      if (was.size() != now.size())
        throw Failure(EntryName(k, p) + ": " + Size(now.size()) + " in " + WideToUtf8(modified) + " but " +
                         Size(was.size()) + " in " + WideToUtf8(original) + " (a patch keeps an entry's size)");
      Planned one;
      PlanEntry(before, k, p, was, now, false, EntryName(k, p), &one.entry);
      one.original = EntryIntegrity{0, true, StoredCrc(was), static_cast<uint32_t>(was.size())};
      one.what = EntryName(k, p);
      Add(planned, std::move(one));
    }
  }
  StopHelpers();
  if (planned.empty())
    throw Failure("nothing differs: every entry of " + WideToUtf8(modified) + " matches " + WideToUtf8(original));
  return Finish(planned);
}

}  // namespace tool
