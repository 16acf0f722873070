// File object of the platform layer: a small file class with the framework's
// semantics, over one native backend per operating system.
//
// Contract of CFile:
//  - Open reports failure by its result and never raises; it never creates or
//    truncates a file. A relative path is taken from the current directory.
//    A caller that passes an error object gets the file's name and the
//    system's reason in it.
//  - Seek, Read, Write, GetLength, SetLength, Flush and Close raise
//    CFileException on failure. Allocation failure raises CMemoryException.
//  - Read delivers fewer bytes than asked only at the end of the file.
//  - Write stores all bytes or raises.
//  - The position moves only by what a read delivered or a write stored; a
//    Read or Write that raises leaves it where it was.
//  - Destruction closes a file that is still open, without raising.
//  - All positions and lengths are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

// Open flags (access and sharing), as the callers pass them.
enum : uint32_t {
  OPEN_READ = 0x00,            // read; no sharing
  OPEN_WRITE = 0x01,           // write only
  OPEN_READ_WRITE = 0x02,      // read and write
  OPEN_SHARE_EXCLUSIVE = 0x10, // no other opener
  OPEN_SHARE_DENY_NONE = 0x40, // others may read and write
  OPEN_NO_FOLLOW = 0x100,      // a symbolic link (on Windows any reparse point) is refused, not followed
};

// A failed file operation: the file's name and the system's reason.
class CFileException : public std::exception {
 public:
  CFileException() = default;
  CFileException(std::wstring fileName, std::string reason);
  const std::wstring& FileName() const { return m_strFileName; }
  const std::string& Reason() const { return m_strReason; }
  // "<file name>: <reason>", file name in UTF-8.
  const char* what() const noexcept override { return m_strWhat.c_str(); }

 private:
  std::wstring m_strFileName;
  std::string m_strReason;
  std::string m_strWhat;
};

// An allocation that could not be satisfied.
class CMemoryException : public std::exception {
 public:
  const char* what() const noexcept override { return "out of memory"; }
};

// Allocates n bytes (uninitialised) or raises CMemoryException.
std::unique_ptr<uint8_t[]> AllocateBuffer(uint64_t n);

namespace platform {

// What the system keeps about an open file besides its bytes: enough to see,
// without reading it, that a file is no longer the one it was (its length,
// its last write, which file on which volume it is).
struct FileFacts {
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // the last write, in nanoseconds since 1970, as precisely as the file system keeps it
  uint64_t volume = 0;     // the device or volume that holds it
  uint64_t identity = 0;   // the file on that volume (inode, file index)
  bool operator==(const FileFacts& o) const {
    return size == o.size && modifiedNs == o.modifiedNs && volume == o.volume && identity == o.identity;
  }
  bool operator!=(const FileFacts& o) const { return !(*this == o); }
};

// How far apart two writes of a file may be and still leave the same
// modification time where the file system keeps it to the nanosecond: the
// tick of the clock the system stamps files with (its coarse clock on
// Linux, the clock interrupt on Windows), in nanoseconds.
int64_t FileTimeTickNs();

// One open native file. Every operation returns false on failure and then
// stores the system's reason text in *reason. Implementations never raise.
// A handle has no position of its own: every read and write names where it
// goes, and the one position of an open file is CFile's.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  // Reads up to n bytes from position; *got receives the count, which is
  // below n only at the end of the file.
  virtual bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) = 0;
  // Writes all n bytes at position.
  virtual bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) = 0;
  virtual bool GetLength(uint64_t* length, std::string* reason) = 0;
  virtual bool SetLength(uint64_t length, std::string* reason) = 0;
  // Brings the file's data to stable storage.
  virtual bool Flush(std::string* reason) = 0;
  // Releases the file; called at most once, the handle is not used after it.
  virtual bool Close(std::string* reason) = 0;
  // The file's facts as the system has them now; false where they are not
  // known (a file system of the tests' own, say): then nothing can be told
  // from them.
  virtual bool Facts(FileFacts* facts, std::string* reason) {
    (void)facts;
    *reason = "not known";
    return false;
  }
};

// A handle that passes every operation on to another one. Wrappers (fault
// injection, counting, overlays) derive from it and override what they change.
class ForwardingHandle : public FileHandle {
 public:
  explicit ForwardingHandle(std::unique_ptr<FileHandle> inner) : m_pInner(std::move(inner)) {}
  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    return m_pInner->ReadAt(position, buffer, n, got, reason);
  }
  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    return m_pInner->WriteAt(position, buffer, n, reason);
  }
  bool GetLength(uint64_t* length, std::string* reason) override { return m_pInner->GetLength(length, reason); }
  bool SetLength(uint64_t length, std::string* reason) override { return m_pInner->SetLength(length, reason); }
  bool Flush(std::string* reason) override { return m_pInner->Flush(reason); }
  bool Close(std::string* reason) override { return m_pInner->Close(reason); }
  bool Facts(FileFacts* facts, std::string* reason) override { return m_pInner->Facts(facts, reason); }

 private:
  std::unique_ptr<FileHandle> m_pInner;
};

