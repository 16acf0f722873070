// Paths of any length on POSIX systems. The system takes a path of at most
// PATH_MAX bytes in one call; a longer one is walked a directory at a time,
// each step relative to the directory opened before it.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

namespace platform {

// The directory that holds a path's last component, and that component. For
// a path short enough for one call the directory is the current one
// (AT_FDCWD) and the name is the whole path.
class PathParent {
 public:
  PathParent() = default;
  ~PathParent();
  PathParent(const PathParent&) = delete;
  PathParent& operator=(const PathParent&) = delete;

  // Opens the directories on the way to the last component. False, with
  // errno set, when one of them can't be opened.
  bool Walk(const std::string& path);
  int dir() const { return m_dir; }
  const char* name() const { return m_name.c_str(); }

 private:
  int m_dir = AT_FDCWD;  // or a directory this object closes
  std::string m_name;
};

// The device and inode numbers of the file a path of any length names,
// symbolic links followed. False, with errno set, when it can't be looked up.
bool FileIdentity(const std::string& path, uint64_t* device, uint64_t* inode);

}  // namespace platform
