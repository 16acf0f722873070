/*
 * Puts patches into an installation, takes them out again and reports who changed what, keeping
 * the ledger in step with the game files. An install plans the patch, compares its spans with
 * those the ledger holds, records a pending entry before the journal is written and marks it
 * installed once the run completes. An uninstall checks the mod's journal against the files and
 * the other mods' journals, restores the bytes and only then marks the entry removed. Changes to
 * the list of entries go through one commit step, which prunes first and deletes journals last.
 * Uninstalling with later mods and restoring stock are turned into a plan of steps, and each of
 * its removals comes back here through TakeOutMod.
 */
#include "manager/mods.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/error.h"
#include "base/near_word.h"
#include "patch/patch_info.h"
#include "patch/stub_counts.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "journal/held_files.h"
#include "journal/journal_support.h"
#include "journal/undo_plan.h"
#include "journal/undo_restore.h"
#include "manager/ledger_store.h"
#include "manager/plan.h"
#include "manager/profiles.h"

namespace tool {
namespace {

namespace fs = std::filesystem;

// A pending mod counts as installed, because its apply may have changed the files before it
// stopped. Where one that changed nothing must be passed over, the caller asks
// NeverWroteItsJournal as well.
bool IsInstalled(const LedgerEntry& e) { return e.state != LedgerState::Removed; }

// StatusOf sorts these names by cutting them at fixed places: the first 9 characters are
// "LINKDATA" and one digit, character 9 is the dash, and the number starts at character 10. A
// change of the shape here must be made there too.
std::string EntryName(uint32_t k, uint64_t entry) { return "LINKDATA" + std::to_string(k) + "-" + std::to_string(entry); }

// The CRC-32 of a whole file, read in pieces; Failure when it can't be read.

// Drops what the ledger no longer needs: a pending mod whose journal was never
// written (its apply stopped before changing anything), and each uninstalled
// mod after which no installed one came. The dropped ones are returned, for
// their journals to be retired once the ledger without them is written.
// The mod keep (one being applied) is kept whatever its state.
std::vector<LedgerEntry> Prune(Installation& installation, Ledger* ledger, uint32_t keep) {
  std::vector<LedgerEntry> dropped, kept;
  bool installedAfter = false;
  // Walks from the newest entry to the oldest, so that at each entry it is known whether an
  // installed one follows. With 1 installed, 2 removed, 3 installed and 4 removed, entry 4 is
  // dropped, 3 sets the flag, and 2 stays because its journal still matters to 3.
  for (size_t i = ledger->entries.size(); i-- > 0;) {
    LedgerEntry& e = ledger->entries[i];
    // The entry being applied is written to the ledger before its journal exists, so without the
    // test against keep it would look like an apply that never started and be dropped at once.
    const bool never = e.id != keep && NeverWroteItsJournal(installation, e);
    if (never || (e.state == LedgerState::Removed && !e.applyAgain && !installedAfter)) {
      dropped.push_back(std::move(e));
      continue;
    }
    // Reached only by kept entries: a pending mod without a journal was dropped above and holds no
    // earlier removed mod in the list.
    if (IsInstalled(e)) installedAfter = true;
    kept.push_back(std::move(e));
  }
  // The loop collected the kept entries newest first; the ledger's order is apply order, which
  // every overlap search here depends on.
  std::reverse(kept.begin(), kept.end());
  // What a kept mod overwrote names only mods still listed.
  std::set<uint32_t> ids;
  for (const LedgerEntry& e : kept) ids.insert(e.id);
  // The ledger format wants each of these ids to be that of an earlier entry, so an id whose entry
  // was just dropped can't stay.
  for (LedgerEntry& e : kept)
    e.overwrote.erase(std::remove_if(e.overwrote.begin(), e.overwrote.end(),
                                     [&ids](uint32_t id) { return ids.count(id) == 0; }),
                      e.overwrote.end());
  ledger->entries = std::move(kept);
  return dropped;
}

// Writes the ledger pruned, then retires the journals of what was dropped.
void Commit(Installation& installation, Ledger* ledger, const std::function<void()>& onWrite, uint32_t keep = 0) {
  // Pruning comes before the write so that the new generation and the list of journals to delete
  // agree.
  const std::vector<LedgerEntry> dropped = Prune(installation, ledger, keep);
  // Only an uninstalled mod is remembered. A pending one dropped because it never wrote its
  // journal was never in the game files, so it leaves no trace in the retired list.
  for (const LedgerEntry& e : dropped)
    if (e.state == LedgerState::Removed) ledger->retired.push_back({e.id, e.name, e.journal});
  // New ones are added at the end, so the surplus is cut from the front: with 33 remembered, the
  // oldest one goes and 32 stay.
  if (ledger->retired.size() > kRetiredKept)
    ledger->retired.erase(ledger->retired.begin(),
                          ledger->retired.end() - static_cast<ptrdiff_t>(kRetiredKept));
  // The write must succeed before a journal is deleted. If it throws, the older generation still
  // lists the dropped mods, and their journals are still there for it.
  WriteLedger(installation, ledger, onWrite);
  for (const LedgerEntry& e : dropped) RetireJournal(installation, e);
}

// Throws instead of returning a marker for "not found", so callers use the result as an index
// without a check. The index holds only until the entries are pruned or added to.
size_t IndexOf(const Ledger& ledger, uint32_t id) {
  for (size_t i = 0; i < ledger.entries.size(); ++i)
    if (ledger.entries[i].id == id) return i;
  throw Failure("the ledger holds no mod #" + std::to_string(id));
}

// Whether what is a number (as a mod is named by).
bool IsNumber(const std::wstring& what) {
  // At most nine digits, so the largest value, 999999999, fits an unsigned long of 32 bits and
  // std::stoul can't overflow in the callers. Ten digits or more are treated as a name.
  return !what.empty() && what.size() < 10 &&
         std::all_of(what.begin(), what.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// ASCII letters in lower case: names match in any case.
std::string FoldCase(std::string text) {
  // Bytes outside A to Z are left alone, so multi-byte UTF-8 characters stay whole; accented
  // letters therefore match only in the same case.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The file name of a path (UTF-8).
std::string FileNameOf(const std::string& path) {
  return WideToUtf8(platform::WidePath(platform::NativePath(Utf8ToWide(path)).filename()));
}

// The file name of the patch a mod was installed from.
std::string PatchFileName(const LedgerEntry& e) { return FileNameOf(e.patchFile); }

// The first later installed mod that overlaps entry index, with where.
const LedgerEntry* LaterOverlapping(const Ledger& ledger, size_t index, std::string* where) {
  // Looks only at entries after index, since a mod applied earlier never stands in the way of
  // taking this one out. The pointer returned points into ledger and is good only while its
  // entries don't move.
  const LedgerEntry& e = ledger.entries[index];
  for (size_t j = index + 1; j < ledger.entries.size(); ++j) {
    const LedgerEntry& later = ledger.entries[j];
    if (!IsInstalled(later)) continue;
    const OwnedSpan* theirs = nullptr;
    const OwnedSpan* mine = FirstOverlap(e.spans, later.spans, &theirs);
    if (mine == nullptr) continue;
    const uint64_t from = std::max(mine->offset, theirs->offset);
    // The end is exclusive here and printed inclusive. With mine at 100 for 50 bytes and theirs at
    // 120 for 100, from is 120 and to is 150, and the text says 120..149.
    const uint64_t to = std::min(mine->offset + mine->length, theirs->offset + theirs->length);
    *where = (mine->file == GAME_INDEX_FILE ? std::string("LINKDATA.idx") : GameFileName(mine->file)) + " bytes " +
             std::to_string(from) + ".." + std::to_string(to - 1);
    return &later;
  }
  return nullptr;
}

}  // namespace

// Builds the spans in the order the ledger keeps them: archive by archive, within each the ranges
// written in place and then the appended tail, and the index as file 5 at the end. FirstOverlap
// needs its lists sorted and disjoint, so this order must not be changed.
std::vector<OwnedSpan> SpansOf(const UndoData& undo) {
  std::vector<OwnedSpan> spans;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = undo.archives[k];
    // The length of a range is that of the original bytes the journal saved for it.
    for (const UndoRange& range : a.ranges) spans.push_back({k, range.offset, range.original.size()});
    // The tail runs from the length before the apply to the longest the apply makes the archive:
    // 1000 and 1300 give a span at 1000 of 300 bytes. An archive that doesn't grow gets none, as
    // the ledger allows no span of length 0.
    if (a.longestLength > a.originalLength) spans.push_back({k, a.originalLength, a.longestLength - a.originalLength});
  }
  std::vector<uint64_t> records;
  // An expansion names its entry by archive and position; adding the archive's first record turns
  // that into a record number in the whole index.
  for (const UndoExpansion& e : undo.expansions)
    records.push_back(uint64_t{undo.archives[e.archive].firstRecord} + e.entry);
  // The expansions may come in another order than their records, and index spans must ascend by
  // offset.
  std::sort(records.begin(), records.end());
  for (uint64_t r : records) spans.push_back({5, r * INDEX_RECORD_SIZE, INDEX_RECORD_SIZE});
  return spans;
}

// Names the entries that a span touches, at most limit of them, from the journal's own copy of the
// index and not from the index on disk. It serves messages, so a cut list is fine; ChangesOf gives
// the whole one.
std::vector<std::string> EntriesIn(const UndoData& undo, const OwnedSpan& span, size_t limit) {
  std::vector<std::string> names;
  const uint64_t end = span.offset + span.length;
  for (uint32_t k = 0; k < ARCHIVE_COUNT && names.size() < limit; ++k) {
    const UndoArchive& a = undo.archives[k];
    for (uint64_t i = 0; i < a.recordCount && names.size() < limit; ++i) {
      const uint64_t r = a.firstRecord + i;
      // Records ascend with i, so once one would end past the index copy the later ones would too,
      // and the decoding below never reads beyond it.
      if ((r + 1) * INDEX_RECORD_SIZE > undo.index.size()) break;
      if (span.file == GAME_INDEX_FILE) {
        // Both sides are half-open, so touching is not sharing: a span that ends where a record
        // begins doesn't name that record's entry.
        if (r * INDEX_RECORD_SIZE < end && span.offset < (r + 1) * INDEX_RECORD_SIZE) names.push_back(EntryName(k, i));
        continue;
      }
      if (span.file != k) continue;
      const IndexRecord record = DecodeIndexRecord(&undo.index[r * INDEX_RECORD_SIZE]);
      const uint64_t stored = record.storedSize;
      // An entry that stores nothing covers no bytes, so it is never named, even when its offset
      // lies inside the span.
      if (stored != 0 && record.offset < end && span.offset < record.offset + stored) names.push_back(EntryName(k, i));
    }
  }
  // Past every entry (a copy this apply appends): the entries it expands there.
  if (names.empty() && span.file < ARCHIVE_COUNT)
    for (const UndoExpansion& e : undo.expansions)
      if (e.archive == span.file && names.size() < limit) names.push_back(EntryName(e.archive, e.entry));
  return names;
}

// Finds each entry that the apply alters, either by a range inside its stored bytes or by an
// expansion. The set removes duplicates, such as an entry hit by several ranges, and yields the
// ascending order the ledger format asks for.
std::vector<std::pair<uint32_t, uint32_t>> ChangesOf(const UndoData& undo) {
  std::set<std::pair<uint32_t, uint32_t>> found;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = undo.archives[k];
    for (uint64_t i = 0; i < a.recordCount; ++i) {
      const uint64_t r = a.firstRecord + i;
      if ((r + 1) * INDEX_RECORD_SIZE > undo.index.size()) break;
      const IndexRecord record = DecodeIndexRecord(&undo.index[r * INDEX_RECORD_SIZE]);
      // The second test keeps the sum of offset and size below from wrapping round to a small
      // number, which would make the comparison with a range meaningless.
      if (record.storedSize == 0 || record.offset > UINT64_MAX - record.storedSize) continue;
      // The first range that ends after the record starts: a binary search.
      const auto it = std::upper_bound(a.ranges.begin(), a.ranges.end(), record.offset,
                                       [](uint64_t at, const UndoRange& range) {
                                         // Compares with the end of a range, so the search needs
                                         // ranges sorted and disjoint. With ranges 100..109 and
                                         // 300..319, a record at 105 finds the first one. A record
                                         // at 110 finds the second, and if it stores 100 bytes it
                                         // ends before 300 and is unchanged.
                                         return at < range.offset + range.original.size();
                                       });
      if (it != a.ranges.end() && it->offset < record.offset + record.storedSize)
        found.insert({k, static_cast<uint32_t>(i)});
    }
  }
  // An expansion puts its data into a copy elsewhere and rewrites the index record, so no range
  // need fall inside the entry's old bytes; without this step it could be missed.
  for (const UndoExpansion& e : undo.expansions) found.insert({e.archive, e.entry});
  return std::vector<std::pair<uint32_t, uint32_t>>(found.begin(), found.end());
}

std::vector<std::string> EntryNames(const std::vector<std::pair<uint32_t, uint32_t>>& changes) {
  std::vector<std::string> names;
  for (const auto& [k, i] : changes) names.push_back(EntryName(k, i));
  return names;
}

std::vector<std::string> EntriesOf(const UndoData& undo) { return EntryNames(ChangesOf(undo)); }

std::string ModLabel(const LedgerEntry& entry) {
  return entry.version.empty() ? entry.name : entry.name + " " + entry.version;
}

std::string Numbered(const LedgerEntry& e) { return "#" + std::to_string(e.id) + " " + ModLabel(e); }

// The place among the installed mods, counted from 1, with 0 for a mod that isn't installed. It
// differs from the id: with 1 removed and 3 and 5 installed, mod 5 is at position 2.
size_t PositionOf(const Ledger& ledger, uint32_t id) {
  size_t position = 0;
  for (const LedgerEntry& e : ledger.entries) {
    if (!IsInstalled(e)) continue;
    ++position;
    if (e.id == id) return position;
  }
  return 0;
}

// Gives one line for each installed mod that the planned patch overlaps. Only the first overlap
// with each mod is described, so the entries named are a sample and not all that the two share.
std::vector<std::string> ConflictsWithInstalled(Installation& installation, const UndoData& plan, const Ledger& ledger,
                                                std::vector<uint32_t>* ids) {
  std::vector<std::string> conflicts;
  const std::vector<OwnedSpan> spans = SpansOf(plan);
  for (const LedgerEntry& e : ledger.entries) {
    // A pending mod without its journal changed nothing.
    if (!IsInstalled(e) || NeverWroteItsJournal(installation, e)) continue;
    const OwnedSpan* theirs = nullptr;
    const OwnedSpan* mine = FirstOverlap(spans, e.spans, &theirs);
    if (mine == nullptr) continue;
    // Narrowed to the bytes both write, so that the names below are entries really in dispute and
    // not everything in the larger span. A span at 0 of 500 bytes against one at 400 of 300 leaves
    // 400 with a length of 100.
    OwnedSpan shared = *mine;
    shared.offset = std::max(mine->offset, theirs->offset);
    shared.length = std::min(mine->offset + mine->length, theirs->offset + theirs->length) - shared.offset;
    std::string where;
    for (const std::string& name : EntriesIn(plan, shared, 4)) where += (where.empty() ? "" : " ") + name;
    // No entry covers the shared bytes and the plan expands none in that archive, so the message
    // falls back on the byte range, with its last byte included.
    if (where.empty())
      where = (shared.file == GAME_INDEX_FILE ? std::string("LINKDATA.idx") : GameFileName(shared.file)) + " bytes " +
              std::to_string(shared.offset) + ".." + std::to_string(shared.offset + shared.length - 1);
    conflicts.push_back(Numbered(e) + ": " + where);
    // Runs in step with conflicts. InstallPatch passes the new entry's overwrote list here, which
    // is how an allowed overwrite gets on record.
    if (ids != nullptr) ids->push_back(e.id);
  }
  return conflicts;
}

// Computes the CRC-32 and the SHA-256 in one pass through a buffer of 1 MiB, so a large patch is
// neither read twice nor held in memory whole.
FileDigests DigestsOfFile(const std::wstring& path) {
  CFile file;
  CFileException error;
  if (!file.Open(path.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
    throw Failure(WideToUtf8(path) + ": can't be opened: " + error.Reason());
  std::vector<uint8_t> buffer(1 << 20);
  FileDigests digests;
  platform::Sha256 sha;
  try {
    for (;;) {
      const uint32_t got = file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
      if (got == 0) break;
      // The checksum so far goes in as the starting value, which makes the pieces add up to the
      // CRC of the whole file.
      digests.crc = Crc32(buffer.data(), got, digests.crc);
      sha.Add(buffer.data(), got);
    }
  } catch (const CFileException& e) {
    // A read error becomes a Failure, as a failed open does, so callers have one kind of error to
    // handle.
    throw Failure(WideToUtf8(path) + ": " + e.Reason());
  }
  digests.sha = sha.Finish();
  return digests;
}

namespace {

// What the ledger records of a patch: its texts and the SHA-256 of the whole
// file, which tells the same patch applied again.

LedgerEntry Describe(const std::wstring& patchPath) {
  // The entry made here has no id, spans or journal yet; InstallPatch fills those in once the plan
  // is known. A file that can't be read ends in a Failure from DigestsOfFile.
  LedgerEntry entry;
  PatchInfo info;
  bool payloadOk = false;
  // Only the status decides whether the texts are used. What payloadOk reports isn't looked at,
  // since it has no bearing on the mod's name.
  entry.hasInfo = ReadPatchInfoFile(patchPath, &info, &payloadOk) == InfoStatus::Ok;
  if (entry.hasInfo) {
    entry.name = info.name;
    entry.version = info.version;
    entry.author = info.author;
  }
  // Covers both a patch without a block and one whose block leaves the name empty. InstallPatch
  // compares the name with this same file name to learn which kind it has.
  if (entry.name.empty()) entry.name = WideToUtf8(platform::WidePath(platform::NativePath(patchPath).filename()));
  entry.patch = DigestsOfFile(patchPath).sha;
  entry.patchFile = WideToUtf8(patchPath);
  return entry;
}

}  // namespace

// A look ahead that changes no game file: it returns what an install would run into, or an empty
// list with already set when this very patch is in. Any error gives an empty list too, so an empty
// result alone doesn't mean that the patch will go in.
std::vector<std::string> InstalledConflictsOf(Installation& installation, const std::wstring& patchPath,
                                              const ExpectedCounts& counts, std::string* already) {
  already->clear();
  try {
    const Ledger ledger = ReadLedger(installation).ledger;
    // With nothing installed there can be no conflict, which spares hashing the patch and planning
    // it.
    if (std::none_of(ledger.entries.begin(), ledger.entries.end(), IsInstalled)) return {};
    const LedgerEntry patch = Describe(patchPath);
    for (const LedgerEntry& e : ledger.entries)
      if (IsInstalled(e) && SamePatch(e.patch, patch.patch) && e.name == patch.name) {
        *already = Numbered(e);
        return {};
      }
    // Planned through one hold of the game files, as apply plans: opened
    // once each (a second open of a file held exclusively is refused where
    // the system has share modes).
    HeldInstallation held(installation.Files());
    const UndoData plan = PlanUndo(held, patchPath, counts);
    return ConflictsWithInstalled(installation, plan, ledger);
  } catch (const std::exception&) {
    return {};  // the check's own run says what is wrong
  }
}

// ApplyPatch does the work on the files and calls back here three times: admit decides whether to
// go on, beforeJournal puts the pending entry on disk, and afterRun settles its state. The three
// share entry, ledger and result by reference, so they depend on running in that order. A refusal
// is told through result, not by an exception.
InstallResult InstallPatch(Installation& installation, const std::wstring& patchPath, const InstallOptions& options) {
  // A step of a plan comes through here while that plan is still under way, so only an install on
  // its own demands that there be none.
  if (!options.planStep) RequireNoPlan(installation);
  InstallResult result;
  LedgerEntry entry = Describe(patchPath);
  // Named by its file (no information block, or one without a name): by
  // the file it was installed from, not its copy's.
  const bool namedByFile = entry.name == FileNameOf(WideToUtf8(patchPath));
  // When a plan installs from a kept copy, the ledger still records the path the patch first came
  // from.
  if (!options.installedFrom.empty()) entry.patchFile = options.installedFrom;
  if (namedByFile && !options.nameWithoutInfo.empty()) entry.name = options.nameWithoutInfo;
  // A copy, so that the callbacks and folder can be set in it while options.apply keeps what the
  // caller asked for; inFolder below relies on that difference.
  ApplyOptions apply = options.apply;
  Ledger ledger;
  apply.admit = [&](const UndoData& plan) {
    // Read at admission, so that the decision and the entry added later rest on the same ledger;
    // the two later callbacks change this copy and write it.
    LedgerRead read = ReadLedger(installation);
    if (options.apply.warn)
      for (const std::string& damaged : read.damaged)
        options.apply.warn("passed over a damaged ledger generation, the next one replaces it: " + damaged);
    ledger = std::move(read.ledger);
    for (const LedgerEntry& e : ledger.entries) {
      // A mod is the same only when both patch and name match, and a patch whose digest isn't
      // known matches nothing. The entry being put back is passed over, or it would block its own
      // return.
      if (!IsInstalled(e) || !SamePatch(e.patch, entry.patch) || e.name != entry.name || e.id == options.reuse) continue;
      if (e.state == LedgerState::Installed) {
        result.already = Numbered(e);
        return false;
      }
      // A pending mod without a journal gets past both tests: it changed nothing, so it doesn't
      // block this install, and the next commit drops it.
      if (JournalExists(installation, e)) {
        // An apply of it that stopped part way: out first, then again.
        result.stalled = Numbered(e);
        result.stalledPosition = PositionOf(ledger, e.id);
        return false;
      }
    }
    // This also fills entry.overwrote. On a refusal the entry is never recorded, so the ids go
    // nowhere; with overwrite allowed they are written along with it.
    result.conflicts = ConflictsWithInstalled(installation, plan, ledger, &entry.overwrote);
    if (!result.conflicts.empty() && !options.overwrite) {
      result.refused = true;
      return false;
    }
    // Taken from the plan before a byte is written, so that the pending entry already tells which
    // bytes the apply may touch, should it be cut short.
    entry.spans = SpansOf(plan);
    entry.changes = ChangesOf(plan);
    entry.changesKnown = true;
    // The folder must be there before ApplyPatch writes the journal into it. Made only now, it
    // isn't left behind by an install that was turned away.
    EnsureModsFolder(installation);
    return true;
  };
  // A caller who names an undo file gets the journal there; otherwise it goes into the mods
  // folder.
  if (apply.undoFile.empty()) apply.undoFolder = kModsFolder;
  if (!options.installedFrom.empty()) apply.undoNamedAfter = Utf8ToWide(options.installedFrom);
  // Never a journal name the ledger still holds, nor the old one of the mod
  // put back (a plan tells its steps done by the journal each mod has).
  apply.undoNameTaken = [&](const std::wstring& name) {
    const std::string shown = WideToUtf8(name);
    return (options.record != nullptr && options.record->journal == shown) ||
           std::any_of(ledger.entries.begin(), ledger.entries.end(),
                       [&](const LedgerEntry& e) { return e.InFolder() && e.journal == shown; });
  };
  const std::wstring folder = installation.Absolute(kModsFolder);
  bool recorded = false;
  // Asks the caller's options, which tell whether the journal's place was left to the tool.
  const bool inFolder = options.apply.undoFile.empty();
  apply.beforeJournal = [&](const std::wstring& undoFile) {
    // A journal inside the mods folder is named by its file name alone.
    const fs::path path = platform::NativePath(undoFile);
    // A path the caller gave that leads into the mods folder is shortened to its file name as
    // well. InFolder judges by this text, and RetireJournal deletes only journals it finds to be
    // in the folder.
    entry.journal = inFolder || platform::WidePath(path.parent_path()) == folder
                        ? WideToUtf8(platform::WidePath(path.filename()))
                        : WideToUtf8(undoFile);
    // Tells afterRun that an entry exists to be settled. When admit turned the patch away, it
    // stays false and the ledger isn't touched.
    recorded = true;
    // Pending goes to disk before the journal does. A crash before the journal leaves an entry
    // that can simply be dropped, and one after it leaves an entry whose journal can take the
    // changes out.
    entry.state = LedgerState::Pending;
    entry.appliedTime = static_cast<uint64_t>(std::time(nullptr));
    if (options.reuse != 0) {
      // Back into its own entry: its number and texts stay, its place among
      // the others (by number) too.
      auto at = std::find_if(ledger.entries.begin(), ledger.entries.end(),
                             [&](const LedgerEntry& e) { return e.id == options.reuse; });
      // The entry may have been pruned since it was taken out, for instance when no installed mod
      // followed it. The caller's saved record then stands in for it, and must carry the same id.
      if (at == ledger.entries.end()) {
        if (options.record == nullptr || options.record->id != options.reuse)
          throw Failure("the ledger holds no mod #" + std::to_string(options.reuse) + " to apply again");
        // Inserts before the first higher id, because ids ascend in the ledger: with 2 and 5
        // listed, mod 3 goes between them. With no higher id, it goes at the end.
        at = ledger.entries.insert(std::find_if(ledger.entries.begin(), ledger.entries.end(),
                                                [&](const LedgerEntry& e) { return e.id > options.reuse; }),
                                   *options.record);
      }
      // These four values belong to the apply now starting. They are set aside because the next
      // assignment replaces the whole entry with the recorded one, whose name, author and patch
      // path are the ones to keep.
      const std::vector<OwnedSpan> spans = entry.spans;
      const std::vector<uint32_t> overwrote = entry.overwrote;
      const std::string journal = entry.journal;
      const std::vector<std::pair<uint32_t, uint32_t>> changes = entry.changes;
      entry = *at;
      entry.spans = spans;
      entry.overwrote = overwrote;
      entry.journal = journal;
      entry.changes = changes;
      entry.changesKnown = true;
      // The recorded entry says removed and may be marked to be applied again; both must be
      // cleared before this write, or the mod would not count as installed.
      entry.state = LedgerState::Pending;
      entry.applyAgain = false;
      entry.appliedTime = static_cast<uint64_t>(std::time(nullptr));
      *at = entry;
      // Each id in the ledger must lie below the next one. A record put back from outside the list
      // could break that, and a later install could then get a number already in use.
      if (ledger.nextId <= entry.id) ledger.nextId = entry.id + 1;
    } else {
      // Numbers only go up, so a mod taken out and pruned leaves a gap and its number isn't given
      // to another.
      entry.id = ledger.nextId++;
      ledger.entries.push_back(entry);
    }
    // The id is passed as the one to keep, since this entry is pending and has no journal yet,
    // which is just what Prune drops. Should the write fail, the exception leaves before the
    // journal is written.
    Commit(installation, &ledger, options.onLedgerWrite, entry.id);
  };
  apply.afterRun = [&](const ApplyResult& run) {
    if (!recorded) return;
    // Stopped or failed part way: it stays pending, with its journal, which
    // takes out what the run changed.
    if (!run.undoFile.empty() && (run.run.stopped || run.run.end != RunEnd::Completed)) return;
    if (run.undoFile.empty()) {
      // The run changed nothing after all: no journal, no entry (an entry
      // put back stays, as taken out).
      if (options.reuse != 0) {
        for (LedgerEntry& e : ledger.entries)
          if (e.id == entry.id) e.state = LedgerState::Removed;
      } else {
        // Erased here rather than marked removed, so that Commit doesn't add a mod that never
        // changed anything to the retired list.
        ledger.entries.erase(std::remove_if(ledger.entries.begin(), ledger.entries.end(),
                                            [&](const LedgerEntry& e) { return e.id == entry.id; }),
                             ledger.entries.end());
      }
      Commit(installation, &ledger, options.onLedgerWrite);
      return;
    }
    // Reached only when the run completed and left a journal; this is the step that turns pending
    // into installed.
    for (LedgerEntry& e : ledger.entries) {
      if (e.id == entry.id) e.state = LedgerState::Installed;
      // Applied again: an uninstall --with-later that stopped need not.
      if (e.applyAgain && SamePatch(e.patch, entry.patch) && e.name == entry.name) e.applyAgain = false;
    }
    Commit(installation, &ledger, options.onLedgerWrite, entry.id);
    // Asked after the commit, because pruning may have dropped an earlier pending mod without a
    // journal, which PositionOf would have counted.
    result.position = PositionOf(ledger, entry.id);
    // A copy of the patch, for profiles and reapply after a game update.
    try {
      // By now the mod is in the files and in the ledger, so failing to keep a copy is only a
      // warning. It matters later: Uninstall with later mods needs that copy to put a mod back.
      for (const LedgerEntry& e : ledger.entries)
        if (e.id == entry.id) KeepPatchCopy(installation, e);
    } catch (const Failure& error) {
      if (options.apply.warn) options.apply.warn(std::string("no copy of the patch kept: ") + error.what());
    }
  };
  // Where the journal can't be written (Failure), the pending entry stays
  // harmless (no journal: it changed nothing) and goes with the next write.
  result.apply = ApplyPatch(installation, patchPath, apply);
  return result;
}

// Gives CheckRestore the journals that may explain bytes the mod at index didn't leave. For index
// 2 in a list of removed, installed, the mod itself, removed, installed, the result is entry 0 as
// Removed, 1 as Earlier and 4 as Later. A later mod already removed is left out.
std::vector<NamedUndo> OthersFor(const Installation& installation, const Ledger& ledger, size_t index,
                                 JournalSet& journals) {
  std::vector<NamedUndo> others;
  for (size_t j = 0; j < ledger.entries.size(); ++j) {
    const LedgerEntry& e = ledger.entries[j];
    UndoRole role;
    if (j > index && IsInstalled(e))
      role = UndoRole::Later;
    else if (j < index)
      role = e.state == LedgerState::Removed ? UndoRole::Removed : UndoRole::Earlier;
    else
      continue;
    try {
      others.push_back({installation.Absolute(JournalPath(e)), journals.Of(e), role});
    } catch (const Failure&) {
      // Not there (a pending apply that changed nothing) or unreadable.
    }
  }
  return others;
}

std::vector<NamedUndo> UninstalledJournals(const Installation& installation, const Ledger& ledger,
                                           JournalSet& journals) {
  std::vector<NamedUndo> removed;
  // An index one past the end makes every entry an earlier one, so the removed mods come out with
  // their role whatever their place. A journal that can't be read is left out without a word.
  for (NamedUndo& other : OthersFor(installation, ledger, ledger.entries.size(), journals))
    if (other.role == UndoRole::Removed) removed.push_back(std::move(other));
  return removed;
}

// Tries a number, then the path of a journal, then a name, and stops at the first kind that fits.
// It finds installed mods only and throws otherwise, so the id returned can be used at once.
uint32_t FindMod(const Installation& installation, const Ledger& ledger, const std::wstring& what) {
  std::vector<const LedgerEntry*> installed;
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e)) installed.push_back(&e);
  if (installed.empty()) throw Failure("no mods are installed here (the ledger lists none)");
  // A number: the one the mod was given, kept while the ledger lists it.
  if (IsNumber(what)) {
    // Digits alone are only ever taken as a mod's number, with no second try as a name. A mod
    // whose name is a number has to be given by its id.
    const unsigned long n = std::stoul(what);
    for (const LedgerEntry* e : installed)
      if (e->id == n) return e->id;
    std::string numbers;
    for (const LedgerEntry* e : installed) numbers += (numbers.empty() ? "#" : ", #") + std::to_string(e->id);
    throw Failure("no mod #" + WideToUtf8(what) + " is installed (the installed ones are " + numbers + ")");
  }
  // A journal.
  if (platform::PathExists(installation.Path(what)))
    for (const LedgerEntry* e : installed)
      if (platform::SameFile(installation.Path(what), installation.Path(JournalPath(*e)))) return e->id;
  // A name, a name and version, or the patch's file name, in any case.
  const std::string name = FoldCase(WideToUtf8(what));
  std::vector<const LedgerEntry*> named;
  std::vector<std::string> known;
  for (const LedgerEntry* e : installed) {
    const std::string file = PatchFileName(*e);
    // The name, the name with its version and the patch's file name count alike. A mod that
    // matches in several ways is still added once.
    if (FoldCase(e->name) == name || FoldCase(ModLabel(*e)) == name || FoldCase(file) == name) named.push_back(e);
    for (const std::string& text : {e->name, ModLabel(*e), file}) known.push_back(FoldCase(text));
  }
  // Only a single match is taken. Several are an error that lists their numbers, since picking one
  // could take out the wrong mod.
  if (named.size() == 1) return named[0]->id;
  if (named.empty()) {
    std::string message = "no installed mod is named '" + WideToUtf8(what) + "'";
    // The candidates were folded to lower case, so the nearest word comes back folded, and the
    // entries must be folded again below to find whose it is.
    const std::string near = Closest(name, known);
    for (const LedgerEntry* e : installed)
      if (!near.empty() && (FoldCase(e->name) == near || FoldCase(ModLabel(*e)) == near || FoldCase(PatchFileName(*e)) == near)) {
        message += "; did you mean " + Numbered(*e) + "?";
        break;
      }
    throw Failure(message + " This lists them: linkpatch-tool installed --dir " +
                  platform::ShellQuoted(installation.Absolute()));
  }
  std::string which;
  for (const LedgerEntry* e : named) which += (which.empty() ? "" : ", ") + Numbered(*e);
  throw Failure("several installed mods are named '" + WideToUtf8(what) + "' (" + which + "): give its number");
}

namespace {

// Takes one installed mod out. The ledger is read again, the game files
// held for the restore and the ledger's write; the journals come from the
// operation's set.
Outcome RemoveOne(Installation& installation, uint32_t id, const UninstallOptions& options, JournalSet& journals,
                  UninstallResult* result, bool applyAgain = false) {
  // Read afresh for each mod, because an earlier step of the same plan has written a new
  // generation since.
  Ledger ledger = ReadLedger(installation).ledger;
  const size_t index = IndexOf(ledger, id);
  LedgerEntry& e = ledger.entries[index];
  // Made now because Commit moves the entries about: after it, the reference e must not be used,
  // and the messages below rely on this text.
  const std::string label = Numbered(e);
  if (!IsInstalled(e)) {
    result->problem = "nothing to undo: " + ModLabel(e) + " was uninstalled already";
    return Outcome::Refused;
  }
  std::string where;
  // Restoring this mod would put old bytes over those a later mod wrote, so it is refused and the
  // user is told which mod comes first. A plan avoids this by taking the later ones out
  // beforehand.
  if (const LedgerEntry* later = LaterOverlapping(ledger, index, &where)) {
    result->problem = label + " can't be uninstalled now: " + Numbered(*later) +
                      ", installed after it, changed the same bytes (" + where +
                      "); uninstall that first, or use --with-later";
    return Outcome::Refused;
  }
  HeldInstallation held(installation.Files());
  held.beforeChange = options.onMoment;
  // The journal; where it can't be read, whether it is there at all.
  std::shared_ptr<const UndoData> journal;
  try {
    // A journal that is there but can't be read is an error and passes on. Only one that is absent
    // leaves the pointer null, and the state then decides what that means.
    journal = journals.Of(e);
  } catch (const Failure&) {
    if (JournalExists(installation, e)) throw;
  }
  if (journal == nullptr) {
    // An installed mod without its journal can't be taken out, since the original bytes are in the
    // journal. For a pending one its absence proves that nothing was changed.
    if (e.state != LedgerState::Pending) {
      result->problem = label + " can't be uninstalled: its journal " + WideToUtf8(JournalPath(e)) + " is missing";
      return Outcome::Refused;
    }
    // Its apply stopped before the journal was written: nothing changed.
    e.state = LedgerState::Removed;
    Commit(installation, &ledger, options.onMoment);
    result->removed.push_back(label + " (its apply had stopped before it changed anything)");
    return Outcome::Done;
  }
  const UndoData& undo = *journal;
  const RestorePlan plan =
      CheckRestore(held, undo, options.force, OthersFor(installation, ledger, index, journals));
  // NothingToUndo is the one refusal that goes on: the files are already as they were, so no
  // restore is needed and only the ledger has to catch up.
  if (plan.refused && plan.refusal != RestoreRefusal::NothingToUndo) {
    result->problem = label + " can't be uninstalled: " + plan.problem;
    return Outcome::Refused;
  }
  // Counts what the restore wrote, so that a stop part way can report how far it got.
  unsigned done = 0;
  // Marked first: should the restore be cut short, what it wrote is not
  // taken for a change from outside (a plan's record marks it for a step).
  if (!plan.refused && !options.planStep) WriteLedger(installation, &ledger, options.onMoment, true);
  // When stopped, the entry keeps its state and its journal, so the same uninstall can be run
  // again to finish the restore.
  if (!plan.refused && !WriteRestore(held, plan, options.shouldStop, &done)) {
    result->stoppedIn = label;
    result->partly = true;
    result->restored = done;
    // The files as the stop left them are the tool's doing: fingerprinted,
    // so that they are not taken for a change from outside. A ledger that
    // can't be written now only leaves the older fingerprint.
    try {
      WriteLedger(installation, &ledger, options.onMoment);
    } catch (const Failure&) {
    }
    return Outcome::Stopped;
  }
  if (plan.refused) {
    result->notes.push_back(label + ": every byte it changed was as before it already");
  } else {
    for (const std::string& note : RestoreNotes(undo, plan, ModLabel(e))) result->notes.push_back(note);
    result->keptCopies = result->keptCopies || plan.check.keptCopies;
  }
  // Set only now that the bytes are back. A crash before the commit leaves the mod listed as
  // installed, and a second try then finds nothing to undo and finishes the ledger.
  e.state = LedgerState::Removed;
  // The mark keeps the entry through pruning even when no installed mod follows it, so its number
  // and texts are there when the plan puts it back.
  e.applyAgain = applyAgain;
  Commit(installation, &ledger, options.onMoment);
  result->removed.push_back(label);
  // Skipped when the mod is to be applied again, because the kept copy of its patch is what it
  // will be applied from.
  if (!options.keepCopies && !applyAgain) try {
      DropUnneededCopies(installation);
    } catch (const Failure&) {
      // A copy left over is harmless: the next one drops it.
    }
  return Outcome::Done;
}

}  // namespace

// One removal step, for a plan. With keep true the entry is marked to be applied again and its
// patch copy isn't dropped.
Outcome TakeOutMod(Installation& installation, uint32_t id, bool keep, const UninstallOptions& options,
                   JournalSet& journals, UninstallResult* result) {
  return RemoveOne(installation, id, options, journals, result, keep);
}

// Passes no id to keep, so a pending entry without a journal is dropped by this call; it doesn't
// suit the moment between recording an entry and writing its journal.
void CommitLedger(Installation& installation, Ledger* ledger, const std::function<void()>& onWrite) {
  Commit(installation, ledger, onWrite);
}

namespace {


}  // namespace

UninstallResult FromPlan(const PlanResult& ran) {
  UninstallResult result;
  result.outcome = ran.outcome;
  result.problem = ran.problem;
  result.removed = ran.removed;
  result.reapplied = ran.applied;
  result.notes = ran.notes;
  result.keptCopies = ran.keptCopies;
  result.partly = ran.partly;
  result.restored = ran.restored;
  // A plan is left over when it ended early and had something to do: a stop in the second of three
  // steps gives true, a plan that found no work gives false.
  result.planLeft = ran.outcome != Outcome::Done && !ran.nothingToDo;
  if (ran.stepped) result.stoppedIn = ran.stepLabel;
  return result;
}

// Tells for each archive whether the restore shortened it or had to leave the appended copies in
// place. An archive that is neither cut nor kept gets no note.
std::vector<std::string> RestoreNotes(const UndoData& undo, const RestorePlan& plan, const std::string& label) {
  std::vector<std::string> notes;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = undo.archives[k];
    if (plan.cut[k])
      notes.push_back(GameFileName(k) + " cut back to " + std::to_string(plan.cutLength[k]) + " bytes");
    else if (plan.check.kept[k])
      notes.push_back(GameFileName(k) + " keeps the copies " + label + " appended (" +
                      std::to_string(a.longestLength - a.originalLength) +
                      " bytes) as unused space: a later patch appended after them");
  }
  return notes;
}

UninstallResult Uninstall(Installation& installation, uint32_t id, const UninstallOptions& options) {
  RequireNoPlan(installation);
  UninstallResult result;
  JournalSet journals(installation);
  const Ledger ledger = ReadLedger(installation).ledger;
  const size_t index = IndexOf(ledger, id);
  // The later mods that must come out first: those that overlap it, or
  // overlap one that must come out.
  std::vector<const LedgerEntry*> later;
  // Starts with the spans of the mod itself and grows with each later mod found. If 2 overlaps 1
  // and 3 overlaps only 2, then 3 must come out as well. One pass in apply order is enough, since
  // a mod is only held in place by those after it.
  std::vector<std::vector<OwnedSpan>> out = {ledger.entries[index].spans};
  for (size_t j = index + 1; j < ledger.entries.size(); ++j) {
    const LedgerEntry& e = ledger.entries[j];
    if (!IsInstalled(e)) continue;
    bool overlaps = false;
    for (const std::vector<OwnedSpan>& spans : out) overlaps = overlaps || FirstOverlap(e.spans, spans) != nullptr;
    if (!overlaps) continue;
    // Points into the local ledger, which is const and outlives the list, so the pointers hold
    // until the plan is built.
    later.push_back(&e);
    out.push_back(e.spans);
  }
  // Without withLater the removal is tried anyway: RemoveOne finds the overlap again and refuses
  // with a message that names the later mod.
  if (later.empty() || !options.withLater) {
    if (options.shouldStop && options.shouldStop()) {
      result.stoppedIn = Numbered(ledger.entries[index]);
      result.outcome = Outcome::Stopped;
      return result;
    }
    result.outcome = RemoveOne(installation, id, options, journals, &result);
    return result;
  }
  // Each is applied again afterwards from its kept copy: all must be there
  // (kept now from the patch it was applied from where none is), before
  // anything is changed.
  for (const LedgerEntry* e : later) {
    try {
      // Done for all the later mods before the first removal, so that a missing patch is found
      // while the files are still untouched.
      KeepPatchCopy(installation, *e);
    } catch (const Failure& error) {
      result.problem = Numbered(*e) + " would have to be applied again afterwards, but " + error.what() +
                       "; nothing was changed";
      return result;
    }
  }
  Plan plan;
  plan.kind = PlanKind::UninstallWithLater;
  plan.subject = ModLabel(ledger.entries[index]);
  // Newest first, because each removal is refused while a later overlapping mod is installed. For
  // mod 2 with 4 and 5 on top, the steps are out 5, 4, 2 and then back 4, 5.
  for (size_t n = later.size(); n-- > 0;) plan.steps.push_back({StepKind::TakeOut, later[n]->id, ModOf(*later[n])});
  plan.steps.push_back({StepKind::TakeOut, id, ModOf(ledger.entries[index])});
  // Put back oldest first, so that where they overlap the newest again has the last word.
  for (const LedgerEntry* e : later) plan.steps.push_back({StepKind::PutBack, e->id, ModOf(*e)});
  ProfileUseOptions run;
  run.shouldStop = options.shouldStop;
  run.onMoment = options.onMoment;
  run.counts = options.counts;
  return FromPlan(StartPlan(installation, std::move(plan), run, &journals));
}

// Tells a mod that was taken out from one that was never here, so that a second uninstall gets a
// fitting answer. Sets label only where the number or name was found in the ledger.
bool UninstalledAlready(const Installation& installation, const Ledger& ledger, const std::wstring& what,
                        std::string* label) {
  const std::string name = FoldCase(WideToUtf8(what));
  // A number: a mod the ledger still lists as out, or one it remembers.
  if (IsNumber(what)) {
    const unsigned long n = std::stoul(what);
    // An entry still listed settles the matter either way: installed gives false, removed gives
    // true.
    for (const LedgerEntry& e : ledger.entries)
      if (e.id == n) {
        *label = ModLabel(e);
        return !IsInstalled(e);
      }
    for (const RetiredMod& mod : ledger.retired)
      if (mod.id != 0 && mod.id == n) {
        *label = mod.name;
        return true;
      }
    // A number found nowhere isn't looked up as a name; FindMod then reports it as unknown.
    return false;
  }
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e) &&
        (FoldCase(e.name) == name || FoldCase(ModLabel(e)) == name || FoldCase(PatchFileName(e)) == name))
      return false;
  const std::string leaf = WideToUtf8(platform::WidePath(platform::NativePath(what).filename()));
  const std::wstring folder = installation.Absolute(kModsFolder);
  const std::wstring absolute = installation.Absolute(what);
  // The bare file name of a journal counts only for a path that leads into the mods folder. A file
  // of the same name elsewhere is not the ledger's.
  const bool inFolder = platform::WidePath(platform::NativePath(absolute).parent_path()) == folder;
  // Empty names are skipped, which lets a caller pass empty strings to compare the journal alone.
  // The journal may be recorded as a full path or, inside the mods folder, as a file name.
  const auto matches = [&](const std::string& modName, const std::string& modLabel, const std::string& journalName) {
    return (!modName.empty() && FoldCase(modName) == name) || (!modLabel.empty() && FoldCase(modLabel) == name) ||
           journalName == WideToUtf8(absolute) || (inFolder && journalName == leaf);
  };
  // An installed mod comes before the removed ones here too: when the path is the journal of one
  // that is in, it is not reported as taken out.
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e) && matches(std::string(), std::string(), e.journal)) return false;
  for (const LedgerEntry& e : ledger.entries)
    if (e.state == LedgerState::Removed && matches(e.name, ModLabel(e), e.journal)) {
      *label = ModLabel(e);
      return true;
    }
  // From the newest backwards, so that with several of one name the label is that of the mod
  // retired last.
  for (size_t n = ledger.retired.size(); n-- > 0;)
    if (matches(ledger.retired[n].name, std::string(), ledger.retired[n].journal)) {
      *label = ledger.retired[n].name;
      return true;
    }
  return false;
}

