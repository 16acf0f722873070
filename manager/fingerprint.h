// The game files as the tool last left them: each file's length, the
// SHA-256 of each chunk of it and the facts the system keeps about it, so
// that a file whose facts are unchanged is known unchanged without reading
// it (as git's index knows a work tree's files), and one changed outside the
// tool (a game update, a launcher's repair, a patch run by hand) is told by
// its contents. The ledger keeps the fingerprint taken after the tool's own
// last change; the chunks the tool wrote are the only ones hashed again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/game_files.h"
#include "install/installation.h"
#include "platform/sha256.h"

namespace tool {

struct FileFingerprint {
  bool present = false;  // false: the file was not there
  uint64_t length = 0;
  bool factsKnown = false;
  platform::FileFacts facts;
  std::vector<platform::Sha256Digest> chunks;  // one per kFingerprintChunk bytes, the last one shorter

  bool SameContents(const FileFingerprint& other) const {
    return present == other.present && length == other.length && chunks == other.chunks;
  }
};

struct GameFingerprint {
  bool taken = false;   // false: none was taken (a ledger of an earlier version)
  int64_t takenNs = 0;  // when, in nanoseconds since 1970: no file changed after it through the tool
  // Game files seen changed outside the tool (bit f: 0..4 the archives, 5
  // the index) when a fingerprint was taken anew, and since when (the time of
  // the fingerprint they no longer matched); kept until the mods are applied
  // again or the game is restored.
  uint32_t outside = 0;
  int64_t outsideSinceNs = 0;
  // Whether the files were, when the fingerprint was first taken, as the
  // tool's own changes had left them (no mod installed then, or every mod
  // just applied again or taken out): while it holds and nothing changed
  // since, each installed mod's bytes are as its apply wrote them. A
  // fingerprint first taken over mods installed by an earlier version is
  // not.
  bool consistent = false;
  // Written before a change of the game files that the next generation
  // records (a mod's restore): until then, what differs from the
  // fingerprint may be that change's, cut short, and is not told as from
  // outside.
  bool changing = false;
  FileFingerprint files[GAME_FILE_COUNT];
};

// Which game files differ now from fingerprint (bit f), with the ones it
// records as changed outside already. Reads a file's contents only where
// its facts changed or can't tell (a change within their precision of the
// fingerprint's time, facts not known).
uint32_t ChangedFiles(Installation& installation, const GameFingerprint& fingerprint);

// Brings fingerprint up to date with the game files as they are now: the
// chunks the tool wrote through installation (its Writes()) hashed again,
// and a file whose facts say it changed otherwise hashed whole and, where
// it differs by more than the tool wrote, marked as changed outside. None
// taken yet: every file hashed. A file written within the facts' precision
// of now is waited for (a clock tick: a few milliseconds) so that a later change is
// always told by them. What the tool wrote stays to be hashed again until
// FingerprintRecorded says the fingerprint was kept (a ledger that could not
// be written leaves it so).
void UpdateFingerprint(Installation& installation, GameFingerprint* fingerprint);
void FingerprintRecorded(Installation& installation);

// Forgets what was seen changed outside the tool: the mods were applied
// again, or the game put back to stock, over the files as they are.
inline void SettleOutside(GameFingerprint* fingerprint) {
  fingerprint->outside = 0;
  fingerprint->outsideSinceNs = 0;
  fingerprint->consistent = true;
}

}  // namespace tool
