// Folders on Windows: each one held open by a handle that shares no delete
// access, so that neither it nor any folder above it can be renamed or
// replaced while it is held; names below it are opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when their attributes name a
// reparse point (a symbolic link, a junction). New files are created with
// CREATE_NEW beside their final name and moved there with MoveFileExW without
// MOVEFILE_REPLACE_EXISTING, which fails when the name exists.
#include <windows.h>

#include <cstdint>
#include <new>
#include <vector>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/long_path_win32.h"
#include "platform/parallel_calls.h"

namespace platform {

const char kLinkRefused[] = "a symbolic link or junction (not followed)";

struct Folder::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;  // extended form
};

namespace {

bool PlainName(const std::wstring& name) {
  return !name.empty() && name.find_first_of(L"/\\:") == std::wstring::npos && name != L"." && name != L"..";
}

// Opens a folder for holding; with noFollow, a reparse point itself.
HANDLE OpenFolder(const std::wstring& path, bool noFollow, std::string* reason) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *reason = WindowsError(::GetLastError());
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) {
    *reason = WindowsError(::GetLastError());
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && noFollow) {
    *reason = kLinkRefused;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *reason = WindowsError(ERROR_DIRECTORY);
  } else {
    return handle;
  }
  ::CloseHandle(handle);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

Folder::Folder() : m_pImpl(new Impl) {}

Folder::~Folder() {
  if (m_pImpl->handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_pImpl->handle);
}

bool Folder::Open(const std::wstring& path, std::string* reason) {
  const std::wstring full = LongPath(path);
  HANDLE handle = OpenFolder(full, false, reason);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (m_pImpl->handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_pImpl->handle);
  m_pImpl->handle = handle;
  m_pImpl->path = full;
  while (m_pImpl->path.size() > 1 && m_pImpl->path.back() == L'\\') m_pImpl->path.pop_back();
  return true;
}

bool Folder::OpenChild(const std::wstring& name, bool create, Folder* child, std::string* reason) const {
  if (m_pImpl->handle == INVALID_HANDLE_VALUE || !PlainName(name)) {
    *reason = WindowsError(ERROR_INVALID_NAME);
    return false;
  }
  const std::wstring path = m_pImpl->path + L"\\" + name;
  if (create && !::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    *reason = WindowsError(::GetLastError());
    return false;
  }
  HANDLE handle = OpenFolder(path, true, reason);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (child->m_pImpl->handle != INVALID_HANDLE_VALUE) ::CloseHandle(child->m_pImpl->handle);
  child->m_pImpl->handle = handle;
  child->m_pImpl->path = path;
  return true;
}

NameKind Folder::Look(const std::wstring& name) const {
  const DWORD attributes = ::GetFileAttributesW((m_pImpl->path + L"\\" + name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NameKind::Missing : NameKind::Other;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return NameKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return NameKind::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return NameKind::Other;
  return NameKind::File;
}

NameKind LookAt(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(LongPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NameKind::Missing : NameKind::Other;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return NameKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return NameKind::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return NameKind::Other;
  return NameKind::File;
}

bool ListNames(const std::wstring& path, std::vector<std::wstring>* names, std::string* reason) {
  std::wstring pattern = LongPath(path);
  while (pattern.size() > 1 && pattern.back() == L'\\') pattern.pop_back();
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((pattern + L"\\*").c_str(), &found);
  names->clear();
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;  // no names at all
    *reason = WindowsError(error);
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names->push_back(name);
  } while (::FindNextFileW(search, &found));
  const DWORD error = ::GetLastError();
  ::FindClose(search);
  if (error == ERROR_NO_MORE_FILES) return true;
  *reason = WindowsError(error);
  return false;
}

bool RemoveName(const std::wstring& path, std::string* reason) {
  if (::DeleteFileW(LongPath(path).c_str())) return true;
  *reason = WindowsError(::GetLastError());
  return false;
}

bool MakeFolder(const std::wstring& path, std::string* reason) {
  const std::wstring full = LongPath(path);
  if (::CreateDirectoryW(full.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS && LookAt(path) == NameKind::Folder) return true;
  *reason = WindowsError(error);
  return false;
}

bool Folder::WriteNewFile(const std::wstring& name, const void* data, size_t n, std::string* reason) const {
  if (m_pImpl->handle == INVALID_HANDLE_VALUE || !PlainName(name)) {
    *reason = WindowsError(ERROR_INVALID_NAME);
    return false;
  }
  if (Look(name) != NameKind::Missing) {
    *reason = WindowsError(ERROR_FILE_EXISTS);
    return false;
  }
  const std::wstring final = m_pImpl->path + L"\\" + name;
  const std::wstring base = final + L".partial-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned k = 0; k < 1000 && file == INVALID_HANDLE_VALUE; ++k) {
    temporary = base + std::to_wstring(k);
    // FILE_FLAG_OPEN_REPARSE_POINT: a link of that name counts as a file
    // there, never as the way to another.
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      *reason = WindowsError(error);
      return false;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    *reason = WindowsError(ERROR_FILE_EXISTS);
    return false;
  }
  auto fail = [&](DWORD error) {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileW(temporary.c_str());
    *reason = WindowsError(error);
    return false;
  };
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const DWORD step = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(file, p, step, &written, nullptr)) return fail(::GetLastError());
    if (written == 0) return fail(ERROR_DISK_FULL);
    p += written;
    n -= written;
  }
  if (!::FlushFileBuffers(file)) return fail(::GetLastError());
  ::CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(temporary.c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(::GetLastError());
  return true;
}

// The batch on Windows. Each temporary is opened again by its path to be
// flushed (a handle per file held to the end would cost the system one per
// file by the thousand); it lies in a folder the Folder holds, which can't be
// renamed or replaced meanwhile. A folder itself can't be flushed on Windows
// (FlushFileBuffers takes no folder handle short of the whole volume's, which
// needs an administrator): each move is one MoveFileExW with
// MOVEFILE_WRITE_THROUGH, and the file system's own journal keeps the folder's
// entries consistent across a crash.
struct NewFileBatch::Impl {
  struct Pending {
    std::wstring temporary;  // extended form
    std::wstring final;
    uint64_t size = 0;  // bytes written
    bool placed = false;
  };
  std::vector<Pending> files;
};

namespace {

// Flushes one temporary of a batch, refusing one that no longer holds the
// bytes written: 0, or the error.
DWORD FlushTemporary(const std::wstring& temporary, uint64_t size) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link that took the name is never followed.
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  LARGE_INTEGER length;
  DWORD error = 0;
  if (!::GetFileSizeEx(file, &length))
    error = ::GetLastError();
  else if (static_cast<uint64_t>(length.QuadPart) != size)
    error = ERROR_FILE_INVALID;  // replaced since it was written
  else if (!::FlushFileBuffers(file))
    error = ::GetLastError();
  ::CloseHandle(file);
  return error;
}

}  // namespace