UninstallResult UninstallNamed(Installation& installation, const std::wstring& what, const UninstallOptions& options) {
  RequireNoPlan(installation);
  const Ledger ledger = ReadLedger(installation).ledger;
  std::string label;
  // Asked before FindMod, which looks at installed mods only and would say of a mod already taken
  // out that there is none of that name.
  if (UninstalledAlready(installation, ledger, what, &label)) {
    UninstallResult result;
    result.problem = "there is nothing to undo: " + label + " was uninstalled already";
    return result;
  }
  return Uninstall(installation, FindMod(installation, ledger, what), options);
}

// Compares the game files with the fingerprint in the ledger, and only when that comparison means
// something. In the cases it passes over, asLeft isn't set, so StatusOf then makes its full
// checks.
OutsideChange ChangedOutside(Installation& installation, const Ledger& ledger) {
  OutsideChange change;
  bool listed = false, unfinished = false;
  for (const LedgerEntry& e : ledger.entries) {
    // A mod taken out but due to be applied again still counts, since the tool's work on it isn't
    // over.
    listed = listed || e.state != LedgerState::Removed || e.applyAgain;
    unfinished = unfinished || e.state == LedgerState::Pending;
  }
  // With a pending mod, or a generation written before a change, the files may rightly differ from
  // the fingerprint, so nothing is concluded.
  if (!listed || unfinished || !ledger.game.taken || ledger.game.changing) return change;
  Plan plan;
  // A plan left part way may have changed the files too, so its presence also ends the comparison.
  if (ReadPlan(installation, &plan, false)) return change;
  change.files = ChangedFiles(installation, ledger.game);
  // If an outside change was already on record, its own time is given; otherwise all that is known
  // is that it came after the fingerprint was taken.
  change.sinceNs = ledger.game.outside != 0 ? ledger.game.outsideSinceNs : ledger.game.takenNs;
  // Both are needed: files that match a fingerprint not marked consistent prove only that nothing
  // changed since it was taken, not that they were sound then.
  change.asLeft = change.files == 0 && ledger.game.consistent;
  return change;
}

