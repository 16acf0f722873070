// What the tool itself writes to an installation's six game files: every
// handle opened for writing through an installation's file system reports
// its writes and length changes here, by chunk, so that the game files'
// fingerprint is brought up to date by hashing again only what the tool
// wrote. Safe from several threads (the patch run writes from its workers).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "archive/game_files.h"
#include "platform/file.h"

namespace tool {

// The game files' fingerprints hash them in chunks of this size.
constexpr uint64_t kFingerprintChunk = uint64_t{1} << 20;

// The game file a path names: a game file's name (0..4 the archives, 5 the
// index) in any case, with no folder; -1 for any other path.
int GameFileOf(const std::wstring& path);

class GameWrites {
 public:
  // The chunks of one file written since it was last fingerprinted.
  struct Dirty {
    std::set<uint64_t> chunks;
    uint64_t from = UINT64_MAX;  // every chunk from this one on (a length change)
    bool Any() const { return !chunks.empty() || from != UINT64_MAX; }
    bool Has(uint64_t chunk) const { return chunk >= from || chunks.count(chunk) != 0; }
  };

  void Wrote(int file, uint64_t offset, uint64_t n);
  // The length changed from before to after: every chunk from the shorter's end on.
  void Resized(int file, uint64_t before, uint64_t after);
  // A handle for writing was opened on file, with the file's facts then
  // (known: false where the handle can't tell them). The first such facts
  // since the file was last fingerprinted are those it had before the tool
  // wrote to it.
  void Opened(int file, platform::FileHandle* handle, bool known, const platform::FileFacts& facts);
  void Closed(int file, const platform::FileHandle* handle);

  // The chunks written since the last Fingerprinted.
  Dirty Written(int file) const;
  // Whether any game file was written since it was last fingerprinted: the
  // ledger does not record that change yet.
  bool Unrecorded() const;
  // The facts file had at the first open for writing since it was last
  // fingerprinted; false when it has not been opened so since, or they were
  // not known.
  bool StartFacts(int file, platform::FileFacts* facts) const;
  // The file's fingerprint, taken with what Written gave, is recorded (the
  // ledger that holds it is written): what was written is forgotten, and
  // the file as it is now is where the next changes start from.
  void Fingerprinted(int file);
  // An open handle for writing of file (owned by whoever opened it, which
  // keeps it open while the fingerprint is taken: the one way to read a
  // file held exclusively), or null.
  platform::FileHandle* Live(int file) const;

  // While deferred (a plan of many steps runs), the ledger's generations keep
  // the fingerprint they were read with, and what is written accumulates,
  // to be hashed once when the plan's last generation is written.
  bool SetDeferred(bool deferred);  // returns the setting before
  bool Deferred() const;

 private:
  struct PerFile {
    Dirty dirty;
    bool started = false;  // StartFacts recorded
    bool known = false;
    platform::FileFacts start;
    std::multiset<platform::FileHandle*> live;
  };
  mutable std::mutex m_mutex;
  PerFile m_files[GAME_FILE_COUNT];
  bool m_deferred = false;
};

// Opens through inner; a game file opened for writing gets a handle that
// reports to writes. As safe from several threads as inner is.
class LoggedFileSystem final : public platform::FileSystem {
 public:
  LoggedFileSystem(platform::FileSystem& inner, GameWrites& writes) : m_inner(inner), m_writes(writes) {}
  std::unique_ptr<platform::FileHandle> Open(const std::wstring& path, uint32_t flags, std::string* reason) override;
  bool IsWritable(const std::wstring& path) override { return m_inner.IsWritable(path); }

 private:
  platform::FileSystem& m_inner;
  GameWrites& m_writes;
};

}  // namespace tool