NewFileBatch::NewFileBatch() : m_pImpl(new Impl) {}

NewFileBatch::~NewFileBatch() {
  for (const Impl::Pending& file : m_pImpl->files)
    if (!file.placed) ::DeleteFileW(file.temporary.c_str());
}

size_t NewFileBatch::Size() const { return m_pImpl->files.size(); }

bool NewFileBatch::Add(const Folder& folder, const std::wstring& name, const void* data, size_t n,
                       std::string* reason) {
  if (folder.m_pImpl->handle == INVALID_HANDLE_VALUE || !PlainName(name)) {
    *reason = WindowsError(ERROR_INVALID_NAME);
    return false;
  }
  if (folder.Look(name) != NameKind::Missing) {
    *reason = WindowsError(ERROR_FILE_EXISTS);
    return false;
  }
  Impl::Pending pending;
  pending.final = folder.m_pImpl->path + L"\\" + name;
  const std::wstring base = pending.final + L".partial-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned k = 0; k < 1000 && file == INVALID_HANDLE_VALUE; ++k) {
    pending.temporary = base + std::to_wstring(k);
    file = ::CreateFileW(pending.temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const DWORD error = ::GetLastError();
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      *reason = WindowsError(error);
      return false;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    *reason = WindowsError(ERROR_FILE_EXISTS);
    return false;
  }
  auto fail = [&](DWORD error) {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ::DeleteFileW(pending.temporary.c_str());
    *reason = WindowsError(error);
    return false;
  };
  const char* p = static_cast<const char*>(data);
  pending.size = n;
  while (n > 0) {
    const DWORD step = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(file, p, step, &written, nullptr)) return fail(::GetLastError());
    if (written == 0) return fail(ERROR_DISK_FULL);
    p += written;
    n -= written;
  }
  const bool closed = ::CloseHandle(file) != 0;
  file = INVALID_HANDLE_VALUE;
  if (!closed) return fail(::GetLastError());
  try {
    m_pImpl->files.push_back(std::move(pending));
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return true;
}

bool NewFileBatch::Commit(size_t* failed, std::string* reason) {
  Impl& impl = *m_pImpl;
  *failed = impl.files.size();
  size_t failure = impl.files.size();
  DWORD failureError = 0;
  CallInParallel(
      impl.files.size(), [&](size_t i) { return FlushTemporary(impl.files[i].temporary, impl.files[i].size); }, &failure,
      &failureError);
  if (failure < impl.files.size()) {
    *failed = failure;
    *reason = WindowsError(failureError);
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING: a name that exists by now fails it.
  for (Impl::Pending& file : impl.files) {
    if (!::MoveFileExW(file.temporary.c_str(), file.final.c_str(), MOVEFILE_WRITE_THROUGH)) {
      *failed = static_cast<size_t>(&file - impl.files.data());
      *reason = WindowsError(::GetLastError());
      return false;
    }
    file.placed = true;
  }
  return true;
}

}  // namespace platform
