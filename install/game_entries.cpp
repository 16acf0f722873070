/*
 * Opens the archives of one installation for reading and gives out their entries as plain
 * contents, as stored bytes or as the place of a motion block. Both public constructors lead to
 * the private one, which opens every archive or throws, so a finished object has them all open.
 * Contents from ReadPlain are what HoldsMotionBlock expects, and ReadStored moves the file
 * position of the archive it reads.
 */
#include "install/game_entries.h"

#include <cstring>

#include "base/coding.h"
#include "archive/entry_reader.h"
#include "archive/game_files.h"
#include "archive/motion.h"
#include "platform/path.h"
#include "base/error.h"

namespace tool {
bool FindMotionBlock(const uint8_t* contents, uint64_t size, MotionPlace* place) {
  if (size < 12) return false;
  const uint32_t blockCount = DecodeFixed32(contents);
  // The subtraction is unsigned, so one comparison admits just 3 and 4: a count of 2 wraps to a
  // huge value and fails.
  if (blockCount - 3 > 1 || DecodeFixed32(contents + 4) != 0x3C00 || DecodeFixed32(contents + 8) != 0x4800)
    return false;
  // Rounds 4 * blockCount + 4 up to a multiple of 16: a count of 3 gives 16, a count of 4 gives 20
  // and so 32.
  const uint32_t within = (4 * blockCount + 19) & ~15u;
  if (within + uint64_t(MOTION_BLOCK_LENGTH) > size) return false;
  place->blockCount = blockCount;
  place->within = within;
  return true;
}

std::string EntryName(uint32_t archive, uint32_t position) {
  return "LINKDATA" + std::to_string(archive) + "-" + std::to_string(position);
}

GameEntries::GameEntries(const std::wstring& dir) : GameEntries(dir, nullptr) {}

GameEntries::GameEntries(platform::FileSystem& files) : GameEntries(std::wstring(), &files) {}

GameEntries::GameEntries(const std::wstring& dir, platform::FileSystem* files) {
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const std::wstring name =
        dir.empty() ? g_gameFileNames[k] : platform::WidePath(platform::NativePath(dir) / g_gameFileNames[k]);
    // Must come before Open, which would otherwise not go through the given file system.
    if (files != nullptr) m_archives[k].UseFileSystem(*files);
    CFileException error;
    if (!m_archives[k].Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error))
      throw Failure(error.FileName() == name ? CantOpen(error)
                                                : WideToUtf8(name) + ": can't be opened with its slice of LINKDATA.idx: " +
                                                      error.what());
  }
}

bool GameEntries::ReadPlain(uint32_t archive, uint32_t position, ByteVector* contents) {
  CZORVAFile_BIN_QX4& file = m_archives[archive];
  const bool compressed = file.IsEntryCompressed(position);
  // The size must be that of the plain data either way, since it sets how much of the buffer is
  // copied below.
  const uint32_t size = compressed ? file.GetEntrySize(position) : file.GetEntryStoredSize(position);
  std::unique_ptr<uint8_t[]> data = ReadEntryData(file, position);
  if (!data) return false;
  contents->assign(data.get(), data.get() + size);
  return true;
}

uint32_t GameEntries::ReadStored(uint32_t archive, uint32_t position, uint32_t from, uint8_t* buffer, uint32_t n) {
  CZORVAFile_BIN_QX4& file = m_archives[archive];
  const uint64_t offset = file.GetEntryOffset64(position), length = file.GetLength();
  // Checked so that neither sum can wrap: the offset is any 64-bit value.
  if (offset > length || from >= length - offset) return 0;
  // In an archive of 1000 bytes, an entry at 900 read from 40 on has 60 bytes held, so a request
  // for 100 is cut to 60.
  const uint64_t held = length - offset - from;
  const uint32_t count = held < n ? static_cast<uint32_t>(held) : n;
  file.Seek(static_cast<int64_t>(offset + from), CFile::begin);
  return file.Read(buffer, count);
}

bool GameEntries::HoldsMotionBlock(uint32_t archive, uint32_t position, const ByteVector& contents,
                                   MotionPlace* place) {
  if (!FindMotionBlock(contents.data(), contents.size(), place)) return false;
  if (Compressed(archive, position)) return true;  // its plain copy ends the archive, block and all
  // The offset and length are only needed for the call. *place is already filled by now, so it
  // means something only when the result is true.
  uint32_t offset = 0, length = 0;
  return LocateMotionData(m_archives[archive], position, offset, length);
}

}  // namespace tool
