/*
 * Wraps each handle the base file system opens, so that a read or write reaches the real handle
 * first and its bytes go to the progress observer only if it succeeded.
 */
#include "dryrun/run_progress.h"

namespace tool {
namespace {

// A handle that counts what passes through it.
class CountingHandle final : public platform::ForwardingHandle {
 public:
  CountingHandle(std::unique_ptr<platform::FileHandle> base, RunProgress& progress)
      : ForwardingHandle(std::move(base)), m_progress(progress) {}
  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    const bool ok = ForwardingHandle::ReadAt(position, buffer, n, got, reason);
    // Adds the count the read reports, not n, so a short read isn't overstated; got must point to
    // a value whenever the read succeeds.
    if (ok) m_progress.AddBytes(*got);
    return ok;
  }
  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* reason) override {
    const bool ok = ForwardingHandle::WriteAt(position, buffer, n, reason);
    if (ok) m_progress.AddBytes(n);
    return ok;
  }

 private:
  // Held by reference, so the observer must outlive every handle opened through the file system.
  RunProgress& m_progress;
};

}  // namespace

std::unique_ptr<platform::FileHandle> ProgressFileSystem::Open(const std::wstring& path, uint32_t flags,
                                                               std::string* reason) {
  std::unique_ptr<platform::FileHandle> handle = m_base.Open(path, flags, reason);
  if (!handle) return nullptr;
  return std::unique_ptr<platform::FileHandle>(new CountingHandle(std::move(handle), m_progress));
}

}  // namespace tool
