// The OS-independent half of the file object: the file's position, error
// raising and the file system that is in force. The native backends live in
// file_posix.cpp and file_win32.cpp.
#include "platform/file.h"

#include <new>

#include "platform/path.h"
#include "platform/writable.h"

CFileException::CFileException(std::wstring fileName, std::string reason)
    : m_strFileName(std::move(fileName)), m_strReason(std::move(reason)) {
  // Built here because what() is noexcept and returns a pointer into this string, so it can't
  // compose the text itself.
  m_strWhat = WideToUtf8(m_strFileName) + ": " + m_strReason;
}

std::unique_ptr<uint8_t[]> AllocateBuffer(uint64_t n) {
  // Where size_t has 32 bits, a larger n would be truncated by the cast below and yield too small
  // a buffer.
  if (n > SIZE_MAX) throw CMemoryException();
  uint8_t* p = new (std::nothrow) uint8_t[static_cast<size_t>(n)];
  if (p == nullptr) throw CMemoryException();
  return std::unique_ptr<uint8_t[]>(p);
}

namespace platform {
namespace {
FileSystem* g_pFileSystem = nullptr;  // null: the native one
}  // namespace

bool FileSystem::IsWritable(const std::wstring& path) { return IsWritableFile(path); }

bool RootedFileSystem::IsWritable(const std::wstring& path) { return m_inner.IsWritable(JoinPath(m_folder, path)); }

std::unique_ptr<FileHandle> RootedFileSystem::Open(const std::wstring& path, uint32_t flags, std::string* reason) {
  return m_inner.Open(JoinPath(m_folder, path), flags, reason);
}

FileSystem& CurrentFileSystem() {
  return g_pFileSystem != nullptr ? *g_pFileSystem : NativeFileSystem();
}

FileSystem* SetFileSystem(FileSystem* fs) {
  // CurrentFileSystem falls back to the native system, so the result is not null even when none
  // was installed; handing it back later restores the same behaviour.
  FileSystem* before = &CurrentFileSystem();
  g_pFileSystem = fs;
  return before;
}
}  // namespace platform

platform::FileSystem& CFile::FileSystemInUse() const {
  return m_pFileSystem != nullptr ? *m_pFileSystem : platform::CurrentFileSystem();
}

CFile::~CFile() {
  if (m_pHandle) {
    // A destructor must not throw, so the reason of a failed close is dropped; call Close first to
    // learn of it.
    std::string ignored;
    m_pHandle->Close(&ignored);
  }
}

// An open file is closed before the name is even checked, so a failed Open leaves the object
// closed, with the previous file's name still in m_strFileName.
bool CFile::Open(const wchar_t* fileName, uint32_t openFlags, CFileException* error) {
  if (m_pHandle) {
    std::string ignored;
    m_pHandle->Close(&ignored);
    m_pHandle.reset();
  }
  // The reason of a failure, for a caller that asked for it.
  auto fail = [&](const char* reason) {
    try {
      if (error != nullptr) *error = CFileException(fileName != nullptr ? fileName : L"", reason);
    } catch (const std::exception&) {
      // No memory for the reason either: the result alone says it failed.
    }
    return false;
  };
  if (fileName == nullptr || *fileName == L'\0') return fail("no file name");
  // Open reports every failure by its result, even one raised by an
  // installed file system or by running out of memory on the way.
  try {
    std::wstring name = fileName;
    std::string reason;
    std::unique_ptr<platform::FileHandle> handle = FileSystemInUse().Open(name, openFlags, &reason);
    if (!handle) return fail(reason.c_str());
    m_pHandle = std::move(handle);
    m_strFileName = std::move(name);
  } catch (const CFileException& e) {
    return fail(e.Reason().c_str());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  m_nPosition = 0;
  return true;
}

void CFile::Raise(const std::string& reason) const { throw CFileException(m_strFileName, reason); }

// Raise names the file last opened, so a use after Close still reports that name; before the first
// successful Open the name is empty.
void CFile::RequireOpen() const {
  if (!m_pHandle) Raise("file is not open");
}

uint64_t CFile::Seek(int64_t offset, SeekPosition from) {
  RequireOpen();
  int64_t base = 0;
  if (from == current) base = static_cast<int64_t>(m_nPosition);
  if (from == end) base = static_cast<int64_t>(GetLength());
  // Both tests come before base + offset is computed, since signed overflow is undefined. From
  // base 10, offset -10 gives 0 and -11 raises. A position past the end of the file is accepted.
  if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset))
    Raise("seek to an invalid position");
  m_nPosition = static_cast<uint64_t>(base + offset);
  return m_nPosition;
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
  RequireOpen();
  size_t got = 0;
  std::string reason;
  if (!m_pHandle->ReadAt(m_nPosition, buffer, count, &got, &reason)) Raise(reason);
  m_nPosition += got;
  return static_cast<uint32_t>(got);
}

void CFile::Write(const void* buffer, uint32_t count) {
  RequireOpen();
  std::string reason;
  if (!m_pHandle->WriteAt(m_nPosition, buffer, count, &reason)) Raise(reason);
  m_nPosition += count;
}

uint64_t CFile::GetLength() const {
  RequireOpen();
  uint64_t length = 0;
  std::string reason;
  if (!m_pHandle->GetLength(&length, &reason)) Raise(reason);
  return length;
}

// The position stays put, so after a cut it may lie past the new end.
void CFile::SetLength(uint64_t length) {
  RequireOpen();
  std::string reason;
  if (!m_pHandle->SetLength(length, &reason)) Raise(reason);
}

void CFile::Flush() {
  RequireOpen();
  std::string reason;
  if (!m_pHandle->Flush(&reason)) Raise(reason);
}

void CFile::Close() {
  if (!m_pHandle) return;
  // Taking the handle out first leaves the file closed even when the close fails and raises, and
  // keeps the destructor from closing the same handle again. A second Close returns at once.
  std::unique_ptr<platform::FileHandle> handle = std::move(m_pHandle);
  std::string reason;
  if (!handle->Close(&reason)) Raise(reason);
}

std::string CantOpen(const CFileException& error) {
  return WideToUtf8(error.FileName()) + ": can't be opened: " + error.Reason();
}

// Only a failure to open becomes a Failure; later reads and seeks on the file still raise
// CFileException.
void OpenOrFail(CFile& file, const std::wstring& path, uint32_t flags) {
  CFileException error;
  if (!file.Open(path.c_str(), flags, &error)) throw Failure(CantOpen(error));
}
