// One game installation: the folder that holds the five archives, the
// index and the mods folder, and the file system its files are opened
// through. Every operation on an installation takes one; none of them looks
// at the process's current directory except through an installation made
// for it (an empty folder). Names inside the installation ("LINKDATA0.BIN",
// "linkpatch-mods/ledger-3") are what messages show; Path turns one into
// what the system takes. Two installations can be open at once; one is as
// safe from several threads as the file system it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "install/game_writes.h"
#include "io/atomic_file.h"
#include "platform/file.h"

namespace tool {

class Installation {
 public:
  // The installation in folder (empty: the current directory), its files
  // opened through base (by default the one in force when it is made),
  // which outlives it.
  explicit Installation(std::wstring folder = std::wstring(),
                        platform::FileSystem& base = platform::CurrentFileSystem());
  // The same installation with its files opened through files, which takes
  // names inside it (a hold of its game files over at.Files(), say) and
  // outlives it.
  Installation(const Installation& at, platform::FileSystem& files);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Whether the folder is one that can be worked in; false with the
  // system's reason.
  bool Check(std::string* reason) const;

  // The folder as given (empty: the current directory).
  const std::wstring& Folder() const { return m_folder; }
  // A name inside the installation (a relative path) as the system takes
  // it; an absolute path stays as it is; the folder itself for an empty
  // name ("." for the current directory).
  std::wstring Path(const std::wstring& name) const;
  // Path(name) made absolute and without "." components (the folder itself
  // for an empty name): how a file of the installation is named outside it.
  std::wstring Absolute(const std::wstring& name = std::wstring()) const;

  // Opens names inside the installation (and absolute paths as they are)
  // through the base file system; errors name a file as it was given. The
  // game files it opens for writing report their writes to Writes().
  platform::FileSystem& Files() { return m_logged; }
  platform::FileSystem& Base() { return m_base; }
  // What the tool wrote to the game files through this installation (and
  // every one made from it) since they were last fingerprinted.
  GameWrites& Writes() const { return *m_writes; }

  // The whole file name of the installation, read through Files() and
  // named in messages as given (ReadWholeFileIn).
  std::vector<uint8_t> ReadWhole(const std::wstring& name, const char* what, bool noFollow = false,
                                 uint64_t limit = UINT64_MAX, uint64_t* tooLong = nullptr);
  // A new file name of the installation (WriteNewFileIn); with Replace, in
  // place of a regular file there in one step (an upgrade of the tool's own
  // file to a newer format).
  void WriteNew(const std::wstring& name, const std::vector<uint8_t>& bytes, const char* what,
                NewFileKind kind = NewFileKind::Data, Existing existing = Existing::Refuse) const;

 private:
  std::wstring m_folder;
  platform::FileSystem& m_base;
  std::shared_ptr<GameWrites> m_writes;
  platform::RootedFileSystem m_files;
  LoggedFileSystem m_logged;
};

}  // namespace tool
