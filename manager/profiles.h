// Profiles: named sets of installed mods, in order, that an installation
// can be switched between. A profile lives in the mods folder as
// "profiles/NAME.profile"; every patch a profile or the ledger needs is kept
// as a copy "patches/<SHA-256>.exe" (of the whole patch, 64 hex digits),
// written once per content and checked against its name before each use, so
// that a mod can be applied again when the patch it came from has moved or
// changed.
//
// Profile layout (integers little-endian), version 2:
//   "LINKPROF", u32 version (2), u32 mod count (at most kMaxProfileMods),
//   per mod in apply order: 32 bytes, the SHA-256 of the whole patch (all
//     zero: its copy is missing, the patch not known), u32 flags (bit 0: it
//     was allowed to overwrite earlier mods' bytes), three texts (u32 n + n
//     bytes, at most 4096): name, version, the path of the patch file it
//     was installed from (empty: not known, or longer than that);
//   u32 CRC-32 of everything before it.
// Version 1 held the CRC-32 of the whole patch in place of the SHA-256 and
// no path, and its copies were "patches/XXXXXXXX.exe" by that CRC; both are read and
// brought up to date once (manager/upgrade.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "manager/mods.h"

namespace tool {

struct ProfileMod {
  PatchId patch{};  // not known: its copy is missing
  bool overwrites = false;
  std::string name;
  std::string version;
  // The path of the patch file it was installed from (empty: not known), so
  // that it can be named by that file's name wherever it is applied from.
  std::string patchFile;
  uint32_t legacyCrc = 0;  // read from a version-1 profile (or plan): the CRC-32 it named the patch by
};

// The profile's record of an installed mod.
ProfileMod ModOf(const LedgerEntry& entry);

struct Profile {
  std::vector<ProfileMod> mods;  // in apply order
  bool legacy = false;           // read from a version-1 file
};

constexpr size_t kMaxProfileMods = 4096;
// A patch executable larger than this is not kept (nor read whole).
constexpr uint64_t kMaxPatchCopy = uint64_t{1} << 30;

std::vector<uint8_t> EncodeProfile(const Profile& profile);
// Decodes a profile file of any bytes: false with a message for one that is
// damaged or of another version; bounded as DecodeLedger.
bool DecodeProfile(const std::vector<uint8_t>& bytes, Profile* profile, std::string* error);

// Failure unless name can name a profile: 1..64 letters, digits, '.', '-',
// '_', not starting with '.'.
void CheckProfileName(const std::string& name);

// The patch copy's path for a patch: "linkpatch-mods/patches/<SHA-256>.exe".
std::wstring PatchCopyPath(const PatchId& patch);
// A version-1 copy's path: "linkpatch-mods/patches/XXXXXXXX.exe" by CRC-32.
std::wstring LegacyCopyPath(uint32_t crc);
// The profile's path, "linkpatch-mods/profiles/NAME.profile".
std::wstring ProfilePath(const std::string& name);
// Writes profile as name's file: a new one, or with replace in place of the
// one there (its upgrade).
void WriteProfile(Installation& installation, const std::string& name, const Profile& profile, bool replace);
// The SHA-256 of the file name of the installation (a link refused) when it
// is there, regular and of at most 1 GiB; false otherwise.
bool HashOfKept(Installation& installation, const std::wstring& name, PatchId* id, uint32_t* crc = nullptr);
// Writes bytes as the kept copy of their patch (a damaged copy in its way
// replaced: the tool made it).
void WriteCopy(Installation& installation, const PatchId& patch, const std::vector<uint8_t>& bytes);

// Records the installed mods, in order, as profile name (a new file: an
// existing profile of that name is refused), with a copy of each one's
// patch kept. Failure, nothing written but copies, when a mod's patch is
// neither kept nor where it was applied from unchanged, or an apply stopped
// part way. Returns the mods' labels.
std::vector<std::string> SaveProfile(Installation& installation, const std::string& name);
// Keeps a copy of the patch of the installed mod entry (nothing when an
// intact one is there); Failure when its patch is gone or changed.
void KeepPatchCopy(Installation& installation, const LedgerEntry& entry);
// Removes the patch copies that no installed mod and no profile needs.
void DropUnneededCopies(Installation& installation);
// Reads profile name (decoded as outside input). Failure when it can't be.
Profile ReadProfile(Installation& installation, const std::string& name);
// The profiles there, by name.
std::vector<std::string> ProfileNames(const Installation& installation);
// Removes profile name, and the patch copies that neither an installed mod
// nor another profile needs.
void DeleteProfile(Installation& installation, const std::string& name);

struct ProfileUseOptions {
  std::function<bool()> shouldStop;  // asked between the mods
  const ExpectedCounts* counts = nullptr;      // null: each patch's own
  std::function<void()> onMoment;              // tests: before each change
};

// How an apply of a patch copy ended: Partly, applied only in part (what it
// did apply comes out with the rest).
enum class CopyEnd { Applied, Refused, Partly, Stopped };

// Whether the kept copy of the patch is there and intact (its SHA-256 its
// name's); never for a patch not known.
bool KeptCopyIntact(Installation& installation, const PatchId& patch);
// Applies the kept copy of m's patch through the ledger (InstallPatch), as a
// new mod or, with reuse, back into that ledger entry (the entry from the
// ledger, else record); problem gets why it was refused or applied only in
// part.
CopyEnd ApplyKeptCopy(Installation& installation, const ProfileMod& m, const ProfileUseOptions& options,
                      std::string* problem, uint32_t reuse = 0, const LedgerEntry* record = nullptr);

struct ProfileUseResult {
  Outcome outcome = Outcome::Refused;  // Failed: refused part way, and the way back failed too
  std::string problem;                 // why refused, or where it stopped
  std::vector<std::string> removed;    // the mods taken out, newest first
  std::vector<std::string> applied;    // the mods applied, in order
  bool rolledBack = false;             // a step was refused part way and the first state was restored
  bool planLeft = false;               // not finished, its plan recorded: --continue or --abort
};

// Reaches profile name from the mods installed now, as one transaction: the
// mods after the longest common start of the two lists come out, newest
// first, and the profile's rest is applied in order from the patch copies.
// Everything the steps need is checked before the first change (the copies
// there and intact, each mod to take out restorable where no later one
// overlaps it, each patch's record counts); a step refused after all the
// others had passed these checks is undone with what came before it, back
// to the first state.
ProfileUseResult UseProfile(Installation& installation, const std::string& name, const ProfileUseOptions& options);

}  // namespace tool

