// Folders on POSIX: an open descriptor for each, names below it opened with
// openat(O_NOFOLLOW | O_DIRECTORY), made with mkdirat, and new files created
// with O_CREAT | O_EXCL | O_NOFOLLOW and put in place with linkat, which
// never replaces a name that exists.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/long_path_posix.h"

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
  // Some file systems refuse to sync a folder; the entry is then as durable
  // as they make it.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != EROFS) {
    *reason = Reason(errno);
    return false;
  }
  return true;
}

}  // namespace platform
