// Where the ledger and the journals live: the mods folder beside the
// archives, "linkpatch-mods", with the ledger's generation files "ledger-N".
// Every function works on the installation in the current directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/journal/undo_format.h"
#include "tools/ledger/ledger_format.h"

namespace tool {

struct LedgerRead {
  Ledger ledger;  // generation 0 and no entries when there is none
  // Generation files newer than the one read that did not decode, each as
  // "linkpatch-mods/ledger-N: why".
  std::vector<std::string> damaged;
};

// The newest generation that decodes. Failure when the mods folder is a
// link or no folder, or when generation files exist and none decodes.
LedgerRead ReadLedger();

// Creates the mods folder when it is missing (Failure when it can't be, or
// when a link or a file has its name).
void EnsureModsFolder();

// Writes ledger as a new generation, one past every generation file there
// (ledger->generation set to it): beside, flushed, moved into place, never
// over a file; then removes the older generations. Failure when it can't be
// written, with the older generations left as they were. onWrite (tests:
// crash points) is called before the file is written and before the older
// ones are removed.
void WriteLedger(Ledger* ledger, const std::function<void()>& onWrite = nullptr);

// The path of an entry's journal: inside the mods folder, or as recorded.
std::wstring JournalPath(const LedgerEntry& entry);

// Reads and decodes the entry's journal; one inside the mods folder is read
// without following a link. Failure on failure.
struct UndoData;
UndoData ReadJournal(const LedgerEntry& entry);

// Whether the entry's journal is there: false only where the system says no
// such file (a path of any length is asked).
bool JournalExists(const LedgerEntry& entry);

// Removes a journal of the mods folder that the ledger no longer needs
// (nothing for one elsewhere: the tool removes only what it put there).
void RetireJournal(const LedgerEntry& entry);

}  // namespace tool