// Opens existing files. Code that knows which files it works on takes the
// file system as an argument and opens through it (a CFile made with it);
// the one in force (CurrentFileSystem) is for the patcher's run, whose CFile
// code opens by name alone, and for tests that wrap it.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens an existing file with the given flags (see the OPEN_* values);
  // returns null on failure, with the reason in *reason.
  virtual std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t flags,
                                           std::string* reason) = 0;
  // Whether the existing file at path could be opened for writing, asked
  // without opening it (platform::IsWritableFile of path by default; a file
  // system that changes where a path leads answers for where it leads).
  virtual bool IsWritable(const std::wstring& path);
};

// Opens a relative path inside folder (platform::JoinPath), an absolute one
// as it is, through inner (which outlives it). Errors name the path as it
// was given, so that messages show a file by its name in the folder. As
// safe from several threads as inner is; it holds nothing that changes.
class RootedFileSystem final : public FileSystem {
 public:
  RootedFileSystem(std::wstring folder, FileSystem& inner) : m_folder(std::move(folder)), m_inner(inner) {}
  std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override;
  bool IsWritable(const std::wstring& path) override;
  const std::wstring& Folder() const { return m_folder; }

 private:
  std::wstring m_folder;
  FileSystem& m_inner;
};

// The file system in force is one process-wide setting, not guarded:
// SetFileSystem, ScopedFileSystem and every CFile::Open of a CFile made
// without a file system (which reads CurrentFileSystem) belong to one thread,
// and no other thread may open such a file while the setting changes. The
// patcher's run opens the game files by name alone, through the one in
// force; the companion tool runs it with a RootedFileSystem of the
// installation (under the held files) in force, so one thread at a time
// runs a patch in a process, while code that opens through a file system
// it was given (an installation's) may run in several threads at once. A
// FileSystem object itself is safe to use from several threads only where
// its own comment says so.
FileSystem& NativeFileSystem();
FileSystem& CurrentFileSystem();
// Installs fs as the file system that CFile::Open uses from now on for files
// made without one; null restores the native one. Returns the one that was
// installed before. Single-threaded (see above).
FileSystem* SetFileSystem(FileSystem* fs);

// Installs a file system for the life of the object and then restores the
// one that was installed before. Single-threaded (see above).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs) : m_pBefore(SetFileSystem(&fs)) {}
  ~ScopedFileSystem() { SetFileSystem(m_pBefore); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* m_pBefore;
};

}  // namespace platform

class CFile {
 public:
  enum SeekPosition { begin = 0, current = 1, end = 2 };

  // A file opened through the file system in force at each Open.
  CFile() = default;
  // A file opened through fs, whatever is in force; fs outlives the file.
  explicit CFile(platform::FileSystem& fs) : m_pFileSystem(&fs) {}
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  virtual ~CFile();

  // Opens an existing file; true when it is open. An open file is closed
  // first. On failure, a given error object receives the file name and the
  // reason (the system's text).
  virtual bool Open(const wchar_t* fileName, uint32_t openFlags, CFileException* error = nullptr);
  // Moves the position to offset from begin, current or end; returns the new
  // position. A resulting position below 0 raises.
  virtual uint64_t Seek(int64_t offset, SeekPosition from);
  // Reads up to count bytes; returns the count delivered.
  virtual uint32_t Read(void* buffer, uint32_t count);
  virtual void Write(const void* buffer, uint32_t count);
  virtual uint64_t GetLength() const;
  virtual void SetLength(uint64_t length);
  virtual void Flush();
  virtual void Close();

  // Makes later opens go through fs (which outlives the file).
  void UseFileSystem(platform::FileSystem& fs) { m_pFileSystem = &fs; }
  // The file system the next Open goes through.
  platform::FileSystem& FileSystemInUse() const;

  bool IsOpen() const { return m_pHandle != nullptr; }
  const std::wstring& GetFilePath() const { return m_strFileName; }

 private:
  [[noreturn]] void Raise(const std::string& reason) const;
  void RequireOpen() const;

  platform::FileSystem* m_pFileSystem = nullptr;     // null: the one in force
  std::unique_ptr<platform::FileHandle> m_pHandle;  // null when closed
  std::wstring m_strFileName;                        // as given to Open
  uint64_t m_nPosition = 0;                          // where the next read or write goes
};

// For the companion tool's code, which reports a file it can't open as a
// Failure: "<file>: can't be opened: <reason>", from a failed CFile::Open.
std::string CantOpen(const CFileException& error);
// Opens path with flags (default: reading, shared with others), or raises
// Failure with CantOpen's message.
void OpenOrFail(CFile& file, const std::wstring& path, uint32_t flags = OPEN_READ | OPEN_SHARE_DENY_NONE);
