#include "manager/ledger_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "platform/file.h"
#include "platform/new_file.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "journal/undo_format.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// Larger than any ledger the tool writes (4096 mods of many spans): a file
// past it is refused before it is read.
constexpr uint64_t kMaxLedgerBytes = uint64_t{64} << 20;

std::string Shown(const std::wstring& path) { return WideToUtf8(path); }

// Whether the mods folder is there; Failure when its name is taken by a
// link (never followed out of the installation) or by something else.
bool FolderThere() {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(platform::NativePath(kModsFolder), ec);
  if (ec || status.type() == fs::file_type::not_found) return false;
  if (status.type() == fs::file_type::symlink)
    throw Failure(Shown(kModsFolder) + ": is a link: refused (the mods folder must be a folder of the installation)");
  if (status.type() != fs::file_type::directory) throw Failure(Shown(kModsFolder) + ": is not a folder");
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
std::vector<uint64_t> Generations() {
  std::vector<uint64_t> found;
  if (!FolderThere()) return found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(platform::NativePath(kModsFolder), ec)) {
    const uint64_t n = GenerationOf(item.path().filename().string());
    if (n != 0) found.push_back(n);
  }
  std::sort(found.rbegin(), found.rend());
  return found;
}

std::wstring GenerationPath(uint64_t n) {
  return std::wstring(kModsFolder) + L"/" + Utf8ToWide(kLedgerPrefix + std::to_string(n));
}

}  // namespace

LedgerRead ReadLedger() {
  LedgerRead read;
  const std::vector<uint64_t> generations = Generations();
  for (uint64_t n : generations) {
    const std::wstring path = GenerationPath(n);
    std::string error;
    try {
      std::error_code ec;
      const uint64_t size = fs::file_size(platform::NativePath(path), ec);
      if (!ec && size > kMaxLedgerBytes) {
        error = "too large for a ledger (" + std::to_string(size) + " bytes)";
      } else {
        Ledger ledger;
        if (DecodeLedger(ReadWholeFile(path, "", true), &ledger, &error)) {
          if (ledger.generation == n) {
            read.ledger = std::move(ledger);
            return read;
          }
          error = "holds generation " + std::to_string(ledger.generation) + ", not its name's";
        }
      }
    } catch (const Failure& e) {
      error = e.what();
    }
    read.damaged.push_back(Shown(path) + ": " + error);
  }
  if (!read.damaged.empty())
    throw Failure("the ledger can't be read, nothing was changed: " + read.damaged.front() +
                  (read.damaged.size() > 1 ? " (and every older generation)" : ""));
  return read;
}

void EnsureModsFolder() {
  if (FolderThere()) return;
  std::error_code ec;
  fs::create_directory(platform::NativePath(kModsFolder), ec);
  if (ec) throw Failure(Shown(kModsFolder) + ": can't be made: " + ec.message());
  FolderThere();  // a link made in between is refused
}

void WriteLedger(Ledger* ledger, const std::function<void()>& onWrite) {
  EnsureModsFolder();
  const std::vector<uint64_t> before = Generations();
  const uint64_t newest = before.empty() ? ledger->generation : std::max(before.front(), ledger->generation);
  if (newest == UINT64_MAX / 10) throw Failure("the ledger has run out of generation numbers");
  ledger->generation = newest + 1;
  if (onWrite) onWrite();
  WriteNewFile(GenerationPath(ledger->generation), EncodeLedger(*ledger), "ledger");
  if (onWrite) onWrite();
  for (uint64_t n : before) {
    std::error_code ec;
    fs::remove(platform::NativePath(GenerationPath(n)), ec);  // an old one left stays harmless: older
  }
}

std::wstring JournalPath(const LedgerEntry& entry) {
  const std::wstring journal = Utf8ToWide(entry.journal);
  return entry.InFolder() ? std::wstring(kModsFolder) + L"/" + journal : journal;
}

UndoData ReadJournal(const LedgerEntry& entry) {
  if (!entry.InFolder()) return ReadUndoFile(JournalPath(entry));
  const std::wstring path = JournalPath(entry);
  UndoData undo;
  std::string error;
  if (!DecodeUndo(ReadWholeFile(path, "journal", true), &undo, &error)) throw Failure(Shown(path) + ": " + error);
  return undo;
}

std::shared_ptr<const UndoData> JournalSet::Of(const LedgerEntry& entry) {
  const std::pair<uint32_t, std::string> key{entry.id, entry.journal};
  const auto found = m_read.find(key);
  if (found != m_read.end()) return found->second;
  std::shared_ptr<const UndoData> read = std::make_shared<const UndoData>(ReadJournal(entry));
  m_read.emplace(key, read);
  return read;
}

bool JournalExists(const LedgerEntry& entry) {
  CFile file;
  CFileException error;
  if (file.Open(JournalPath(entry).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return true;
  // Something there that won't open (a link, no right to read it) is a
  // journal that can't be read, not one never written.
  return platform::PathExists(JournalPath(entry));
}

bool NeverWroteItsJournal(const LedgerEntry& entry) {
  return entry.state == LedgerState::Pending && !JournalExists(entry);
}

void RetireJournal(const LedgerEntry& entry) {
  if (!entry.InFolder()) return;
  std::error_code ec;
  fs::remove(platform::NativePath(JournalPath(entry)), ec);
}

}  // namespace tool
