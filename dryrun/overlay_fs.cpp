/*
 * Lets files be written and resized in memory while the real ones are opened without the write
 * flags. Open pairs a handle from the base file system with a state kept per path; handles on the
 * same path share that state, so a write through one shows in reads through another. A read lays
 * the written runs over the real bytes, and Changes lists the files written to or resized. The
 * state stays when a handle closes, so a file opened again shows what was written.
 */
#include "dryrun/overlay_fs.h"

#include <algorithm>
#include <cstring>

#include "platform/writable.h"

namespace tool {

struct OverlayFileSystem::State {
  uint64_t originalLength = 0;
  uint64_t length = 0;
  // [0, realVisible) reads from the real file where nothing was written;
  // beyond it (after a truncation and regrowth) unwritten bytes are zero.
  uint64_t realVisible = 0;
  // Runs by their start, neither overlapping nor touching, as Write joins such neighbours.
  // SetLength and the byte sums of a dry run rely on it.
  std::map<uint64_t, ByteVector> written;

  // Gathers the runs that overlap or touch the new one and puts a single run in their place. With
  // [0, 4) and [8, 12) held, four bytes at 4 touch both, and [0, 12) remains. The old bytes are
  // copied first, so the new ones win where they overlap.
  void Write(uint64_t position, const uint8_t* data, size_t n) {
    uint64_t start = position;
    uint64_t end = position + n;
    auto first = written.upper_bound(position);
    if (first != written.begin()) {
      auto before = std::prev(first);
      if (before->first + before->second.size() >= position) first = before;
    }
    auto last = first;
    while (last != written.end() && last->first <= end) {
      start = std::min(start, last->first);
      end = std::max(end, last->first + last->second.size());
      ++last;
    }
    ByteVector merged(static_cast<size_t>(end - start));
    for (auto it = first; it != last; ++it)
      std::copy(it->second.begin(), it->second.end(), merged.begin() + static_cast<ptrdiff_t>(it->first - start));
    if (n != 0) std::memcpy(merged.data() + (position - start), data, n);  // data may be null then
    written.erase(first, last);
    written.emplace(start, std::move(merged));
    length = std::max(length, position + n);
  }

  void SetLength(uint64_t newLength) {
    if (newLength < length) {
      // Lowered here and not raised again: a file of 100 cut to 40 and grown back to 100 reads
      // zeros from 40 on, not the old bytes.
      realVisible = std::min(realVisible, newLength);
      for (auto it = written.lower_bound(newLength); it != written.end();) it = written.erase(it);
      if (!written.empty()) {
        // Runs starting at newLength or beyond are gone, and the rest don't overlap, so only the
        // last can reach over the end.
        auto& [offset, bytes] = *written.rbegin();
        if (offset + bytes.size() > newLength) bytes.resize(static_cast<size_t>(newLength - offset));
      }
    }
    length = newLength;
  }
};

namespace {

class OverlayHandle final : public platform::FileHandle {
 public:
  OverlayHandle(std::unique_ptr<platform::FileHandle> real, std::shared_ptr<OverlayFileSystem::State> state)
      : m_real(std::move(real)), m_state(std::move(state)) {}

  bool ReadAt(uint64_t position, void* buffer, size_t n, size_t* got, std::string* reason) override {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = position >= m_state->length ? position : std::min<uint64_t>(position + n, m_state->length);
    const size_t count = static_cast<size_t>(end - position);
    // A read of nothing may come with no buffer at all.
    if (count == 0) {
      *got = 0;
      return true;
    }
    // Three layers, in this order: zeros, the real file's visible part, the written runs. Bytes
    // that neither of the later two supplies, a short real read included, stay zero.
    std::memset(out, 0, count);
    if (position < m_state->realVisible) {
      const size_t fromReal = static_cast<size_t>(std::min(end, m_state->realVisible) - position);
      size_t delivered = 0;
      if (!m_real->ReadAt(position, out, fromReal, &delivered, reason)) return false;
    }
    for (const auto& [offset, bytes] : m_state->written) {
      const uint64_t runEnd = offset + bytes.size();
      if (runEnd <= position || offset >= end) continue;
      const uint64_t from = std::max(offset, position);
      const uint64_t to = std::min(runEnd, end);
      std::memcpy(out + (from - position), bytes.data() + (from - offset), static_cast<size_t>(to - from));
    }
    *got = count;
    return true;
  }

  bool WriteAt(uint64_t position, const void* buffer, size_t n, std::string* /*reason*/) override {
    m_state->Write(position, static_cast<const uint8_t*>(buffer), n);
    return true;
  }

  bool GetLength(uint64_t* length, std::string* /*reason*/) override {
    *length = m_state->length;
    return true;
  }

  bool SetLength(uint64_t length, std::string* /*reason*/) override {
    m_state->SetLength(length);
    return true;
  }

  bool Flush(std::string* /*reason*/) override { return true; }

  bool Close(std::string* reason) override { return m_real->Close(reason); }

 private:
  std::unique_ptr<platform::FileHandle> m_real;
  std::shared_ptr<OverlayFileSystem::State> m_state;
};

}  // namespace

OverlayFileSystem::OverlayFileSystem(platform::FileSystem& base, WritableProbe writable)
    : m_base(base),
      m_writable(writable ? std::move(writable)
                          : WritableProbe([&base](const std::wstring& path) { return base.IsWritable(path); })) {}

std::unique_ptr<platform::FileHandle> OverlayFileSystem::Open(const std::wstring& path, uint32_t flags,
                                                              std::string* reason) {
  const uint32_t readOnly = flags & ~uint32_t(OPEN_WRITE | OPEN_READ_WRITE);
  if ((flags & (OPEN_WRITE | OPEN_READ_WRITE)) != 0 && !m_writable(path)) {
    // A file that does not open at all is refused for the system's reason
    // (missing, say), not as one that can't be written.
    std::unique_ptr<platform::FileHandle> probe = m_base.Open(path, readOnly, reason);
    if (!probe) return nullptr;
    std::string ignored;
    probe->Close(&ignored);
    *reason = "permission denied";
    return nullptr;
  }
  std::unique_ptr<platform::FileHandle> real = m_base.Open(path, readOnly, reason);
  if (!real) return nullptr;
  std::shared_ptr<State>& state = m_files[path];
  if (!state) {
    uint64_t length = 0;
    if (!real->GetLength(&length, reason)) return nullptr;
    state = std::make_shared<State>();
    // Set when the state is made; a later open finds the state and keeps the lengths reached so
    // far.
    state->originalLength = state->length = state->realVisible = length;
  }
  return std::unique_ptr<platform::FileHandle>(new OverlayHandle(std::move(real), state));
}

std::vector<FileChange> OverlayFileSystem::Changes() const {
  std::vector<FileChange> changes;
  for (const auto& [path, state] : m_files) {
    // A truncated file may have no runs left, so the length counts too. Bytes written again with
    // the same values still make a change, as contents aren't compared.
    if (state->written.empty() && state->length == state->originalLength) continue;
    changes.push_back(FileChange{path, state->originalLength, state->length, state->written});
  }
  return changes;
}

}  // namespace tool