OutsideChange ChangedOutside(Installation& installation) {
  return ChangedOutside(installation, ReadLedger(installation).ledger);
}

UninstallResult RestoreStock(Installation& installation, const UninstallOptions& options) {
  RequireNoPlan(installation);
  UninstallResult result;
  JournalSet journals(installation);
  Ledger ledger = ReadLedger(installation).ledger;
  if (ledger.entries.empty()) {
    result.problem = "no mods are installed here (the ledger lists none)";
    return result;
  }
  // The stock installation: as the first journal found it.
  UndoData stock;
  bool haveStock = false;
  // Goes from the oldest entry on, removed ones included, and stops at the first journal that can
  // be read. It is copied before the plan runs, because taking mods out can delete the journal
  // files.
  for (const LedgerEntry& e : ledger.entries) {
    try {
      stock = *journals.Of(e);
      haveStock = true;
      break;
    } catch (const Failure&) {
    }
  }
  Plan plan;
  plan.kind = PlanKind::Restore;
  // Takes the installed mods out newest first, so that none is held by one still on top of it.
  for (size_t n = ledger.entries.size(); n-- > 0;) {
    const LedgerEntry& e = ledger.entries[n];
    if (IsInstalled(e))
      plan.steps.push_back({StepKind::TakeOut, e.id, ModOf(e)});
  }
  ProfileUseOptions run;
  run.shouldStop = options.shouldStop;
  run.onMoment = options.onMoment;
  run.counts = options.counts;
  result = FromPlan(StartPlan(installation, std::move(plan), run, &journals));
  // After a stop or a refusal the files aren't meant to be stock, so comparing them would only
  // mislead.
  if (result.outcome != Outcome::Done) return result;
  return FinishRestore(installation, haveStock ? &stock : nullptr, std::move(result));
}

