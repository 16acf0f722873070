// Positions and sizes are 64-bit on every POSIX system, 32-bit ones included.
#define _FILE_OFFSET_BITS 64
#include "platform/long_path_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Directories on the way are opened only to look up names in them.
#ifdef O_PATH
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

PathParent::~PathParent() {
  if (m_dir >= 0) ::close(m_dir);
}

bool PathParent::Walk(const std::string& path) {
  if (m_dir >= 0) ::close(m_dir);
  m_dir = AT_FDCWD;
  const size_t slash = path.find_last_of('/');
  if (path.size() < PATH_MAX || slash == std::string::npos) {
    m_name = path;  // one name too long for the system is its to refuse
    return true;
  }
  m_name = path.substr(slash + 1);
  if (m_name.empty()) m_name = ".";
  size_t at = 0;
  if (path[0] == '/') {
    m_dir = ::open("/", kDirectoryFlags);
    if (m_dir < 0) {
      m_dir = AT_FDCWD;
      return false;
    }
    at = 1;
  }
  // Every component before the last slash is a directory to step into.
  while (at < slash) {
    const size_t end = path.find('/', at);
    if (end > at) {
      const int next = ::openat(m_dir, path.substr(at, end - at).c_str(), kDirectoryFlags);
      const int error = errno;
      if (m_dir >= 0) ::close(m_dir);
      m_dir = next < 0 ? AT_FDCWD : next;
      if (next < 0) {
        errno = error;
        return false;
      }
    }
    at = end + 1;
  }
  return true;
}

bool FileIdentity(const std::string& path, uint64_t* device, uint64_t* inode) {
  PathParent parent;
  struct stat st;
  if (!parent.Walk(path) || ::fstatat(parent.dir(), parent.name(), &st, 0) != 0) return false;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace platform
