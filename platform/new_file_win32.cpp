// New files on Windows: a temporary created with CREATE_NEW in the same
// folder, FlushFileBuffers, then MoveFileExW without MOVEFILE_REPLACE_EXISTING
// (which fails when the final name exists; with it where a file is to be
// replaced) and with MOVEFILE_WRITE_THROUGH, which returns once the move is
// on disk.
#include <windows.h>

#include <string>

#include "platform/file.h"
#include "platform/long_path_win32.h"
#include "platform/new_file.h"

namespace platform {

// From a successful Create until Commit or Abandon, file is open and temporaryPath names it.
// Outside that span both hold their empty values, which tell Abandon that nothing is left to undo.
struct NewFile::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring finalPath;
  std::wstring temporaryPath;
  bool replace = false;
};

namespace {

// Codes without a wording of their own keep their number: 32 gives "system error 32".
std::string ErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    default: return "system error " + std::to_string(error);
  }
}

// Counted in UTF-16 units, for a single name and not for the whole path.
constexpr size_t kNameLimit = 255;

// path itself, or, when its last name and a suffix of suffixLength units
// would pass the name limit, with that name's stem cut (never between the
// halves of a surrogate pair) and its extension kept.
std::wstring TemporaryStem(const std::wstring& path, size_t suffixLength) {
  // Only the last name is measured and cut; the folder part goes back unchanged in front of it.
  const size_t start = path.find_last_of(L"/\\") == std::wstring::npos ? 0 : path.find_last_of(L"/\\") + 1;
  const std::wstring name = path.substr(start);
  if (name.size() + suffixLength <= kNameLimit) return path;
  const size_t dot = name.rfind(L'.');
  // A dot in first place starts no extension, and one longer than 16 units, dot included, counts
  // as part of the stem.
  const std::wstring extension =
      dot != std::wstring::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : std::wstring();
  std::wstring stem = name.substr(0, name.size() - extension.size());
  // With a 17-unit suffix and ".pak", room is 255 - 17 - 4 = 234, so a 250-unit name keeps 234
  // units of its stem and the full temporary name comes to exactly 255.
  const size_t room =
      kNameLimit > suffixLength + extension.size() + 1 ? kNameLimit - suffixLength - extension.size() : 1;
  if (stem.size() > room) {
    size_t cut = room;
    // stem[cut] is the first unit dropped. If it is a low surrogate, its high half would be left
    // alone at the end, so that goes too.
    if (cut > 1 && stem[cut] >= 0xDC00 && stem[cut] <= 0xDFFF) --cut;
    stem.resize(cut);
  }
  return path.substr(0, start) + stem + extension;
}

// The process id in a temporary's name "NAME.partial-PID-N", and NAME's
// length; false for any other name.
bool ParseTemporaryName(const std::wstring& name, unsigned long* pid, size_t* stemLength) {
  static const wchar_t kMark[] = L".partial-";
  // The last mark counts, so NAME may itself contain ".partial-". In "a.pak.partial-1234-0" at is
  // 5, digits 14 and dash 18, giving pid 1234 and stem length 5.
  const size_t at = name.rfind(kMark);
  if (at == std::wstring::npos || at == 0) return false;
  const size_t digits = at + sizeof kMark / sizeof kMark[0] - 1;
  const size_t dash = name.find(L'-', digits);
  // The pid takes 1 to 10 digits and N 1 to 3, matching the counter in Create, which stays below
  // 1000.
  if (dash == std::wstring::npos || dash == digits || dash - digits > 10 || dash + 1 == name.size() ||
      name.size() - dash - 1 > 3)
    return false;
  for (size_t i = digits; i < name.size(); ++i)
    if (i != dash && (name[i] < L'0' || name[i] > L'9')) return false;
  *pid = std::stoul(name.substr(digits, dash - digits));
  *stemLength = at;
  return true;
}

// Whether process pid has ended.
bool ProcessGone(unsigned long pid) {
  // This process may still be writing its own temporaries, so they never count as left over.
  if (pid == 0 || pid == ::GetCurrentProcessId()) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Windows reports an invalid parameter when no process has this id. Other errors, such as access
  // denied, don't prove that it ended, so the answer stays false.
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  // A process object can outlive its process while handles to it are open; a wait of zero time
  // tells whether it has ended.
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace

NewFile::NewFile() : m_pImpl(new Impl) {}
// A file that was never committed disappears with its object; after Commit there is nothing left
// for Abandon to delete.
NewFile::~NewFile() { Abandon(); }

bool NewFile::Create(const std::wstring& path, std::string* reason, bool /*executable*/, bool replace) {
  // Drops the temporary of an earlier Create, so one object can serve several files in turn.
  Abandon();
  // The extended form, so that a path of any length works.
  m_pImpl->finalPath = LongPath(path);
  m_pImpl->replace = replace;
  // An early answer, before anything is written. The final name can still appear later, and then
  // the move in Commit decides.
  if (PathExists(path)) {
    const DWORD attributes = ::GetFileAttributesW(m_pImpl->finalPath.c_str());
    if (!replace) {
      *reason = ErrorText(ERROR_FILE_EXISTS);
      return false;
    }
    // Only an ordinary file may be replaced. Invalid attributes mean that the file went away or
    // became unreadable since the check above; they must be tested first because that value has
    // every bit set.
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
      *reason = "Not a regular file";
      return false;
    }
  }
  const std::wstring suffix = L".partial-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  // The 3 reserves room for the digits of n, up to 999.
  const std::wstring base = TemporaryStem(m_pImpl->finalPath, suffix.size() + 3) + suffix;
  for (unsigned n = 0; n < 1000; ++n) {
    const std::wstring candidate = base + std::to_wstring(n);
    // Share mode 0 keeps others from opening the file while it is written. It also means that the
    // handle must be closed before the file can be moved or deleted.
    HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      m_pImpl->file = file;
      m_pImpl->temporaryPath = candidate;
      return true;
    }
    const DWORD error = ::GetLastError();
    // Only a name already taken is worth another number; any other error would most likely repeat.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      *reason = ErrorText(error);
      return false;
    }
  }
  *reason = ErrorText(ERROR_FILE_EXISTS);
  return false;
}

