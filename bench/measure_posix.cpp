// The benchmark runs on the POSIX host: the clocks, and the limit with
// pread/pwrite/fdatasync and bare zlib loops (the child processes it
// measures are started in launch_posix.cpp).
#include "bench/measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "patch/payload.h"
#include "archive/archive_file.h"
#include "base/coding.h"
#include "archive/entry_reader.h"
#include "platform/file.h"

namespace bench {
namespace {

// New copies start at multiples of this and are padded to them. It is also the size of the zero
// buffer in CopyLimit, which suffices because a fill is always shorter than one unit.
constexpr uint64_t ALIGNMENT = 2048;

// Owns a descriptor and closes it on destruction. It may hold the negative result of a failed
// open, which callers detect through get(). Copying is forbidden because two owners would close
// the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Repeats after short reads until n bytes have arrived. End of file before that is a failure, and
// n of 0 succeeds without a call.
bool PreadAll(int fd, void* buffer, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), at += static_cast<uint64_t>(r);
  }
  return true;
}

// The counterpart for writing: short writes are continued, and a call that writes nothing ends it
// with false.
bool PwriteAll(int fd, const void* buffer, size_t n, uint64_t at) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), at += static_cast<uint64_t>(r);
  }
  return true;
}

// One chunk of an expanded entry, as the bare loops see it.
struct BareChunk {
  uint32_t entry;       // position in the list of expanded entries
  uint32_t source;      // position in the entry's stored bytes
  uint32_t length;      // stored length
  uint32_t target;      // position in the output
  uint32_t output;      // output length
};

// The stored bytes of one expanded entry.
struct Expanded {
  gamegen::Bytes stored;
  uint32_t size = 0;
};

// Chunks of a well-formed stored entry (the benchmark wrote it).
void AddChunks(const Expanded& e, uint32_t entry, std::vector<BareChunk>* chunks) {
  // The stored form has the chunk size at byte 0, the chunk count at byte 4 and the stored lengths
  // from byte 12, followed by the chunks, each at a multiple of 128. With 3 chunks the table ends
  // at 24, so the first chunk is at 128; if it is 1000 bytes long, the next is at 1152.
  const uint32_t chunkSize = DecodeFixed32(e.stored.data());
  const uint32_t count = DecodeFixed32(e.stored.data() + 4);
  uint64_t position = RoundUp(12 + 4ull * count, 128);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t length = DecodeFixed32(e.stored.data() + 12 + 4 * k);
    const uint32_t target = k * chunkSize;
    // The last chunk may be shorter. An entry of 300000 bytes in chunks of 131072 has its third
    // chunk at 262144, with 37856 bytes of output.
    const uint32_t output = std::min(chunkSize, e.size - target);
    chunks->push_back(BareChunk{entry, static_cast<uint32_t>(position), length, target, output});
    position = RoundUp(position + length, 128);
  }
}

bool Inflate(const std::vector<Expanded>& entries, const BareChunk& c, uint8_t* out) {
  const uint8_t* source = entries[c.entry].stored.data() + c.source;
  // Equal lengths mean that the chunk is stored uncompressed and is only copied.
  if (c.length == c.output) {
    std::memcpy(out + c.target, source, c.length);
    return true;
  }
  // A compressed chunk has 4 bytes before its zlib stream, which are skipped. Producing fewer
  // bytes than expected is an error even if zlib reports success.
  uLongf produced = c.output;
  return uncompress(out + c.target, &produced, source + 4, c.length - 4) == Z_OK && produced == c.output;
}

// The bare loop over every chunk on `threads` threads, each claiming the next
// chunk of the whole list; each thread has its own output buffer. With
// chunkSeconds, each chunk's own time goes there too.
double InflateAll(const std::vector<Expanded>& entries, const std::vector<BareChunk>& chunks, unsigned threads,
                  uint32_t largest, bool* ok, std::vector<double>* chunkSeconds = nullptr) {
  // The buffers are allocated and filled before the clock starts, so first touching their memory
  // is not timed. Each must hold the largest entry, because chunks are written at their position
  // within the entry.
  std::vector<gamegen::Bytes> outs(threads, gamegen::Bytes(largest, 1));
  std::atomic<size_t> next{0};
  std::atomic<bool> good{true};
  if (chunkSeconds != nullptr) chunkSeconds->assign(chunks.size(), 0);
  auto work = [&](unsigned t) {
    // Each index is claimed by one thread, so the slots of chunkSeconds need no lock. A failed
    // chunk only clears the flag, and the loop goes on with the others.
    for (size_t k; (k = next.fetch_add(1)) < chunks.size();) {
      const double start = chunkSeconds != nullptr ? Now() : 0;
      if (!Inflate(entries, chunks[k], outs[t].data())) good = false;
      if (chunkSeconds != nullptr) (*chunkSeconds)[k] = Now() - start;
    }
  };
  const double start = Now();
  std::vector<std::thread> helpers;
  // The calling thread does the work of thread 0, so only threads - 1 helpers start and threads
  // must be at least 1. With 1, no thread is created at all.
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
  for (std::thread& h : helpers) h.join();
  const double seconds = Now() - start;
  *ok = good;
  return seconds;
}

