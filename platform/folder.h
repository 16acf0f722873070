// Folders entered one name at a time, never through a symbolic link (nor,
// on Windows, any other reparse point such as a junction): what is written
// under a folder the user named stays under it, whatever the links inside it
// point at. The folder the user named may itself be reached through links;
// only the names below it are never followed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// What a name in a folder is, the name itself looked at (never its target).
enum class NameKind { Missing, File, Folder, Link, Other };

class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the existing folder at path (links on the way followed: the user
  // named it). False with the system's reason.
  bool Open(const std::wstring& path, std::string* reason);
  // Opens the folder `name` (one name, no separator) inside this one into
  // *child, made first when missing and create is set. A link there is
  // refused, never followed, with reason kLinkRefused.
  bool OpenChild(const std::wstring& name, bool create, Folder* child, std::string* reason) const;
  // What `name` inside this folder is.
  NameKind Look(const std::wstring& name) const;
  // Writes a new file `name` inside this folder: a temporary beside it,
  // created exclusively and never through a link, brought to stable storage
  // and moved to `name` only when complete, failing ("File exists") when
  // anything has that name by then; the folder is flushed after. Nothing is
  // left behind on failure.
  bool WriteNewFile(const std::wstring& name, const void* data, size_t n, std::string* reason) const;

  struct Impl;

 private:
  friend class NewFileBatch;
  std::unique_ptr<Impl> m_pImpl;
};

// The reason OpenChild gives for a link it refuses.
extern const char kLinkRefused[];

// Names at paths of any length (on POSIX a folder at a time past what the
// system takes in one call, on Windows in the extended form). The folders
// on the way are followed as the system follows them; the last name is
// looked at itself, never through a link.

// What the last name of path is.
NameKind LookAt(const std::wstring& path);
// The names in the folder at path, "." and ".." left out, in no order.
// False with the system's reason.
bool ListNames(const std::wstring& path, std::vector<std::wstring>* names, std::string* reason);
// Removes the file (or link) at path, never a folder. False with the
// system's reason.
bool RemoveName(const std::wstring& path, std::string* reason);
// Makes the folder at path; a folder there already is no failure, anything
// else there is ("File exists"). False with the system's reason.
bool MakeFolder(const std::wstring& path, std::string* reason);

// Many new files written into folders as one batch, for the cost of one
// flush of each rather than two flushes per file. Add writes a file to a
// temporary beside its name, created exclusively and never through a link,
// as WriteNewFile does. Commit then brings every temporary to stable storage
// (several at a time), and only when all of them are there moves each to its
// name, never over anything that has the name by then, and flushes each
// folder once. So a crash at any point leaves under a final name only a
// file that is whole and flushed, and at worst temporaries beside it. A
// batch destroyed before its Commit ends removes every temporary it still
// has; files already moved into place stay. The folders must stay open
// until then. Every operation returns false with the system's reason and
// never raises.
class NewFileBatch {
 public:
  NewFileBatch();
  ~NewFileBatch();
  NewFileBatch(const NewFileBatch&) = delete;
  NewFileBatch& operator=(const NewFileBatch&) = delete;

  // Writes the temporary of `name` (one name, no separator) inside folder.
  // Fails ("File exists") when anything has that name already.
  bool Add(const Folder& folder, const std::wstring& name, const void* data, size_t n, std::string* reason);
  // Flushes, moves and flushes the folders, as above. On failure *failed
  // is the file that failed, counted in the order of Add from 0 (Size() for
  // a folder's flush); the files moved before it stay in place, whole.
  bool Commit(size_t* failed, std::string* reason);
  // How many files Add holds.
  size_t Size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace platform
