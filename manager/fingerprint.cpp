#include "manager/fingerprint.h"

#include <chrono>
#include <memory>
#include <thread>

namespace tool {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How far apart two writes may be and still leave the same time on a file:
// two seconds where the file system keeps whole seconds (FAT keeps even
// ones), 10 ms where it keeps hundredths (exFAT), else the tick of the clock
// the system stamps files with (and at least 1 ms).
int64_t Precision(int64_t modifiedNs) {
  if (modifiedNs % 1000000000 == 0) return INT64_C(2000000000);
  if (modifiedNs % 10000000 == 0) return INT64_C(10000000);
  static const int64_t tick = std::max<int64_t>(platform::FileTimeTickNs(), 1000000);
  return tick;
}

// Whether a file with these facts, fingerprinted at takenNs, could have
// been written again since without its time showing it.
bool Racy(const platform::FileFacts& facts, int64_t takenNs) {
  return facts.modifiedNs > takenNs - Precision(facts.modifiedNs);
}

// A game file opened for reading: through a handle the tool holds it with
// (the only way in where the system keeps it exclusive), else opened anew.
struct Opened {
  platform::FileHandle* handle = nullptr;
  std::unique_ptr<platform::FileHandle> own;
};

Opened OpenGameFile(Installation& installation, int file) {
  Opened opened;
  opened.handle = installation.Writes().Live(file);
  if (opened.handle != nullptr) return opened;
  std::string reason;
  opened.own = installation.Files().Open(g_gameFileNames[file], OPEN_READ | OPEN_SHARE_DENY_NONE, &reason);
  opened.handle = opened.own.get();
  return opened;
}

// The file's length and facts into fp (present); false where it can't be
// told.
bool Describe(platform::FileHandle& handle, FileFingerprint* fp) {
  std::string reason;
  fp->present = handle.GetLength(&fp->length, &reason);
  fp->factsKnown = fp->present && handle.Facts(&fp->facts, &reason);
  return fp->present;
}

// Hashes the chunks of fp (its length set) for which need(c) holds, the
// others taken from before; false where a read fails.
template <typename Need>
bool HashChunks(platform::FileHandle& handle, const std::vector<platform::Sha256Digest>& before, Need need,
                FileFingerprint* fp) {
  const uint64_t count = (fp->length + kFingerprintChunk - 1) / kFingerprintChunk;
  fp->chunks.assign(static_cast<size_t>(count), platform::Sha256Digest{});
  std::unique_ptr<uint8_t[]> buffer;
  for (uint64_t c = 0; c < count; ++c) {
    if (!need(c) && c < before.size()) {
      fp->chunks[c] = before[c];
      continue;
    }
    if (!buffer) buffer.reset(new uint8_t[kFingerprintChunk]);
    const uint64_t at = c * kFingerprintChunk;
    const size_t n = static_cast<size_t>(std::min(kFingerprintChunk, fp->length - at));
    size_t got = 0;
    std::string reason;
    if (!handle.ReadAt(at, buffer.get(), n, &got, &reason) || got != n) return false;
    fp->chunks[c] = platform::Sha256Of(buffer.get(), n);
  }
  return true;
}

// The whole file hashed; not present where it can't be opened or read.
FileFingerprint Whole(platform::FileHandle* handle) {
  FileFingerprint fp;
  if (handle == nullptr || !Describe(*handle, &fp)) return FileFingerprint();
  if (!HashChunks(*handle, {}, [](uint64_t) { return true; }, &fp)) return FileFingerprint();
  return fp;
}

}  // namespace

void FingerprintRecorded(Installation& installation) {
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) installation.Writes().Fingerprinted(static_cast<int>(f));
}

uint32_t ChangedFiles(Installation& installation, const GameFingerprint& fingerprint) {
  if (!fingerprint.taken) return 0;
  uint32_t changed = fingerprint.outside;
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    const FileFingerprint& was = fingerprint.files[f];
    Opened opened = OpenGameFile(installation, static_cast<int>(f));
    FileFingerprint now;
    if (opened.handle != nullptr && Describe(*opened.handle, &now) && was.present && now.factsKnown &&
        was.factsKnown && now.facts == was.facts && !Racy(was.facts, fingerprint.takenNs))
      continue;
    if (opened.handle != nullptr && now.present && now.length == was.length && was.present)
      now = Whole(opened.handle);
    if (!now.SameContents(was)) changed |= 1u << f;
  }
  return changed;
}

