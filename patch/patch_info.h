// What a patch says about itself, for the tool only: its name, version,
// author and description, a CRC-32 of its entry table and of every data
// block, and where the builder knew it a CRC-32 of each target entry's plain
// contents before the patch. The patcher never reads it.
//
// The block lies between the entry table and the trailer, where nothing the
// patcher reads or checks can reach it. It ends with a 24-byte footer:
//   u32 bodyLength, u32 CRC-32 of the body, "linkpatch:about1" (16 bytes)
// and the body before it (u32 little-endian throughout):
//   u32 format (1), u32 flags (0),
//   four texts (u32 length, UTF-8 bytes): name, version, author, description,
//   u32 CRC-32 of the entry table, u32 entryCount,
//   per table entry: u32 data CRC-32, u32 flags (bit 0: original known),
//                    u32 original plain contents' CRC-32, u32 original size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crc32.h"
#include "patch/payload.h"

namespace tool {

extern const char g_aboutMarker[16];  // "linkpatch:about1", no terminator
constexpr uint32_t ABOUT_FOOTER_SIZE = 24;
constexpr uint32_t ABOUT_FORMAT = 1;
constexpr uint32_t ABOUT_ORIGINAL_KNOWN = 1;

struct EntryIntegrity {
  uint32_t dataCrc = 0;       // of the data block (0 for an empty one)
  bool originalKnown = false;
  uint32_t originalCrc = 0;   // of the target's plain contents before the patch
  uint32_t originalSize = 0;
};

struct PatchInfo {
  std::string name, version, author, description;
  uint32_t tableCrc = 0;
  std::vector<EntryIntegrity> entries;  // one per table entry
};

// Why text can't be one of the texts a patch is built with, or empty when it
// can: the texts are UTF-8 and hold no control character (U+0000..U+001F,
// DEL, U+0080..U+009F), but for the line ends (\n) of a text of several
// lines (lines: the description). Says where: "is not UTF-8 (byte 0xFF at
// 3)", "holds a control character (U+001B at 3)". A patch read from a file
// may hold anything: its reader escapes what it shows.
std::string InfoTextFault(std::string_view text, bool lines);

// The whole block, footer included.
std::vector<uint8_t> EncodePatchInfo(const PatchInfo& info);

// Puts the block into a patch that BuildPatch made, between its entry table
// and its trailer, with the CRC-32 of the table and of every data block
// taken from the patch itself. info's entries give what is known of the
// targets' original contents: one per table entry, or none. False with a
// message when the patch would reach 4 GiB.
bool AddPatchInfo(std::vector<uint8_t>* patch, PatchInfo info, std::string* error);

enum class InfoStatus {
  Absent,   // no marker before the trailer: a patch made without one
  Ok,
  Damaged,  // the marker is there, but the block is cut, changed or doesn't fit the table
};

// Finds and decodes the block of an open patch file whose payload is valid
// (payload as ReadPayload read it). Reads only bytes between the entry
// table's end and the trailer. File errors raise.
InfoStatus ReadPatchInfo(CFile& file, const Payload& payload, PatchInfo* info);

// A patch's block read from its file; Failure when the file can't be
// opened. *payloadOk tells whether the file carries a valid payload at all.
InfoStatus ReadPatchInfoFile(const std::wstring& path, PatchInfo* info, bool* payloadOk = nullptr);

// Checks the table and every data block of the patch at path against its
// CRCs. Throws Failure "damaged patch: entry #N" (or "...: entry table",
// "...: information block") before anything is written; nothing happens
// for a patch without a block. Returns the block's status.
InfoStatus VerifyPatch(const std::wstring& path, PatchInfo* info = nullptr);

}  // namespace tool
