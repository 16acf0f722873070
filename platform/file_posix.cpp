// The native file backend on POSIX systems: open(2) of regular files only, on
// the UTF-8 form of the path at any length, pread/pwrite loops at the
// position each call names, and flock(2) for the framework's "no sharing" modes.
// Positions are 64-bit on every POSIX system, 32-bit ones included.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cstring>

#include "platform/file.h"
#include "platform/long_path_posix.h"

namespace platform {
namespace {

std::string PosixError(int error) { return std::strerror(error); }

constexpr char kNotRegular[] = "not a regular file";
constexpr char kLink[] = "a symbolic link (not followed)";

// Why a file that is not a regular one is refused: a directory as the system
// says it, anything else plainly.
std::string NotRegular(const struct stat& st) { return S_ISDIR(st.st_mode) ? PosixError(EISDIR) : kNotRegular; }

class PosixFile final : public FileHandle {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    if (!InRange(position, n, reason)) return false;
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(m_fd, p + done, n - done, static_cast<off_t>(position + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *reason = PosixError(errno);
        return false;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
  }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    if (!InRange(position, n, reason)) return false;
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(m_fd, p + done, n - done, static_cast<off_t>(position + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *reason = PosixError(errno);
        return false;
      }
      if (r == 0) {
        *reason = PosixError(ENOSPC);
        return false;
      }
      done += static_cast<size_t>(r);
    }
    return true;
  }

  bool GetLength(uint64_t* length, std::string* reason) override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
      *reason = PosixError(errno);
      return false;
    }
    *length = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool Facts(FileFacts* facts, std::string* reason) override {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
      *reason = PosixError(errno);
      return false;
    }
    facts->size = static_cast<uint64_t>(st.st_size);
    facts->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts->volume = static_cast<uint64_t>(st.st_dev);
    facts->identity = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  bool SetLength(uint64_t length, std::string* reason) override {
    if (length > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(m_fd, static_cast<off_t>(length)) != 0) {
      *reason = PosixError(length > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno);
      return false;
    }
    return true;
  }

  bool Flush(std::string* reason) override {
    if (::fdatasync(m_fd) != 0) {
      *reason = PosixError(errno);
      return false;
    }
    return true;
  }

  bool Close(std::string* reason) override {
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
      *reason = PosixError(errno);
      return false;
    }
    return true;
  }

 private:
  // Whether n bytes from position lie within what off_t can address.
  static bool InRange(uint64_t position, size_t n, std::string* reason) {
    if (position > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - position) {
      *reason = PosixError(EINVAL);
      return false;
    }
    return true;
  }

  int m_fd;  // -1 once closed
};

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t flags,
                                   std::string* reason) override {
    static const int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
    if ((flags & 3) == 3) {
      *reason = PosixError(EINVAL);
      return nullptr;
    }
    const int access = kAccess[flags & 3];
    PathParent parent;
    if (!parent.Walk(WideToUtf8(path))) {
      *reason = PosixError(errno);
      return nullptr;
    }
    // Only regular files are opened. Anything else is refused before it is
    // opened where the system can tell: opening a FIFO waits for its other
    // end, and a device may act on being opened.
    // With OPEN_NO_FOLLOW the last name is looked at, and opened, itself.
    const bool noFollow = (flags & OPEN_NO_FOLLOW) != 0;
    struct stat st;
    if (::fstatat(parent.dir(), parent.name(), &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      *reason = PosixError(errno);
      return nullptr;
    }
    if (S_ISLNK(st.st_mode)) {
      *reason = kLink;
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      *reason = NotRegular(st);
      return nullptr;
    }
    // Never O_CREAT or O_TRUNC: only existing files open, and as they are.
    // O_NONBLOCK: a file swapped for a FIFO since the look above can't hold
    // the open up either; it is cleared again once the file is known to be
    // a regular one.
    int fd = ::openat(parent.dir(), parent.name(),
                      access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) {
      *reason = errno == ENXIO ? kNotRegular : noFollow && errno == ELOOP ? kLink : PosixError(errno);
      return nullptr;
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    std::string refusal;
    if (::fstat(fd, &st) != 0) {
      refusal = PosixError(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refusal = NotRegular(st);
    } else if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
      refusal = PosixError(errno);
    }
    if (!refusal.empty()) {
      *reason = refusal;
      ::close(fd);
      return nullptr;
    }
    // Without OPEN_SHARE_DENY_NONE the file is held for this opener alone.
    if ((flags & OPEN_SHARE_DENY_NONE) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *reason = errno == EWOULDBLOCK ? PosixError(errno) + " (held by another program)" : PosixError(errno);
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<FileHandle>(new PosixFile(fd));
  }
};

}  // namespace

int64_t FileTimeTickNs() {
  struct timespec tick;
#ifdef CLOCK_REALTIME_COARSE
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 && tick.tv_sec == 0 && tick.tv_nsec > 0)
    return tick.tv_nsec;
#endif
  return 10000000;  // a tick of the slowest common clock (100 Hz)
}

FileSystem& NativeFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace platform
