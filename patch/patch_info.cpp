/*
 * Writes, finds and checks the block of descriptive texts and CRCs that sits just before a patch's
 * trailer. AddPatchInfo computes the CRCs from the finished patch and inserts what EncodePatchInfo
 * serializes. ReadPatchInfo works backwards from the end of the file: footer, then body length,
 * then body, which DecodeBody parses. VerifyPatch builds on that and compares the table and the
 * data blocks with the stored CRCs. The encoder and DecodeBody must keep the same field order.
 */
#include "patch/patch_info.h"

#include <cstring>
#include <memory>

#include "archive/file_crc.h"
#include "base/coding.h"
#include "base/error.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace tool {

const char g_aboutMarker[16] = {'l', 'i', 'n', 'k', 'p', 'a', 't', 'c', 'h', ':', 'a', 'b', 'o', 'u', 't', '1'};

namespace {

// Fills *info as it goes, so after false it may hold part of the block.
bool DecodeBody(const uint8_t* p, size_t n, PatchInfo* info) {
  ByteReader r(p, n);
  const uint32_t format = r.U32();
  const uint32_t flags = r.U32();
  // Format 1 has no block flags and one entry flag: a word with other bits
  // set is no block of this format (it would not read back as written).
  if (!r.Ok() || format != ABOUT_FORMAT || flags != 0) return false;
  for (std::string* text : {&info->name, &info->version, &info->author, &info->description}) *text = r.Text();
  info->tableCrc = r.U32();
  const uint32_t count = r.U32();
  // The records must fill the rest of the body exactly, 16 bytes each. Checking this before the
  // assign also keeps a wrong count from asking for a huge allocation; the 64-bit product can't
  // wrap.
  if (!r.Ok() || r.Left() != uint64_t(count) * 16) return false;
  info->entries.assign(count, EntryIntegrity());
  for (EntryIntegrity& e : info->entries) {
    e.dataCrc = r.U32();
    const uint32_t entryFlags = r.U32();
    e.originalCrc = r.U32();
    e.originalSize = r.U32();
    if ((entryFlags & ~ABOUT_ORIGINAL_KNOWN) != 0) return false;
    e.originalKnown = (entryFlags & ABOUT_ORIGINAL_KNOWN) != 0;
  }
  return r.Ok();
}

uint64_t TableEnd(const Payload& payload) {
  return uint64_t(payload.trailer.entryTableOffset) + uint64_t(payload.trailer.entryCount) * PATCH_ENTRY_SIZE;
}

// The ranges are half-open, so ones that merely touch don't overlap: for [10, 20) and [20, 30) the
// second test, 20 < 20, fails.
bool Overlaps(uint64_t begin, uint64_t end, uint64_t otherBegin, uint64_t otherEnd) {
  return begin < otherEnd && otherBegin < end;
}

// Whether [begin, end) holds no byte of the table or of a data block.
bool OutsidePayload(const Payload& payload, uint64_t begin, uint64_t end) {
  if (Overlaps(begin, end, payload.trailer.entryTableOffset, TableEnd(payload))) return false;
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    // An empty block is passed over because Overlaps would report an empty range lying inside
    // [begin, end), though it holds no byte.
    if (e.dataLength != 0 && Overlaps(begin, end, e.dataOffset, uint64_t(e.dataOffset) + e.dataLength)) return false;
  }
  return true;
}

void Damaged(const std::string& what) { throw Failure("damaged patch: " + what); }

}  // namespace

// Goes through the text by code point and stops at the first fault; the position it reports is a
// byte offset, not a character count.
std::string InfoTextFault(std::string_view text, bool lines) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    const size_t length = ::DecodeUtf8(text, i, &c);
    if (length == 0) {
      const uint8_t b = static_cast<uint8_t>(text[i]);
      return std::string("is not UTF-8 (byte 0x") + kHex[b >> 4] + kHex[b & 0xF] + " at " + std::to_string(i) + ")";
    }
    // The characters refused here are all below U+00A0, so two hex digits are enough: 0x1B prints
    // as "1" and "B".
    if ((c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) && !(lines && c == '\n'))
      return std::string("holds a control character (U+00") + kHex[c >> 4] + kHex[c & 0xF] + " at " +
             std::to_string(i) + ")";
    i += length;
  }
  return std::string();
}

