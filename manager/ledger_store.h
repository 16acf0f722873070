// Where the ledger and the journals live: the mods folder beside the
// archives, "linkpatch-mods", with the ledger's generation files "ledger-N".
// Every function works on the installation it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "install/installation.h"
#include "journal/undo_format.h"
#include "manager/ledger_format.h"

namespace tool {

struct LedgerRead {
  Ledger ledger;  // generation 0 and no entries when there is none
  // Generation files newer than the one read that did not decode, each as
  // "linkpatch-mods/ledger-N: why".
  std::vector<std::string> damaged;
};

// The newest generation that decodes. Failure when the mods folder is a
// link or no folder, or when generation files exist and none decodes. One
// of an earlier version is brought up to date (written as the next
// generation) first: the game files fingerprinted as they are.
LedgerRead ReadLedger(Installation& installation);

// Creates the mods folder when it is missing (Failure when it can't be, or
// when a link or a file has its name).
void EnsureModsFolder(Installation& installation);

// Writes ledger as a new generation, one past every generation file there
// (ledger->generation set to it): beside, flushed, moved into place, never
// over a file; then removes the older generations. Failure when it can't be
// written, with the older generations left as they were. onWrite (tests:
// crash points) is called before the file is written and before the older
// ones are removed. The game files' fingerprint (ledger->game) is brought
// up to date first, with what the tool wrote through installation since;
// changing marks it as written before a change of the game files that the
// next generation records (a generation with a pending mod is marked so too);
// settle forgets, once the fingerprint is up to date, what it saw changed from
// outside (the mods were just applied again, or taken out, over it).
void WriteLedger(Installation& installation, Ledger* ledger, const std::function<void()>& onWrite = nullptr,
                 bool changing = false, bool settle = false);

// A change cut short (killed, a failure) may have written anywhere the
// ledger's mods own: those spans are taken as the tool's own writes when the
// fingerprint is next brought up to date, so that only a difference
// elsewhere is told as a change from outside. For a plan picked up again;
// ReadLedger does it for a generation marked as written before a change.
void TakeModsSpansAsWritten(Installation& installation, const Ledger& ledger);

// The path of an entry's journal: its name inside the installation (in the
// mods folder), or as recorded.
std::wstring JournalPath(const LedgerEntry& entry);

// Reads and decodes the entry's journal; one inside the mods folder is read
// without following a link. Failure on failure.
struct UndoData;
UndoData ReadJournal(Installation& installation, const LedgerEntry& entry);

// The journals of the ledger's mods, each read and decoded at most once
// while the set lives (one operation): a journal never changes once
// written, and every apply writes its own for a ledger entry of its own, so
// an entry's id and journal name stand for its bytes.
class JournalSet {
 public:
  explicit JournalSet(Installation& installation) : m_installation(installation) {}
  // The journal of entry, as ReadJournal reads it; Failure where it can't be
  // read (not kept: the journal of a pending mod may appear later).
  std::shared_ptr<const UndoData> Of(const LedgerEntry& entry);

 private:
  Installation& m_installation;
  std::map<std::pair<uint32_t, std::string>, std::shared_ptr<const UndoData>> m_read;
};

// Whether the entry's journal is there: false where nothing is at its path.
bool JournalExists(Installation& installation, const LedgerEntry& entry);
// A pending mod whose journal was never written: its apply stopped before it
// changed anything, and taking it out only drops it from the ledger.
bool NeverWroteItsJournal(Installation& installation, const LedgerEntry& entry);

// Removes a journal of the mods folder that the ledger no longer needs
// (nothing for one elsewhere: the tool removes only what it put there).
void RetireJournal(Installation& installation, const LedgerEntry& entry);

}  // namespace tool
