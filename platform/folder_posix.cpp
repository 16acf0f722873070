// Folders on POSIX: an open descriptor for each, names below it opened with
// openat(O_NOFOLLOW | O_DIRECTORY), made with mkdirat, and new files created
// with O_CREAT | O_EXCL | O_NOFOLLOW and put in place with linkat, which
// never replaces a name that exists.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/long_path_posix.h"
#include "platform/parallel_calls.h"

namespace platform {

const char kLinkRefused[] = "a symbolic link (not followed)";

struct Folder::Impl {
  int fd = -1;
};

namespace {

// Read access, not O_PATH: the folder is flushed through it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string Reason(int error) { return std::strerror(error); }

NameKind KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return NameKind::Link;
  if (S_ISDIR(st.st_mode)) return NameKind::Folder;
  if (S_ISREG(st.st_mode)) return NameKind::File;
  return NameKind::Other;
}

// Some file systems refuse to sync a folder; its entries are then as durable
// as they make them.
bool FlushFolder(int dir, std::string* reason) {
  if (::fsync(dir) == 0 || errno == EINVAL || errno == EROFS) return true;
  *reason = Reason(errno);
  return false;
}

}  // namespace

Folder::Folder() : m_pImpl(new Impl) {}

Folder::~Folder() {
  if (m_pImpl->fd >= 0) ::close(m_pImpl->fd);
}

bool Folder::Open(const std::wstring& path, std::string* reason) {
  PathParent parent;
  if (!parent.Walk(WideToUtf8(path))) {
    *reason = Reason(errno);
    return false;
  }
  const int fd = ::openat(parent.dir(), parent.name(), kFolderFlags);
  if (fd < 0) {
    *reason = Reason(errno);
    return false;
  }
  if (m_pImpl->fd >= 0) ::close(m_pImpl->fd);
  m_pImpl->fd = fd;
  return true;
}

