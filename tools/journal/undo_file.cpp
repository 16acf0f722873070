#include "tools/journal/undo_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <system_error>

#include "patch/payload.h"
#include "archive/archive_file.h"
#include "base/coding.h"
#include "archive/expand.h"
#include "archive/motion.h"
#include "platform/path.h"
#include "tools/io/atomic_file.h"
#include "tools/journal/held_files.h"
#include "patch/patch_info.h"
#include "tools/cli/tool.h"

namespace tool {
namespace {

const char kUndoMagic[8] = {'L', 'I', 'N', 'K', 'U', 'N', 'D', 'O'};
constexpr uint32_t UNDO_VERSION = 3;

// Writes the encoding to a sink in pieces, with the CRC-32 of everything
// written so far; large byte runs go to the sink directly.
class Writer {
 public:
  using Sink = std::function<void(const uint8_t*, size_t)>;
  explicit Writer(Sink sink) : m_sink(std::move(sink)) {}
  void U32(uint32_t v) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, v);
    Bytes(bytes, sizeof bytes);
  }
  void U64(uint64_t v) {
    uint8_t bytes[8];
    EncodeFixed64(bytes, v);
    Bytes(bytes, sizeof bytes);
  }
  void Bytes(const uint8_t* p, size_t n) {
    if (n >= kBuffer) {
      Drain();
      Emit(p, n);
      return;
    }
    if (m_buffer.size() + n > kBuffer) Drain();
    m_buffer.insert(m_buffer.end(), p, p + n);
  }
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Ends with the CRC-32 of everything before it.
  void Finish() {
    Drain();
    uint8_t crc[4];
    EncodeFixed32(crc, m_crc);
    m_sink(crc, 4);
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  void Drain() {
    if (!m_buffer.empty()) Emit(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
  }
  void Emit(const uint8_t* p, size_t n) {
    m_crc = Crc32(p, n, m_crc);
    m_sink(p, n);
  }
  Sink m_sink;
  ByteVector m_buffer;
  uint32_t m_crc = 0;  // the CRC-32 of nothing
};

// Reads from a bounded buffer; every read past the end sets a failure.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_pos == m_n; }
  // The bytes not read yet.
  uint64_t Left() const { return m_n - m_pos; }
  // Whether count items of at least each bytes apiece can follow; a count
  // that can't is refused before anything is allocated for it.
  bool Fits(uint32_t count, uint64_t each) {
    if (m_ok && uint64_t{count} > Left() / each) m_ok = false;
    return m_ok;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? DecodeFixed32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? DecodeFixed64(p) : 0;
  }
  const uint8_t* Take(uint64_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* p = m_p + m_pos;
    m_pos += static_cast<size_t>(n);
    return p;
  }
  std::string Text() {
    const uint32_t n = U32();
    const uint8_t* p = n <= 4096 ? Take(n) : nullptr;
    if (p == nullptr) m_ok = false;
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  bool Need(uint64_t n) {
    if (!m_ok || n > m_n - m_pos) m_ok = false;
    return m_ok;
  }
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
  bool m_ok = true;
};

// A length of bytes to hold in memory as a size_t; one a 32-bit build can't
// hold raises CMemoryException instead of wrapping.
size_t InMemory(uint64_t n) {
  if (n > SIZE_MAX) throw CMemoryException();
  return static_cast<size_t>(n);
}

uint32_t CrcOf(const ByteVector& bytes) { return Crc32(bytes.data(), bytes.size()); }

uint64_t RoundUp(uint64_t n) { return (n + EXPAND_ALIGNMENT - 1) / EXPAND_ALIGNMENT * EXPAND_ALIGNMENT; }

std::string ArchiveName(uint32_t k) { return "LINKDATA" + std::to_string(k) + ".BIN"; }

// Reads exactly n bytes at offset, or raises naming the file.
void ReadExactly(CFile& file, uint64_t offset, uint8_t* out, uint64_t n) {
  file.Seek(static_cast<int64_t>(offset), CFile::begin);
  uint64_t done = 0;
  while (done < n) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n - done, 1u << 30));
    const uint32_t got = file.Read(out + done, step);
    if (got == 0) throw CFileException(file.GetFilePath(), "shorter than its records say");
    done += got;
  }
}

uint32_t FileCrc(CFile& file, uint64_t offset, uint64_t n) {
  uint32_t crc = 0;
  const uint64_t chunk = 1u << 20;
  std::unique_ptr<uint8_t[]> buffer = AllocateBuffer(std::min(n, chunk));
  for (uint64_t done = 0; done < n;) {
    const uint64_t step = std::min(n - done, chunk);
    ReadExactly(file, offset + done, buffer.get(), step);
    crc = Crc32(buffer.get(), static_cast<size_t>(step), crc);
    done += step;
  }
  return crc;
}

// A record as an expansion writes it: plain, size and stored size alike, on
// a 2048-byte boundary at or after from, its copy inside the archive.
bool IsExpansionRecord(const IndexRecord& r, uint64_t from, uint64_t archiveLength) {
  return r.compressed == 0 && r.size == r.storedSize && (r.size >> 32) == 0 && r.size != 0 &&
         r.offset % EXPAND_ALIGNMENT == 0 && r.offset >= from && r.offset <= archiveLength &&
         r.size <= archiveLength - r.offset;
}

enum class RangeState { Original, Applied, Partial, Unknown };