bool NewFile::Write(const void* data, size_t n, std::string* reason) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // WriteFile takes a 32-bit length, so large data goes in steps of at most 1 GiB: 2.5 GiB takes
    // at least three calls.
    const DWORD step = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    // Counting zero bytes written as failure keeps the loop from running forever. The temporary
    // stays until Abandon.
    if (!::WriteFile(m_pImpl->file, p, step, &written, nullptr) || written == 0) {
      *reason = ErrorText(::GetLastError());
      return false;
    }
    p += written;
    n -= written;
  }
  return true;
}

bool NewFile::Commit(std::string* reason) {
  Impl& impl = *m_pImpl;
  if (impl.file == INVALID_HANDLE_VALUE) {
    *reason = ErrorText(ERROR_INVALID_HANDLE);
    return false;
  }
  // The data must reach the disk before the final name points to it.
  const bool flushed = ::FlushFileBuffers(impl.file) != 0;
  // Saved at once, since CloseHandle may change the last error.
  const DWORD flushError = ::GetLastError();
  ::CloseHandle(impl.file);
  // Keeps Abandon from closing the handle a second time.
  impl.file = INVALID_HANDLE_VALUE;
  const DWORD moveFlags = MOVEFILE_WRITE_THROUGH | (impl.replace ? MOVEFILE_REPLACE_EXISTING : 0);
  // After a failed flush no move is tried, so the final name stays as it was.
  if (!flushed || !::MoveFileExW(impl.temporaryPath.c_str(), impl.finalPath.c_str(), moveFlags)) {
    *reason = ErrorText(flushed ? ::GetLastError() : flushError);
    // Comes after the reason is set, because deleting the temporary may overwrite the last error.
    Abandon();
    return false;
  }
  // The temporary name no longer belongs to this object, so a later Abandon must not delete it.
  impl.temporaryPath.clear();
  return true;
}

// Closes before deleting, as the file was opened without delete sharing. Calling it again does
// nothing.
void NewFile::Abandon() {
  if (m_pImpl->file != INVALID_HANDLE_VALUE) ::CloseHandle(m_pImpl->file);
  m_pImpl->file = INVALID_HANDLE_VALUE;
  if (!m_pImpl->temporaryPath.empty()) ::DeleteFileW(m_pImpl->temporaryPath.c_str());
  m_pImpl->temporaryPath.clear();
}

bool PathExists(const std::wstring& path) {
  // Also false when the attributes can't be read for another reason.
  return ::GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  auto info = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* out) {
    // Access 0 is enough to query the identity, and backup semantics let directories be opened
    // too. Links are followed to their target.
    HANDLE file = ::CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(file, out) != 0;
    ::CloseHandle(file);
    return ok;
  };
  // Volume serial and file index together identify a file, so two hard links to it compare equal.
  // If either path can't be opened, the answer is false.
  return info(a, &x) && info(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

size_t NameLimit(const std::wstring& /*folder*/) { return kNameLimit; }

size_t NameLength(const std::wstring& name) { return name.size(); }

std::vector<std::wstring> RemoveLeftovers(const std::wstring& folder, const std::wstring& ending,
                                          std::vector<std::string>* failed) {
  std::vector<std::wstring> removed;
  // Every name ends with an empty ending, so without this check it would select the leftovers of
  // all files.
  if (ending.empty()) return removed;
  const std::wstring prefix = folder.empty() ? std::wstring() : folder + L"\\";
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((prefix + L"*.partial-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return removed;
  // Names are gathered first and deleted after the search is closed, so that deleting doesn't
  // disturb the listing.
  std::vector<std::wstring> names;
  do {
    const std::wstring name = found.cFileName;
    unsigned long pid = 0;
    size_t stem = 0;
    // The wildcard is only a coarse filter. For ending ".pak", "a.pak.partial-1234-0" has stem
    // length 5 and is compared from position 1. The process is looked up last, only for names that
    // pass the rest.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !ParseTemporaryName(name, &pid, &stem) || stem < ending.size() ||
        name.compare(stem - ending.size(), ending.size(), ending) != 0 || !ProcessGone(pid))
      continue;
    names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  for (const std::wstring& name : names) {
    if (::DeleteFileW((prefix + name).c_str()))
      removed.push_back(name);
    else if (failed != nullptr)
      failed->push_back(WideToUtf8(name) + ": " + ErrorText(::GetLastError()));
  }
  return removed;
}

}  // namespace platform
