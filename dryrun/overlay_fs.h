// A file system for dry runs: it opens the real files for reading only and
// keeps every write and length change in memory, so a patch run over it
// behaves as over the real files while nothing on disk changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/file.h"

namespace tool {


// The bytes of one file that differ from the real file.
struct FileChange {
  std::wstring path;                       // as the run opened it
  uint64_t originalLength = 0;             // the real file's length
  uint64_t length = 0;                     // its length in the overlay
  std::map<uint64_t, ByteVector> written;  // disjoint, non-adjacent written runs by offset
};

class OverlayFileSystem final : public platform::FileSystem {
 public:
  // Whether the real file could be opened for writing.
  using WritableProbe = std::function<bool(const std::wstring& path)>;

  // base opens the real files (the native file system, normally); writable
  // answers for the real files (base's IsWritable by default).
  explicit OverlayFileSystem(platform::FileSystem& base, WritableProbe writable = WritableProbe());

  // Opens the real file with the caller's sharing mode but read access only;
  // writes through the handle stay in this object, shared by every handle
  // on the same path. An open for writing fails, as the real one would,
  // when the file is not writable.
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override;

  // Every file that was written or changed its length, in path order.
  std::vector<FileChange> Changes() const;
  // The file system under the overlay.
  platform::FileSystem& Base() { return m_base; }

  struct State;  // one file's overlay: shared by its handles

 private:
  platform::FileSystem& m_base;
  WritableProbe m_writable;
  std::map<std::wstring, std::shared_ptr<State>> m_files;
};

}  // namespace tool