// Where the apply's writes have got in a range whose bytes are now: none,
// all, some (the last of them possibly cut short), or a state no run of the
// apply leaves.
RangeState Classify(const UndoData& undo, const UndoRange& range, const ByteVector& now) {
  if (now == range.original) return RangeState::Original;
  ByteVector state = range.original;
  for (size_t w = 0; w < range.writes.size(); ++w) {
    const UndoWrite& write = range.writes[w];
    const uint8_t* bytes = undo.Bytes(write);
    const size_t n = static_cast<size_t>(write.length);
    const size_t from = static_cast<size_t>(write.offset - range.offset);
    const size_t to = from + n;
    if (std::equal(now.begin(), now.begin() + from, state.begin()) &&
        std::equal(now.begin() + to, now.end(), state.begin() + to)) {
      size_t t = 0;
      while (t < n && now[from + t] == bytes[t]) ++t;
      if (std::equal(now.begin() + from + t, now.begin() + to, state.begin() + from + t)) {
        bool last = w + 1 == range.writes.size();
        return last && t == n ? RangeState::Applied : RangeState::Partial;
      }
    }
    std::copy(bytes, bytes + n, state.begin() + from);
  }
  return RangeState::Unknown;
}

// The first byte of now that is neither the original one nor one that a
// write of the apply puts there; now.size() when there is none.
size_t FirstForeignByte(const UndoData& undo, const UndoRange& range, const ByteVector& now) {
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] == range.original[i]) continue;
    bool written = false;
    for (const UndoWrite& write : range.writes) {
      const uint64_t at = range.offset + i;
      if (at >= write.offset && at - write.offset < write.length && undo.Bytes(write)[at - write.offset] == now[i]) {
        written = true;
        break;
      }
    }
    if (!written) return i;
  }
  return now.size();
}

// Whether the apply's writes leave the range other than it was.
bool WritesSomething(const UndoData& undo, const UndoRange& range) {
  ByteVector state = range.original;
  for (const UndoWrite& write : range.writes)
    std::copy(undo.Bytes(write), undo.Bytes(write) + write.length,
              state.begin() + static_cast<ptrdiff_t>(write.offset - range.offset));
  return state != range.original;
}

// A record an expansion's write left part way: each word either as before
// or as the expansion writes it.
bool IsTornExpansionRecord(const IndexRecord& r, const IndexRecord& before, uint64_t from) {
  const uint64_t n = before.size;
  return (r.offset == before.offset || (r.offset % EXPAND_ALIGNMENT == 0 && r.offset >= from)) &&
         (r.size == before.size) && (r.storedSize == before.storedSize || r.storedSize == n) &&
         (r.compressed == before.compressed || r.compressed == 0);
}

// One write of the planned run into an archive's original bytes: length
// bytes at offset, taken from the patch at source.
struct PlannedWrite {
  uint32_t archive;
  uint64_t offset;
  uint64_t length;
  uint64_t source;
};

// Adds [from, to) to disjoint spans (offset -> end), merging it with those
// it overlaps or touches.
void AddSpan(std::map<uint64_t, uint64_t>* spans, uint64_t from, uint64_t to) {
  auto it = spans->upper_bound(from);
  if (it != spans->begin() && std::prev(it)->second >= from) --it;
  while (it != spans->end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = spans->erase(it);
  }
  (*spans)[from] = to;
}

}  // namespace

void UndoData::AddWrite(UndoRange* range, uint64_t offset, const ByteVector& bytes) {
  range->writes.push_back({offset, bytes.size(), writeData.size()});
  writeData.insert(writeData.end(), bytes.begin(), bytes.end());
}

bool UndoData::Changes() const {
  if (!expansions.empty()) return true;
  for (const UndoArchive& a : archives)
    if (!a.ranges.empty()) return true;
  return false;
}

namespace {

void Encode(const UndoData& undo, Writer& w) {
  w.Bytes(reinterpret_cast<const uint8_t*>(kUndoMagic), sizeof kUndoMagic);
  w.U32(UNDO_VERSION);
  w.Text(undo.patchName);
  w.U64(undo.createdTime);
  w.U64(undo.writeData.size());
  w.Bytes(undo.writeData.data(), undo.writeData.size());
  for (const UndoArchive& a : undo.archives) {
    w.U64(a.originalLength);
    w.U64(a.longestLength);
    w.U32(a.firstRecord);
    w.U32(a.recordCount);
    w.U32(static_cast<uint32_t>(a.ranges.size()));
    for (const UndoRange& range : a.ranges) {
      w.U64(range.offset);
      w.U64(range.original.size());
      w.Bytes(range.original.data(), range.original.size());
      w.U32(static_cast<uint32_t>(range.writes.size()));
      for (const UndoWrite& write : range.writes) {
        w.U64(write.offset);
        w.U64(write.length);
        w.U64(write.data);
      }
    }
  }
  w.U32(static_cast<uint32_t>(undo.expansions.size()));
  for (const UndoExpansion& e : undo.expansions) {
    w.U32(e.archive);
    w.U32(e.entry);
    w.U32(e.size);
  }
  w.U64(undo.index.size());
  w.Bytes(undo.index.data(), undo.index.size());
  w.Finish();
}

}  // namespace

