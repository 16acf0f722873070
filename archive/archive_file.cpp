#include "archive/archive_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "archive/coding.h"

namespace {


wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The sizes for which an entry reports no uncompressed size.
constexpr uint64_t kNoSizeValues[] = {0xF0170000, 0x706DAA00, 0x8CA6C600, 0x14500000,
                                      0x38001000, 0x38002000, 0x004F0100};

}  // namespace

IndexRecord DecodeIndexRecord(const uint8_t* p) {
  return IndexRecord{DecodeFixed64(p), DecodeFixed64(p + 8), DecodeFixed64(p + 16), DecodeFixed64(p + 24)};
}

namespace {

// Decodes records read from the index file in place: a no-op on
// little-endian machines, but exact anywhere.
void DecodeRecords(IndexRecord* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) records[i] = DecodeIndexRecord(reinterpret_cast<const uint8_t*>(&records[i]));
}

}  // namespace

void EncodeIndexRecord(const IndexRecord& record, uint8_t* p) {
  EncodeFixed64(p, record.offset);
  EncodeFixed64(p + 8, record.size);
  EncodeFixed64(p + 16, record.storedSize);
  EncodeFixed64(p + 24, record.compressed);
}

bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  size_t textLength = std::wcslen(text);
  size_t suffixLength = std::wcslen(suffix);
  if (textLength == 0 || suffixLength == 0 || textLength < suffixLength) return false;
  const wchar_t* tail = text + (textLength - suffixLength);
  for (size_t i = 0; i < suffixLength; ++i)
    if (FoldAscii(tail[i]) != FoldAscii(suffix[i])) return false;
  return true;
}

bool ReplaceSuffixWithIdx(std::wstring& path, const wchar_t* suffix) {
  if (suffix == nullptr || !EndsWithNoCase(path.c_str(), suffix)) return false;
  // The text is the path up to its first null, as EndsWithNoCase saw it.
  path.replace(std::wcslen(path.c_str()) - std::wcslen(suffix), std::wstring::npos, L".idx");
  return true;
}

CZORVAFile_BIN_QX4::~CZORVAFile_BIN_QX4() = default;

bool CZORVAFile_BIN_QX4::Open(const wchar_t* fileName, uint32_t openFlags, CFileException* error) {
  if (!CFile::Open(fileName, openFlags, error)) return false;

  static const wchar_t* const kSuffixes[] = {L"0.bin", L"1.bin", L"2.bin", L"3.bin", L"4.bin"};
  std::wstring indexPath = fileName;
  uint32_t archive = 0;
  while (archive < 5 && !ReplaceSuffixWithIdx(indexPath, kSuffixes[archive])) ++archive;
  if (archive == 5) {
    CFile::Close();
    return false;
  }

  CFile index;
  if (!index.Open(indexPath.c_str(), OPEN_READ)) {
    CFile::Close();
    return false;
  }
  // The index must be below 4 GiB: its length counts by its lower 32 bits.
  uint32_t count = static_cast<uint32_t>(index.GetLength()) / INDEX_RECORD_SIZE;
  std::unique_ptr<IndexRecord[], RecordsDeleter> records;
  if (count > 0) {
    records.reset(static_cast<IndexRecord*>(std::malloc(size_t{count} * sizeof(IndexRecord))));
    if (!records) throw CMemoryException();
    index.Seek(0, CFile::begin);
    uint32_t want = count * INDEX_RECORD_SIZE;
    if (index.Read(records.get(), want) != want) {
      // The system delivered less than the length it reported: records that
      // were not read have no content, so the archive doesn't open.
      CFile::Close();
      return false;
    }
  }
  m_pRecords = std::move(records);
  m_nRecordCount = count;

  // A record whose offset is 0 starts a slice; an offset is 0 when its eight
  // bytes are, whatever the byte order, so the records are looked at as read
  // and only this archive's slice is decoded. The scan stops where the slice
  // ends.
  auto startsSlice = [this](uint32_t i) {
    uint64_t offset;
    std::memcpy(&offset, &m_pRecords[i].offset, sizeof offset);
    return offset == 0;
  };
  uint32_t first = 0;
  uint32_t found = 0;  // slices started before `first`, and the one at it
  while (first < count && !(startsSlice(first) && found++ == archive)) ++first;
  if (first == count) {
    DecodeRecords(m_pRecords.get(), count);
    CFile::Close();
    return false;
  }
  uint32_t last = first + 1;
  while (last < count && !startsSlice(last)) ++last;
  // The slice moves to the front of the same array, and the array shrinks to
  // it: five archives holding the whole index each would hold it five times
  // over for the length of a run.
  std::memmove(m_pRecords.get(), &m_pRecords[first], size_t{last - first} * sizeof(IndexRecord));
  DecodeRecords(m_pRecords.get(), last - first);
  if (last - first < count) {
    // A shrink that can't be done leaves the array as it is, slice in front.
    void* shrunk = std::realloc(m_pRecords.get(), std::max<size_t>(1, last - first) * sizeof(IndexRecord));
    if (shrunk != nullptr) {
      (void)m_pRecords.release();
      m_pRecords.reset(static_cast<IndexRecord*>(shrunk));
    }
  }
  m_nRecordCount = last - first;
  m_nFirstRecord = first;
  m_strIndexPath = indexPath;
  return true;
}

uint32_t CZORVAFile_BIN_QX4::GetEntryOffset(uint32_t index) {
  return static_cast<uint32_t>(m_pRecords[index].offset);
}

uint32_t CZORVAFile_BIN_QX4::GetEntryStoredSize(uint32_t index) {
  if (IsEntryCompressed(index) && GetEntrySize(index) == 0) return 0;
  return static_cast<uint32_t>(m_pRecords[index].storedSize);
}

uint32_t CZORVAFile_BIN_QX4::GetEntrySize(uint32_t index) {
  uint64_t size = m_pRecords[index].size;
  for (uint64_t value : kNoSizeValues)
    if (size == value) return 0;
  return static_cast<uint32_t>(size);
}

bool CZORVAFile_BIN_QX4::IsEntryCompressed(uint32_t index) { return m_pRecords[index].compressed != 0; }