// The time of the one-thread chunk times spread over `threads` threads one
// entry at a time, with nothing lost to handing chunks over: each chunk, in
// order, goes to the thread that is free first, and an entry starts when
// every chunk of the one before has finished. No schedule that keeps to one
// entry at a time does better by more than the order of its chunks.
double EntryAtATimeBound(const std::vector<BareChunk>& chunks, const std::vector<double>& chunkSeconds,
                         unsigned threads) {
  // An example with two threads: an entry with chunks of 3, 2 and 2 seconds loads them with 3 and
  // 4, so it takes 4; a following entry with one chunk of 1 second makes the total 5.
  double total = 0;
  std::vector<double> busy(threads, 0);
  for (size_t k = 0; k < chunks.size(); ++k) {
    // A new entry closes the one before: its busiest thread sets its duration, and all threads
    // start again from zero. For the first chunk this adds 0. The last entry has no successor and
    // is added in the return statement.
    if (k == 0 || chunks[k].entry != chunks[k - 1].entry) {
      total += *std::max_element(busy.begin(), busy.end());
      std::fill(busy.begin(), busy.end(), 0);
    }
    *std::min_element(busy.begin(), busy.end()) += chunkSeconds[k];
  }
  return total + *std::max_element(busy.begin(), busy.end());
}

struct PatchTable {
  std::vector<PatchEntry> entries;
};

