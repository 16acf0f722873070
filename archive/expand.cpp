#include "archive/expand.h"

#include "archive/entry_reader.h"
#include "base/coding.h"

const uint8_t g_zeroPad[EXPAND_ALIGNMENT] = {};

bool ExpandEntry(CZORVAFile_BIN_QX4& archive, uint32_t index) {
  if (index >= archive.m_nRecordCount) return false;
  if (!archive.IsEntryCompressed(index)) return true;
  // Entry 0 lies at offset 0, and a record at offset 0 is what starts the
  // archive's slice: moving it to a copy would join this archive's records to
  // the archive before it, for every later reader of the index. It stays
  // compressed; nothing is written.
  if (index == 0) return false;
  const uint32_t size = archive.GetEntrySize(index);
  // With no size there are no stored bytes to expand from, and the record
  // would lose its size; a size beyond 32 bits can't be held as one entry.
  if (size == 0 || (archive.m_pRecords[index].size >> 32) != 0) return false;

  // The index is opened first: an entry whose new record can't be written is
  // not expanded at all, so the record in memory and on disk always agree.
  CFile indexFile(archive.FileSystemInUse());  // the archive's own file system
  if (!indexFile.Open(archive.m_strIndexPath.c_str(), OPEN_READ_WRITE | OPEN_SHARE_EXCLUSIVE)) return false;

  const uint64_t length = archive.GetLength();
  archive.Seek(0, CFile::end);
  if (length % EXPAND_ALIGNMENT != 0)
    archive.Write(g_zeroPad, EXPAND_ALIGNMENT - static_cast<uint32_t>(length % EXPAND_ALIGNMENT));

  std::unique_ptr<uint8_t[]> contents = ReadEntryData(archive, index);
  if (!contents) return false;

  const uint64_t newOffset = RoundUp(length, EXPAND_ALIGNMENT);
  archive.Seek(0, CFile::end);
  archive.Write(contents.get(), size);
  if (size % EXPAND_ALIGNMENT != 0) archive.Write(g_zeroPad, EXPAND_ALIGNMENT - size % EXPAND_ALIGNMENT);
  contents.reset();
  // The copy must be on disk before any record points at it.
  archive.Flush();

  IndexRecord record{newOffset, size, size, 0};
  uint8_t bytes[INDEX_RECORD_SIZE];
  EncodeIndexRecord(record, bytes);
  const uint64_t position = static_cast<uint64_t>(archive.m_nFirstRecord + index) * INDEX_RECORD_SIZE;
  indexFile.Seek(static_cast<int64_t>(position), CFile::begin);
  indexFile.Write(bytes, INDEX_RECORD_SIZE);
  indexFile.Flush();
  archive.m_pRecords[index] = record;
  return true;
}
