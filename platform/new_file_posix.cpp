// New files on POSIX: a temporary opened O_CREAT|O_EXCL in the same folder,
// fsync, link(2) to the final name (which fails when it exists) and unlink
// of the temporary, or rename(2) over it where a file is to be replaced,
// then fsync of the folder. Every step works relative to
// the folder, opened once (a directory at a time when its path is longer
// than the system takes in one call).
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/file.h"
#include "platform/long_path_posix.h"
#include "platform/new_file.h"

namespace platform {

struct NewFile::Impl {
  int dir = -1;  // the final name's folder
  int fd = -1;
  std::string finalName;
  std::string temporaryName;
  bool replace = false;
};

namespace {

constexpr long kDefaultNameLimit = 255;

// The folder a path names a file in, and that file's name.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// A descriptor open for reading on the folder, or -1 with errno set.
int OpenFolder(const std::string& folder) {
  PathParent parent;
  if (!parent.Walk(folder)) return -1;
  return ::openat(parent.dir(), parent.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

long FolderNameLimit(int dir) {
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  return limit > 0 ? limit : kDefaultNameLimit;
}

bool FlushFolder(int dir, std::string* reason) {
  // Some file systems refuse to sync a folder; the entry is then as durable
  // as they make it.
  const bool ok = ::fsync(dir) == 0 || errno == EINVAL || errno == EROFS;
  if (!ok) *reason = std::strerror(errno);
  return ok;
}

// The part of name before the temporary suffix: name itself, or, when name
// and a suffix of suffixLength bytes would pass limit, its stem cut (on a
// UTF-8 character's first byte) with the extension kept.
std::string TemporaryStem(const std::string& name, size_t suffixLength, size_t limit) {
  if (name.size() + suffixLength <= limit) return name;
  const size_t dot = name.rfind('.');
  const std::string extension = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::string stem = name.substr(0, name.size() - extension.size());
  const size_t room = limit > suffixLength + extension.size() + 1 ? limit - suffixLength - extension.size() : 1;
  if (stem.size() > room) {
    size_t cut = room;
    while (cut > 1 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + extension;
}

// Whether process pid has ended (it can't be signalled because it isn't
// there).
bool ProcessGone(long pid) {
  if (pid <= 0 || pid == static_cast<long>(::getpid()) || pid != static_cast<long>(static_cast<pid_t>(pid)))
    return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The process id in a temporary's name "NAME.partial-PID-N", and NAME's
// length; false for any other name.
bool ParseTemporaryName(const std::string& name, long* pid, size_t* stemLength) {
  static const char kMark[] = ".partial-";
  const size_t at = name.rfind(kMark);
  if (at == std::string::npos || at == 0) return false;
  const size_t digits = at + sizeof kMark - 1;
  const size_t dash = name.find('-', digits);
  if (dash == std::string::npos || dash == digits || dash - digits > 10 || dash + 1 == name.size() ||
      name.size() - dash - 1 > 3)
    return false;
  for (size_t i = digits; i < name.size(); ++i)
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  *pid = std::stol(name.substr(digits, dash - digits));
  *stemLength = at;
  return true;
}

}  // namespace

NewFile::NewFile() : m_pImpl(new Impl) {}
NewFile::~NewFile() { Abandon(); }

bool NewFile::Create(const std::wstring& path, std::string* reason, bool executable, bool replace) {
  Abandon();
  Impl& impl = *m_pImpl;
  impl.replace = replace;
  std::string folder;
  SplitPath(WideToUtf8(path), &folder, &impl.finalName);
  impl.dir = OpenFolder(folder);
  if (impl.dir < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat st;
  const bool exists = ::fstatat(impl.dir, impl.finalName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && replace && !S_ISREG(st.st_mode)) {
    *reason = "Not a regular file";
    Abandon();
    return false;
  }
  if (exists ? !replace : errno != ENOENT) {
    *reason = std::strerror(exists ? EEXIST : errno);
    Abandon();
    return false;
  }
  const size_t limit = static_cast<size_t>(FolderNameLimit(impl.dir));
  if (impl.finalName.size() > limit) {
    *reason = std::strerror(ENAMETOOLONG);
    Abandon();
    return false;
  }
  const std::string suffix = ".partial-" + std::to_string(::getpid()) + "-";
  const std::string base = TemporaryStem(impl.finalName, suffix.size() + 3, limit) + suffix;
  for (unsigned n = 0; n < 1000; ++n) {
    const std::string candidate = base + std::to_string(n);
    const int fd = ::openat(impl.dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            executable ? 0755 : 0644);
    if (fd >= 0) {
      impl.fd = fd;
      impl.temporaryName = candidate;
      return true;
    }
    if (errno != EEXIST) {
      *reason = std::strerror(errno);
      Abandon();
      return false;
    }
  }
  *reason = std::strerror(EEXIST);
  Abandon();
  return false;
}

bool NewFile::Write(const void* data, size_t n, std::string* reason) {
  if (m_pImpl->fd < 0) {
    *reason = std::strerror(EBADF);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::write(m_pImpl->fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *reason = std::strerror(r < 0 ? errno : ENOSPC);
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool NewFile::Commit(std::string* reason) {
  Impl& impl = *m_pImpl;
  if (impl.fd < 0) {
    *reason = std::strerror(EBADF);
    return false;
  }
  if (::fsync(impl.fd) != 0) {
    *reason = std::strerror(errno);
    Abandon();
    return false;
  }
  const int fd = impl.fd;
  impl.fd = -1;
  if (::close(fd) != 0) {
    *reason = std::strerror(errno);
    Abandon();
    return false;
  }
  if (impl.replace) {
    // rename(2) puts the new file in the old one's place in one step; it
    // never follows a link at the final name, and fails on a folder.
    if (::renameat(impl.dir, impl.temporaryName.c_str(), impl.dir, impl.finalName.c_str()) != 0) {
      *reason = std::strerror(errno);
      Abandon();
      return false;
    }
  } else {
    // link(2) never replaces its target: an existing final name fails it.
    if (::linkat(impl.dir, impl.temporaryName.c_str(), impl.dir, impl.finalName.c_str(), 0) != 0) {
      *reason = std::strerror(errno);
      Abandon();
      return false;
    }
    ::unlinkat(impl.dir, impl.temporaryName.c_str(), 0);
  }
  impl.temporaryName.clear();
  const bool flushed = FlushFolder(impl.dir, reason);
  Abandon();
  return flushed;
}

void NewFile::Abandon() {
  Impl& impl = *m_pImpl;
  if (impl.fd >= 0) ::close(impl.fd);
  impl.fd = -1;
  if (!impl.temporaryName.empty()) ::unlinkat(impl.dir, impl.temporaryName.c_str(), 0);
  impl.temporaryName.clear();
  if (impl.dir >= 0) ::close(impl.dir);
  impl.dir = -1;
}

bool PathExists(const std::wstring& path) {
  PathParent parent;
  struct stat st;
  if (parent.Walk(WideToUtf8(path)) && ::fstatat(parent.dir(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  return errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
}

bool IsDirectory(const std::wstring& path) {
  PathParent parent;
  struct stat st;
  return parent.Walk(WideToUtf8(path)) && ::fstatat(parent.dir(), parent.name(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  uint64_t deviceA = 0, inodeA = 0, deviceB = 0, inodeB = 0;
  return FileIdentity(WideToUtf8(a), &deviceA, &inodeA) && FileIdentity(WideToUtf8(b), &deviceB, &inodeB) &&
         deviceA == deviceB && inodeA == inodeB;
}

size_t NameLimit(const std::wstring& folder) {
  const int dir = OpenFolder(folder.empty() ? std::string(".") : WideToUtf8(folder));
  if (dir < 0) return kDefaultNameLimit;
  const long limit = FolderNameLimit(dir);
  ::close(dir);
  return static_cast<size_t>(limit);
}

size_t NameLength(const std::wstring& name) { return WideToUtf8(name).size(); }

std::vector<std::wstring> RemoveLeftovers(const std::wstring& folder, const std::wstring& ending,
                                          std::vector<std::string>* failed) {
  std::vector<std::wstring> removed;
  const std::string end = WideToUtf8(ending);
  const int dir = OpenFolder(folder.empty() ? std::string(".") : WideToUtf8(folder));
  if (dir < 0 || end.empty()) {
    if (dir >= 0) ::close(dir);
    return removed;
  }
  const int listed = ::dup(dir);
  DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
  if (entries == nullptr) {
    if (listed >= 0) ::close(listed);
    ::close(dir);
    return removed;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    long pid = 0;
    size_t stem = 0;
    if (!ParseTemporaryName(name, &pid, &stem) || stem < end.size() ||
        name.compare(stem - end.size(), end.size(), end) != 0)
      continue;
    names.push_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    long pid = 0;
    size_t stem = 0;
    ParseTemporaryName(name, &pid, &stem);
    struct stat st;
    if (!ProcessGone(pid) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0)
      removed.push_back(Utf8ToWide(name));
    else if (failed != nullptr)
      failed->push_back(name + ": " + std::strerror(errno));
  }
  ::close(dir);
  return removed;
}

}  // namespace platform
