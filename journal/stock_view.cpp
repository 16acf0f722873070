#include "journal/stock_view.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/error.h"
#include "platform/path.h"
#include "journal/held_files.h"
#include "journal/journal_support.h"
#include "journal/undo_restore.h"

namespace tool {
namespace fs = std::filesystem;

namespace {

// The game file (0..4 the archives, 5 the index) a file name is, in any
// case, as the patch run and the holder spell them; -1 for any other.
int GameFileNamed(const std::wstring& name) {
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    const wchar_t* game = HeldInstallation::Name(f);
    if (name.size() == std::char_traits<wchar_t>::length(game) && EndsWithNoCase(name.c_str(), game)) return f;
  }
  return -1;
}

// A folder's path in one spelling: "game", "game/" and "./game" alike, and
// "." for the current directory however it is written.
fs::path Normal(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.empty() ? fs::path(".") : normal;
}

std::wstring InDir(const std::wstring& dir, const std::wstring& name) {
  return dir.empty() ? name : platform::WidePath(platform::NativePath(dir) / platform::NativePath(name));
}

std::string Shown(const std::wstring& path) { return WideToUtf8(platform::WidePath(platform::NativePath(path).filename())); }

// Reads one journal whole, refusing a link that took its place since the
// folder was listed and a file that outgrew what is left of budget.
// Failure for a file too large; false with why for one that can't be read.
bool ReadJournal(const std::wstring& path, uint64_t* budget, ByteVector* bytes, std::string* why) {
  CFile file;
  CFileException error;
  if (!file.Open(path.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE | OPEN_NO_FOLLOW, &error)) {
    *why = "can't be opened: " + error.Reason();
    return false;
  }
  try {
    const uint64_t length = file.GetLength();
    if (length > *budget)
      throw Failure("the undo files beside the archives hold more than " + std::to_string(kMaxJournalBytes >> 20) +
                    " MiB, more than this tool holds in memory at once (" + Shown(path) + " is " +
                    std::to_string(length) + " bytes long)");
    *budget -= length;
    bytes->resize(static_cast<size_t>(length));
    journal::ReadExactly(file, 0, bytes->data(), length);
  } catch (const CFileException& e) {
    *why = e.Reason();
    return false;
  }
  return true;
}

}  // namespace

InstallationJournals FindJournals(const std::wstring& dir) {
  InstallationJournals found;
  const fs::path folder = dir.empty() ? fs::path(".") : platform::NativePath(dir);
  struct Candidate {
    fs::path path;
    bool regular;
  };
  std::vector<Candidate> candidates;
  // The undo files in one folder (the game's, or its mods folder), counted
  // against the one limit.
  auto list = [&candidates](const fs::path& where) {
    std::error_code ec;
    fs::directory_iterator it(where, ec), end;
    // A folder that is not there holds no journal; the command's own reads
    // of the game files say what is wrong. One that is there but can't be
    // listed (unreadable, a path longer than the system lists) may hold some.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    for (; !ec && it != end; it.increment(ec)) {
      const std::wstring name = platform::WidePath(it->path().filename());
      if (!IsUndoName(name)) continue;
      std::error_code kind;
      const fs::file_status own = it->symlink_status(kind);
      candidates.push_back({it->path(), !kind && fs::is_regular_file(own)});
      if (candidates.size() > kMaxJournals)
        throw Failure("there are more than " + std::to_string(kMaxJournals) +
                      " undo files beside the archives, more than this tool reads for one installation");
    }
    if (ec) throw Failure("the folder can't be listed for the undo files beside its archives (" + ec.message() + ")");
  };
  list(folder);
  // The installed mods' journals, in the mods folder: never through a link.
  const fs::path mods = folder / fs::path(kModsFolder);
  std::error_code kind;
  const fs::file_status modsStatus = fs::symlink_status(mods, kind);
  if (!kind && fs::is_symlink(modsStatus))
    found.damaged.push_back({platform::WidePath(mods), "a symbolic link in place of the mods folder (not followed)"});
  else if (!kind && fs::is_directory(modsStatus))
    list(mods);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  uint64_t budget = kMaxJournalBytes;
  for (const Candidate& candidate : candidates) {
    const std::wstring path = platform::WidePath(candidate.path);
    if (!candidate.regular) {
      found.damaged.push_back({path, "a symbolic link or no regular file (not followed, not read)"});
      continue;
    }
    ByteVector bytes;
    std::string why;
    UndoData undo;
    if (ReadJournal(path, &budget, &bytes, &why) && DecodeUndo(bytes, &undo, &why)) {
      found.journals.push_back({path, std::make_shared<const UndoData>(std::move(undo))});
      continue;
    }
    found.damaged.push_back({path, why});
  }
  std::sort(found.journals.begin(), found.journals.end(), [](const NamedUndo& a, const NamedUndo& b) {
    if (a.undo->createdTime != b.undo->createdTime) return a.undo->createdTime > b.undo->createdTime;
    return a.path > b.path;
  });
  return found;
}