namespace tool {

// After a game update (the archives replaced behind the ledger's back):
// the installed mods applied again, in order, to the new files, each from
// its kept patch copy (or its patch, unchanged, kept first) and only when
// every entry it writes still holds the contents the patch's information
// block says it was made for (size and CRC-32 of the plain contents);
// the others are reported with the entries that no longer fit. The old
// mods' journals, made for the old files, are retired from the ledger first.
struct ReapplyMod {
  std::string label;               // "name 1.0"
  bool applied = false;
  std::vector<std::string> unfit;  // not applied: "LINKDATA2-4: made for other contents", ...
  std::string problem;             // not applied for another reason (its apply refused, say)
};
struct ReapplyResult {
  Outcome outcome = Outcome::Refused;  // Done: every mod handled
  std::string problem;
  std::vector<ReapplyMod> mods;  // in the ledger's order
  // Stopped: the patch copies of the mods not applied yet, in order (each
  // is applied with apply; second: with --overwrite, as before).
  std::vector<std::pair<std::wstring, bool>> remaining;
  bool planLeft = false;  // not finished, its plan recorded: --continue or --abort
};
struct ReapplyOptions {
  std::function<bool()> shouldStop;            // asked between the mods
  const ExpectedCounts* counts = nullptr;      // null: each patch's own
  std::function<void()> onMoment;              // tests: before each change
};
ReapplyResult Reapply(Installation& installation, const ReapplyOptions& options);

// The entries of the patch at path that the installation here no longer
// holds the made-for contents of ("LINKDATA2-4: made for other contents");
// every entry when the patch records none. Empty: each entry fits.
std::vector<std::string> UnfitEntries(Installation& installation, const std::wstring& path);

}  // namespace tool
