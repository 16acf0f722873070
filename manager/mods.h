// The mods of an installation as the ledger records them: installing a
// patch (apply with the ledger kept in step, conflicts with installed mods
// refused), uninstalling one in any order the bytes allow, restoring the
// game to stock. Every function works on the installation it is given,
// with the game files held while it reads and writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal/apply.h"
#include "journal/undo_format.h"
#include "manager/ledger_format.h"
#include "manager/ledger_store.h"
#include "manager/outcome.h"

namespace tool {

// The spans an apply owns according to its journal: the bytes it writes in
// place, the copies it appends, the index records it rewrites; sorted and
// disjoint, as a ledger entry keeps them.
std::vector<OwnedSpan> SpansOf(const UndoData& undo);
// The archive entries ("LINKDATA1-1") whose bytes span covers in the
// installation the journal undo saw; for the index, the entries of its
// records. Names up to limit of them.
std::vector<std::string> EntriesIn(const UndoData& undo, const OwnedSpan& span, size_t limit = 8);
// Every entry the apply of undo changes, in archive order: as (archive,
// position), and by name ("LINKDATA1-1").
std::vector<std::pair<uint32_t, uint32_t>> ChangesOf(const UndoData& undo);
std::vector<std::string> EntriesOf(const UndoData& undo);
std::vector<std::string> EntryNames(const std::vector<std::pair<uint32_t, uint32_t>>& changes);
// The CRC-32 and the SHA-256 of the whole file at path, read once, through
// the file system in force. Failure when it can't be read.
struct FileDigests {
  uint32_t crc = 0;
  PatchId sha{};
};
FileDigests DigestsOfFile(const std::wstring& path);

// "Name 1.0" or "name.exe": how a mod is named in messages (escaped for a
// terminal by the caller).
std::string ModLabel(const LedgerEntry& entry);
// "#N Name 1.0": the mod with its number (its id, which it keeps while the
// ledger lists it).
std::string Numbered(const LedgerEntry& entry);

// The installed mods (Pending or Installed) whose bytes plan would
// overwrite, each as "#N NAME: LINKDATA1-1"; ids gets their ids.
std::vector<std::string> ConflictsWithInstalled(Installation& installation, const UndoData& plan, const Ledger& ledger,
                                                std::vector<uint32_t>* ids = nullptr);

// What applying the patch at patchPath here would meet in the ledger, read
// only (check): *already the installed mod it is, else the installed mods
// whose bytes it would overwrite (as ConflictsWithInstalled). Nothing when
// there is no ledger or the plan can't be made.
std::vector<std::string> InstalledConflictsOf(Installation& installation, const std::wstring& patchPath,
                                              const ExpectedCounts& counts, std::string* already);

struct InstallOptions {
  // The apply's options; its undoFile empty: in the mods folder. Its admit,
  // beforeJournal and afterRun are the ledger's.
  ApplyOptions apply;
  bool overwrite = false;  // apply over installed mods' bytes
  // Tests: called before each write of the ledger (crash points).
  std::function<void()> onLedgerWrite;
  // Set: the mod goes back into this ledger entry (one taken out, listed or
  // dropped), keeping its number, its place and its texts; the entry comes
  // from the ledger, else from *record.
  uint32_t reuse = 0;
  const LedgerEntry* record = nullptr;
  // Run as a step of a plan (or of an operation that checked for one):
  // not refused for the unfinished plan.
  bool planStep = false;
  // Applied from a kept copy: the patch file it was installed from first,
  // recorded as its patch (empty: the patch given), and for a patch named
  // by its file (no information block, or one without a name) the name it
  // was installed under (empty: its file's).
  std::string installedFrom;
  std::string nameWithoutInfo;
};

struct InstallResult {
  ApplyResult apply;
  std::string already;                 // set: the patch is installed already as this mod; nothing written
  // set: an apply of the same patch stopped part way (this mod, pending):
  // it must come out first; nothing written, status 1
  std::string stalled;
  size_t stalledPosition = 0;          // stalled: that mod's number
  std::vector<std::string> conflicts;  // installed mods' bytes it overwrites (or would)
  bool refused = false;                // refused for the conflicts: nothing written
  size_t position = 0;                 // its place among the installed mods
};

// Applies the patch at patchPath (absolute) as ApplyPatch does, with the
// ledger kept in step: it refuses (nothing written, refused set) a patch that
// would overwrite an installed mod's bytes unless overwrite is set, writes
// nothing for a patch installed already, records the mod as pending before
// its journal is written and as installed once the run is over, and then
// keeps a copy of the patch (profiles.h; a warning where it can't). Failure as
// ApplyPatch, with the ledger as before.
InstallResult InstallPatch(Installation& installation, const std::wstring& patchPath, const InstallOptions& options);

struct UninstallOptions {
  bool withLater = false;  // take the later mods that overlap out first, and apply them again after
  std::function<bool()> shouldStop;  // asked between the files of each restore and between mods
  // Tests: before each change to a game file and each write of the ledger.
  std::function<void()> onMoment;
  bool force = false;  // undo --force: any mix of the apply's writes in its ranges
  // The record counts the mods applied again expect; null: their patchers'.
  const ExpectedCounts* counts = nullptr;
  // Keep the patch copies of the mods taken out (profile use: a step refused
  // later applies them again); otherwise those no profile needs go.
  bool keepCopies = false;
  // Run as a step of a plan, whose recorded plan marks the change as under
  // way: no ledger generation of its own is written to mark it.
  bool planStep = false;
};

struct UninstallResult {
  Outcome outcome = Outcome::Refused;
  std::string problem;   // why it refused, or what it stopped in
  std::vector<std::string> removed;    // the mods taken out, in order
  std::vector<std::string> reapplied;  // the later mods applied again
  std::vector<std::string> notes;      // per archive: cut back, or copies kept
  bool keptCopies = false;  // a mod taken out left its copies as unused space (a later patch appended after them)
  std::string stoppedIn;  // stopped: the mod it was taking out or applying
  bool partly = false;    // stopped in the middle of a mod's restore
  unsigned restored = 0;  // partly: the files restored so far (bit f: 0..4 archives, 5 the index)
  bool targetRemoved = false;
  // Stopped: the patches of the later mods taken out that are still to be
  // applied again (the commands that finish the job).
  std::vector<std::wstring> applyAgain;
  bool laterStillIn = false;  // stopped before every later overlapping mod was out
  // Not finished (stopped, refused part way) with a plan of several steps
  // recorded: its --continue finishes it, its --abort takes it back.
  bool planLeft = false;
};

struct PlanResult;
// What a plan's run did, as an uninstall's result.
UninstallResult FromPlan(const PlanResult& ran);

// The lines that say what a restore cut back and what it left as unused
// space, for the mod label.
std::vector<std::string> RestoreNotes(const UndoData& undo, const struct RestorePlan& plan, const std::string& label);

// Takes the installed (or pending) mod id out, as uninstall does: refused
// where a later mod overlaps it or the files don't fit its journal, stopped
// between files when shouldStop says so. keep leaves its entry listed as
// taken out, to be put back (applyAgain); without keep an entry with no
// installed mod after it is dropped. The journals come from journals.
Outcome TakeOutMod(Installation& installation, uint32_t id, bool keep, const UninstallOptions& options,
                   JournalSet& journals, UninstallResult* result);
// Writes ledger as the next generation, with what it no longer needs
// dropped (an uninstalled mod no installed one came after, a pending one that
// never wrote its journal) and their journals retired.
void CommitLedger(Installation& installation, Ledger* ledger, const std::function<void()>& onWrite = nullptr);

// The mod that what names among the installed: its number in the list,
// its journal's path (inside the installation, or absolute), or its name (the information block's, or the patch's
// file name); Failure naming the candidates when none or several match.
uint32_t FindMod(const Installation& installation, const Ledger& ledger, const std::wstring& what);
// The position (from 1) of an installed mod, 0 for one not installed.
size_t PositionOf(const Ledger& ledger, uint32_t id);

// Takes out the installed mod id: refused, naming the later mod, where a
// later one overlaps it (unless withLater).
UninstallResult Uninstall(Installation& installation, uint32_t id, const UninstallOptions& options);
// Whether what names no installed mod but one uninstalled already (by
// name, or by its journal's path, which may be gone): *label gets its name.
bool UninstalledAlready(const Installation& installation, const Ledger& ledger, const std::wstring& what,
                        std::string* label);
// Uninstall of the mod what names (FindMod); one uninstalled already is
// refused, status 1, "there is nothing to undo: ... was uninstalled already".
UninstallResult UninstallNamed(Installation& installation, const std::wstring& what, const UninstallOptions& options);
// Takes every installed mod out, newest first, and checks the files against
// the stock installation that the first journal recorded.
UninstallResult RestoreStock(Installation& installation, const UninstallOptions& options);
// A restore's last look: whether every archive's length and the index are
// as first (the first journal's stock) recorded them, as a note; nothing
// for no first.
UninstallResult FinishRestore(Installation& installation, const UndoData* first, UninstallResult result);

// The undo files in the mods folder and beside the archives that the
// ledger does not know, newest first; damaged ones (named *.undo) in
// *damaged.
std::vector<NamedUndo> JournalsOutsideLedger(Installation& installation, const Ledger& ledger,
                                             std::vector<DamagedUndo>* damaged);

// Adds the undo file at path (absolute), written outside the ledger (backup
// before a patch executable ran, or an earlier tool), to the ledger as the
// newest installed mod: only when undo could take it out now and it
// overlaps no installed mod (their order would not be known). Its label
// ("#N name"); Failure saying why not.
std::string AdoptJournal(Installation& installation, const std::wstring& path);

// The game files changed outside the tool since it last changed them (a
// game update, a launcher's repair, a patch run by hand): which (bit f: 0..4
// the archives, 5 the index) and since when. Nothing where the ledger lists
// no mod, has no fingerprint yet, or was left by a change that did not
// finish (a pending mod, a plan left): the files differ from its fingerprint
// by that change's own writes then.
struct OutsideChange {
  uint32_t files = 0;
  int64_t sinceNs = 0;  // nanoseconds since 1970
  // The files are as the tool's own changes left them, nothing unfinished:
  // every installed mod with a known patch is in place as its apply wrote
  // it, and its journal takes it out (no need to read the files to tell).
  bool asLeft = false;
};
OutsideChange ChangedOutside(Installation& installation, const Ledger& ledger);
// The same for the ledger as it is now (read once).
OutsideChange ChangedOutside(Installation& installation);

// What differs from stock, from the ledger and the journals: reading only
// the index, the archives' lengths and the journals (no entry's bytes).
struct EntryStatus {
  std::string entry;               // "LINKDATA1-1"
  std::string owner;               // "#1 name", the newest installed mod that changes it
  std::vector<std::string> under;  // older installed mods that change it too
};
struct InstallationStatus {
  OutsideChange changedOutside;  // the game files changed since the tool last changed them
  bool known = false;     // a ledger with a readable journal: the stock installation is known
  std::string foreign;    // set: the game files are not those the ledger's mods were installed on
  std::vector<EntryStatus> entries;  // owned by installed mods, in archive order
  std::vector<std::string> outside;  // changes no journal explains
};
InstallationStatus StatusOf(Installation& installation);

// The roles of the other journals for a restore of entry index of ledger:
// the later installed mods (Later), the earlier uninstalled ones (Removed)
// and the earlier installed ones (Earlier), read from their journals (those
// that can't be read left out).
std::vector<NamedUndo> OthersFor(const Installation& installation, const Ledger& ledger, size_t index,
                                 JournalSet& journals);
// The journals of the uninstalled mods the ledger keeps (Removed), for an
// undo file outside the ledger, whose place in the order is not known.
std::vector<NamedUndo> UninstalledJournals(const Installation& installation, const Ledger& ledger,
                                           JournalSet& journals);

}  // namespace tool