bool ReadTable(const fs::path& patch, PatchTable* table, std::string* error) {
  CFile file;
  if (!file.Open(patch.wstring().c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) {
    *error = patch.string() + ": can't be opened";
    return false;
  }
  Payload payload;
  if (ReadPayload(file, &payload) != PayloadStatus::Ok) {
    *error = patch.string() + ": no valid payload";
    return false;
  }
  // Copied out because payload, which holds the entries, ends with this function.
  table->entries.assign(payload.entries.get(), payload.entries.get() + payload.trailer.entryCount);
  return true;
}

// The file work of the run, timed, flushes included; collects the stored
// bytes of the expanded entries for the inflate loops.
bool CopyLimit(const Installation& inst, const fs::path& patch, const PatchTable& table, LimitFigures* f,
               std::vector<Expanded>* expanded, std::string* error) {
  // Walks the patch's entries in order. The first one that touches a compressed entry appends room
  // for its expanded form to the archive; each one then writes its data block. The files are
  // really changed, index records included, so the installation has to be restored before it is
  // used again.
  Fd own(::open(patch.c_str(), O_RDONLY));
  Fd index(::open((inst.dir / "LINKDATA.idx").c_str(), O_RDWR));
  std::vector<std::unique_ptr<Fd>> archives;
  for (int k = 0; k < 5; ++k)
    archives.push_back(std::make_unique<Fd>(::open((inst.dir / ("LINKDATA" + std::to_string(k) + ".BIN")).c_str(), O_RDWR)));
  if (own.get() < 0 || index.get() < 0 || std::any_of(archives.begin(), archives.end(), [](auto& a) { return a->get() < 0; })) {
    *error = "the installation or the patch can't be opened";
    return false;
  }
  static const uint8_t zeros[ALIGNMENT] = {};
  uint64_t lengths[5];
  std::copy(inst.archiveLengths, inst.archiveLengths + 5, lengths);
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> moved;  // expanded entry -> its new offset
  // Running totals of the counts: 10, 20, 30 and so on give first records 0, 10, 30, 60.
  uint64_t firstRecord[5] = {0, inst.counts[0]};
  for (int k = 2; k < 5; ++k) firstRecord[k] = firstRecord[k - 1] + inst.counts[k - 1];
  gamegen::Bytes stored, copy, block;
  bool ioOk = true;
  auto flush = [&](int fd) {
    const double start = Now();
    // The call stands before && ioOk, as in the lines below, so the work goes on after a failure
    // and the error is reported once at the end.
    ioOk = ::fdatasync(fd) == 0 && ioOk;
    f->flushSeconds += Now() - start;
  };

  const double start = Now();
  const double cpuStart = CpuNow();
  for (const PatchEntry& e : table.entries) {
    const Placed& placed = inst.entries[e.archive][e.index];
    const int fd = archives[e.archive]->get();
    const auto key = std::make_pair(e.archive, e.index);
    uint64_t offset = placed.offset;
    const bool compressed = placed.plan.kind == Kind::Compressed || placed.plan.kind == Kind::CompressedMotion;
    // moved makes each compressed entry expand once; later patch entries for it go to the copy
    // made the first time.
    if (compressed && moved.count(key) == 0) {
      const uint32_t n = placed.plan.size;
      // An archive of 5000 bytes gets 1144 zeros up to 6144. An expanded entry of 3000 bytes is
      // written there and filled up to 4096, so the new length is 10240.
      const uint64_t at = RoundUp(lengths[e.archive], ALIGNMENT);
      ioOk = PwriteAll(fd, zeros, at - lengths[e.archive], lengths[e.archive]) && ioOk;
      stored.resize(placed.storedSize);
      ioOk = PreadAll(fd, stored.data(), stored.size(), placed.offset) && ioOk;
      // The buffer stands in for the expanded contents in size only. Decompression is not part of
      // this measurement; the stored bytes are collected for the loops that time it separately.
      copy.resize(n);
      ioOk = PwriteAll(fd, copy.data(), n, at) && ioOk;
      ioOk = PwriteAll(fd, zeros, RoundUp(n, ALIGNMENT) - n, at + n) && ioOk;
      lengths[e.archive] = at + RoundUp(n, ALIGNMENT);
      // The archive is flushed before its index record is written, and the index right after, so
      // each expansion costs two flushes.
      flush(fd);
      uint8_t record[32] = {};
      // Records are 32 bytes and numbered across all archives: index 5 in archive 1, with 10
      // entries in archive 0, is record 15 at byte 480.
      ioOk = PwriteAll(index.get(), record, 32, (firstRecord[e.archive] + e.index) * 32) && ioOk;
      flush(index.get());
      moved[key] = offset = at;
      f->copiedBytes += stored.size() + RoundUp(n, ALIGNMENT);
      f->largestStoredPlusSize = std::max<uint64_t>(f->largestStoredPlusSize, stored.size() + uint64_t(n));
      expanded->push_back(Expanded{stored, n});
    } else if (moved.count(key) != 0) {
      offset = moved[key];
    }
    // A motion block goes to its place inside the entry; other data replaces the entry from its
    // start. Either way offset is the new copy if the entry was moved.
    const uint64_t target = e.type == PATCH_TYPE_MOTION ? offset + MotionBlockAt(placed.plan) : offset;
    block.resize(e.dataLength);
    ioOk = PreadAll(own.get(), block.data(), e.dataLength, e.dataOffset) && ioOk;
    ioOk = PwriteAll(fd, block.data(), e.dataLength, target) && ioOk;
    // Counted twice, once for the read from the patch and once for the write.
    f->copiedBytes += 2ull * e.dataLength;
    f->largestBlock = std::max<uint64_t>(f->largestBlock, e.dataLength);
  }
  for (auto& archive : archives) flush(archive->get());
  f->copySeconds = Now() - start;
  f->copyCpuSeconds = CpuNow() - cpuStart;
  if (!ioOk) *error = "a read or write of the limit failed";
  return ioOk;
}

}  // namespace

double Now() {
  // The clock's starting point is arbitrary, so only differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuNow() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void SyncInstallation(const Installation& installation) {
  // A read-only descriptor is enough for fsync here. Files that can't be opened are skipped.
  for (const fs::directory_entry& file : fs::directory_iterator(installation.dir)) {
    Fd fd(::open(file.path().c_str(), O_RDONLY));
    if (fd.get() >= 0) ::fsync(fd.get());
  }
}

