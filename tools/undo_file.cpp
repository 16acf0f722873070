/*
 * Saves the bytes a patch run will replace and later writes them back. PlanUndo collects them from
 * the game files, so it must run before the apply; WriteUndoFile and ReadUndoFile carry the result
 * through EncodeUndo and DecodeUndo. RecordCurrentState can then refresh the applied side, which
 * DifferenceFromApplied and Restore compare with the files on disk. UndoData is the state shared
 * by all these steps, and game files are opened by bare name, so the current directory must be the
 * installation.
 */
#include "tools/undo_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "tools/atomic_file.h"
#include "tools/gamegen.h"
#include "tools/tool.h"

namespace tool {
namespace {

const char kUndoMagic[8] = {'L', 'I', 'N', 'K', 'U', 'N', 'D', 'O'};
constexpr uint32_t UNDO_VERSION = 1;
// PlanUndo visits the files in this order. DecodeUndo accepts no other names, so an undo file
// can't direct Restore to some other path.
const char* const kGameFiles[] = {"LINKDATA0.BIN", "LINKDATA1.BIN", "LINKDATA2.BIN",
                                  "LINKDATA3.BIN", "LINKDATA4.BIN", "LINKDATA.idx"};

// zlib takes its length as a uInt while n has 64 bits, so the data goes in by steps of at most 1
// GiB: 2.5 GiB becomes 1, 1 and 0.5. The crc passed in is the running value, which lets RangeCrc
// chain its chunks.
uint32_t Crc(uint32_t crc, const uint8_t* data, uint64_t n) {
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<uint64_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, step));
    data += step;
    n -= step;
  }
  return crc;
}

class Writer {
 public:
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Bytes(const uint8_t* p, size_t n) { m_out.insert(m_out.end(), p, p + n); }
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  ByteVector& Out() { return m_out; }

 private:
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  ByteVector m_out;
};

// Reads from a bounded buffer; every read past the end sets a failure.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_pos == m_n; }
  // Builds the value from the highest byte down, so bytes 01 02 00 00 give 0x0201, or 513. A read
  // that does not fit gives 0 and clears Ok().
  uint64_t Get(int width) {
    if (!Need(width)) return 0;
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | m_p[m_pos + i];
    m_pos += width;
    return v;
  }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }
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
  // Comparing with the bytes left, instead of adding n to m_pos, keeps a huge n from wrapping. A
  // failure is permanent, so a caller can make many reads and check once.
  bool Need(uint64_t n) {
    if (!m_ok || n > m_n - m_pos) m_ok = false;
    return m_ok;
  }
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
  bool m_ok = true;
};

// How many of the range's bytes existed before the apply. With an original length of 100, offset
// 90 and length 20 give min(110, 100) - 90 = 10, while offset 100 gives 0. The caller must ensure
// that offset + length does not wrap.
uint64_t SavedLength(const UndoRange& range, uint64_t originalLength) {
  return range.offset >= originalLength ? 0 : std::min(range.offset + range.length, originalLength) - range.offset;
}

bool KnownGameFile(const std::string& name) {
  return std::find(std::begin(kGameFiles), std::end(kGameFiles), name) != std::end(kGameFiles);
}

// CRC-32 of the file's bytes [offset, min(offset + length, fileLength)).
uint32_t RangeCrc(CFile& file, uint64_t fileLength, uint64_t offset, uint64_t length) {
  uint32_t crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
  if (offset >= fileLength) return crc;
  uint64_t left = std::min(offset + length, fileLength) - offset;
  file.Seek(static_cast<int64_t>(offset), CFile::begin);
  const uint32_t chunk = 1u << 20;
  std::unique_ptr<uint8_t[]> buffer = AllocateBuffer(std::min<uint64_t>(left, chunk));
  while (left > 0) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, chunk));
    const uint32_t got = file.Read(buffer.get(), want);
    crc = Crc(crc, buffer.get(), got);
    // A short read means the file ended early; without this, reads that return nothing would
    // repeat forever.
    if (got < want) break;
    left -= got;
  }
  return crc;
}

// What differs between an open file and the state the apply left.
std::string FileDifference(CFile& file, const UndoFileRecord& record) {
  const uint64_t length = file.GetLength();
  if (length != record.appliedLength)
    return record.name + " is " + std::to_string(length) + " bytes long; the apply left it " +
           std::to_string(record.appliedLength);
  for (const UndoRange& range : record.ranges)
    if (RangeCrc(file, length, range.offset, range.length) != range.appliedCrc)
      return record.name + ": bytes " + std::to_string(range.offset) + ".." +
             std::to_string(range.offset + range.length - 1) + " are not as the apply left them";
  return std::string();
}

