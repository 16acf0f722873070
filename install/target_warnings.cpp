/*
 * Compares each patch entry with what the installation holds now, to tell an entry already applied
 * from one made for other contents. The patch file gives the new bytes, the game gives the current
 * plain contents, and info gives the size and CRC-32 of the original. Whatever can't be read or
 * compared yields no warning instead of an error.
 */
#include "install/target_warnings.h"

#include <algorithm>
#include <memory>

#include "archive/motion.h"
#include "base/error.h"
#include "install/game_entries.h"

namespace tool {

std::vector<std::string> TargetWarnings(platform::FileSystem& files, const std::wstring& path, const PatchInfo& info) {
  std::vector<std::string> warnings;
  CFile file(files);
  if (!file.Open(path.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) return warnings;
  Payload payload;
  // info.entries is indexed below by the payload's entry number, so the two counts must agree.
  if (ReadPayload(file, &payload) != PayloadStatus::Ok || info.entries.size() != payload.trailer.entryCount)
    return warnings;
  std::unique_ptr<GameEntries> game;
  try {
    game.reset(new GameEntries(files));
  } catch (const Failure&) {
    return warnings;  // the run reports the archive
  }
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // The archive number is checked before it selects an archive, and the data block is checked
    // against the file length before dataLength sizes a buffer.
    if (e.dataLength == 0 || e.archive >= ARCHIVE_COUNT || !DataBlockInFile(e, payload.fileLength)) continue;
    if (e.type != PATCH_TYPE_ENTRY && e.type != PATCH_TYPE_MOTION) continue;
    const uint32_t position = AdjustIndex(e.archive, e.index, payload.trailer.layoutVariant);
    ByteVector contents;
    if (position >= game->Count(e.archive) || !game->ReadPlain(e.archive, position, &contents)) continue;
    ByteVector data(e.dataLength);
    file.Seek(e.dataOffset, CFile::begin);
    if (file.Read(data.data(), e.dataLength) != e.dataLength) continue;

    bool applied = false;
    if (e.type == PATCH_TYPE_ENTRY) {
      applied = contents == data;
    } else {
      MotionPlace place;
      // The order matters: place.within is used only once a block is found, and the size test
      // keeps std::equal inside it.
      applied = FindMotionBlock(contents.data(), contents.size(), &place) && data.size() == MOTION_BLOCK_LENGTH &&
                std::equal(data.begin(), data.end(), contents.begin() + place.within);
    }
    const EntryIntegrity& integrity = info.entries[n];
    const char* warning = nullptr;
    // Applied is tested first, since a patched entry no longer matches its original: with original
    // CRC A and patched CRC B, contents of CRC B are "already applied", not "made for other
    // contents".
    if (applied) {
      warning = "already applied";
    } else if (integrity.originalKnown &&
               (contents.size() != integrity.originalSize ||
                Crc32(contents.data(), contents.size()) != integrity.originalCrc)) {
      warning = "made for other contents";
    }
    // No warning when the contents match the recorded original, or when no original is known to
    // compare with.
    if (warning == nullptr) continue;
    warnings.push_back("entry #" + std::to_string(n) + " (" + EntryName(e.archive, position) +
                       (e.type == PATCH_TYPE_MOTION ? " motion block" : "") + "): " + warning);
  }
  return warnings;
}

}  // namespace tool
