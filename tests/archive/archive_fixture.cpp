/*
 * Builds archive and index files byte by byte, so that tests know exactly what the reader under
 * test should find. Contents are cut into parts, compressed into chunks and laid out as one
 * chunked entry; ArchiveImage places such entries in an archive and keeps a record for each.
 * WriteImages then writes the archives and joins their records into one index, where the order of
 * the images decides which slice belongs to which archive. Bad requests to the builders throw
 * instead of yielding a malformed file by accident.
 */
#include "tests/archive/archive_fixture.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

#include "base/coding.h"
#include "testdata/gamegen.h"

namespace archive_test {

void PutLe32(Bytes& bytes, size_t at, uint32_t value) {
  // The size is tested first because size() - 4 would wrap for a shorter buffer. With 16 bytes, 12
  // is the last position accepted.
  if (bytes.size() < 4 || at > bytes.size() - 4) throw std::out_of_range("PutLe32 past the end");
  EncodeFixed32(bytes.data() + at, value);
}

uint32_t GetLe32(const Bytes& bytes, size_t at) {
  if (bytes.size() < 4 || at > bytes.size() - 4) throw std::out_of_range("GetLe32 past the end");
  return DecodeFixed32(bytes.data() + at);
}

Bytes IndexBytes(const std::vector<Rec>& records) {
  Bytes out(records.size() * 32);
  for (size_t r = 0; r < records.size(); ++r) {
    const uint64_t words[4] = {records[r].offset, records[r].size, records[r].storedSize, records[r].compressed};
    // Word w of record r goes to byte r * 32 + w * 8, so the size of record 2 is at byte 72.
    for (int w = 0; w < 4; ++w) EncodeFixed64(&out[r * 32 + w * 8], words[w]);
  }
  return out;
}

Bytes Contents(size_t n, uint32_t seed) { return gamegen::MakeContents(n, seed); }

Bytes ZlibChunk(const Bytes& output, uint32_t leadWord, size_t storedLength, int level) {
  // compressBound gives the worst case; compress2 then lowers length to the bytes really written,
  // and only those are copied into the chunk.
  Bytes stream(compressBound(static_cast<uLong>(output.size())));
  uLongf length = static_cast<uLongf>(stream.size());
  if (compress2(stream.data(), &length, output.data(), static_cast<uLong>(output.size()), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  Bytes chunk(4);
  PutLe32(chunk, 0, leadWord);
  chunk.insert(chunk.end(), stream.begin(), stream.begin() + length);
  if (storedLength != 0) {
    // Without this check the resize would cut the stream off instead of padding it.
    if (storedLength < chunk.size()) throw std::runtime_error("the zlib chunk is longer than asked");
    chunk.resize(storedLength, 0xC3);
  }
  return chunk;
}

std::vector<Bytes> ZlibChunks(const Bytes& contents, uint32_t chunkSize) {
  std::vector<Bytes> chunks;
  // chunkSize must not be 0, or the loop would never advance. 2500 bytes in chunks of 1000 give
  // parts of 1000, 1000 and 500; empty contents give no chunks.
  for (size_t at = 0; at < contents.size(); at += chunkSize) {
    const Bytes part(contents.begin() + at, contents.begin() + std::min(contents.size(), at + chunkSize));
    Bytes chunk = ZlibChunk(part);
    // A stored length equal to the output would make the chunk raw.
    if (chunk.size() == part.size()) chunk.push_back(0);
    chunks.push_back(chunk);
  }
  return chunks;
}

Bytes ChunkedEntry(uint32_t chunkSize, const std::vector<Bytes>& chunks, uint8_t fill, uint32_t thirdWord) {
  Bytes out(12 + 4 * chunks.size());
  PutLe32(out, 0, chunkSize);
  PutLe32(out, 4, static_cast<uint32_t>(chunks.size()));
  PutLe32(out, 8, thirdWord);
  for (size_t k = 0; k < chunks.size(); ++k) {
    PutLe32(out, 12 + 4 * k, static_cast<uint32_t>(chunks[k].size()));
  }
  for (const Bytes& chunk : chunks) {
    // Padding goes before a chunk, so nothing follows the last one. With 29 chunks header and
    // table fill exactly 128 bytes; with 30 they take 132 and the first chunk moves to 256.
    out.resize(RoundUp(out.size(), 128), fill);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

void WriteAt(const fs::path& path, uint64_t position, const Bytes& bytes) {
  if (!fs::exists(path)) testing_support::WriteBytes(path, {});
  if (fs::file_size(path) < position) fs::resize_file(path, position);
  // Opening for both in and out keeps the existing bytes but does not create a file, which is why
  // it was created above.
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(position));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

Bytes ReadAt(const fs::path& path, uint64_t position, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(position));
  Bytes out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  // Near the end of the file the result is shorter than n, and it is empty when the file can't be
  // opened.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

ArchiveImage::ArchiveImage() { AddPlain(Contents(16, 1)); }

uint32_t ArchiveImage::Add(const Bytes& stored, uint64_t size, bool compressed) {
  // After the 16 bytes of entry 0 the next entry starts at 2048; if that one holds 5000 bytes, the
  // following starts at 8192. Later offsets are never 0, which would start another slice.
  const uint64_t offset = records.empty() ? 0 : RoundUp(bytes.size(), 2048);
  bytes.resize(offset, 0);
  bytes.insert(bytes.end(), stored.begin(), stored.end());
  records.push_back(Rec{offset, size, stored.size(), compressed ? 1u : 0u});
  return static_cast<uint32_t>(records.size() - 1);
}

uint32_t ArchiveImage::AddCompressed(const Bytes& contents, uint32_t chunkSize) {
  return Add(ChunkedEntry(chunkSize, ZlibChunks(contents, chunkSize)), contents.size(), true);
}

void ArchiveTest::WriteIndex(const std::vector<Rec>& records) {
  testing_support::WriteBytes(IndexPath(), IndexBytes(records));
}

void ArchiveTest::WriteImages(const std::vector<ArchiveImage>& images) {
  std::vector<Rec> all;
  for (size_t k = 0; k < images.size(); ++k) {
    testing_support::WriteBytes(ArchivePath(static_cast<int>(k)), images[k].bytes);
    // Each image's first record has offset 0, so image k becomes slice k, matching the digit in
    // its archive's name.
    all.insert(all.end(), images[k].records.begin(), images[k].records.end());
  }
  WriteIndex(all);
}

bool ArchiveTest::Open(CZORVAFile_BIN_QX4& archive, int k, uint32_t flags) {
  return archive.Open(ArchivePath(k).wstring().c_str(), flags);
}

}  // namespace archive_test
