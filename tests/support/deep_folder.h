// A folder whose path is longer than the system takes in one call
// (PATH_MAX), made and cleared a directory at a time (POSIX host only).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class DeepFolder {
 public:
  // Nested folders of 250-character names under base until the deepest
  // one's path is at least minLength bytes long.
  DeepFolder(const std::filesystem::path& base, size_t minLength);
  // Removes the files of the deepest folder and every folder made.
  ~DeepFolder();
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The deepest folder's absolute path, and a descriptor open on it.
  const std::string& path() const { return m_path; }
  int fd() const { return m_fds.back(); }

  // Moves a file of a short path into the deepest folder as name, and back.
  void MoveIn(const std::filesystem::path& from, const std::string& name) const;
  void MoveOut(const std::string& name, const std::filesystem::path& to) const;

 private:
  std::string m_path;
  std::string m_name;      // every nested folder's name
  std::vector<int> m_fds;  // base, then each nested folder
};

}  // namespace testing_support