// Compares the files with what the first journal recorded and adds one note with the answer; the
// outcome stays as it was. Only lengths and the index are compared, not the bytes inside the
// archives. Without a journal there is nothing to compare with, and no note.
UninstallResult FinishRestore(Installation& installation, const UndoData* first, UninstallResult result) {
  if (first == nullptr) return result;
  const UndoData& stock = *first;

  std::string differs;
  // Stops at the first difference, so the note names one file even when several differ.
  for (uint32_t f = 0; f < GAME_FILE_COUNT && differs.empty(); ++f) {
    CFile file(installation.Files());
    if (!file.Open(HeldInstallation::Name(f), OPEN_READ | OPEN_SHARE_DENY_NONE)) {
      differs = WideToUtf8(HeldInstallation::Name(f)) + " can't be opened";
      break;
    }
    const uint64_t length = file.GetLength();
    if (f < ARCHIVE_COUNT && length != stock.archives[f].originalLength)
      differs = GameFileName(f) + " is " + std::to_string(length) + " bytes long, the stock " +
                std::to_string(stock.archives[f].originalLength);
    if (f == GAME_INDEX_FILE) {
      std::vector<uint8_t> index(journal::WholeLength(length, L"LINKDATA.idx"));
      journal::ReadExactly(file, 0, index.data(), index.size());
      if (index != stock.index) differs = "LINKDATA.idx differs from the stock index";
    }
  }
  if (!differs.empty()) result.notes.push_back("not as the stock installation the first journal recorded: " + differs);
  else
    result.notes.push_back("every archive's length and the index are as the first journal recorded them (stock)");
  return result;
}