ByteVector EncodeUndo(const UndoData& undo) {
  ByteVector out;
  Writer w([&out](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  Encode(undo, w);
  return out;
}

namespace {

// What holds between the parts of an undo file that an apply wrote: the
// slices follow one another inside the index, each expansion names a
// compressed record of its slice once, and each archive's longest length is
// where its expansions, appended in order, end.
bool CheckUndo(const UndoData& undo, std::string* error) {
  if (undo.index.size() % INDEX_RECORD_SIZE != 0) {
    *error = "the undo file's index is not a whole number of records";
    return false;
  }
  const uint64_t records = undo.index.size() / INDEX_RECORD_SIZE;
  uint64_t sliceEnd = 0;
  for (const UndoArchive& a : undo.archives) {
    if (a.firstRecord < sliceEnd || uint64_t{a.firstRecord} + a.recordCount > records) {
      *error = "the undo file's slices overlap or lie outside its index";
      return false;
    }
    sliceEnd = uint64_t{a.firstRecord} + a.recordCount;
  }
  std::vector<bool> expanded(static_cast<size_t>(records), false);
  uint64_t length[5];
  for (int k = 0; k < 5; ++k) length[k] = undo.archives[k].originalLength;
  for (const UndoExpansion& e : undo.expansions) {
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    const IndexRecord before = DecodeIndexRecord(&undo.index[static_cast<size_t>(r) * INDEX_RECORD_SIZE]);
    if (expanded[static_cast<size_t>(r)] || before.compressed == 0 || before.size != e.size) {
      *error = "the undo file names an expansion of a record that its index does not hold as compressed";
      return false;
    }
    expanded[static_cast<size_t>(r)] = true;
    uint64_t& at = length[e.archive];
    if (at > UINT64_MAX - 2 * EXPAND_ALIGNMENT - e.size) {
      *error = "the undo file's lengths are inconsistent";
      return false;
    }
    at = RoundUp(at) + RoundUp(e.size);
  }
  for (int k = 0; k < 5; ++k)
    if (undo.archives[k].longestLength != length[k]) {
      *error = "the undo file's lengths don't match its expansions";
      return false;
    }
  return true;
}

}  // namespace

bool DecodeUndo(const ByteVector& bytes, UndoData* undo, std::string* error) {
  if (bytes.size() < sizeof kUndoMagic + 8 || std::memcmp(bytes.data(), kUndoMagic, sizeof kUndoMagic) != 0) {
    *error = "not an undo file of linkpatch-tool";
    return false;
  }
  const size_t body = bytes.size() - 4;
  Reader tail(bytes.data() + body, 4);
  if (Crc32(bytes.data(), body) != tail.U32()) {
    *error = "the undo file is damaged (its checksum does not match)";
    return false;
  }
  Reader r(bytes.data() + sizeof kUndoMagic, body - sizeof kUndoMagic);
  const uint32_t version = r.U32();
  if (version != UNDO_VERSION && version != 2) {
    *error = version == 1 ? "an undo file of an earlier linkpatch-tool (version 1), which this one can't check"
                          : "unsupported undo file version";
    return false;
  }
  *undo = UndoData();
  undo->patchName = r.Text();
  undo->createdTime = r.U64();
  if (version >= 3) {
    const uint64_t dataLength = r.U64();
    const uint8_t* p = r.Take(dataLength);
    if (p != nullptr) undo->writeData.assign(p, p + static_cast<size_t>(dataLength));
  }
  for (UndoArchive& a : undo->archives) {
    a.originalLength = r.U64();
    a.longestLength = r.U64();
    a.firstRecord = r.U32();
    a.recordCount = r.U32();
    const uint32_t rangeCount = r.U32();
    // A range takes at least 21 bytes (offset, length, one byte, count).
    if (!r.Fits(rangeCount, 21)) break;
    uint64_t end = 0;
    for (uint32_t n = 0; r.Ok() && n < rangeCount; ++n) {
      UndoRange range;
      range.offset = r.U64();
      const uint64_t length = r.U64();
      if (!r.Ok()) break;
      if (range.offset < end || length == 0 || length > a.originalLength || range.offset > a.originalLength - length) {
        *error = "the undo file holds overlapping, empty or misplaced ranges";
        return false;
      }
      end = range.offset + length;
      const uint8_t* p = r.Take(length);
      if (p == nullptr) break;
      range.original.assign(p, p + static_cast<size_t>(length));
      const uint32_t writeCount = r.U32();
      if (!r.Fits(writeCount, version >= 3 ? 24 : 17)) break;  // offset, length, place or one byte
      for (uint32_t c = 0; r.Ok() && c < writeCount; ++c) {
        UndoWrite write;
        write.offset = r.U64();
        const uint64_t n = r.U64();
        // Against what is left of the range: an offset past its end can't
        // wrap the subtraction.
        if (r.Ok() && (n == 0 || write.offset < range.offset || write.offset > end || n > end - write.offset)) {
          *error = "the undo file holds a write outside its range";
          return false;
        }
        if (version >= 3) {
          write.length = n;
          write.data = r.U64();
          if (r.Ok() && (write.data > undo->writeData.size() || n > undo->writeData.size() - write.data)) {
            *error = "the undo file holds a write whose bytes lie outside its write data";
            return false;
          }
          range.writes.push_back(write);
        } else {
          const uint8_t* q = r.Take(n);
          if (q == nullptr) break;
          undo->AddWrite(&range, write.offset, ByteVector(q, q + static_cast<size_t>(n)));
        }
      }
      if (r.Ok() && range.writes.empty()) {
        *error = "the undo file holds a range that nothing writes";
        return false;
      }
      a.ranges.push_back(std::move(range));
    }
    if (r.Ok() && a.longestLength < a.originalLength) {
      *error = "the undo file's lengths are inconsistent";
      return false;
    }
  }
  const uint32_t expansionCount = r.U32();
  if (r.Fits(expansionCount, 12)) {
    for (uint32_t n = 0; r.Ok() && n < expansionCount; ++n) {
      UndoExpansion e;
      e.archive = r.U32();
      e.entry = r.U32();
      e.size = r.U32();
      if (r.Ok() && (e.archive >= 5 || e.entry >= undo->archives[e.archive].recordCount || e.size == 0)) {
        *error = "the undo file names an expansion outside the archives";
        return false;
      }
      undo->expansions.push_back(e);
    }
  }
  const uint64_t indexLength = r.U64();
  const uint8_t* p = r.Take(indexLength);
  if (p != nullptr) undo->index.assign(p, p + indexLength);
  if (!r.Ok() || !r.AtEnd()) {
    *error = "the undo file is malformed";
    return false;
  }
  return CheckUndo(*undo, error);
}

UndoData PlanUndo(const std::wstring& patchPath, const ExpectedCounts& counts) {
  UndoData undo;
  CFile own;
  if (!own.Open(patchPath.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) return undo;
  Payload payload;
  if (ReadPayload(own, &payload) != PayloadStatus::Ok) return undo;
  const uint32_t layout = payload.trailer.layoutVariant;
  const uint32_t* expected = IsFirstLayout(layout) ? counts.a : counts.b;

  // The archives as the run opens them, over an overlay: the planned writes
  // to original bytes land in memory, so that a motion header an earlier entry
  // rewrote is read as the run will read it.
  OverlayFileSystem overlay(platform::CurrentFileSystem());
  platform::ScopedFileSystem planning(overlay);
  CZORVAFile_BIN_QX4 archives[ARCHIVE_COUNT];
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const std::wstring name = Utf8ToWide(ArchiveName(k));
    if (!archives[k].Open(name.c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE) ||
        archives[k].m_nRecordCount != expected[k])
      return UndoData();  // the run refuses the archives: nothing changes
    UndoArchive& a = undo.archives[k];
    a.originalLength = a.longestLength = archives[k].GetLength();
    a.firstRecord = archives[k].m_nFirstRecord;
    a.recordCount = archives[k].m_nRecordCount;
  }
  {
    CFile index;
    CFileException error;
    if (!index.Open(L"LINKDATA.idx", OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw CFileException(L"LINKDATA.idx", "can't be opened: " + error.Reason());
    undo.index.resize(WholeLength(index.GetLength(), L"LINKDATA.idx"));
    ReadExactly(index, 0, undo.index.data(), undo.index.size());
  }

  std::vector<PlannedWrite> writes;
  ByteVector buffer, other;
  std::multimap<std::pair<uint32_t, uint32_t>, uint64_t> seen;  // (length, CRC-32) -> where in the patch
  uint64_t length[ARCHIVE_COUNT];
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) length[k] = undo.archives[k].originalLength;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& entry = payload.entries[n];
    if (entry.dataLength == 0 || entry.archive >= ARCHIVE_COUNT) continue;
    if (entry.type != PATCH_TYPE_ENTRY && entry.type != PATCH_TYPE_MOTION) continue;
    const uint32_t k = entry.archive;
    CZORVAFile_BIN_QX4& archive = archives[k];
    const uint32_t i = AdjustIndex(k, entry.index, layout);
    const bool inSlice = i < archive.m_nRecordCount;
    if (inSlice && archive.IsEntryCompressed(i)) {
      // Expanded as the run does it, without the contents: the copy's place
      // and the new record are all that matter here.
      const IndexRecord& old = archive.m_pRecords[i];
      if (old.size == 0 || (old.size >> 32) != 0) continue;
      const uint32_t size = static_cast<uint32_t>(old.size);
      const uint64_t at = RoundUp(length[k]);
      length[k] = at + RoundUp(size);
      archive.SetLength(length[k]);
      archive.m_pRecords[i] = IndexRecord{at, size, size, 0};
      undo.expansions.push_back({k, i, size});
      continue;  // everything written to the copy lies past the original end
    }
    uint64_t position = 0;
    uint32_t found = 0;
    if (entry.type == PATCH_TYPE_ENTRY) {
      if (!inSlice) continue;
      const uint64_t offset = archive.GetEntryOffset64(i);
      if (offset > length[k] || archive.GetEntryStoredSize(i) > length[k] - offset) continue;
      position = offset;
      found = archive.GetEntryStoredSize(i);
    } else {
      uint32_t blockOffset = 0;
      if (!LocateMotionData(archive, i, blockOffset, found, &position)) continue;
    }
    if (found != entry.dataLength || !DataBlockInFile(entry, payload.fileLength)) continue;
    if (position >= undo.archives[k].originalLength) continue;
    // The bytes go to the overlay (which keeps each written byte once);
    // the plan keeps only where in the patch they come from: the first
    // place that holds the same bytes.
    buffer.resize(entry.dataLength);
    ReadExactly(own, entry.dataOffset, buffer.data(), buffer.size());
    archive.Seek(static_cast<int64_t>(position), CFile::begin);
    archive.Write(buffer.data(), entry.dataLength);
    uint64_t source = entry.dataOffset;
    const auto key = std::make_pair(entry.dataLength, Crc32(buffer.data(), buffer.size()));
    bool known = false;
    // A few candidates at most: contents made to share a CRC-32 are kept
    // apart rather than compared with each other at length.
    int tries = 0;
    for (auto it = seen.lower_bound(key); it != seen.end() && it->first == key && !known && tries++ < 4; ++it) {
      if (it->second == source) {
        known = true;
        break;
      }
      other.resize(entry.dataLength);
      ReadExactly(own, it->second, other.data(), other.size());
      if (other == buffer) {
        source = it->second;
        known = true;
      }
    }
    if (!known) seen.emplace(key, source);
    writes.push_back({k, position, entry.dataLength, source});
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) undo.archives[k].longestLength = length[k];
  ByteVector().swap(buffer);
  ByteVector().swap(other);

  // The write data: each span of the patch that writes take their bytes
  // from, once, however many entries repeat it.
  std::map<uint64_t, uint64_t> sources;  // patch offset -> end, disjoint
  for (const PlannedWrite& w : writes) AddSpan(&sources, w.source, w.source + w.length);
  std::map<uint64_t, uint64_t> placed;  // patch offset of a span -> its place in the write data
  for (const auto& [from, to] : sources) {
    placed[from] = undo.writeData.size();
    if (to - from > SIZE_MAX - undo.writeData.size()) throw CMemoryException();
    undo.writeData.resize(undo.writeData.size() + static_cast<size_t>(to - from));
    ReadExactly(own, from, undo.writeData.data() + placed[from], to - from);
  }
  const auto dataOf = [&placed](const PlannedWrite& w) {
    const auto it = std::prev(placed.upper_bound(w.source));
    return it->second + (w.source - it->first);
  };

  // The ranges: the written spans of each archive, merged, with their
  // original bytes and each write into them, in run order.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    std::map<uint64_t, uint64_t> spans;  // offset -> end, disjoint
    for (const PlannedWrite& w : writes)
      if (w.archive == k) AddSpan(&spans, w.offset, w.offset + w.length);
    CFile real;
    CFileException error;
    platform::ScopedFileSystem unplanned(overlay.Base());
    if (!spans.empty() && !real.Open(Utf8ToWide(ArchiveName(k)).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw CFileException(Utf8ToWide(ArchiveName(k)), "can't be opened: " + error.Reason());
    for (const auto& [from, to] : spans) {
      UndoRange range;
      range.offset = from;
      range.original.resize(InMemory(to - from));
      ReadExactly(real, from, range.original.data(), range.original.size());
      for (const PlannedWrite& w : writes)
        if (w.archive == k && w.offset + w.length > from && w.offset < to)
          range.writes.push_back({w.offset, w.length, dataOf(w)});
      undo.archives[k].ranges.push_back(std::move(range));
    }
  }
  return undo;
}

namespace {

struct Installed {
  CFile files[6];  // views of the held files
  ByteVector index;
  uint64_t lengths[5] = {};
};

IndexRecord RecordAt(const ByteVector& index, uint64_t r) { return DecodeIndexRecord(&index[r * INDEX_RECORD_SIZE]); }

// Which archive's slice record r belongs to in undo, or -1.
int SliceOf(const UndoData& undo, uint64_t r) {
  for (int k = 0; k < 5; ++k)
    if (r >= undo.archives[k].firstRecord && r < uint64_t{undo.archives[k].firstRecord} + undo.archives[k].recordCount)
      return k;
  return -1;
}

// Whether record r now reads as before an older patch that expanded it: that
// patch has been undone since this undo file was made.
bool RestoredByAnOlderUndo(const std::vector<NamedUndo>& others, uint64_t r, const IndexRecord& now) {
  for (const NamedUndo& other : others) {
    if ((r + 1) * INDEX_RECORD_SIZE > other.undo.index.size()) continue;
    const IndexRecord before = RecordAt(other.undo.index, r);
    if (std::memcmp(&before, &now, sizeof now) != 0) continue;
    for (const UndoExpansion& e : other.undo.expansions)
      if (uint64_t{other.undo.archives[e.archive].firstRecord} + e.entry == r) return true;
  }
  return false;
}

// Whether an archive of length now is as the undo of an older patch cut it
// (to the length before that patch): shorter than a later undo file saw it.
bool CutByAnOlderUndo(const std::vector<NamedUndo>& others, int k, uint64_t now) {
  for (const NamedUndo& other : others)
    if (other.undo.archives[k].originalLength == now) return true;
  return false;
}

std::string Span(uint64_t from, uint64_t to) { return std::to_string(from) + ".." + std::to_string(to - 1); }

// An undo file of a patch applied after undo that is still installed and
// writes where undo's apply wrote (or into its copies): its name, or empty.
std::string LaterOverlap(const UndoData& undo, const std::vector<NamedUndo>& others, Installed& now,
                         std::string* where) {
  for (const NamedUndo& other : others) {
    const UndoData& o = other.undo;
    if (o.index == undo.index && o.createdTime == undo.createdTime && o.patchName == undo.patchName) continue;
    if (o.index.size() != undo.index.size()) continue;
    bool later = false;  // made on top of undo's apply: its archives were at least as long
    for (int k = 0; k < 5; ++k)
      if (o.archives[k].originalLength > undo.archives[k].originalLength) later = true;
    for (const UndoExpansion& e : undo.expansions) {
      const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
      if (r * INDEX_RECORD_SIZE + INDEX_RECORD_SIZE <= o.index.size() &&
          std::memcmp(&o.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0)
        later = true;  // it saw undo's record
    }
    if (!later) continue;
    // Undone since: every byte and record it changes is as before it. (A
    // patch that wrote the bytes that were there already can't be told from
    // an undone one, and counts as installed.)
    bool undone = true;
    for (const UndoExpansion& e : o.expansions) {
      const uint64_t r = uint64_t{o.archives[e.archive].firstRecord} + e.entry;
      if (std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &o.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0)
        undone = false;
    }
    bool changesBytes = !o.expansions.empty();
    for (int k = 0; k < 5 && undone; ++k)
      for (const UndoRange& theirs : o.archives[k].ranges) {
        const uint64_t from = theirs.offset, to = theirs.offset + theirs.original.size();
        // Bytes past the end now were in a copy that has been cut away.
        if (now.lengths[k] >= to && FileCrc(now.files[k], from, to - from) != CrcOf(theirs.original)) undone = false;
        for (const UndoWrite& write : theirs.writes)
          if (!std::equal(o.Bytes(write), o.Bytes(write) + write.length,
                          theirs.original.begin() + static_cast<ptrdiff_t>(write.offset - theirs.offset)))
            changesBytes = true;
      }
    if (undone && changesBytes) continue;
    for (int k = 0; k < 5; ++k) {
      for (const UndoRange& theirs : o.archives[k].ranges) {
        const uint64_t from = theirs.offset, to = theirs.offset + theirs.original.size();
        for (const UndoRange& mine : undo.archives[k].ranges)
          if (from < mine.offset + mine.original.size() && mine.offset < to) {
            *where = ArchiveName(k) + " bytes " + Span(std::max(from, mine.offset),
                                                        std::min(to, mine.offset + mine.original.size()));
            return WideToUtf8(other.path);
          }
        if (to > undo.archives[k].originalLength && from < undo.archives[k].longestLength) {
          *where = ArchiveName(k) + " bytes " + Span(from, to) + ", in a copy this apply appended";
          return WideToUtf8(other.path);
        }
      }
    }
  }
  return std::string();
}

}  // namespace

UndoOutcome Restore(const UndoData& undo, bool force, std::string* problem, const std::vector<NamedUndo>& others,
                    bool checkOnly, UndoCheck* check) {
  UndoCheck result;
  HeldInstallation held;
  platform::ScopedFileSystem holding(held);
  const std::string missing = held.Missing();
  if (!missing.empty()) {
    *problem = missing + " (a game file must be there, writable and not in use)";
    return UndoOutcome::Refused;
  }
  Installed now;
  for (int f = 0; f < 6; ++f) {
    CFileException error;
    if (!now.files[f].Open(HeldInstallation::Name(f), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &error))
      throw CFileException(HeldInstallation::Name(f), "can't be opened: " + error.Reason());
  }
  now.index.resize(WholeLength(now.files[5].GetLength(), HeldInstallation::Name(5)));
  ReadExactly(now.files[5], 0, now.index.data(), now.index.size());
  for (int k = 0; k < 5; ++k) now.lengths[k] = now.files[k].GetLength();

  // The installation it was made for: the same index size, archives no
  // shorter, and every record as before the apply, or rewritten by this
  // apply's expansions, or by a later one.
  const std::string foreign = "this undo file was made for another installation: ";
  if (now.index.size() != undo.index.size()) {
    *problem = foreign + "LINKDATA.idx is " + std::to_string(now.index.size()) + " bytes long, the undo file's " +
               std::to_string(undo.index.size());
    return UndoOutcome::Refused;
  }
  for (int k = 0; k < 5; ++k)
    if (now.lengths[k] < undo.archives[k].originalLength && !CutByAnOlderUndo(others, k, now.lengths[k])) {
      *problem = foreign + ArchiveName(k) + " is " + std::to_string(now.lengths[k]) +
                 " bytes long, shorter than before the apply (" + std::to_string(undo.archives[k].originalLength) + ")";
      return UndoOutcome::Refused;
    }
  std::vector<bool> mine(undo.index.size() / INDEX_RECORD_SIZE, false);
  for (const UndoExpansion& e : undo.expansions) mine[undo.archives[e.archive].firstRecord + e.entry] = true;
  uint64_t unexplained = 0, firstUnexplained = 0, oursDone = 0;
  bool keep[5] = {};
  for (uint64_t r = 0; r < mine.size(); ++r) {
    const bool same = std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE],
                                  INDEX_RECORD_SIZE) == 0;
    if (same) continue;
    const int k = SliceOf(undo, r);
    const IndexRecord record = RecordAt(now.index, r);
    const IndexRecord before = RecordAt(undo.index, r);
    const bool expanded = k >= 0 && before.compressed != 0 && record.size == before.size &&
                          IsExpansionRecord(record, undo.archives[k].originalLength, now.lengths[k]);
    if (!expanded && mine[r] && (force || IsTornExpansionRecord(record, before, undo.archives[k].originalLength))) {
      // This apply's record write, cut short: it is written back whole.
      ++oursDone;
      result.interrupted = true;
      continue;
    }
    if (!expanded && k >= 0 && RestoredByAnOlderUndo(others, r, record)) continue;
    if (!expanded) {
      if (unexplained++ == 0) firstUnexplained = r;
      continue;
    }
    if (mine[r]) {
      ++oursDone;
    } else {
      keep[k] = true;  // a later patch's copy lies past this apply's
    }
  }
  if (unexplained > 0) {
    const int k = SliceOf(undo, firstUnexplained);
    const std::string which = "record " + std::to_string(firstUnexplained) +
                              (k >= 0 ? " (" + ArchiveName(k).substr(0, 9) + "-" +
                                            std::to_string(firstUnexplained - undo.archives[k].firstRecord) + ")"
                                      : "");
    *problem = unexplained * 2 > mine.size()
                   ? foreign + std::to_string(unexplained) + " of " + std::to_string(mine.size()) +
                         " index records differ from those it saved"
                   : "LINKDATA.idx " + which +
                         " is neither as before the apply nor as an expansion leaves it (changed by something else)";
    return UndoOutcome::Refused;
  }

  // Each range as before the apply, or after one of its writes.
  uint64_t rangesChanged = 0, rangesTotal = 0, rangesApplied = 0;
  struct Unknown {
    int archive;
    const UndoRange* range;
    ByteVector bytes;
  };
  std::vector<Unknown> unknown;
  for (int k = 0; k < 5; ++k)
    for (const UndoRange& range : undo.archives[k].ranges) {
      ++rangesTotal;
      ByteVector bytes(range.original.size());
      ReadExactly(now.files[k], range.offset, bytes.data(), bytes.size());
      const RangeState state = Classify(undo, range, bytes);
      if (state == RangeState::Original && !WritesSomething(undo, range)) {
        ++rangesChanged;  // as before and as after alike
        continue;
      }
      if (state == RangeState::Original) continue;
      ++rangesChanged;
      ++rangesApplied;
      if (state != RangeState::Unknown) {
        if (state == RangeState::Partial) result.interrupted = true;
        continue;
      }
      unknown.push_back({k, &range, std::move(bytes)});
    }
  // Whether there is anything to undo at all, before asking why not.
  bool longer = false;
  for (int k = 0; k < 5; ++k)
    if (now.lengths[k] > undo.archives[k].originalLength) longer = true;
  bool changesBytes = !undo.expansions.empty();
  for (const UndoArchive& a : undo.archives)
    for (const UndoRange& range : a.ranges)
      if (WritesSomething(undo, range)) changesBytes = true;
  if (unknown.empty() && rangesApplied == 0 && oursDone == 0 && !longer && changesBytes) {
    *problem = "there is nothing to undo: every byte this apply changes is as before it (undone already?)";
    return UndoOutcome::Refused;
  }
  std::string where;
  const std::string later = LaterOverlap(undo, others, now, &where);
  if (!later.empty()) {
    *problem = later + ", a patch applied after this one, changed the same bytes (" + where + "); undo it first";
    return UndoOutcome::Refused;
  }

  for (const Unknown& u : unknown) {
      const int k = u.archive;
      const UndoRange& range = *u.range;
      const ByteVector& bytes = u.bytes;
      // After a crash the pages of a write may have reached the disk in any
      // mix: forced, every byte must still be one the range held or one the
      // apply writes there.
      if (force) {
        size_t bad = FirstForeignByte(undo, range, bytes);
        if (bad == bytes.size()) continue;
        *problem = ArchiveName(k) + " byte " + std::to_string(range.offset + bad) +
                   " is neither as before the apply nor as any of its writes leaves it: not a state this apply can "
                   "have left, even interrupted";
        return UndoOutcome::Refused;
      }
      *problem = ArchiveName(k) + " bytes " + Span(range.offset, range.offset + range.original.size()) +
                 " are neither as before the apply nor as it writes them (changed by a later patch or a crash; "
                 "after a crash in the middle of the apply, undo --force restores them)";
      return UndoOutcome::Refused;
    }
  for (int k = 0; k < 5; ++k) {
    if (!keep[k] && now.lengths[k] > undo.archives[k].longestLength && !force) {
      *problem = ArchiveName(k) + " is " + std::to_string(now.lengths[k]) + " bytes long, longer than the apply makes it (" +
                 std::to_string(undo.archives[k].longestLength) + ") with no record of a later patch pointing there";
      return UndoOutcome::Refused;
    }
  }
  if (rangesChanged < rangesTotal || oursDone < undo.expansions.size()) result.interrupted = true;
  for (int k = 0; k < 5; ++k) result.keptCopies = result.keptCopies || (keep[k] && now.lengths[k] > undo.archives[k].originalLength);

  // Where each archive is cut: at its length before this apply; lower, at the
  // length before an older patch whose copies nothing points at any more
  // (undone already), so that undoing in any order ends byte for byte. Only
  // an archive this apply made longer is cut at all.
  uint64_t target[5];
  bool cut[5] = {};
  for (int k = 0; k < 5; ++k) {
    target[k] = undo.archives[k].originalLength;
    uint64_t referenced = 0;
    const UndoArchive& a = undo.archives[k];
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      const IndexRecord record = RecordAt(mine[r] ? undo.index : now.index, r);
      if (record.offset <= UINT64_MAX - record.storedSize)
        referenced = std::max(referenced, record.offset + record.storedSize);
    }
    for (const NamedUndo& other : others)
      if (other.undo.index.size() == undo.index.size()) {
        const uint64_t before = other.undo.archives[k].originalLength;
        if (before < target[k] && before >= referenced) target[k] = before;
      }
    cut[k] = a.longestLength > a.originalLength && !keep[k] && now.lengths[k] > target[k];
  }
  // The journal as a whole against the files, before anything is written:
  // no record of a slice may point past the end of its archive as undo
  // leaves it unless it does so now already (an edited original length or
  // record would otherwise cut an archive under its own entries).
  // Nor may an archive whose length the apply left alone hold, in a record
  // that has not changed since, bytes past the length the journal gives it
  // before the apply: that length is not the one the apply saw.
  for (int k = 0; k < 5; ++k) {
    const UndoArchive& a = undo.archives[k];
    if (a.longestLength != a.originalLength) continue;
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      if (mine[r]) continue;
      const IndexRecord current = RecordAt(now.index, r);
      if (std::memcmp(&now.index[r * INDEX_RECORD_SIZE], &undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE) != 0 ||
          current.offset > now.lengths[k] || current.storedSize > now.lengths[k] - current.offset ||
          current.offset + current.storedSize <= a.originalLength)
        continue;
      *problem = "this undo file does not fit the installation (damaged or edited): it gives " + ArchiveName(k) +
                 " " + std::to_string(a.originalLength) + " bytes before the apply, but LINKDATA.idx record " +
                 std::to_string(r) + ", unchanged since, ends at byte " +
                 std::to_string(current.offset + current.storedSize);
      return UndoOutcome::Refused;
    }
  }
  for (int k = 0; k < 5; ++k) {
    const UndoArchive& a = undo.archives[k];
    const uint64_t after = cut[k] ? target[k] : now.lengths[k];
    for (uint64_t r = a.firstRecord; r < uint64_t{a.firstRecord} + a.recordCount; ++r) {
      const IndexRecord left = RecordAt(mine[r] ? undo.index : now.index, r);
      const IndexRecord current = RecordAt(now.index, r);
      const bool insideAfter = left.offset <= after && left.storedSize <= after - left.offset;
      const bool insideNow = current.offset <= now.lengths[k] && current.storedSize <= now.lengths[k] - current.offset;
      if (insideAfter || !insideNow) continue;
      *problem = "this undo file does not fit the installation (damaged or edited): LINKDATA.idx record " +
                 std::to_string(r) + " (" + ArchiveName(k).substr(0, 9) + "-" + std::to_string(r - a.firstRecord) +
                 ") would point past the end of " + ArchiveName(k) + " (" + std::to_string(after) + " bytes)";
      return UndoOutcome::Refused;
    }
  }
  if (check != nullptr) *check = result;
  problem->clear();
  if (checkOnly) return UndoOutcome::Restored;

  // The index first: once its records are back, they point at original
  // bytes, which no apply writes over (an expansion only appends).
  for (const UndoExpansion& e : undo.expansions) {
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    now.files[5].Seek(static_cast<int64_t>(r * INDEX_RECORD_SIZE), CFile::begin);
    now.files[5].Write(&undo.index[r * INDEX_RECORD_SIZE], INDEX_RECORD_SIZE);
  }
  now.files[5].Flush();
  for (int k = 0; k < 5; ++k) {
    CFile& file = now.files[k];
    for (const UndoRange& range : undo.archives[k].ranges) {
      file.Seek(static_cast<int64_t>(range.offset), CFile::begin);
      for (size_t done = 0; done < range.original.size();) {
        const uint32_t step = static_cast<uint32_t>(std::min<size_t>(range.original.size() - done, 1u << 30));
        file.Write(range.original.data() + done, step);
        done += step;
      }
    }
    if (cut[k]) file.SetLength(target[k]);
    file.Flush();
  }
  for (CFile& file : now.files) file.Close();
  return UndoOutcome::Restored;
}