namespace {

// The expansions of the patch, as the run makes them: ReadEntryData on the
// archives, against pread and the one-thread bare loop.
bool MeasureExpansion(const Installation& inst, const PatchTable& table, LimitFigures* f, std::string* error) {
  // Each compressed entry is listed once, in the order of its first appearance in the patch, the
  // same selection that CopyLimit makes with moved.
  std::vector<std::pair<uint32_t, uint32_t>> targets;
  for (const PatchEntry& e : table.entries) {
    const Kind kind = inst.entries[e.archive][e.index].plan.kind;
    const auto key = std::make_pair(e.archive, e.index);
    if ((kind == Kind::Compressed || kind == Kind::CompressedMotion) &&
        std::find(targets.begin(), targets.end(), key) == targets.end())
      targets.push_back(key);
  }
  CZORVAFile_BIN_QX4 archives[5];
  for (int k = 0; k < 5; ++k) {
    const fs::path path = inst.dir / ("LINKDATA" + std::to_string(k) + ".BIN");
    if (!archives[k].Open(path.wstring().c_str(), OPEN_READ)) {
      *error = path.string() + ": can't be opened";
      return false;
    }
  }
  bool ok = true;
  double start = Now();
  // The data itself is dropped; only a null result matters, and it does not stop the loop.
  for (const auto& [archive, index] : targets) ok = ReadEntryData(archives[archive], index) != nullptr && ok;
  f->expandSeconds = Now() - start;

  uint32_t largest = 0;
  for (const auto& [archive, index] : targets) largest = std::max(largest, inst.entries[archive][index].plan.size);
  std::vector<std::unique_ptr<Fd>> fds;
  for (int k = 0; k < 5; ++k)
    fds.push_back(std::make_unique<Fd>(::open((inst.dir / ("LINKDATA" + std::to_string(k) + ".BIN")).c_str(), O_RDONLY)));
  // Allocated before the clock starts again and shared by all entries, each overwriting the one
  // before. Reading the stored bytes and building the chunk list, by contrast, fall within the
  // timing.
  gamegen::Bytes out(largest, 1);
  start = Now();
  for (const auto& [archive, index] : targets) {
    const Placed& placed = inst.entries[archive][index];
    std::vector<Expanded> one(1);
    one[0].stored.resize(placed.storedSize);
    one[0].size = placed.plan.size;
    ok = PreadAll(fds[archive]->get(), one[0].stored.data(), placed.storedSize, placed.offset) && ok;
    std::vector<BareChunk> chunks;
    AddChunks(one[0], 0, &chunks);
    for (const BareChunk& c : chunks) ok = Inflate(one, c, out.data()) && ok;
  }
  f->readInflateOneSeconds = Now() - start;
  if (!ok) *error = "an expanded entry did not read";
  return ok;
}

}  // namespace

bool MeasureLimit(const Installation& installation, const fs::path& patch, LimitFigures* f, std::string* error) {
  PatchTable table;
  if (!ReadTable(patch, &table, error)) return false;
  *f = LimitFigures();
  // Has to run before CopyLimit, which overwrites index records and entry data; the entries could
  // not be read as written afterwards.
  if (!MeasureExpansion(installation, table, f, error)) return false;
  std::vector<Expanded> expanded;
  if (!CopyLimit(installation, patch, table, f, &expanded, error)) return false;

  std::vector<BareChunk> chunks;
  uint32_t largest = 0;
  for (uint32_t k = 0; k < expanded.size(); ++k) {
    // k is both the position in expanded and the entry number in each chunk, which is how Inflate
    // finds the stored bytes again.
    AddChunks(expanded[k], k, &chunks);
    largest = std::max(largest, expanded[k].size);
    f->expandedBytes += expanded[k].size;
  }
  f->expansions = static_cast<uint32_t>(expanded.size());
  f->chunks = chunks.size();
  bool ok1 = false, okAll = false;
  std::vector<double> chunkSeconds;
  // The one-thread run comes first because it also yields the time of each chunk, undisturbed by
  // other workers, from which the bound is computed.
  f->inflateOneSeconds = InflateAll(expanded, chunks, 1, largest, &ok1, &chunkSeconds);
  f->inflateEntryBoundSeconds =
      EntryAtATimeBound(chunks, chunkSeconds, std::max(1u, std::thread::hardware_concurrency()));
  // CpuNow covers the whole process, so the difference includes the helper threads. The thread
  // count is raised to at least 1 because hardware_concurrency may return 0.
  const double cpuStart = CpuNow();
  f->inflateAllSeconds = InflateAll(expanded, chunks, std::max(1u, std::thread::hardware_concurrency()), largest, &okAll);
  f->inflateAllCpuSeconds = CpuNow() - cpuStart;
  if (!ok1 || !okAll) {
    *error = "an expanded entry did not decompress";
    return false;
  }
  return true;
}

}  // namespace bench
