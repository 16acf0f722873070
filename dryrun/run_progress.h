// What a long run (a dry run, an apply, an undo) tells whoever shows its
// progress: its phase, the entries and bytes done. The command line's
// progress line implements it; the code that runs takes it as an observer
// and prints nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace tool {

class RunProgress {
 public:
  virtual ~RunProgress() = default;
  // Starts a phase: its name, and its entries and bytes when they are known
  // (0: not known).
  virtual void Begin(const std::string& phase, uint32_t entries, uint64_t bytes) = 0;
  virtual void EntryDone() = 0;
  // Bytes read or written. Called from the thread that runs, only.
  virtual void AddBytes(uint64_t n) = 0;
  // The phase is over.
  virtual void End() = 0;
};

// A file system that reports every byte read or written through it to a
// progress observer, over base (which outlives it).
class ProgressFileSystem final : public platform::FileSystem {
 public:
  ProgressFileSystem(RunProgress& progress, platform::FileSystem& base) : m_progress(progress), m_base(base) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override;
  bool IsWritable(const std::wstring& path) override { return m_base.IsWritable(path); }

 private:
  RunProgress& m_progress;
  platform::FileSystem& m_base;
};

}  // namespace tool
