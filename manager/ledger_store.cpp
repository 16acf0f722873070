#include "manager/ledger_store.h"

#include <algorithm>

#include "base/error.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "journal/undo_format.h"
#include "manager/fingerprint.h"
#include "manager/upgrade.h"

namespace tool {

namespace {

// Larger than any ledger the tool writes (4096 mods of many spans): a file
// past it is refused before it is read.
constexpr uint64_t kMaxLedgerBytes = uint64_t{64} << 20;

std::string Shown(const std::wstring& path) { return WideToUtf8(path); }

// Whether the mods folder is there; Failure when its name is taken by a
// link (never followed out of the installation) or by something else.
bool FolderThere(const Installation& installation) {
  const platform::NameKind kind = platform::LookAt(installation.Path(kModsFolder));
  if (kind == platform::NameKind::Missing) return false;
  if (kind == platform::NameKind::Link)
    throw Failure(Shown(kModsFolder) + ": is a link: refused (the mods folder must be a folder of the installation)");
  if (kind != platform::NameKind::Folder) throw Failure(Shown(kModsFolder) + ": is not a folder");
  return true;
}

// The generation of a name "ledger-N" (N decimal, no leading zero), or 0.
uint64_t GenerationOf(const std::string& name) {
  const size_t p = sizeof kLedgerPrefix - 1;
  if (name.size() <= p || name.size() > p + 19 || name.compare(0, p, kLedgerPrefix) != 0 || name[p] == '0') return 0;
  uint64_t n = 0;
  for (size_t i = p; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

// The generations of the ledger files in the mods folder, newest first.
std::vector<uint64_t> Generations(const Installation& installation) {
  std::vector<uint64_t> found;
  if (!FolderThere(installation)) return found;
  std::vector<std::wstring> names;
  std::string unlisted;
  platform::ListNames(installation.Path(kModsFolder), &names, &unlisted);  // none listed: none found
  for (const std::wstring& name : names) {
    const uint64_t n = GenerationOf(WideToUtf8(name));
    if (n != 0) found.push_back(n);
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}


std::wstring GenerationPath(uint64_t n) {
  return std::wstring(kModsFolder) + L"/" + Utf8ToWide(kLedgerPrefix + std::to_string(n));
}

}  // namespace

LedgerRead ReadLedger(Installation& installation) {
  LedgerRead read;
  const std::vector<uint64_t> generations = Generations(installation);
  bool found = false;
  for (uint64_t n : generations) {
    const std::wstring path = GenerationPath(n);
    std::string error;
    try {
      uint64_t size = 0;
      const std::vector<uint8_t> bytes =
          installation.ReadWhole(path, "", true, kMaxLedgerBytes, &size);
      if (size > kMaxLedgerBytes) {
        error = "too large for a ledger (" + std::to_string(size) + " bytes)";
      } else {
        Ledger ledger;
        if (DecodeLedger(bytes, &ledger, &error)) {
          if (ledger.generation == n) {
            read.ledger = std::move(ledger);
            found = true;
          } else {
            error = "holds generation " + std::to_string(ledger.generation) + ", not its name's";
          }
        }
      }
    } catch (const Failure& e) {
      error = e.what();
    }
    // The newest generation that decodes is the ledger.
    if (found) break;
    read.damaged.push_back(Shown(path) + ": " + error);
  }
  // Outside the reading: a failure to upgrade is no damage of the file.
  if (found) {
    // Written before a change that may have been cut short: what its mods
    // own may hold that change's writes.
    if (read.ledger.game.changing) TakeModsSpansAsWritten(installation, read.ledger);
    if (read.ledger.legacy) read.ledger = UpgradeLegacy(installation, std::move(read.ledger));
    if (!read.ledger.game.taken && !installation.Writes().Deferred()) {
      // A ledger of an earlier version: the game files as they are now are
      // what it has installed, from here on. One that can't be written
      // (a folder only for reading) is fingerprinted for this command alone.
      Ledger fingerprinted = read.ledger;
      try {
        WriteLedger(installation, &fingerprinted);
        read.ledger = std::move(fingerprinted);
      } catch (const Failure&) {
        UpdateFingerprint(installation, &read.ledger.game);
      }
    }
    return read;
  }
  if (!read.damaged.empty())
    throw Failure("the ledger can't be read, nothing was changed: " + read.damaged.front() +
                  (read.damaged.size() > 1 ? " (and every older generation)" : ""));
  return read;
}

void EnsureModsFolder(Installation& installation) {
  if (FolderThere(installation)) return;
  std::string reason;
  if (!platform::MakeFolder(installation.Path(kModsFolder), &reason))
    throw Failure(Shown(kModsFolder) + ": can't be made: " + reason);
  FolderThere(installation);  // a link made in between is refused
}

void WriteLedger(Installation& installation, Ledger* ledger, const std::function<void()>& onWrite, bool changing,
                 bool settle) {
  EnsureModsFolder(installation);
  const std::vector<uint64_t> before = Generations(installation);
  const uint64_t newest = before.empty() ? ledger->generation : std::max(before.front(), ledger->generation);
  if (newest == UINT64_MAX / 10) throw Failure("the ledger has run out of generation numbers");
  ledger->generation = newest + 1;
  // The game files as this generation leaves them. Fingerprinted for the
  // first time, they are as the tool's own changes left them when the
  // ledger is new (its first mod about to be applied) or no mod is in them.
  const bool deferred = installation.Writes().Deferred();
  if (!ledger->game.taken && !deferred)
    ledger->game.consistent =
        newest == 0 || std::all_of(ledger->entries.begin(), ledger->entries.end(),
                                   [](const LedgerEntry& e) { return e.state == LedgerState::Removed; });
  if (!deferred) UpdateFingerprint(installation, &ledger->game);
  if (settle) SettleOutside(&ledger->game);
  ledger->game.changing =
      changing || std::any_of(ledger->entries.begin(), ledger->entries.end(),
                              [](const LedgerEntry& e) { return e.state == LedgerState::Pending; });
  if (onWrite) onWrite();
  installation.WriteNew(GenerationPath(ledger->generation), EncodeLedger(*ledger), "ledger");
  if (!deferred) FingerprintRecorded(installation);
  if (onWrite) onWrite();
  for (uint64_t n : before) {
    std::string ignored;  // an old one left stays harmless: older
    platform::RemoveName(installation.Path(GenerationPath(n)), &ignored);
  }
}

void TakeModsSpansAsWritten(Installation& installation, const Ledger& ledger) {
  for (const LedgerEntry& e : ledger.entries)
    for (const OwnedSpan& span : e.spans) installation.Writes().Wrote(static_cast<int>(span.file), span.offset, span.length);
}

std::wstring JournalPath(const LedgerEntry& entry) {
  const std::wstring journal = Utf8ToWide(entry.journal);
  return entry.InFolder() ? std::wstring(kModsFolder) + L"/" + journal : journal;
}

UndoData ReadJournal(Installation& installation, const LedgerEntry& entry) {
  if (!entry.InFolder()) return ReadUndoFile(installation, JournalPath(entry));
  const std::wstring path = JournalPath(entry);
  UndoData undo;
  std::string error;
  if (!DecodeUndo(installation.ReadWhole(path, "journal", true), &undo, &error))
    throw Failure(Shown(path) + ": " + error);
  return undo;
}

std::shared_ptr<const UndoData> JournalSet::Of(const LedgerEntry& entry) {
  const std::pair<uint32_t, std::string> key{entry.id, entry.journal};
  const auto found = m_read.find(key);
  if (found != m_read.end()) return found->second;
  std::shared_ptr<const UndoData> read = std::make_shared<const UndoData>(ReadJournal(m_installation, entry));
  m_read.emplace(key, read);
  return read;
}

bool JournalExists(Installation& installation, const LedgerEntry& entry) {
  CFile file(installation.Files());
  CFileException error;
  if (file.Open(JournalPath(entry).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return true;
  // Something there that won't open (a link, no right to read it) is a
  // journal that can't be read, not one never written.
  return platform::PathExists(installation.Path(JournalPath(entry)));
}

bool NeverWroteItsJournal(Installation& installation, const LedgerEntry& entry) {
  return entry.state == LedgerState::Pending && !JournalExists(installation, entry);
}

void RetireJournal(Installation& installation, const LedgerEntry& entry) {
  if (!entry.InFolder()) return;
  std::string ignored;  // one left behind is no journal of the ledger's any more
  platform::RemoveName(installation.Path(JournalPath(entry)), &ignored);
}

}  // namespace tool
