// The ledger: the one list of the mods installed through the tool in an
// installation, in apply order, with what each owns of the game files and
// where its undo journal is. It lives in the mods folder beside the archives
// as generation files "ledger-N"; each change writes generation N+1 whole
// (beside, flushed, renamed) and then removes the older ones, so that a crash
// leaves at least one whole generation, and the newest that decodes is the
// ledger.
//
// Layout (integers little-endian), version 3:
//   "LINKLEDG", u32 version (3), u64 generation, u32 next id, u32 entry count,
//   per entry: u32 id (ascending, below next id), u32 state, u32 flags (bit 0:
//     the patch carries an information block; bit 1, only when uninstalled:
//     an uninstall --with-later took it out and is to apply it again),
//     32 bytes: the SHA-256 of the whole patch file (all zero: not known),
//     u64 applied time (seconds since 1970), five texts (u32 n + n bytes, at most 1 MiB):
//     name, version, author, patch file, journal; u32 span count, per span
//     (ascending by file, then offset; disjoint): u32 file (0..4 the archives,
//     5 the index), u64 offset, u64 length (not 0); u32 count of the ids it
//     overwrote (each of an earlier entry), u32 each; u32 count of the
//     entries it changes (2^32-1: not known), per entry (ascending) u32
//     archive (0..4), u32 position;
//   u32 retired count, per mod uninstalled and dropped from the list (the
//     newest kRetiredKept): u32 its id, two texts, its name and its journal
//     (version 1: no id);
//   the game files' fingerprint (manager/fingerprint.h): u32 taken (0 or 1),
//     and when taken: u64 its time (ns since 1970), u32 the files seen changed
//     outside the tool (bit f), u64 since when, u32 flags (bit 0: consistent,
//     bit 1: a change under way);
//     per game file (the five
//     archives, then the index): u32 present (0 or 1), and when present: u64
//     length, u32 facts known (0 or 1), u64 size, u64 modified (ns), u64
//     volume, u64 identity, then one 32-byte SHA-256 per 1 MiB of its length;
//   u32 CRC-32 of everything before it.
// Version 1 held the CRC-32 of the whole patch file in place of its SHA-256;
// it is read (the CRC in legacyCrc) and written again once (manager/upgrade.h).
// Version 2 had no fingerprint: it is read as one not taken, and the game
// files are fingerprinted as they are on its first read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/coding.h"
#include "manager/fingerprint.h"
#include "platform/sha256.h"

namespace tool {

// A patch's identity: the SHA-256 of its whole file. All zero: not known (a
// mod adopted from an undo file, or one whose patch was gone when an older
// ledger was brought up to date); such a mod is the same as no other.
using PatchId = platform::Sha256Digest;
bool Known(const PatchId& id);
// Whether a and b are the same known patch.
bool SamePatch(const PatchId& a, const PatchId& b);
// The next 32 bytes of r as an id (left as it was when r has fewer).
void TakeDigest(ByteReader* r, PatchId* id);

// A span of a game file that a mod owns: the bytes it writes in place, the
// copies it appends, the index records its expansions rewrite.
struct OwnedSpan {
  uint32_t file = 0;  // 0..4 the archives, 5 the index
  uint64_t offset = 0;
  uint64_t length = 0;
};

enum class LedgerState : uint32_t {
  Pending = 0,    // recorded before its journal was written: installed once the journal exists
  Installed = 1,  // its apply ran (whole or stopped part way): its journal takes it out
  Removed = 2,    // uninstalled; kept while a mod applied after it is installed, whose
                  // journal's identity check allows for what its removal cut away
};

struct LedgerEntry {
  uint32_t id = 0;
  LedgerState state = LedgerState::Pending;
  bool hasInfo = false;
  // Removed by an uninstall --with-later that is to apply it again (and had
  // not, when the ledger was written): kept, and listed with the command.
  bool applyAgain = false;
  PatchId patch{};
  // Read from a version-1 ledger: the CRC-32 of the whole patch file (patch
  // not known yet); 0 otherwise.
  uint32_t legacyCrc = 0;
  uint64_t appliedTime = 0;
  std::string name;     // the block's name, or the patch's file name
  std::string version;  // empty without a block
  std::string author;
  std::string patchFile;  // the patch's path when it was applied
  // The journal: a plain file name inside the mods folder, or an absolute
  // path (an --undo FILE elsewhere). Only a journal inside the folder is ever
  // removed by the tool.
  std::string journal;
  std::vector<OwnedSpan> spans;
  std::vector<uint32_t> overwrote;  // earlier mods whose bytes it was allowed to overwrite
  // The entries its apply changes (archive, position), ascending, as its
  // journal tells them: so that listing a mod needs no journal. Not known
  // for a mod of a ledger of an earlier version.
  bool changesKnown = false;
  std::vector<std::pair<uint32_t, uint32_t>> changes;

  bool InFolder() const;  // whether journal names a file inside the mods folder
};

// A mod uninstalled and dropped from the list, remembered so that taking it
// out again says "nothing to undo".
struct RetiredMod {
  uint32_t id = 0;      // its number (0: not known, from a version-1 ledger)
  std::string name;     // as LedgerEntry::name
  std::string journal;  // as LedgerEntry::journal
};
constexpr size_t kRetiredKept = 32;

struct Ledger {
  uint64_t generation = 0;  // 0: none written yet
  bool legacy = false;      // read from a version-1 file: its patches known by CRC-32 alone
  uint32_t nextId = 1;
  std::vector<LedgerEntry> entries;  // in apply order
  std::vector<RetiredMod> retired;   // oldest first, at most kRetiredKept
  // The game files as the tool left them when it wrote this generation.
  GameFingerprint game;
};

std::vector<uint8_t> EncodeLedger(const Ledger& ledger);
// Decodes a ledger file of any bytes: false with a message for one that is
// damaged, of another version or inconsistent. Reads nothing outside bytes,
// allocates no more than bytes.size() allows, and every length and count is
// compared with what remains before it is used.
bool DecodeLedger(const std::vector<uint8_t>& bytes, Ledger* ledger, std::string* error);

// Whether two spans share a byte.
bool Overlaps(const OwnedSpan& a, const OwnedSpan& b);
// The first span of a that overlaps one of b (both as a ledger keeps them:
// sorted and disjoint), or null.
const OwnedSpan* FirstOverlap(const std::vector<OwnedSpan>& a, const std::vector<OwnedSpan>& b,
                              const OwnedSpan** other = nullptr);

}  // namespace tool