// Takes an undo file made outside the ledger into it as an installed mod. It changes no game file:
// the restore is only checked, to see that the journal still fits what is there.
std::string AdoptJournal(Installation& installation, const std::wstring& path) {
  RequireNoPlan(installation);
  Ledger ledger = ReadLedger(installation).ledger;
  for (const LedgerEntry& e : ledger.entries)
    if (platform::SameFile(installation.Path(path), installation.Path(JournalPath(e))))
      throw Failure(WideToUtf8(path) + " is in the ledger already (" + ModLabel(e) + ")");
  const UndoData undo = ReadUndoFile(installation, path);
  JournalSet journals(installation);
  // Removed mods come with their role; the installed ones are added below, so that bytes they
  // explain aren't held against the journal.
  std::vector<NamedUndo> others = UninstalledJournals(installation, ledger, journals);
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e)) try {
        others.push_back({installation.Absolute(JournalPath(e)), journals.Of(e)});
      } catch (const Failure&) {
      }
  HeldInstallation held(installation.Files());
  const RestorePlan plan = CheckRestore(held, undo, false, others);
  // Any refusal counts here, NothingToUndo included: a journal whose changes are no longer in the
  // files describes no installed mod.
  if (plan.refused) throw Failure("not adopted, nothing was changed: " + plan.problem);
  LedgerEntry entry;
  entry.spans = SpansOf(undo);
  entry.changes = ChangesOf(undo);
  entry.changesKnown = true;
  // The entry is added last and would pass for the newest. Where it overlaps an installed mod that
  // order could be false, and a later uninstall would restore the wrong bytes.
  for (const LedgerEntry& e : ledger.entries)
    if (IsInstalled(e) && FirstOverlap(entry.spans, e.spans) != nullptr)
      throw Failure("not adopted, nothing was changed: it overlaps " + Numbered(e) +
                    ", and which of them came first is not known; undo it with 'undo' instead");
  entry.id = ledger.nextId++;
  entry.state = LedgerState::Installed;
  // The digest is left all zero, since a journal doesn't give it here; the mod is therefore never
  // taken for the same as a patch being installed.
  entry.name = undo.patchName.empty() ? WideToUtf8(platform::WidePath(platform::NativePath(path).filename()))
                                      : undo.patchName;
  entry.appliedTime = undo.createdTime;
  const fs::path native = platform::NativePath(path);
  entry.journal = platform::WidePath(native.parent_path()) == installation.Absolute(kModsFolder)
                      ? WideToUtf8(platform::WidePath(native.filename()))
                      : WideToUtf8(path);
  ledger.entries.push_back(entry);
  Commit(installation, &ledger, nullptr, entry.id);
  // Uses the local entry, as Commit has moved the ledger's own entries.
  return Numbered(entry);
}