std::wstring Wide(const std::string& name) { return Utf8ToWide(name); }

}  // namespace

ByteVector EncodeUndo(const UndoData& undo) {
  Writer w;
  w.Bytes(reinterpret_cast<const uint8_t*>(kUndoMagic), sizeof kUndoMagic);
  w.U32(UNDO_VERSION);
  w.Text(undo.patchName);
  w.U64(undo.createdTime);
  w.U32(static_cast<uint32_t>(undo.files.size()));
  for (const UndoFileRecord& file : undo.files) {
    w.Text(file.name);
    w.U64(file.originalLength);
    w.U64(file.appliedLength);
    w.U32(static_cast<uint32_t>(file.ranges.size()));
    for (const UndoRange& range : file.ranges) {
      w.U64(range.offset);
      w.U64(range.length);
      w.U32(range.appliedCrc);
      // No byte count is stored for these. DecodeUndo derives it from offset, length and
      // originalLength, so original must hold exactly SavedLength bytes.
      w.Bytes(range.original.data(), range.original.size());
    }
  }
  ByteVector& out = w.Out();
  w.U32(Crc(static_cast<uint32_t>(crc32(0, Z_NULL, 0)), out.data(), out.size()));
  return out;
}

bool DecodeUndo(const ByteVector& bytes, UndoData* undo, std::string* error) {
  // The eight bytes beyond the magic are the version and the closing checksum; requiring them
  // keeps the size subtractions below from wrapping.
  if (bytes.size() < sizeof kUndoMagic + 8 || std::memcmp(bytes.data(), kUndoMagic, sizeof kUndoMagic) != 0) {
    *error = "not an undo file of linkpatch-tool";
    return false;
  }
  const size_t body = bytes.size() - 4;
  Reader tail(bytes.data() + body, 4);
  if (Crc(static_cast<uint32_t>(crc32(0, Z_NULL, 0)), bytes.data(), body) != tail.U32()) {
    *error = "the undo file is damaged (its checksum does not match)";
    return false;
  }
  Reader r(bytes.data() + sizeof kUndoMagic, body - sizeof kUndoMagic);
  if (r.U32() != UNDO_VERSION) {
    *error = "unsupported undo file version";
    return false;
  }
  undo->patchName = r.Text();
  undo->createdTime = r.U64();
  const uint32_t fileCount = r.U32();
  undo->files.clear();
  // Six is the number of names in kGameFiles. A larger count ends the loop here and is refused
  // after it.
  for (uint32_t f = 0; r.Ok() && f < fileCount && f < 6; ++f) {
    UndoFileRecord file;
    file.name = r.Text();
    file.originalLength = r.U64();
    file.appliedLength = r.U64();
    const uint32_t rangeCount = r.U32();
    uint64_t end = 0;
    // rangeCount needs no limit of its own: a range takes at least 20 bytes, so a count beyond the
    // data soon makes a read fail.
    for (uint32_t n = 0; r.Ok() && n < rangeCount; ++n) {
      UndoRange range;
      range.offset = r.U64();
      range.length = r.U64();
      range.appliedCrc = r.U32();
      // After a range at 0 of length 10, end is 10: offset 10 is accepted and 9 refused. The last
      // test keeps offset + length within 64 bits, as the sums below need.
      if (range.offset < end || range.length == 0 || range.length > UINT64_MAX - range.offset) {
        *error = "the undo file holds overlapping or empty ranges";
        return false;
      }
      end = range.offset + range.length;
      const uint64_t saved = SavedLength(range, file.originalLength);
      const uint8_t* p = r.Take(saved);
      if (p != nullptr) range.original.assign(p, p + saved);
      file.ranges.push_back(std::move(range));
    }
    if (r.Ok() && !KnownGameFile(file.name)) {
      *error = "the undo file names a file that is no game file: '" + file.name + "'";
      return false;
    }
    for (const UndoFileRecord& other : undo->files)
      if (other.name == file.name) {
        *error = "the undo file lists " + file.name + " twice";
        return false;
      }
    undo->files.push_back(std::move(file));
  }
  if (!r.Ok() || fileCount > 6 || !r.AtEnd()) {
    *error = "the undo file is malformed";
    return false;
  }
  return true;
}

