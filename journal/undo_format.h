// The undo file: a rollback journal of one apply, and its format. Everything the apply can
// overwrite is known before it starts from the index records and entry
// headers alone (no entry is decompressed): the stored bytes of the plain
// entries and motion blocks it writes, the index records its expansions
// rewrite, the archives' lengths. The undo file holds their original bytes
// and is on stable storage before the first change; undo checks that the
// installation is the one it was made for and in a state this apply (whole
// or stopped part way) can have left, then writes the bytes back.
//
// Layout (integers little-endian), version 3:
//   "LINKUNDO", u32 version (3), u32 n + n bytes: the patch's file name,
//   u64 creation time (seconds since 1970),
//   u64 d + d bytes: the write data, the bytes the apply's writes put into
//     the archives, each span of the patch they come from once (however
//     many entries write it),
//   five archives: u64 original length, u64 longest length the apply can
//     leave, u32 first index record, u32 record count (its slice),
//     u32 range count, then per range (ascending, disjoint, inside the
//     original length): u64 offset, u64 length, the range's original bytes,
//     u32 write count, per write of the apply into it (in run order): u64
//     offset, u64 length, u64 where its bytes start in the write data,
//   u32 expansion count, per expansion: u32 archive, u32 entry, u32 size,
//   u64 index length + the index's original bytes,
//   u32 CRC-32 of everything before it.
// Version 2 (still read) has no write data: each write holds its bytes
// after its length instead of their place, so that a patch whose entries
// repeat one block made an undo file as many times that block's size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/game_files.h"
#include "journal/mods_folder.h"
#include "install/installation.h"
#include "patch/expected_counts.h"
#include "dryrun/overlay_fs.h"

namespace tool {


// One write of the apply into a range, in run order: length bytes at offset
// of the archive, the bytes at data of the undo data's writeData.
struct UndoWrite {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t data = 0;
};

struct UndoRange {
  uint64_t offset = 0;
  ByteVector original;          // the bytes before the apply
  std::vector<UndoWrite> writes;  // the apply's writes into it, in run order
};

struct UndoArchive {
  uint64_t originalLength = 0;
  uint64_t longestLength = 0;  // with every planned expansion done
  uint32_t firstRecord = 0;
  uint32_t recordCount = 0;
  std::vector<UndoRange> ranges;
};

// An entry the apply expands: its record moves to a plain copy of size bytes
// appended to its archive.
struct UndoExpansion {
  uint32_t archive = 0;
  uint32_t entry = 0;
  uint32_t size = 0;
};

struct UndoData {
  std::string patchName;
  uint64_t createdTime = 0;
  UndoArchive archives[ARCHIVE_COUNT];
  std::vector<UndoExpansion> expansions;
  ByteVector index;  // LINKDATA.idx before the apply, whole
  ByteVector writeData;  // the bytes of the writes, shared where they repeat

  // Whether the apply changes anything at all.
  bool Changes() const;
  // The first of the bytes a write puts into its archive.
  const uint8_t* Bytes(const UndoWrite& write) const { return writeData.data() + write.data; }
  // Adds a write of bytes into range, storing its bytes at the end of the
  // write data (tests and older undo files).
  void AddWrite(UndoRange* range, uint64_t offset, const ByteVector& bytes);
};

ByteVector EncodeUndo(const UndoData& undo);
// False with a message for a damaged or foreign file.
bool DecodeUndo(const ByteVector& bytes, UndoData* undo, std::string* error);

// What holds between the parts of an undo file that an apply wrote: the
// slices follow one another inside the index, each expansion names a
// compressed record of its slice once, and each archive's longest length is
// where its expansions, appended in order, end. DecodeUndo checks it; false
// with a message when it does not hold.
bool CheckUndo(const UndoData& undo, std::string* error);

// Another undo file beside the archives, for naming the patch that stands in
// the way of an undo. Where the ledger tells what it is, its role says so;
// otherwise (an undo file found beside the archives) what it is, is guessed
// from the bytes.
enum class UndoRole {
  Guess,      // installed or undone: told from the files
  Later,      // installed, applied after the one undone
  Removed,    // uninstalled: what its removal cut away and restored is allowed for
  Earlier,    // installed before the one undone: allowed for as Removed (its own
              // removal may have stopped part way)
};
// An undo file's data is shared, never copied: a command that checks each
// of many mods against the others decodes each journal once.
struct NamedUndo {
  std::wstring path;
  std::shared_ptr<const UndoData> undo;  // never null
  UndoRole role = UndoRole::Guess;
};

// Reads and decodes the undo file at path; Failure on failure.
UndoData ReadUndoFile(const std::wstring& path);
// Writes the undo file name of the installation (a name inside it, or an
// absolute path) as a new file (WriteNewFile: never over an existing one,
// nor onto one of its game files), on stable storage when this returns; and
// reads one. Failure on failure, naming the file as given.
void WriteUndoFile(Installation& installation, const std::wstring& name, const UndoData& undo);
UndoData ReadUndoFile(Installation& installation, const std::wstring& name);
// A file named *.undo beside the archives that is no undo file this tool
// can use: why not.
struct DamagedUndo {
  std::wstring path;
  std::string error;
};
// The undo files in the installation's folder that decode, each named by
// its absolute path; the others go to *damaged (when given), in name order.
// With folder, those in that folder of the installation instead. A link is
// not followed. A file whose name (inside the installation, as
// "linkpatch-mods/a.undo") skip accepts is passed over unread.
std::vector<NamedUndo> UndoFilesHere(Installation& installation, std::vector<DamagedUndo>* damaged = nullptr,
                                     const std::wstring& folder = std::wstring(),
                                     const std::function<bool(const std::wstring&)>& skip = nullptr);

}  // namespace tool
