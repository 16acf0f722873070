// Files the companion tool creates: written beside their final name, brought
// to stable storage and moved into place only when complete, never over a
// file that exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One new file on its way into place. Create makes a temporary file in the
// final name's folder, "NAME.partial-PID-N" (PID this process's id, N from
// 0 to 999); when that would be longer than the folder allows, NAME's stem
// is cut (keeping its extension) until it fits. Write appends to it; Commit flushes it, moves it to
// the final name (failing, with the temporary removed, when that name exists
// by then, unless the file was created to replace one) and flushes the
// folder. A NewFile destroyed without a successful
// Commit removes its temporary file. Every operation returns false with the
// system's reason on failure and never raises.
class NewFile {
 public:
  NewFile();
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Fails, with reason "File exists", when path names anything already.
  // An executable file gets execute permission where the system has one.
  // With replace, a regular file at path is no failure: Commit replaces it
  // in one step (rename), so that path names the old file or the new one,
  // whole, at every moment; anything else there (a folder, a link, a
  // device) still fails Create, with reason "Not a regular file".
  bool Create(const std::wstring& path, std::string* reason, bool executable = false, bool replace = false);
  bool Write(const void* data, size_t n, std::string* reason);
  bool Commit(std::string* reason);
  // Removes the temporary file (nothing when none is open).
  void Abandon();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_pImpl;
};

// Whether path names anything (file, folder, link, device): false where the
// system says it doesn't, or that its name is too long to exist; true when
// it can't tell.
bool PathExists(const std::wstring& path);
// Whether path names a folder (following links).
bool IsDirectory(const std::wstring& path);
// Whether a and b name the same existing file (the same device and inode on
// POSIX, the same volume and file index on Windows).
bool SameFile(const std::wstring& a, const std::wstring& b);

// The longest name a file in folder can have, in the units NameLength
// counts: bytes on POSIX (as the folder's file system tells, 255 when it
// doesn't), UTF-16 units on Windows.
size_t NameLimit(const std::wstring& folder);
size_t NameLength(const std::wstring& name);

// The temporary files a NewFile left in folder when its process was killed
// before it could remove them: "NAME.partial-PID-N" whose NAME ends in
// ending, a regular file, of a process PID that no longer runs. Removes
// them and returns their names; *failed gets "name: reason" for those that
// would not go.
std::vector<std::wstring> RemoveLeftovers(const std::wstring& folder, const std::wstring& ending,
                                          std::vector<std::string>* failed);

}  // namespace platform
