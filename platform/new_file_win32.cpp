// New files on Windows: a temporary created with CREATE_NEW in the same
// folder, FlushFileBuffers, then MoveFileExW without MOVEFILE_REPLACE_EXISTING
// (which fails when the final name exists) and with MOVEFILE_WRITE_THROUGH,
// which returns once the move is on disk.
#include <windows.h>

#include <string>

#include "platform/file.h"
#include "platform/long_path_win32.h"
#include "platform/new_file.h"

namespace platform {

struct NewFile::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring finalPath;
  std::wstring temporaryPath;
};

namespace {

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

}  // namespace

NewFile::NewFile() : m_pImpl(new Impl) {}
NewFile::~NewFile() { Abandon(); }

bool NewFile::Create(const std::wstring& path, std::string* reason, bool /*executable*/) {
  Abandon();
  // The extended form, so that a path of any length works.
  m_pImpl->finalPath = LongPath(path);
  if (PathExists(path)) {
    *reason = ErrorText(ERROR_FILE_EXISTS);
    return false;
  }
  const std::wstring base = m_pImpl->finalPath + L".partial-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (unsigned n = 0; n < 1000; ++n) {
    const std::wstring candidate = base + std::to_wstring(n);
    HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      m_pImpl->file = file;
      m_pImpl->temporaryPath = candidate;
      return true;
    }
    const DWORD error = ::GetLastError();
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
    const DWORD step = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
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
  const bool flushed = ::FlushFileBuffers(impl.file) != 0;
  const DWORD flushError = ::GetLastError();
  ::CloseHandle(impl.file);
  impl.file = INVALID_HANDLE_VALUE;
  if (!flushed || !::MoveFileExW(impl.temporaryPath.c_str(), impl.finalPath.c_str(), MOVEFILE_WRITE_THROUGH)) {
    *reason = ErrorText(flushed ? ::GetLastError() : flushError);
    Abandon();
    return false;
  }
  impl.temporaryPath.clear();
  return true;
}

void NewFile::Abandon() {
  if (m_pImpl->file != INVALID_HANDLE_VALUE) ::CloseHandle(m_pImpl->file);
  m_pImpl->file = INVALID_HANDLE_VALUE;
  if (!m_pImpl->temporaryPath.empty()) ::DeleteFileW(m_pImpl->temporaryPath.c_str());
  m_pImpl->temporaryPath.clear();
}

bool PathExists(const std::wstring& path) {
  return ::GetFileAttributesW(LongPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  auto info = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION* out) {
    HANDLE file = ::CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(file, out) != 0;
    ::CloseHandle(file);
    return ok;
  };
  return info(a, &x) && info(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace platform
