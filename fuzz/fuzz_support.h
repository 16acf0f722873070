// Shared pieces of the fuzz targets: game files held in memory, a small
// game, and the check that stops a target on a broken invariant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "patch/expected_counts.h"
#include "archive/archive_file.h"
#include "tests/support/memory_file_system.h"
#include "testdata/gamegen.h"
#include "base/bytes.h"

namespace fuzzing {

using Bytes = ByteVector;

// Reports what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Broken(const char* what);
inline void Require(bool holds, const char* what) {
  if (!holds) Broken(what);
}

// The five archives and the index of an installation, as files in memory.
std::map<std::wstring, Bytes> InstallationFiles(const gamegen::Installation& installation);

// The 32 little-endian bytes of each record, back to back.
Bytes IndexBytes(const std::vector<IndexRecord>& records);

// A small game with plain, compressed (several chunks), motion and
// compressed motion entries; its record counts serve both layouts.
struct SmallGame {
  gamegen::Installation installation;
  std::map<std::wstring, Bytes> files;
  ExpectedCounts counts;
};
const SmallGame& TheSmallGame();

// The memory file system every target uses, installed on first use.
testing_support::MemoryFileSystem& Files();

// Archive bytes and one record, for the targets that look at one entry: the
// input's first 32 bytes are the record, the rest the archive. The index
// holds the record alone when its offset is 0, else behind a first record
// at offset 0; EntryInput's entry is the record's position in archive 0.
struct EntryInput {
  IndexRecord record;
  Bytes archive;
  uint32_t entry;
};
// False when the input is shorter than a record; otherwise its files are in
// place and archive is open on them.
bool SetUpEntryInput(const uint8_t* data, size_t size, EntryInput* input, CZORVAFile_BIN_QX4* archive);
// The input that SetUpEntryInput takes apart into record and archive.
Bytes MakeEntryInput(const IndexRecord& record, const Bytes& archive);

}  // namespace fuzzing