// The real game files of the folder, opened by their names alone (as the
// overlay above them is asked for them), with the caller's flags.
class StockView::Folder final : public platform::FileSystem {
 public:
  Folder(platform::FileSystem& base, const std::wstring& dir) : m_base(base), m_dir(dir) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override {
    if (GameFileNamed(path) < 0 || path.find_first_of(L"/\\") != std::wstring::npos) {
      *reason = "no game file";
      return nullptr;
    }
    return m_base.Open(InDir(m_dir, path), flags, reason);
  }

 private:
  platform::FileSystem& m_base;
  const std::wstring m_dir;
};

class StockView::Front final : public platform::FileSystem {
 public:
  Front(platform::FileSystem& base, OverlayFileSystem& overlay, const std::wstring& dir)
      : m_base(base), m_overlay(overlay), m_folder(Normal(dir.empty() ? fs::path(".") : platform::NativePath(dir))) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override {
    const fs::path native = platform::NativePath(path);
    const int f = GameFileNamed(platform::WidePath(native.filename()));
    if (f >= 0 && Normal(native.parent_path()) == m_folder) return m_overlay.Open(HeldInstallation::Name(f), flags, reason);
    return m_base.Open(path, flags, reason);
  }

 private:
  platform::FileSystem& m_base;
  OverlayFileSystem& m_overlay;
  const fs::path m_folder;
};

StockView::StockView(const std::wstring& dir)
    : m_base(platform::CurrentFileSystem()),
      m_dir(dir),
      m_folder(new Folder(m_base, dir)),
      // Every write of a restore stays in memory: the files are writable to it.
      m_overlay(new OverlayFileSystem(*m_folder, [](const std::wstring&) { return true; })),
      m_front(new Front(m_base, *m_overlay, dir)) {
  InstallationJournals found = FindJournals(dir);
  if (!found.damaged.empty())
    throw Failure(Shown(found.damaged.front().path) + ": " + found.damaged.front().error);
  if (found.journals.empty()) return;
  // The journals not yet accounted for, newest first.
  std::vector<NamedUndo>& left = found.journals;
  try {
    // Held as undo holds them (no other apply or undo in between), through
    // the overlay, which takes every write.
    HeldInstallation held(*m_overlay);
    const std::string missing = held.Missing();
    if (!missing.empty()) throw Failure(missing);
    // Checked as undo checks it, against the other journals left: not
    // against those undone here already, whose patches are out of the
    // files now whatever bytes they leave behind.
    auto check = [&left, &held](size_t i, bool write) {
      std::swap(left[i], left.back());
      NamedUndo one = std::move(left.back());
      left.pop_back();
      RestorePlan plan = CheckRestore(held, *one.undo, false, left);
      if (write && !plan.refused) WriteRestore(held, plan);
      left.push_back(std::move(one));
      std::swap(left[i], left.back());
      return plan;
    };
    // Those whose patch is out of the files as they stand go first: undo
    // files left beside the archives after their undo.
    for (size_t i = left.size(); i-- > 0;)
      if (check(i, false).undoneAlready()) left.erase(left.begin() + static_cast<ptrdiff_t>(i));
    while (!left.empty()) {
      // The newest that can be undone now, or whose patch is out already.
      size_t next = left.size();
      std::string problem;
      for (size_t i = 0; i < left.size() && next == left.size(); ++i) {
        const RestorePlan plan = check(i, true);
        if (!plan.refused) m_undone.push_back(left[i].path);
        if (!plan.refused || plan.undoneAlready()) next = i;
        else if (problem.empty()) problem = plan.problem;
      }
      if (next == left.size())
        throw Failure(Shown(left.front().path) + " can't be undone onto them: " + problem);
      left.erase(left.begin() + static_cast<ptrdiff_t>(next));
    }
  } catch (const CFileException& e) {
    throw Failure(e.what());
  } catch (const CMemoryException&) {
    throw Failure("out of memory while undoing the undo files in memory");
  }
}

StockView::~StockView() = default;

platform::FileSystem& StockView::Files() { return *m_front; }

}  // namespace tool