bool Folder::OpenChild(const std::wstring& name, bool create, Folder* child, std::string* reason) const {
  const std::string narrow = WideToUtf8(name);
  if (m_pImpl->fd < 0 || narrow.empty() || narrow.find('/') != std::string::npos || narrow == "." || narrow == "..") {
    *reason = Reason(EINVAL);
    return false;
  }
  if (create && ::mkdirat(m_pImpl->fd, narrow.c_str(), 0777) != 0 && errno != EEXIST) {
    *reason = Reason(errno);
    return false;
  }
  const int fd = ::openat(m_pImpl->fd, narrow.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    // O_NOFOLLOW on a link fails with ELOOP (ENOTDIR on some systems).
    const bool link = ::fstatat(m_pImpl->fd, narrow.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    *reason = link ? kLinkRefused : Reason(error);
    return false;
  }
  if (child->m_pImpl->fd >= 0) ::close(child->m_pImpl->fd);
  child->m_pImpl->fd = fd;
  return true;
}

NameKind Folder::Look(const std::wstring& name) const {
  struct stat st;
  if (::fstatat(m_pImpl->fd, WideToUtf8(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NameKind::Missing : NameKind::Other;
  return KindOf(st);
}

NameKind LookAt(const std::wstring& path) {
  PathParent parent;
  struct stat st;
  if (!parent.Walk(WideToUtf8(path)) || ::fstatat(parent.dir(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? NameKind::Missing : NameKind::Other;
  return KindOf(st);
}

bool ListNames(const std::wstring& path, std::vector<std::wstring>* names, std::string* reason) {
  PathParent parent;
  const int fd = parent.Walk(WideToUtf8(path)) ? ::openat(parent.dir(), parent.name(), kFolderFlags) : -1;
  DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
  if (entries == nullptr) {
    *reason = Reason(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  names->clear();
  errno = 0;
  while (const struct dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(Utf8ToWide(name));
    errno = 0;
  }
  const int error = errno;
  ::closedir(entries);
  if (error != 0) *reason = Reason(error);
  return error == 0;
}

bool RemoveName(const std::wstring& path, std::string* reason) {
  PathParent parent;
  if (parent.Walk(WideToUtf8(path)) && ::unlinkat(parent.dir(), parent.name(), 0) == 0) return true;
  *reason = Reason(errno);
  return false;
}

bool MakeFolder(const std::wstring& path, std::string* reason) {
  PathParent parent;
  if (!parent.Walk(WideToUtf8(path))) {
    *reason = Reason(errno);
    return false;
  }
  if (::mkdirat(parent.dir(), parent.name(), 0777) == 0) return true;
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::fstatat(parent.dir(), parent.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return true;
  *reason = Reason(error);
  return false;
}

bool Folder::WriteNewFile(const std::wstring& name, const void* data, size_t n, std::string* reason) const {
  const int dir = m_pImpl->fd;
  const std::string final = WideToUtf8(name);
  if (dir < 0 || final.empty() || final.find('/') != std::string::npos) {
    *reason = Reason(EINVAL);
    return false;
  }
  if (Look(name) != NameKind::Missing) {
    *reason = Reason(EEXIST);
    return false;
  }
  const std::string base = final + ".partial-" + std::to_string(::getpid()) + "-";
  std::string temporary;
  int fd = -1;
  for (unsigned k = 0; k < 1000 && fd < 0; ++k) {
    temporary = base + std::to_string(k);
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      *reason = Reason(errno);
      return false;
    }
  }
  if (fd < 0) {
    *reason = Reason(EEXIST);
    return false;
  }
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temporary.c_str(), 0);
    *reason = Reason(error);
    return false;
  };
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(r < 0 ? errno : ENOSPC);
    p += r;
    n -= static_cast<size_t>(r);
  }
  if (::fsync(fd) != 0) return fail(errno);
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(errno);
  // linkat never replaces its target, a link of that name included.
  if (::linkat(dir, temporary.c_str(), dir, final.c_str(), 0) != 0) return fail(errno);
  ::unlinkat(dir, temporary.c_str(), 0);
  return FlushFolder(dir, reason);
}


// The batch keeps its own descriptor of each folder it writes into, and for
// each file the identity of the temporary it created: Commit opens the
// temporary again to flush it (a descriptor per file held to the end would
// run out by the thousand) and refuses a file that is no longer the one it
// wrote.
struct NewFileBatch::Impl {
  struct Pending {
    size_t folder = 0;  // in dirs
    std::string temporary;
    std::string final;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    bool placed = false;
  };
  std::map<int, size_t> folderOf;  // a Folder's descriptor -> its place in dirs
  std::vector<int> dirs;
  std::vector<Pending> files;
};

namespace {

// Flushes the temporary of one file of a batch: 0, or the error.
int FlushTemporary(int dir, const std::string& temporary, dev_t device, ino_t inode, off_t size) {
  // O_NONBLOCK: whatever took the name since (a FIFO) can't hold the open.
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode || st.st_size != size)
    error = ESTALE;  // replaced since it was written
  else if (::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

NewFileBatch::NewFileBatch() : m_pImpl(new Impl) {}

NewFileBatch::~NewFileBatch() {
  for (const Impl::Pending& file : m_pImpl->files)
    if (!file.placed) ::unlinkat(m_pImpl->dirs[file.folder], file.temporary.c_str(), 0);
  for (int dir : m_pImpl->dirs) ::close(dir);
}

size_t NewFileBatch::Size() const { return m_pImpl->files.size(); }

bool NewFileBatch::Add(const Folder& folder, const std::wstring& name, const void* data, size_t n,
                       std::string* reason) {
  Impl& impl = *m_pImpl;
  const int source = folder.m_pImpl->fd;
  const std::string final = WideToUtf8(name);
  if (source < 0 || final.empty() || final.find('/') != std::string::npos || final == "." || final == "..") {
    *reason = Reason(EINVAL);
    return false;
  }
  if (folder.Look(name) != NameKind::Missing) {
    *reason = Reason(EEXIST);
    return false;
  }
  auto known = impl.folderOf.find(source);
  if (known == impl.folderOf.end()) {
    const int dir = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
      *reason = Reason(errno);
      return false;
    }
    impl.dirs.push_back(dir);
    known = impl.folderOf.emplace(source, impl.dirs.size() - 1).first;
  }
  Impl::Pending file;
  file.folder = known->second;
  file.final = final;
  const int dir = impl.dirs[file.folder];
  const std::string base = final + ".partial-" + std::to_string(::getpid()) + "-";
  int fd = -1;
  for (unsigned k = 0; k < 1000 && fd < 0; ++k) {
    file.temporary = base + std::to_string(k);
    fd = ::openat(dir, file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      *reason = Reason(errno);
      return false;
    }
  }
  if (fd < 0) {
    *reason = Reason(EEXIST);
    return false;
  }
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, file.temporary.c_str(), 0);
    *reason = Reason(error);
    return false;
  };
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(r < 0 ? errno : ENOSPC);
    p += r;
    n -= static_cast<size_t>(r);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // Where the system can, the file's writeback starts now, while the next
  // files are made: Commit's flush then mostly waits for what is under way.
  // Only a hint; the flush in Commit is what counts.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.size = st.st_size;
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(errno);
  try {
    impl.files.push_back(std::move(file));
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM);
  }
  return true;
}

bool NewFileBatch::Commit(size_t* failed, std::string* reason) {
  Impl& impl = *m_pImpl;
  *failed = impl.files.size();
  // Every temporary to stable storage first, several flushes at a time: the
  // file system then commits many of them together.
  size_t failure = impl.files.size();
  int failureError = 0;
  CallInParallel(
      impl.files.size(),
      [&](size_t i) {
        const Impl::Pending& file = impl.files[i];
        return FlushTemporary(impl.dirs[file.folder], file.temporary, file.device, file.inode, file.size);
      },
      &failure, &failureError);
  if (failure < impl.files.size()) {
    *failed = failure;
    *reason = Reason(failureError);
    return false;
  }
  // Then each into place. linkat never replaces its target, a link of that
  // name included.
  bool ok = true;
  for (Impl::Pending& file : impl.files) {
    const int dir = impl.dirs[file.folder];
    if (::linkat(dir, file.temporary.c_str(), dir, file.final.c_str(), 0) != 0) {
      *failed = static_cast<size_t>(&file - impl.files.data());
      *reason = Reason(errno);
      ok = false;
      break;
    }
    file.placed = true;
    ::unlinkat(dir, file.temporary.c_str(), 0);
  }
  // Each folder once, also after a failed move: what was moved stays, flushed.
  for (int dir : impl.dirs) {
    std::string why;
    if (!FlushFolder(dir, &why) && ok) {
      *reason = why;
      ok = false;
    }
  }
  return ok;
}

}  // namespace platform
