/*
 * Keeps files as byte vectors in a map of shared nodes and serves them through the platform's
 * handle interface. Open looks up a node and gives the handle a share in it, so the bytes outlive
 * RemoveFile for as long as a handle is open. The node's held flag shuts out a second exclusive
 * opener, and the handles keep the file system's count of open handles, so the file system must
 * outlive them.
 */
#include "tests/support/memory_file_system.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

class MemoryFileHandle final : public platform::FileHandle {
 public:
  MemoryFileHandle(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node, bool writable,
                   bool exclusive)
      : m_fs(fs), m_node(std::move(node)), m_bWritable(writable), m_bExclusive(exclusive) {
    ++m_fs.m_nOpenHandles;
    if (m_bExclusive) m_node->held = true;
  }
  ~MemoryFileHandle() override { Release(); }

  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* /*reason*/) override {
    const MemoryFileSystem::Bytes& data = m_node->data;
    size_t count = 0;
    // A read that crosses the end is cut short: 8 bytes asked at 6 of a 10-byte file give 4. At or
    // past the end it succeeds with 0 bytes.
    if (position < data.size()) count = static_cast<size_t>(std::min<uint64_t>(n, data.size() - position));
    if (count > 0) std::memcpy(buffer, data.data() + position, count);
    *got = count;
    return true;
  }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    if (!m_bWritable) {
      *reason = "Bad file descriptor";
      return false;
    }
    // Testing position first keeps the subtraction from wrapping, and together the tests keep
    // position + n within INT64_MAX.
    if (position > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - position) {
      *reason = "Invalid argument";
      return false;
    }
    MemoryFileSystem::Bytes& data = m_node->data;
    // An empty write changes nothing, even past the end; a longer one past the end fills the gap
    // with zeros.
    if (n > 0) {
      if (position + n > data.size()) data.resize(static_cast<size_t>(position + n), 0);
      std::memcpy(data.data() + position, buffer, n);
    }
    return true;
  }

  bool GetLength(uint64_t* length, std::string* /*reason*/) override {
    *length = m_node->data.size();
    return true;
  }

  bool SetLength(uint64_t length, std::string* reason) override {
    if (!m_bWritable) {
      *reason = "Bad file descriptor";
      return false;
    }
    m_node->data.resize(static_cast<size_t>(length), 0);
    return true;
  }

  bool Flush(std::string* /*reason*/) override { return true; }

  bool Close(std::string* /*reason*/) override {
    Release();
    return true;
  }

 private:
  // Runs from both Close and the destructor. The null node makes the second run do nothing, so the
  // handle count drops once and a later opener's hold isn't cleared.
  void Release() {
    if (!m_node) return;
    if (m_bExclusive) m_node->held = false;
    --m_fs.m_nOpenHandles;
    m_node.reset();
  }

  MemoryFileSystem& m_fs;
  std::shared_ptr<MemoryFileSystem::Node> m_node;  // null once closed
  bool m_bWritable;
  bool m_bExclusive;
};

void MemoryFileSystem::SetFile(const std::wstring& path, Bytes bytes) {
  std::shared_ptr<Node>& node = m_files[path];
  // An existing node is kept and only its bytes are replaced, so handles already open see the new
  // content.
  if (!node) node = std::make_shared<Node>();
  node->data = std::move(bytes);
}

const MemoryFileSystem::Bytes* MemoryFileSystem::File(const std::wstring& path) const {
  auto it = m_files.find(path);
  return it == m_files.end() ? nullptr : &it->second->data;
}

void MemoryFileSystem::RemoveFile(const std::wstring& path) { m_files.erase(path); }

std::map<std::wstring, MemoryFileSystem::Bytes> MemoryFileSystem::Files() const {
  std::map<std::wstring, Bytes> files;
  for (const auto& file : m_files) files[file.first] = file.second->data;
  return files;
}

std::unique_ptr<platform::FileHandle> MemoryFileSystem::Open(const std::wstring& path, uint32_t flags,
                                                             std::string* reason) {
  auto it = m_files.find(path);
  if (it == m_files.end()) {
    *reason = "No such file or directory";
    return nullptr;
  }
  const bool exclusive = (flags & OPEN_SHARE_DENY_NONE) == 0;
  // Only exclusive openers are refused; one that passes OPEN_SHARE_DENY_NONE gets in even while
  // the file is held.
  if (exclusive && it->second->held) {
    *reason = "file is in use by another process";
    return nullptr;
  }
  return std::unique_ptr<platform::FileHandle>(
      new MemoryFileHandle(*this, it->second, (flags & OPEN_READ_WRITE) != 0, exclusive));
}

}  // namespace testing_support
