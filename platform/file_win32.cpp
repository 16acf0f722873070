// The native file backend on Windows: CreateFileW of disk files only, with the
// framework's access and share modes, and ReadFile/WriteFile loops at the
// 64-bit position each call names (OVERLAPPED offsets on a synchronous
// handle; the file pointer serves only SetEndOfFile).
#include <windows.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/long_path_win32.h"

namespace platform {

// The system's text for an error code, in UTF-8 without the line end that
// FormatMessageW puts after it. English where the system has it, since the
// console shows the bytes of every other text as they come.
std::string WindowsError(unsigned long error) {
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* text = nullptr;
  DWORD n = 0;
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (DWORD language : languages) {
    n = ::FormatMessageW(flags, nullptr, error, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n != 0) break;
  }
  std::wstring message = n != 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  if (message.empty()) return "system error " + std::to_string(error);
  return WideToUtf8(message);
}

namespace {

// ReadFile and WriteFile take 32-bit counts; larger requests go in pieces.
constexpr size_t kMaxChunk = size_t(1) << 30;

std::string LastError() { return WindowsError(::GetLastError()); }

bool MovePointer(HANDLE file, uint64_t position, std::string* reason) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    *reason = WindowsError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  if (!::SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) {
    *reason = LastError();
    return false;
  }
  return true;
}

class Win32File final : public FileHandle {
 public:
  explicit Win32File(HANDLE file) : m_file(file) {}
  ~Win32File() override {
    if (m_file != INVALID_HANDLE_VALUE) ::CloseHandle(m_file);
  }

  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
      DWORD chunk = static_cast<DWORD>(std::min(n - done, kMaxChunk));
      DWORD r = 0;
      OVERLAPPED at = At(position + done);
      if (!::ReadFile(m_file, p + done, chunk, &r, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) break;  // at or beyond the end
        *reason = WindowsError(error);
        return false;
      }
      if (r == 0) break;  // end of the file
      done += r;
    }
    *got = done;
    return true;
  }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    const auto* p = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < n) {
      DWORD chunk = static_cast<DWORD>(std::min(n - done, kMaxChunk));
      DWORD w = 0;
      OVERLAPPED at = At(position + done);
      bool ok = ::WriteFile(m_file, p + done, chunk, &w, &at) != 0;
      if (!ok || w == 0) {
        *reason = ok ? WindowsError(ERROR_DISK_FULL) : LastError();
        return false;
      }
      done += w;
    }
    return true;
  }

  bool GetLength(uint64_t* length, std::string* reason) override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(m_file, &size)) {
      *reason = LastError();
      return false;
    }
    *length = static_cast<uint64_t>(size.QuadPart);
    return true;
  }

  // FILETIME counts 100 ns from 1601.
  bool Facts(FileFacts* facts, std::string* reason) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(m_file, &info)) {
      *reason = LastError();
      return false;
    }
    const uint64_t written =
        (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    facts->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts->modifiedNs = (static_cast<int64_t>(written) - INT64_C(116444736000000000)) * 100;
    facts->volume = info.dwVolumeSerialNumber;
    facts->identity = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  // SetEndOfFile cuts or extends at the file pointer, which nothing else
  // reads.
  bool SetLength(uint64_t length, std::string* reason) override {
    if (!MovePointer(m_file, length, reason)) return false;
    if (!::SetEndOfFile(m_file)) {
      *reason = LastError();
      return false;
    }
    return true;
  }

  bool Flush(std::string* reason) override {
    if (!::FlushFileBuffers(m_file)) {
      *reason = LastError();
      return false;
    }
    return true;
  }

  bool Close(std::string* reason) override {
    HANDLE file = m_file;
    m_file = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(file)) {
      *reason = LastError();
      return false;
    }
    return true;
  }

 private:
  // The offset of a read or write on a synchronous handle.
  static OVERLAPPED At(uint64_t position) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    return at;
  }

  HANDLE m_file;  // INVALID_HANDLE_VALUE once closed
};

class Win32FileSystem final : public FileSystem {
 public:
  std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t flags,
                                   std::string* reason) override {
    static const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    if ((flags & 3) == 3) {
      *reason = WindowsError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const DWORD access = kAccess[flags & 3];
    // Without OPEN_SHARE_DENY_NONE the file is held for this opener alone.
    DWORD share = (flags & OPEN_SHARE_DENY_NONE) ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    // OPEN_EXISTING: a missing file is an error, never created or truncated.
    // The extended form, so that a path of any length opens.
    // OPEN_NO_FOLLOW: a reparse point (a symbolic link, a junction) is
    // opened itself, then refused by its attributes.
    const bool noFollow = (flags & OPEN_NO_FOLLOW) != 0;
    HANDLE file = ::CreateFileW(LongPath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *reason = LastError();
      return nullptr;
    }
    if (noFollow) {
      BY_HANDLE_FILE_INFORMATION info;
      const bool known = ::GetFileInformationByHandle(file, &info) != 0;
      if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *reason = known ? std::string("a symbolic link or junction (not followed)") : LastError();
        ::CloseHandle(file);
        return nullptr;
      }
    }
    // Only disk files: a pipe, a console or a device opens as a handle too,
    // and reading or writing it can wait for its other end.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
      ::CloseHandle(file);
      *reason = "not a disk file";
      return nullptr;
    }
    return std::unique_ptr<FileHandle>(new Win32File(file));
  }
};

}  // namespace

int64_t FileTimeTickNs() {
  DWORD adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  if (::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment > 0)
    return static_cast<int64_t>(increment) * 100;
  return 15625000;  // the clock interrupt's default period
}

FileSystem& NativeFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace platform