void UpdateFingerprint(Installation& installation, GameFingerprint* fingerprint) {
  GameWrites& writes = installation.Writes();
  Opened opened[GAME_FILE_COUNT];
  GameWrites::Dirty dirty[GAME_FILE_COUNT];
  FileFingerprint now[GAME_FILE_COUNT];
  // A file written a moment ago is hashed once its time has moved on, so
  // that any later write leaves another time on it.
  int64_t waitUntil = 0;
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    opened[f] = OpenGameFile(installation, static_cast<int>(f));
    dirty[f] = writes.Written(static_cast<int>(f));
    if (opened[f].handle == nullptr || !Describe(*opened[f].handle, &now[f]) || !now[f].factsKnown) continue;
    const int64_t precision = Precision(now[f].facts.modifiedNs);
    // Only a file the tool wrote since it last fingerprinted it: one it did
    // not write is as that fingerprint found it (or changed from outside,
    // which hashing tells).
    if (precision < INT64_C(1000000000) && dirty[f].Any())
      waitUntil = std::max(waitUntil, now[f].facts.modifiedNs + precision);
  }
  // A time ahead of the clock (a file from elsewhere) is not waited for:
  // such a file stays one whose facts can't tell, and is read when checked.
  const int64_t start = NowNs();
  if (waitUntil > start && waitUntil - start <= INT64_C(100000000))
    std::this_thread::sleep_for(std::chrono::nanoseconds(waitUntil - start));
  const int64_t takenNs = NowNs();

  uint32_t outside = 0;
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) {
    const FileFingerprint& was = fingerprint->files[f];
    FileFingerprint& fp = now[f];
    platform::FileHandle* handle = opened[f].handle;
    const bool whole = !fingerprint->taken;
    if (handle == nullptr || !fp.present) {
      fp = FileFingerprint();
    } else if (!whole && !dirty[f].Any() && was.present && was.factsKnown && fp.factsKnown &&
               fp.facts == was.facts && !Racy(was.facts, fingerprint->takenNs)) {
      fp.chunks = was.chunks;  // untouched, and its facts say so
    } else {
      // The tool's writes start from the fingerprint where the file's facts
      // before them were the fingerprint's: only what it wrote is hashed.
      platform::FileFacts start;
      const bool fromFingerprint = !whole && dirty[f].Any() && was.present && was.factsKnown &&
                                   writes.StartFacts(static_cast<int>(f), &start) && start == was.facts &&
                                   !Racy(was.facts, fingerprint->takenNs);
      const uint64_t oldCount = (was.length + kFingerprintChunk - 1) / kFingerprintChunk;
      const uint64_t lastOld = oldCount == 0 ? 0 : oldCount - 1;
      const GameWrites::Dirty& wrote = dirty[f];
      const uint64_t length = was.length;
      const auto need = [&](uint64_t c) {
        if (!fromFingerprint || wrote.Has(c) || c >= oldCount) return true;
        // The old last chunk is another one where the length moved.
        return c == lastOld && fp.length != length;
      };
      if (!HashChunks(*handle, was.chunks, need, &fp)) {
        fp = FileFingerprint();
      } else if (!whole && !fromFingerprint) {
        // Hashed whole: a difference where the tool did not write came from elsewhere.
        bool other = !was.present;
        const size_t count = std::max(fp.chunks.size(), was.chunks.size());
        for (size_t c = 0; c < count && !other; ++c)
          other = !wrote.Has(c) &&
                  (c >= fp.chunks.size() || c >= was.chunks.size() || fp.chunks[c] != was.chunks[c]);
        if (other) outside |= 1u << f;
      }
    }
    if (fingerprint->taken && !fp.present && was.present) outside |= 1u << f;
  }
  for (uint32_t f = 0; f < GAME_FILE_COUNT; ++f) fingerprint->files[f] = std::move(now[f]);
  if (outside != 0 && fingerprint->outside == 0) fingerprint->outsideSinceNs = fingerprint->takenNs;
  fingerprint->outside |= outside;
  fingerprint->taken = true;
  fingerprint->takenNs = takenNs;
}

}  // namespace tool
