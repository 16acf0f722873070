// The slices of an installation's index, read through the archive class
// exactly as the patch run reads them.
#include "install/index_slices.h"

#include <string>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "platform/path.h"
#include "base/error.h"

namespace tool {
namespace {

std::wstring InDir(const std::wstring& dir, const wchar_t* name) {
  return dir.empty() ? std::wstring(name) : platform::WidePath(platform::NativePath(dir) / name);
}

// Why an archive does not open, for the message: the archive file or the
// index failing to open as the archive class opens them (the index without
// sharing), or else the index holding no slice for it.
std::string OpenFailure(platform::FileSystem& files, const std::wstring& dir, const std::wstring& archive) {
  CFile probe(files);
  CFileException error;
  if (!probe.Open(archive.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE, &error)) return CantOpen(error);
  const std::wstring index = InDir(dir, g_gameFileNames[GAME_INDEX_FILE]);
  if (!probe.Open(index.c_str(), OPEN_READ, &error)) return CantOpen(error);
  return WideToUtf8(index) + " holds no slice for " + WideToUtf8(archive);
}

}  // namespace

static Slices ReadSlices(platform::FileSystem& files, const std::wstring& dir) {
  Slices slices;
  {
    CFile index(files);
    const std::wstring path = InDir(dir, g_gameFileNames[GAME_INDEX_FILE]);
    OpenOrFail(index, path);
    slices.totalRecords = static_cast<uint32_t>(index.GetLength()) / INDEX_RECORD_SIZE;
  }
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    const std::wstring name = InDir(dir, g_gameFileNames[k]);
    CZORVAFile_BIN_QX4 archive;
    archive.UseFileSystem(files);
    if (!archive.Open(name.c_str(), OPEN_READ | OPEN_SHARE_DENY_NONE)) throw Failure(OpenFailure(files, dir, name));
    Slice& slice = slices.archives[k];
    slice.first = archive.m_nFirstRecord;
    slice.count = archive.m_nRecordCount;
    for (uint32_t i = 0; i < archive.m_nRecordCount; ++i) slice.compressed += archive.IsEntryCompressed(i) ? 1 : 0;
    slice.length = archive.GetLength();
  }
  return slices;
}

Slices ReadSlices(const std::wstring& dir) { return ReadSlices(platform::CurrentFileSystem(), dir); }

Slices ReadSlices(platform::FileSystem& files) { return ReadSlices(files, std::wstring()); }

std::string CountsList(const Slices& slices) {
  std::string text;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) text += (k ? "," : "") + std::to_string(slices.archives[k].count);
  return text;
}

}  // namespace tool
