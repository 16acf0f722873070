// Undo files: what an apply changes in an installation, saved before it
// changes anything, so that the installation can be put back byte for byte.
//
// Layout (integers little-endian):
//   "LINKUNDO", u32 version (1), u32 n + n bytes: the patch's file name,
//   u64 creation time (seconds since 1970), u32 file count, then per file:
//     u32 n + n bytes: its name ("LINKDATA0.BIN".."LINKDATA4.BIN", "LINKDATA.idx"),
//     u64 original length, u64 applied length, u32 range count, then per range
//     (ascending, disjoint): u64 offset, u64 length, u32 CRC-32 of the
//     applied bytes [offset, min(offset + length, applied length)), and the
//     original bytes [offset, min(offset + length, original length)),
//   u32 CRC-32 of everything before it.
// A range is a run of bytes the apply writes: entry data, the fill and
// copies an expansion appends, and the index records it rewrites.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/dry_run.h"

namespace tool {

struct UndoRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t appliedCrc = 0;
  ByteVector original;  // the bytes before the apply, up to the original length
};

struct UndoFileRecord {
  std::string name;
  uint64_t originalLength = 0;
  uint64_t appliedLength = 0;
  std::vector<UndoRange> ranges;
};

struct UndoData {
  std::string patchName;
  uint64_t createdTime = 0;
  std::vector<UndoFileRecord> files;
};

ByteVector EncodeUndo(const UndoData& undo);
// False with a message for a damaged or foreign file.
bool DecodeUndo(const ByteVector& bytes, UndoData* undo, std::string* error);

// The undo data of a dry run made in the current directory: every game file
// that exists, with the original bytes of every range the run would write
// and the checksums of what it would leave there. File errors raise.
UndoData PlanUndo(const std::string& patchName, const DryRun& dry);
// Replaces the applied lengths and checksums by those of the files as they
// are now (after a run that did not end as its dry run). File errors raise.
void RecordCurrentState(UndoData* undo);
// Empty when the installation in the current directory is as the apply left
// it; otherwise what differs. File errors raise.
std::string DifferenceFromApplied(const UndoData& undo);

enum class UndoOutcome { Restored, Refused };
// Opens every file exclusively, checks it is as the apply left it (unless
// force), then writes the original bytes back and truncates each file to its
// original length, the index first. *problem says why it refused.
UndoOutcome Restore(const UndoData& undo, bool force, std::string* problem);

// Writes the undo file as a new file (WriteNewFile: never over an existing
// one), on stable storage when this returns. UsageError on failure.
void WriteUndoFile(const std::wstring& path, const UndoData& undo);
// Reads and decodes an undo file; UsageError on failure.
UndoData ReadUndoFile(const std::wstring& path);

}  // namespace tool
