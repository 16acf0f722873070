// An installation's entries as a mod maker sees them: every entry of the five
// archives with its record, and its plain contents read through the archive
// layer's own reader (the same rules as the patch run).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/bytes.h"

namespace tool {

// Where a motion block lies in an entry's plain contents.
struct MotionPlace {
  uint32_t blockCount = 0;  // 3 or 4
  uint32_t within = 0;      // the block's position in the plain contents: 16 or 32
};

// True when plain contents of size bytes begin with a motion header and hold
// the whole block, as the patch run locates it once the entry is plain.
bool FindMotionBlock(const uint8_t* contents, uint64_t size, MotionPlace* place);

// "LINKDATA<k>-<position>", as the patch run names an entry.
std::string EntryName(uint32_t archive, uint32_t position);

// The five archives of one installation, opened for reading only (others
// may read and write them meanwhile).
class GameEntries {
 public:
  // Opens DIR/LINKDATA0.BIN .. LINKDATA4.BIN (dir empty: the current
  // directory) with their slices of LINKDATA.idx; Failure naming the file
  // when one does not open.
  explicit GameEntries(const std::wstring& dir);
  // Opens them by their names alone through files (an installation's).
  explicit GameEntries(platform::FileSystem& files);

  uint32_t Count(uint32_t archive) const { return m_archives[archive].m_nRecordCount; }
  const IndexRecord& Record(uint32_t archive, uint32_t position) const {
    return m_archives[archive].m_pRecords[position];
  }
  bool Compressed(uint32_t archive, uint32_t position) { return m_archives[archive].IsEntryCompressed(position); }
  uint64_t ArchiveLength(uint32_t archive) const { return m_archives[archive].GetLength(); }
  // The number of stored bytes the entry's record gives, as the reader takes it.
  uint32_t StoredSize(uint32_t archive, uint32_t position) {
    return m_archives[archive].GetEntryStoredSize(position);
  }

  // Up to n of the entry's stored bytes from byte `from` of them on, as its
  // archive holds them, into buffer: fewer where the archive ends first, none
  // from past its end. Nothing is decompressed or checked, so a damaged
  // entry's stored bytes read as well as any other's.
  uint32_t ReadStored(uint32_t archive, uint32_t position, uint32_t from, uint8_t* buffer, uint32_t n);

  // The entry's plain contents, read by ReadEntryData; false when the entry
  // does not read (damaged compressed data, stored bytes past the archive's
  // end). The position must be below Count.
  bool ReadPlain(uint32_t archive, uint32_t position, ByteVector* contents);

  // A plain entry's motion block lies inside the archive file too: true when
  // the run would locate a block in the entry as it stands (compressed
  // entries after their expansion), given its plain contents.
  bool HoldsMotionBlock(uint32_t archive, uint32_t position, const ByteVector& contents, MotionPlace* place);

 private:
  GameEntries(const std::wstring& dir, platform::FileSystem* files);
  CZORVAFile_BIN_QX4 m_archives[ARCHIVE_COUNT];
};

}  // namespace tool