// The footer comes last so that a reader can find it from the end of the file without knowing how
// long the body is.
std::vector<uint8_t> EncodePatchInfo(const PatchInfo& info) {
  ByteVector body;
  ByteWriter w(&body);
  w.U32(ABOUT_FORMAT);
  w.U32(0);
  for (const std::string* text : {&info.name, &info.version, &info.author, &info.description}) w.Text(*text);
  w.U32(info.tableCrc);
  w.U32(static_cast<uint32_t>(info.entries.size()));
  for (const EntryIntegrity& e : info.entries) {
    w.U32(e.dataCrc);
    // The original's CRC and size are written even when this flag is 0; the flag alone tells
    // whether they mean anything.
    w.U32(e.originalKnown ? ABOUT_ORIGINAL_KNOWN : 0);
    w.U32(e.originalCrc);
    w.U32(e.originalSize);
  }
  // The footer goes into a copy, so the length and CRC below are those of the body alone.
  ByteVector block = body;
  ByteWriter footer(&block);
  footer.U32(static_cast<uint32_t>(body.size()));
  footer.U32(Crc32(body.data(), body.size()));
  footer.Raw(reinterpret_cast<const uint8_t*>(g_aboutMarker), sizeof g_aboutMarker);
  return block;
}

// The patch must end with its trailer, as BuildPatch leaves it: the table offset and entry count
// are read from there. When this returns false the patch is unchanged.
bool AddPatchInfo(std::vector<uint8_t>* patch, PatchInfo info, std::string* error) {
  const size_t trailer = patch->size() - PATCH_TRAILER_SIZE;
  const uint32_t tableOffset = DecodeFixed32(patch->data() + trailer + 8);
  const uint32_t count = DecodeFixed32(patch->data() + trailer + 12);
  // With nothing known of the originals, each table entry gets a default record, whose
  // originalKnown is false.
  if (info.entries.empty()) info.entries.resize(count);
  if (info.entries.size() != count) {
    *error = "the patch information does not match its entry table";
    return false;
  }
  info.tableCrc = Crc32(patch->data() + tableOffset, size_t(count) * PATCH_ENTRY_SIZE);
  for (uint32_t n = 0; n < count; ++n) {
    const PatchEntry e = DecodePatchEntry(patch->data() + tableOffset + size_t(n) * PATCH_ENTRY_SIZE);
    info.entries[n].dataCrc = e.dataLength == 0 ? 0 : Crc32(patch->data() + e.dataOffset, e.dataLength);
  }
  const std::vector<uint8_t> block = EncodePatchInfo(info);
  if (patch->size() + uint64_t(block.size()) > UINT32_MAX) {
    *error = "the patch would be 4 GiB or larger; its offsets are 32-bit";
    return false;
  }
  // Only the trailer moves, so the offsets stored in the table and trailer stay right. With a
  // table ending at 1094, two entries and four empty texts, the body is 32 + 2 * 16 = 64 bytes and
  // the block 88: the trailer moves from 1094 to 1182.
  patch->insert(patch->begin() + static_cast<std::ptrdiff_t>(trailer), block.begin(), block.end());
  return true;
}