UndoData PlanUndo(const std::string& patchName, const DryRun& dry) {
  UndoData undo;
  undo.patchName = patchName;
  for (const char* name : kGameFiles) {
    CFile file;
    if (!file.Open(Wide(name).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) continue;
    UndoFileRecord record;
    record.name = name;
    // A file the run leaves alone keeps equal lengths and no ranges, so later checks compare its
    // length only.
    record.originalLength = record.appliedLength = file.GetLength();
    for (const FileChange& change : dry.changes) {
      if (change.path != Wide(name)) continue;
      record.appliedLength = change.length;
      // DecodeUndo refuses ranges that overlap or go backwards, so these offsets must come
      // ascending and disjoint.
      for (const auto& [offset, bytes] : change.written) {
        UndoRange range;
        range.offset = offset;
        range.length = bytes.size();
        // Bytes beyond the final length won't be there to check, so they are left out, as in
        // RangeCrc: 20 bytes at offset 90 with a final length of 100 count as 10.
        const uint64_t inFile = std::min<uint64_t>(bytes.size(), change.length > offset ? change.length - offset : 0);
        range.appliedCrc = Crc(static_cast<uint32_t>(crc32(0, Z_NULL, 0)), bytes.data(), inFile);
        range.original.resize(static_cast<size_t>(SavedLength(range, record.originalLength)));
        if (!range.original.empty()) {
          file.Seek(static_cast<int64_t>(offset), CFile::begin);
          if (file.Read(range.original.data(), static_cast<uint32_t>(range.original.size())) != range.original.size())
            throw CFileException(Wide(name), "the file became shorter during the dry run");
        }
        record.ranges.push_back(std::move(range));
      }
    }
    undo.files.push_back(std::move(record));
  }
  return undo;
}

// Only the applied side changes here; the original bytes and lengths stay, so Restore still leads
// back to the state before the run.
void RecordCurrentState(UndoData* undo) {
  for (UndoFileRecord& record : undo->files) {
    CFile file;
    OpenOrFail(file, Wide(record.name));
    record.appliedLength = file.GetLength();
    for (UndoRange& range : record.ranges)
      range.appliedCrc = RangeCrc(file, record.appliedLength, range.offset, range.length);
  }
}

std::string DifferenceFromApplied(const UndoData& undo) {
  for (const UndoFileRecord& record : undo.files) {
    CFile file;
    CFileException error;
    if (!file.Open(Wide(record.name).c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return CantOpen(error);
    std::string difference = FileDifference(file, record);
    if (!difference.empty()) return difference;
  }
  return std::string();
}

UndoOutcome Restore(const UndoData& undo, bool force, std::string* problem) {
  std::vector<std::unique_ptr<CFile>> files;
  // Every file is opened before the first write, so one that can't be opened refuses the restore
  // with nothing changed.
  for (const UndoFileRecord& record : undo.files) {
    files.push_back(std::make_unique<CFile>());
    CFileException error;
    if (!files.back()->Open(Wide(record.name).c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE, &error)) {
      *problem = record.name + " can't be opened for writing: " + error.Reason();
      return UndoOutcome::Refused;
    }
  }
  // With force no comparison is made, and changes made since the apply are overwritten where the
  // ranges cover them.
  for (size_t f = 0; f < undo.files.size() && !force; ++f) {
    *problem = FileDifference(*files[f], undo.files[f]);
    if (!problem->empty()) return UndoOutcome::Refused;
  }
  // The index first: once its records are back, they point at bytes that no
  // apply ever writes over (an expansion only appends).
  std::vector<size_t> order;
  for (size_t f = 0; f < undo.files.size(); ++f)
    if (undo.files[f].name == "LINKDATA.idx")
      order.insert(order.begin(), f);
    else
      order.push_back(f);
  for (size_t f : order) {
    const UndoFileRecord& record = undo.files[f];
    CFile& file = *files[f];
    for (const UndoRange& range : record.ranges) {
      // Such a range lay wholly past the original end, so there is nothing to write back;
      // SetLength below cuts it off.
      if (range.original.empty()) continue;
      file.Seek(static_cast<int64_t>(range.offset), CFile::begin);
      file.Write(range.original.data(), static_cast<uint32_t>(range.original.size()));
    }
    if (file.GetLength() != record.originalLength) file.SetLength(record.originalLength);
    // Flushed before the next file is written, so the index goes out ahead of the archives.
    file.Flush();
  }
  for (auto& file : files) file->Close();
  problem->clear();
  return UndoOutcome::Restored;
}

void WriteUndoFile(const std::wstring& path, const UndoData& undo) {
  WriteNewFile(path, EncodeUndo(undo), "undo file");
}

UndoData ReadUndoFile(const std::wstring& path) {
  const ByteVector bytes = ReadWholeFile(path, "undo file");
  UndoData undo;
  std::string error;
  if (!DecodeUndo(bytes, &undo, &error)) throw UsageError(Narrow(path) + ": " + error);
  return undo;
}

}  // namespace tool
