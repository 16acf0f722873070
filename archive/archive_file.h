// The archive file class: one open archive file together with its slice of
// the shared index file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

// One 32-byte record of the shared index file: four little-endian u64 words.
struct IndexRecord {
  uint64_t offset;      // position of the stored bytes in the archive file
  uint64_t size;        // size of the contents when not compressed
  uint64_t storedSize;  // bytes the entry occupies in the archive file
  uint64_t compressed;  // 0: plain; otherwise the chunked compressed layout
};
static_assert(sizeof(IndexRecord) == 32, "an index record is 32 bytes");

constexpr uint32_t INDEX_RECORD_SIZE = 32;

// Decodes the 32 little-endian bytes at p, and encodes a record into them.
IndexRecord DecodeIndexRecord(const uint8_t* p);
void EncodeIndexRecord(const IndexRecord& record, uint8_t* p);

// True when text ends with suffix, ASCII letters A-Z compared as a-z; false
// when either is null or empty or text is the shorter.
bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);
// Replaces the last wcslen(suffix) characters of path by ".idx" when path ends
// with suffix (EndsWithNoCase); false and path unchanged otherwise.
bool ReplaceSuffixWithIdx(std::wstring& path, const wchar_t* suffix);

class CZORVAFile_BIN_QX4 : public CFile {
 public:
  CZORVAFile_BIN_QX4() = default;
  ~CZORVAFile_BIN_QX4() override;

  // Opens the archive file with the caller's flags (through its file system,
  // as CFile::Open; the index through the same one), derives the index path
  // (the last five characters "0.bin".."4.bin", any case, become ".idx"),
  // reads the index and keeps archive k's slice, decoded. True when the
  // archive is open and its slice loaded. A refused open (the archive, or the
  // index, does not open; no archive suffix; an index read that delivers
  // less than its length; no slice k) returns false with the archive file
  // closed and m_pRecords, m_nRecordCount, m_nFirstRecord and m_strIndexPath
  // as they were, and a given error object holding the file refused (the
  // archive or the index) and why. A failed length query or read of the index raises
  // CFileException and a buffer that can't be had CMemoryException: the
  // archive file stays open and those members again as they were.
  bool Open(const wchar_t* fileName, uint32_t openFlags, CFileException* error = nullptr) override;

  // Entry accessors. The entry number must be below m_nRecordCount: they do
  // not check it. Results are the lower 32 bits of the record's words.
  virtual uint32_t GetEntryOffset(uint32_t index);
  virtual uint32_t GetEntryStoredSize(uint32_t index);
  virtual uint32_t GetEntrySize(uint32_t index);
  virtual bool IsEntryCompressed(uint32_t index);

  // The full 64-bit position of the entry's stored bytes (entry below
  // m_nRecordCount). Readers and writers seek here, never to a wrapped offset.
  uint64_t GetEntryOffset64(uint32_t index) const { return m_pRecords[index].offset; }

  // m_pRecords[0, m_nRecordCount) is this archive's slice in index order,
  // an array of exactly that size.
  std::unique_ptr<IndexRecord[]> m_pRecords;
  uint32_t m_nRecordCount = 0;
  std::wstring m_strIndexPath;  // empty until a successful Open
  uint32_t m_nFirstRecord = 0;  // slice entry i is index record m_nFirstRecord + i
};