// Up to the marker comparison a failed test means Absent; once the marker is found, a failed test
// means Damaged.
InfoStatus ReadPatchInfo(CFile& file, const Payload& payload, PatchInfo* info) {
  const uint64_t length = payload.fileLength;
  if (length < PATCH_TRAILER_SIZE + ABOUT_FOOTER_SIZE) return InfoStatus::Absent;
  // For a file of 1206 bytes the footer starts at 1158; a body of 64 bytes then starts at 1094.
  // The length test above keeps this from wrapping.
  const uint64_t footer = length - PATCH_TRAILER_SIZE - ABOUT_FOOTER_SIZE;
  // A marker among the table's or a data block's bytes is theirs, not ours.
  if (!OutsidePayload(payload, footer, footer + ABOUT_FOOTER_SIZE)) return InfoStatus::Absent;
  uint8_t bytes[ABOUT_FOOTER_SIZE];
  file.Seek(static_cast<int64_t>(footer), CFile::begin);
  if (file.Read(bytes, sizeof bytes) != sizeof bytes) return InfoStatus::Absent;
  if (std::memcmp(bytes + 8, g_aboutMarker, sizeof g_aboutMarker) != 0) return InfoStatus::Absent;

  const uint32_t bodyLength = DecodeFixed32(bytes);
  // The first test must stay first: it keeps footer - bodyLength from wrapping below zero.
  if (bodyLength > footer || !OutsidePayload(payload, footer - bodyLength, footer)) return InfoStatus::Damaged;
  std::unique_ptr<uint8_t[]> body = AllocateBuffer(bodyLength);
  file.Seek(static_cast<int64_t>(footer - bodyLength), CFile::begin);
  if (file.Read(body.get(), bodyLength) != bodyLength) return InfoStatus::Damaged;
  if (Crc32(body.get(), bodyLength) != DecodeFixed32(bytes + 4)) return InfoStatus::Damaged;
  // The counts must agree because VerifyPatch indexes both entry arrays with the same n.
  if (!DecodeBody(body.get(), bodyLength, info) || info->entries.size() != payload.trailer.entryCount)
    return InfoStatus::Damaged;
  return InfoStatus::Ok;
}

// Absent is returned both for a patch without a block and for a file without a valid payload;
// *payloadOk tells them apart.
InfoStatus ReadPatchInfoFile(const std::wstring& path, PatchInfo* info, bool* payloadOk) {
  CFile file;
  OpenOrFail(file, path);
  Payload payload;
  const bool ok = ReadPayload(file, &payload) == PayloadStatus::Ok;
  if (payloadOk != nullptr) *payloadOk = ok;
  return ok ? ReadPatchInfo(file, payload, info) : InfoStatus::Absent;
}

// The information block is checked first, since the CRCs that the table and data are compared with
// come from it. *result is set only when everything matched; on Absent or a throw it keeps its old
// value.
InfoStatus VerifyPatch(const std::wstring& path, PatchInfo* result) {
  CFile file;
  OpenOrFail(file, path);
  Payload payload;
  if (ReadPayload(file, &payload) != PayloadStatus::Ok) return InfoStatus::Absent;  // the run says what is wrong
  PatchInfo info;
  const InfoStatus status = ReadPatchInfo(file, payload, &info);
  if (status == InfoStatus::Absent) return status;
  if (status == InfoStatus::Damaged) Damaged("information block");
  uint32_t crc = 0;
  if (!FileCrc(file, payload.trailer.entryTableOffset, uint64_t(payload.trailer.entryCount) * PATCH_ENTRY_SIZE, &crc) ||
      crc != info.tableCrc)
    Damaged("entry table");
  for (uint32_t n = 0; n < payload.trailer.entryCount; ++n) {
    const PatchEntry& e = payload.entries[n];
    if (e.dataLength == 0) continue;
    // The bounds are tested before the CRC because ReadPayload doesn't check where data blocks
    // lie.
    if (!DataBlockInFile(e, payload.fileLength) || !FileCrc(file, e.dataOffset, e.dataLength, &crc) ||
        crc != info.entries[n].dataCrc)
      Damaged("entry #" + std::to_string(n));
  }
  if (result != nullptr) *result = info;
  return status;
}

}  // namespace tool
