/*
 * Turns one folder into a stack of file systems: m_files resolves names inside the folder over the
 * base, and m_logged wraps it to record game file writes in m_writes. Reads go through that stack,
 * while new files and the folder check work on the folder path directly. An installation made from
 * another shares its m_writes, so both add to one record.
 */
#include "install/installation.h"

#include <filesystem>
#include <system_error>

#include "platform/folder.h"
#include "platform/path.h"

namespace tool {

// Members initialise in the order the class declares them: m_folder copies folder before m_files
// moves from it, and m_logged comes last because it refers to m_files and *m_writes.
Installation::Installation(std::wstring folder, platform::FileSystem& base)
    : m_folder(folder),
      m_base(base),
      m_writes(std::make_shared<GameWrites>()),
      m_files(std::move(folder), base),
      m_logged(m_files, *m_writes) {}

// The root is empty because files already takes names inside the installation; giving it the
// folder would apply the folder twice. m_folder is still kept for Path, Check and WriteNew.
Installation::Installation(const Installation& at, platform::FileSystem& files)
    : m_folder(at.m_folder),
      m_base(files),
      m_writes(at.m_writes),
      m_files(std::wstring(), files),
      m_logged(m_files, *m_writes) {}

std::vector<uint8_t> Installation::ReadWhole(const std::wstring& name, const char* what, bool noFollow,
                                             uint64_t limit, uint64_t* tooLong) {
  return ReadWholeFileIn(m_logged, m_folder, name, what, noFollow, limit, tooLong);
}

void Installation::WriteNew(const std::wstring& name, const std::vector<uint8_t>& bytes, const char* what,
                            NewFileKind kind, Existing existing) const {
  // Gets the folder, not m_logged, so this write does not pass through Files().
  WriteNewFileIn(m_folder, name, bytes, what, kind, existing);
}

bool Installation::Check(std::string* reason) const {
  platform::Folder folder;
  return folder.Open(Folder().empty() ? std::wstring(L".") : Folder(), reason);
}

std::wstring Installation::Path(const std::wstring& name) const {
  if (name.empty()) return Folder().empty() ? std::wstring(L".") : Folder();
  return platform::JoinPath(Folder(), name);
}

std::wstring Installation::Absolute(const std::wstring& name) const {
  std::filesystem::path absolute = platform::NativePath(platform::Absolute(Path(name))).lexically_normal();
  // "/game/." normalises to "/game/": a folder is named without the
  // separator after it, as the system names the current directory.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return platform::WidePath(absolute);
}

}  // namespace tool
