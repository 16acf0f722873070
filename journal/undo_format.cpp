/*
 * Turns an UndoData into the bytes of an undo file and back. One encoder fixes the field order and
 * feeds a Writer, whose sink is either a byte vector or a new file, so both forms hold the same
 * bytes and end in the same checksum. Decoding tests magic, checksum and version first, then reads
 * field by field with bounds on the lengths, and last checks the rules that span several parts,
 * which need the index stored at the end. Reading one file throws Failure when it does not decode,
 * while listing a folder sets such a file aside and goes on.
 */
#include "journal/undo_format.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "archive/archive_file.h"
#include "archive/expand.h"
#include "archive/game_files.h"
#include "base/coding.h"
#include "base/error.h"
#include "patch/patch_info.h"
#include "platform/folder.h"
#include "platform/path.h"
#include "io/atomic_file.h"
#include "journal/journal_support.h"

namespace tool {

namespace {


const char kUndoMagic[8] = {'L', 'I', 'N', 'K', 'U', 'N', 'D', 'O'};
// The version Encode writes. DecodeUndo also takes version 2, so a file read as 2 and encoded
// again becomes version 3.
constexpr uint32_t UNDO_VERSION = 3;

// Writes the encoding to a sink in pieces of about 1 MiB, with the CRC-32
// of everything written so far; large byte runs go to the sink directly.
class Writer {
 public:
  using Sink = std::function<void(const uint8_t*, size_t)>;
  explicit Writer(Sink sink) : m_sink(std::move(sink)) {}
  void U32(uint32_t v) {
    m_put.U32(v);
    DrainWhenFull();
  }
  void U64(uint64_t v) {
    m_put.U64(v);
    DrainWhenFull();
  }
  void Bytes(const uint8_t* p, size_t n) {
    // What is pending has to go out first, or the sink and the checksum would see the bytes out of
    // order. A run just under the limit is still buffered, so the buffer can briefly reach almost
    // 2 MiB before it drains.
    if (n >= kBuffer) {
      Drain();
      Emit(p, n);
      return;
    }
    m_put.Raw(p, n);
    DrainWhenFull();
  }
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Ends with the CRC-32 of everything before it.
  void Finish() {
    // The buffer must be empty before m_crc is read, or the last fields would be missing from the
    // checksum. The four bytes then bypass Emit, so they are not counted in the value they hold.
    Drain();
    uint8_t crc[4];
    EncodeFixed32(crc, m_crc);
    m_sink(crc, 4);
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  void DrainWhenFull() {
    if (m_buffer.size() >= kBuffer) Drain();
  }
  void Drain() {
    if (!m_buffer.empty()) Emit(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
  }
  // The one place where the checksum advances, so body bytes must reach the sink through here.
  // Passing m_crc back in continues the running value, which makes the result independent of how
  // the bytes were cut into pieces.
  void Emit(const uint8_t* p, size_t n) {
    m_crc = Crc32(p, n, m_crc);
    m_sink(p, n);
  }
  Sink m_sink;
  ByteVector m_buffer;
  ByteWriter m_put{&m_buffer};
  uint32_t m_crc = 0;  // the CRC-32 of nothing
};

}  // namespace

// The bytes of all writes share one pool, and a write keeps its place there as an offset, which
// stays valid when the vector reallocates. With 10 bytes in the pool, a 4-byte write gets place 10
// and length 4, and the pool grows to 14.
void UndoData::AddWrite(UndoRange* range, uint64_t offset, const ByteVector& bytes) {
  range->writes.push_back({offset, bytes.size(), writeData.size()});
  writeData.insert(writeData.end(), bytes.begin(), bytes.end());
}

// Expansions count by themselves, since they lengthen an archive even where no existing range is
// overwritten.
bool UndoData::Changes() const {
  if (!expansions.empty()) return true;
  for (const UndoArchive& a : archives)
    if (!a.ranges.empty()) return true;
  return false;
}

namespace {

// DecodeUndo reads the fields in exactly this order, so a change here needs the same change there
// and a new version number.
void Encode(const UndoData& undo, Writer& w) {
  w.Bytes(reinterpret_cast<const uint8_t*>(kUndoMagic), sizeof kUndoMagic);
  w.U32(UNDO_VERSION);
  w.Text(undo.patchName);
  w.U64(undo.createdTime);
  // The pool precedes the ranges so that a reader knows its size when it meets the first write
  // that points into it.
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
  // The index comes after the slices and expansions that refer to it, which is why those
  // references are checked only once everything has been read.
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
    // The sum is taken in 64 bits, since two 32-bit values could wrap and seem to fit. Gaps
    // between slices are allowed: after a slice of records 0 to 9, the next may start at 10 or
    // later, but not at 9.
    if (a.firstRecord < sliceEnd || uint64_t{a.firstRecord} + a.recordCount > records) {
      *error = "the undo file's slices overlap or lie outside its index";
      return false;
    }
    sliceEnd = uint64_t{a.firstRecord} + a.recordCount;
  }
  std::vector<bool> expanded(static_cast<size_t>(records), false);
  uint64_t length[ARCHIVE_COUNT];
  // An archive without expansions keeps this value, so its longest length must then equal its
  // original length.
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) length[k] = undo.archives[k].originalLength;
  for (const UndoExpansion& e : undo.expansions) {
    // An entry counts from its slice's first record: entry 3 of a slice that starts at 100 is
    // record 103. DecodeUndo has already held archive and entry to their ranges, and the slice
    // check above puts r inside the index; a caller that skipped either would read out of bounds
    // here.
    const uint64_t r = uint64_t{undo.archives[e.archive].firstRecord} + e.entry;
    const IndexRecord before = DecodeIndexRecord(&undo.index[static_cast<size_t>(r) * INDEX_RECORD_SIZE]);
    if (expanded[static_cast<size_t>(r)] || before.compressed == 0 || before.size != e.size) {
      *error = "the undo file names an expansion of a record that its index does not hold as compressed";
      return false;
    }
    expanded[static_cast<size_t>(r)] = true;
    uint64_t& at = length[e.archive];
    // Each of the two roundings below adds less than one alignment, so leaving room for two of
    // them keeps the sum from wrapping.
    if (at > UINT64_MAX - 2 * EXPAND_ALIGNMENT - e.size) {
      *error = "the undo file's lengths are inconsistent";
      return false;
    }
    // Both the start and the size are rounded up. If the alignment were 16, a 20-byte expansion
    // after length 100 would start at 112 and end at 144.
    at = RoundUp(at, EXPAND_ALIGNMENT) + RoundUp(e.size, EXPAND_ALIGNMENT);
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    if (undo.archives[k].longestLength != length[k]) {
      *error = "the undo file's lengths don't match its expansions";
      return false;
    }
  return true;
}

// Returns false with the reason in error. By then undo may be partly filled, so its contents count
// only when the result is true.
bool DecodeUndo(const ByteVector& bytes, UndoData* undo, std::string* error) {
  // The 8 bytes beyond the magic are the version and the checksum. The shortest input let through
  // is thus 16 bytes, and neither subtraction below can wrap.
  if (bytes.size() < sizeof kUndoMagic + 8 || std::memcmp(bytes.data(), kUndoMagic, sizeof kUndoMagic) != 0) {
    *error = "not an undo file of linkpatch-tool";
    return false;
  }
  const size_t body = bytes.size() - 4;
  ByteReader tail(bytes.data() + body, 4);
  if (Crc32(bytes.data(), body) != tail.U32()) {
    *error = "the undo file is damaged (its checksum does not match)";
    return false;
  }
  ByteReader r(bytes.data() + sizeof kUndoMagic, body - sizeof kUndoMagic);
  const uint32_t version = r.U32();
  if (version != UNDO_VERSION && version != 2) {
    *error = version == 1 ? "an undo file of an earlier linkpatch-tool (version 1), which this one can't check"
                          : "unsupported undo file version";
    return false;
  }
  *undo = UndoData();
  undo->patchName = r.Text(4096);
  undo->createdTime = r.U64();
  // Version 2 has no pool here; its writes carry their bytes inline and are gathered into the pool
  // as they are read.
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
    // The end of the previous range, so ranges must ascend without overlap, though they may touch:
    // after offset 100 and length 50, the next may start at 150 but not at 149.
    uint64_t end = 0;
    for (uint32_t n = 0; r.Ok() && n < rangeCount; ++n) {
      UndoRange range;
      range.offset = r.U64();
      const uint64_t length = r.U64();
      if (!r.Ok()) break;
      // The length is compared with the archive first, so that the subtraction in the last test
      // can't go below zero.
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
          // Comparing with what remains after the offset avoids a sum that could wrap. In a pool
          // of 100 bytes, place 90 with length 10 passes and length 11 fails.
          if (r.Ok() && (write.data > undo->writeData.size() || n > undo->writeData.size() - write.data)) {
            *error = "the undo file holds a write whose bytes lie outside its write data";
            return false;
          }
          range.writes.push_back(write);
        } else {
          // AddWrite gives these writes the same form as version 3 ones, so code that uses the
          // result need not know which version was read.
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
  // Three 32-bit fields make 12 bytes an expansion. A count that does not fit skips the loop and
  // leaves the verdict to the test at the end.
  if (r.Fits(expansionCount, 12)) {
    for (uint32_t n = 0; r.Ok() && n < expansionCount; ++n) {
      UndoExpansion e;
      e.archive = r.U32();
      e.entry = r.U32();
      e.size = r.U32();
      if (r.Ok() && (e.archive >= ARCHIVE_COUNT || e.entry >= undo->archives[e.archive].recordCount || e.size == 0)) {
        *error = "the undo file names an expansion outside the archives";
        return false;
      }
      undo->expansions.push_back(e);
    }
  }
  const uint64_t indexLength = r.U64();
  const uint8_t* p = r.Take(indexLength);
  if (p != nullptr) undo->index.assign(p, p + indexLength);
  // The early breaks above all end up here. Bytes left over between the index and the checksum are
  // refused too.
  if (!r.Ok() || !r.AtEnd()) {
    *error = "the undo file is malformed";
    return false;
  }
  return CheckUndo(*undo, error);
}

UndoData ReadUndoFile(const std::wstring& path) {
  const ByteVector bytes = ReadWholeFile(path, "undo file");
  UndoData undo;
  std::string error;
  if (!DecodeUndo(bytes, &undo, &error)) throw Failure(WideToUtf8(path) + ": " + error);
  return undo;
}

// The encoding is streamed in pieces, so no second whole copy is built in memory. Commit comes
// last because Encode writes the checksum as its final step, and an exception before that point
// skips it.
void WriteUndoFile(Installation& installation, const std::wstring& name, const UndoData& undo) {
  NewFileWriter file(installation.Path(name), "undo file");
  file.ShowAs(name);
  file.Begin(installation.Folder());
  Writer w([&file](const uint8_t* p, size_t n) { file.Write(p, n); });
  Encode(undo, w);
  file.Commit();
}

UndoData ReadUndoFile(Installation& installation, const std::wstring& name) {
  const ByteVector bytes = installation.ReadWhole(name, "undo file");
  UndoData undo;
  std::string error;
  if (!DecodeUndo(bytes, &undo, &error)) throw Failure(WideToUtf8(name) + ": " + error);
  return undo;
}

// One bad file does not stop the listing: a Failure while reading and a decoding error both end up
// in damaged, or are dropped when damaged is null.
std::vector<NamedUndo> UndoFilesHere(Installation& installation, std::vector<DamagedUndo>* damaged,
                                     const std::wstring& folder, const std::function<bool(const std::wstring&)>& skip) {
  std::vector<NamedUndo> found;
  std::vector<std::wstring> leaves;
  std::string unlisted;
  platform::ListNames(installation.Path(folder), &leaves, &unlisted);  // a folder not listed holds none
  for (const std::wstring& leaf : leaves) {
    if (!IsUndoName(leaf)) continue;
    const std::wstring name = folder.empty() ? leaf : folder + L"/" + leaf;
    // Asked before the file is opened, with the folder included in the name. A skipped file
    // appears in neither list.
    if (skip && skip(name)) continue;
    std::string error;
    try {
      UndoData undo;
      if (DecodeUndo(installation.ReadWhole(name, "undo file", true), &undo, &error)) {
        found.push_back({installation.Absolute(name), std::make_shared<const UndoData>(std::move(undo))});
        continue;
      }
    } catch (const Failure& e) {
      error = e.what();
    }
    if (damaged != nullptr) damaged->push_back({installation.Absolute(name), error});
  }
  // Sorts the caller's whole vector, including entries it held before the call.
  if (damaged != nullptr)
    std::sort(damaged->begin(), damaged->end(),
              [](const DamagedUndo& a, const DamagedUndo& b) { return a.path < b.path; });
  // Newest first, and for equal times the greater path first, so the order does not depend on how
  // the folder was listed.
  std::sort(found.begin(), found.end(), [](const NamedUndo& a, const NamedUndo& b) {
    if (a.undo->createdTime != b.undo->createdTime) return a.undo->createdTime > b.undo->createdTime;
    return a.path > b.path;
  });
  return found;
}

}  // namespace tool
