// The native file backend on POSIX systems: open(2) on the UTF-8 form of the
// path, pread/pwrite loops at a tracked position, and flock(2) for the
// framework's "no sharing" modes.
// Positions are 64-bit on every POSIX system, 32-bit ones included.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/file.h"

namespace platform {
namespace {

std::string PosixError(int error) { return std::strerror(error); }

class PosixFile final : public FileHandle {
 public:
  explicit PosixFile(int fd) : m_fd(fd) {}
  ~PosixFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Seek(uint64_t position, std::string* reason) override {
    if (position > static_cast<uint64_t>(INT64_MAX)) {
      *reason = PosixError(EINVAL);
      return false;
    }
    m_position = position;
    return true;
  }

  bool Read(void* buffer, size_t n, size_t* got, std::string* reason) override {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(m_fd, p + done, n - done, static_cast<off_t>(m_position + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *reason = PosixError(errno);
        return false;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    m_position += done;
    *got = done;
    return true;
  }

  bool Write(const void* buffer, size_t n, std::string* reason) override {
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(m_fd, p + done, n - done, static_cast<off_t>(m_position + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *reason = PosixError(errno);
        m_position += done;
        return false;
      }
      if (r == 0) {
        *reason = PosixError(ENOSPC);
        m_position += done;
        return false;
      }
      done += static_cast<size_t>(r);
    }
    m_position += done;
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
  int m_fd;              // -1 once closed
  uint64_t m_position = 0;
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
    // Never O_CREAT or O_TRUNC: only existing files open, and as they are.
    int fd = ::open(WideToUtf8(path).c_str(), access | O_CLOEXEC);
    if (fd < 0) {
      *reason = PosixError(errno);
      return nullptr;
    }
    struct stat st;
    int statError = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
    if (statError != 0) {
      *reason = PosixError(statError);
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

FileSystem& NativeFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace platform
