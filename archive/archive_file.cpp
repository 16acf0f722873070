#include "archive/archive_file.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "archive/game_files.h"
#include "base/coding.h"

namespace {


wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The sizes for which an entry reports no uncompressed size.
constexpr uint64_t kNoSizeValues[] = {0xF0170000, 0x706DAA00, 0x8CA6C600, 0x14500000,
                                      0x38001000, 0x38002000, 0x004F0100};

}  // namespace

IndexRecord DecodeIndexRecord(const uint8_t* p) {
  return IndexRecord{DecodeFixed64(p), DecodeFixed64(p + 8), DecodeFixed64(p + 16), DecodeFixed64(p + 24)};
}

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

namespace {

// The index path of an archive path: the last five characters, "0.bin" to
// "4.bin" in any case, become ".idx", and *archive is the digit. False when
// the path ends in none of them.
bool FindIndexPath(const wchar_t* fileName, std::wstring* indexPath, uint32_t* archive) {
  static const wchar_t* const kSuffixes[] = {L"0.bin", L"1.bin", L"2.bin", L"3.bin", L"4.bin"};
  *indexPath = fileName;
  for (*archive = 0; *archive < ARCHIVE_COUNT; ++*archive)
    if (ReplaceSuffixWithIdx(*indexPath, kSuffixes[*archive])) return true;
  return false;
}

// Reads the whole records of the open index, undecoded, into *bytes and
// their number into *count (no bytes for an index shorter than a record).
// False when the system delivers less than the length it reported: records
// that were not read have no content. A failed length query or read raises
// CFileException, a buffer that can't be had CMemoryException.
bool ReadIndex(CFile& index, std::unique_ptr<uint8_t[]>* bytes, uint32_t* count) {
  // The index must be below 4 GiB: its length counts by its lower 32 bits.
  *count = static_cast<uint32_t>(index.GetLength()) / INDEX_RECORD_SIZE;
  if (*count == 0) return true;
  const uint32_t want = *count * INDEX_RECORD_SIZE;
  *bytes = AllocateBuffer(want);
  index.Seek(0, CFile::begin);
  return index.Read(bytes->get(), want) == want;
}

// Finds archive's slice among count undecoded records: a record whose offset
// is 0 starts a slice (its eight bytes are 0, whatever the byte order), and
// slice k is the k-th to start; it runs to the next start or the end. False
// when fewer slices start.
bool FindSlice(const uint8_t* records, uint32_t count, uint32_t archive, uint32_t* first, uint32_t* length) {
  static const uint8_t kZero[8] = {};
  auto startsSlice = [records](uint32_t i) {
    return std::memcmp(records + size_t{i} * INDEX_RECORD_SIZE, kZero, sizeof kZero) == 0;
  };
  uint32_t at = 0;
  uint32_t found = 0;  // slices started before `at`, and the one at it
  while (at < count && !(startsSlice(at) && found++ == archive)) ++at;
  if (at == count) return false;
  uint32_t end = at + 1;
  while (end < count && !startsSlice(end)) ++end;
  *first = at;
  *length = end - at;
  return true;
}

// The length records at p decoded into an array of exactly that many: five
// archives holding the whole index each would hold it five times over for
// the length of a run. Raises CMemoryException when the array can't be had.
std::unique_ptr<IndexRecord[]> DecodeSlice(const uint8_t* p, uint32_t length) {
  std::unique_ptr<IndexRecord[]> records(new (std::nothrow) IndexRecord[length]);
  if (!records) throw CMemoryException();
  for (uint32_t i = 0; i < length; ++i) records[i] = DecodeIndexRecord(p + size_t{i} * INDEX_RECORD_SIZE);
  return records;
}

}  // namespace

bool CZORVAFile_BIN_QX4::Open(const wchar_t* fileName, uint32_t openFlags, CFileException* error) {
  if (!CFile::Open(fileName, openFlags, error)) return false;

  std::wstring indexPath;
  uint32_t archive = 0;
  CFile index(FileSystemInUse());  // the archive's own file system
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t count = 0, first = 0, length = 0;
  // A refusal names the file it comes from and why, for a caller that asked
  // (a failed open of the index fills the error object itself).
  const char* refusal = nullptr;
  bool opened = true;
  if (!FindIndexPath(fileName, &indexPath, &archive)) {
    refusal = "no archive name (it must end in 0.bin to 4.bin)";
  } else if (!index.Open(indexPath.c_str(), OPEN_READ, error)) {
    opened = false;
  } else if (!ReadIndex(index, &bytes, &count)) {
    refusal = "shorter than its length";
  } else if (!FindSlice(bytes.get(), count, archive, &first, &length)) {
    refusal = "holds no slice for this archive";
  }
  if (refusal != nullptr || !opened) {
    CFile::Close();
    if (refusal != nullptr && error != nullptr) {
      try {
        *error = CFileException(indexPath, refusal);  // the archive's own name when it has no index name
      } catch (const std::exception&) {
        // No memory for the reason: the result alone says it failed.
      }
    }
    return false;
  }
  m_pRecords = DecodeSlice(bytes.get() + size_t{first} * INDEX_RECORD_SIZE, length);
  m_nRecordCount = length;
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
