// A file system held in memory, for fast and hermetic tests and fuzz
// targets: files are byte vectors under their path names, opened through the
// platform interface with the native backend's rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "base/bytes.h"

namespace testing_support {

class MemoryFileSystem final : public platform::FileSystem {
 public:
  using Bytes = ByteVector;

  // Creates or replaces the file at path (paths are compared as given).
  void SetFile(const std::wstring& path, Bytes bytes);
  // The file's bytes, or null when there is no such file.
  const Bytes* File(const std::wstring& path) const;
  void RemoveFile(const std::wstring& path);
  // Every file and its bytes.
  std::map<std::wstring, Bytes> Files() const;
  // Handles opened and not yet closed.
  int OpenHandles() const { return m_nOpenHandles; }

  // Like the native backend: the file must exist; without OPEN_READ_WRITE
  // writes fail; without OPEN_SHARE_DENY_NONE the opener holds the file alone
  // against every other such opener.
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags,
                                             std::string* reason) override;

  struct Node {
    Bytes data;
    bool held = false;  // an exclusive opener has it
  };

 private:
  friend class MemoryFileHandle;
  std::map<std::wstring, std::shared_ptr<Node>> m_files;
  int m_nOpenHandles = 0;
};

}  // namespace testing_support
