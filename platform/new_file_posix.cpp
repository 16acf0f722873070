// New files on POSIX: a temporary opened O_CREAT|O_EXCL in the same folder,
// fsync, link(2) to the final name (which fails when it exists) and unlink
// of the temporary, then fsync of the folder.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/file.h"
#include "platform/new_file.h"

namespace platform {

struct NewFile::Impl {
  int fd = -1;
  std::string finalPath;
  std::string temporaryPath;
};

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FlushFolder(const std::string& folder, std::string* reason) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  // Some file systems refuse to sync a folder; the entry is then as durable
  // as they make it.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
  if (!ok) *reason = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

NewFile::NewFile() : m_pImpl(new Impl) {}
NewFile::~NewFile() { Abandon(); }

bool NewFile::Create(const std::wstring& path, std::string* reason, bool executable) {
  Abandon();
  m_pImpl->finalPath = WideToUtf8(path);
  if (PathExists(path)) {
    *reason = std::strerror(EEXIST);
    return false;
  }
  const std::string base = m_pImpl->finalPath + ".partial-" + std::to_string(::getpid()) + "-";
  for (unsigned n = 0; n < 1000; ++n) {
    const std::string candidate = base + std::to_string(n);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd >= 0) {
      m_pImpl->fd = fd;
      m_pImpl->temporaryPath = candidate;
      return true;
    }
    if (errno != EEXIST) {
      *reason = std::strerror(errno);
      return false;
    }
  }
  *reason = std::strerror(EEXIST);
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
  // link(2) never replaces its target: an existing final name fails it.
  if (::link(impl.temporaryPath.c_str(), impl.finalPath.c_str()) != 0) {
    *reason = std::strerror(errno);
    Abandon();
    return false;
  }
  ::unlink(impl.temporaryPath.c_str());
  impl.temporaryPath.clear();
  return FlushFolder(FolderOf(impl.finalPath), reason);
}

void NewFile::Abandon() {
  if (m_pImpl->fd >= 0) ::close(m_pImpl->fd);
  m_pImpl->fd = -1;
  if (!m_pImpl->temporaryPath.empty()) ::unlink(m_pImpl->temporaryPath.c_str());
  m_pImpl->temporaryPath.clear();
}

bool PathExists(const std::wstring& path) {
  struct stat st;
  return ::lstat(WideToUtf8(path).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool IsDirectory(const std::wstring& path) {
  struct stat st;
  return ::stat(WideToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  struct stat x, y;
  return ::stat(WideToUtf8(a).c_str(), &x) == 0 && ::stat(WideToUtf8(b).c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace platform