// Builds the status in three passes: which mod owns each entry, which index records and lengths no
// mod explains, and which bytes inside the mods' own spans are not theirs. Nothing is written to
// the game files.
InstallationStatus StatusOf(Installation& installation) {
  InstallationStatus status;
  const Ledger ledger = ReadLedger(installation).ledger;
  status.changedOutside = ChangedOutside(installation, ledger);
  // Each journal read once, for every use below.
  JournalSet journals(installation);
  std::shared_ptr<const UndoData> stockJournal;
  for (const LedgerEntry& e : ledger.entries) {
    try {
      // The first journal that can be read serves as the stock state, for its copy of the index
      // and the archive lengths. When there is none, the status returns with known false.
      stockJournal = journals.Of(e);
      status.known = true;
      break;
    } catch (const Failure&) {
    }
  }
  if (!status.known) return status;
  const UndoData& stock = *stockJournal;
  // The files now: the index and the lengths, read shared.
  std::vector<uint8_t> index;
  uint64_t lengths[ARCHIVE_COUNT] = {};
  {
    CFile file(installation.Files());
    CFileException error;
    if (!file.Open(L"LINKDATA.idx", OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw Failure("LINKDATA.idx: can't be opened: " + error.Reason());
    index.resize(journal::WholeLength(file.GetLength(), L"LINKDATA.idx"));
    journal::ReadExactly(file, 0, index.data(), index.size());
    for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
      CFile archive(installation.Files());
      const std::wstring name = Utf8ToWide(GameFileName(k));
      if (!archive.Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
        throw Failure(GameFileName(k) + ": can't be opened: " + error.Reason());
      lengths[k] = archive.GetLength();
    }
  }
  // The comparisons below read both indexes at the same offsets, so two of different lengths can't
  // be taken further.
  if (index.size() != stock.index.size()) {
    status.foreign = "LINKDATA.idx is " + std::to_string(index.size()) + " bytes long, the stock one " +
                     std::to_string(stock.index.size());
    return status;
  }
  // Who owns what: the installed mods in order, the newest last.
  std::map<std::string, EntryStatus> owned;
  std::set<uint64_t> expandedByMods;
  uint64_t longest[ARCHIVE_COUNT];
  // Starts at the stock length and is raised by each mod, so in the end it holds the longest that
  // the installed mods can account for.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) longest[k] = stock.archives[k].originalLength;
  for (const LedgerEntry& e : ledger.entries) {
    if (!IsInstalled(e)) continue;
    std::vector<std::string> names;
    if (status.changedOutside.asLeft && e.state == LedgerState::Installed && Known(e.patch) && e.changesKnown) {
      // As the tool left it: its apply is whole, and the ledger tells what its
      // journal would: the records its expansions rewrote (its spans of the
      // index), where its copies end (its spans past the archives), its entries.
      for (const OwnedSpan& s : e.spans) {
        if (s.file == GAME_INDEX_FILE) {
          // Goes from the record that holds the first byte to the last one that begins before the
          // span's end; a span of one record gives exactly that record.
          for (uint64_t r = s.offset / INDEX_RECORD_SIZE; r * INDEX_RECORD_SIZE < s.offset + s.length; ++r)
            expandedByMods.insert(r);
        } else {
          // A span written in place ends within the archive and changes nothing here; only one for
          // appended copies raises the value.
          longest[s.file] = std::max(longest[s.file], s.offset + s.length);
        }
      }
      names = EntryNames(e.changes);
    } else {
      std::shared_ptr<const UndoData> read;
      try {
        read = journals.Of(e);
      } catch (const Failure&) {
        // The mod is left out of the owners, and what it rewrote or appended may then show up
        // below as unexplained.
        continue;
      }
      const UndoData& journal = *read;
      for (const UndoExpansion& x : journal.expansions)
        expandedByMods.insert(uint64_t{journal.archives[x.archive].firstRecord} + x.entry);
      for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) longest[k] = std::max(longest[k], journal.archives[k].longestLength);
      names = EntriesOf(journal);
    }
    for (const std::string& name : names) {
      EntryStatus& s = owned[name];
      s.entry = name;
      // Mods come in apply order, so the last one to touch an entry ends up as owner and the
      // others sink into under. If #1, #2 and #3 all change it, the owner is #3 and under holds #1
      // and #2.
      if (!s.owner.empty()) s.under.push_back(s.owner);
      s.owner = Numbered(e);
    }
  }
  // Records and lengths that no installed mod explains.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const UndoArchive& a = stock.archives[k];
    for (uint64_t i = 0; i < a.recordCount; ++i) {
      const uint64_t r = a.firstRecord + i;
      if (std::equal(index.begin() + static_cast<ptrdiff_t>(r * INDEX_RECORD_SIZE),
                     index.begin() + static_cast<ptrdiff_t>((r + 1) * INDEX_RECORD_SIZE),
                     stock.index.begin() + static_cast<ptrdiff_t>(r * INDEX_RECORD_SIZE)) ||
          expandedByMods.count(r) != 0)
        continue;
      status.outside.push_back(EntryName(k, i) + ": its index record differs from stock, and no installed mod "
                                                 "rewrote it");
    }
    // Shorter than longest is no fault in itself: only an archive below its stock length is
    // reported on that side.
    if (lengths[k] > longest[k])
      status.outside.push_back(GameFileName(k) + ": " + std::to_string(lengths[k] - longest[k]) +
                               " bytes longer than the installed mods make it");
    else if (lengths[k] < a.originalLength)
      status.outside.push_back(GameFileName(k) + ": " + std::to_string(a.originalLength - lengths[k]) +
                               " bytes shorter than stock");
  }
  // Bytes inside what a mod owns that neither it nor the stock game put
  // there: its journal's check, for each mod that no later one overlaps
  // (none needed where the files are as the tool left them).
  {
    HeldInstallation held(installation.Files());
    for (size_t i = 0; i < ledger.entries.size(); ++i) {
      const LedgerEntry& e = ledger.entries[i];
      std::string where;
      // Under a later overlapping mod the check would find that mod's bytes and report them as
      // foreign, so only the topmost ones are checked.
      if (!IsInstalled(e) || LaterOverlapping(ledger, i, &where) != nullptr) continue;
      if (status.changedOutside.asLeft && e.state == LedgerState::Installed && Known(e.patch)) continue;
      try {
        const RestorePlan plan =
            CheckRestore(held, *journals.Of(e), false, OthersFor(installation, ledger, i, journals));
        // NothingToUndo is not reported, since it means the bytes are as they were before the mod
        // and not that something strange is in them.
        if (plan.refused && plan.refusal != RestoreRefusal::NothingToUndo)
          status.outside.push_back("in what " + Numbered(e) + " owns: " + plan.problem);
      } catch (const std::exception& error) {
        // Catches every standard exception, so that one mod that can't be checked becomes a line
        // in the status and the others are still looked at.
        status.outside.push_back(Numbered(e) + ": " + error.what());
      }
    }
  }
  // In archive order: LINKDATA0-2 before LINKDATA0-10.
  for (auto& [name, s] : owned) status.entries.push_back(s);
  std::sort(status.entries.begin(), status.entries.end(), [](const EntryStatus& x, const EntryStatus& y) {
    const auto key = [](const std::string& n) {
      // The position is compared as a number, since text order would put 10 before 2. The cuts
      // match what EntryName builds.
      return std::make_pair(n.substr(0, 9), std::stoull(n.substr(10)));
    };
    return key(x.entry) < key(y.entry);
  });
  return status;
}