void WriteUndoFile(const std::wstring& path, const UndoData& undo) {
  NewFileWriter file(path, "undo file");
  file.Begin();
  Writer w([&file](const uint8_t* p, size_t n) { file.Write(p, n); });
  Encode(undo, w);
  file.Commit();
}

UndoData ReadUndoFile(const std::wstring& path) {
  const ByteVector bytes = ReadWholeFile(path, "undo file");
  UndoData undo;
  std::string error;
  if (!DecodeUndo(bytes, &undo, &error)) throw UsageError(Narrow(path) + ": " + error);
  return undo;
}

std::vector<NamedUndo> UndoFilesHere(std::vector<DamagedUndo>* damaged) {
  std::vector<NamedUndo> found;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(std::filesystem::path("."), ec)) {
    const std::wstring name = platform::WidePath(item.path().filename());
    if (name.size() < 5 || name.compare(name.size() - 5, 5, L".undo") != 0) continue;
    std::string error;
    try {
      UndoData undo;
      if (DecodeUndo(ReadWholeFile(name, "undo file"), &undo, &error)) {
        found.push_back({Absolute(name), std::move(undo)});
        continue;
      }
    } catch (const UsageError& e) {
      error = e.what();
    }
    if (damaged != nullptr) damaged->push_back({Absolute(name), error});
  }
  if (damaged != nullptr)
    std::sort(damaged->begin(), damaged->end(),
              [](const DamagedUndo& a, const DamagedUndo& b) { return a.path < b.path; });
  std::sort(found.begin(), found.end(), [](const NamedUndo& a, const NamedUndo& b) {
    if (a.undo.createdTime != b.undo.createdTime) return a.undo.createdTime > b.undo.createdTime;
    return a.path > b.path;
  });
  return found;
}

}  // namespace tool
