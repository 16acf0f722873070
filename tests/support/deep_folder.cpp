/*
 * Builds a chain of nested folders whose full path can be too long for one system call, and
 * removes it afterwards. Each level is made and opened relative to its parent's descriptor, so
 * only the base is opened by its full path. m_fds keeps one descriptor per level, base first.
 */
#include "tests/support/deep_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

DeepFolder::DeepFolder(const std::filesystem::path& base, size_t minLength) : m_name(250, 'd') {
  m_path = std::filesystem::absolute(base).string();
  m_fds.push_back(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (m_fds.back() < 0) throw std::runtime_error("can't open " + m_path);
  // From a base path of 10 characters and a minLength of 600, the length goes 261, 512, 763: three
  // levels.
  while (m_path.size() < minLength) {
    if (::mkdirat(m_fds.back(), m_name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat failed");
    const int fd = ::openat(m_fds.back(), m_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("openat failed");
    m_fds.push_back(fd);
    m_path += "/" + m_name;
  }
}

DeepFolder::~DeepFolder() {
  // The files of the deepest folder (nothing is made deeper than that).
  const int listing = ::dup(fd());
  // closedir also closes the descriptor it reads from, hence the duplicate; the one in m_fds is
  // needed below.
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) ::unlinkat(fd(), name.c_str(), 0);
  }
  // Deepest first, because only an empty folder can be removed. Index 0 is the base, which stays.
  for (size_t k = m_fds.size() - 1; k > 0; --k) {
    ::close(m_fds[k]);
    ::unlinkat(m_fds[k - 1], m_name.c_str(), AT_REMOVEDIR);
  }
  ::close(m_fds[0]);
}

void DeepFolder::MoveIn(const std::filesystem::path& from, const std::string& name) const {
  if (::renameat(AT_FDCWD, from.c_str(), fd(), name.c_str()) != 0)
    throw std::runtime_error("can't move " + from.string() + " into the deep folder");
}

void DeepFolder::MoveOut(const std::string& name, const std::filesystem::path& to) const {
  if (::renameat(fd(), name.c_str(), AT_FDCWD, to.c_str()) != 0)
    throw std::runtime_error("can't move " + name + " out of the deep folder");
}

}  // namespace testing_support