// Finds undo files that no mod in the ledger or its retired list accounts for, in the installation
// itself and in the mods folder, newest first. Damaged ones are collected only when the caller
// passes a list for them.
std::vector<NamedUndo> JournalsOutsideLedger(Installation& installation, const Ledger& ledger,
                                             std::vector<DamagedUndo>* damaged) {
  std::vector<NamedUndo> outside;
  // Known: a journal of the ledger's mods, or of one uninstalled (a journal
  // outside the mods folder stays where it was). Those in the mods folder by
  // their names, read no more; the others by the file they are.
  std::set<std::wstring> inFolder;
  std::vector<std::wstring> elsewhere;
  const auto note = [&](const std::string& journal) {
    // A bare entry that holds only the journal, so that InFolder and JournalPath decide here by
    // the same rule as for a real one.
    LedgerEntry e;
    e.journal = journal;
    if (e.InFolder())
      inFolder.insert(JournalPath(e));
    else
      elsewhere.push_back(installation.Path(JournalPath(e)));
  };
  for (const LedgerEntry& e : ledger.entries) note(e.journal);
  for (const RetiredMod& mod : ledger.retired) note(mod.journal);
  const auto known = [&](const std::wstring& name) {
    // The name lookup comes first because it needs no access to the disk; the comparison by file
    // is for journals elsewhere, where one file can be reached by different paths.
    if (inFolder.count(name) != 0) return true;
    const std::wstring path = installation.Path(name);
    return std::any_of(elsewhere.begin(), elsewhere.end(),
                       [&](const std::wstring& other) { return platform::SameFile(path, other); });
  };
  for (NamedUndo& undo : UndoFilesHere(installation, damaged, std::wstring(), known)) outside.push_back(std::move(undo));
  // Searched only when it is a real folder: a missing one has nothing to offer, and a link is not
  // followed out of the installation.
  if (platform::LookAt(installation.Path(kModsFolder)) == platform::NameKind::Folder) {
    std::vector<DamagedUndo> inside;
    for (NamedUndo& undo : UndoFilesHere(installation, damaged != nullptr ? &inside : nullptr, kModsFolder, known))
      outside.push_back(std::move(undo));
    if (damaged != nullptr) damaged->insert(damaged->end(), inside.begin(), inside.end());
  }
  std::sort(outside.begin(), outside.end(),
            [](const NamedUndo& a, const NamedUndo& b) { return a.undo->createdTime > b.undo->createdTime; });
  return outside;
}

}  // namespace tool
