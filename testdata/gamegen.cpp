/*
 * Builds synthetic game archives and their index from seeds. Entries are made plain or compressed,
 * placed on 2048-byte boundaries and described by 32-byte index records, archive after archive.
 * One path holds a whole Installation in memory: LayOut computes the offsets, and
 * InstallationFileBytes and WriteInstallation turn it into files. The other,
 * StreamSampleInstallation, makes the sample entries one at a time and passes the bytes to a
 * callback. Both follow the same layout rules, so a change to one must be made in the other.
 */
#include "testdata/gamegen.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>

#include "archive/archive_file.h"
#include "archive/game_files.h"
#include "base/coding.h"
#include "io/file_bytes.h"
#include "testdata/random.h"

namespace gamegen {
namespace {


}  // namespace

Bytes MakeContents(size_t n, uint32_t seed) {
  static const char* const kPhrases[] = {"vertex", "texture", "model_", "anim", "\x00\x00\x00\x01",
                                         "LINK", "frame", "\xff\xff"};
  Random random(seed * 2654435761u + 0x9E3779B9u);  // near seeds, far-apart states
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    uint32_t r = random.Next();
    // 1 to 64 bytes, from bits the switch doesn't use.
    size_t run = 1 + (r >> 8) % 64;
    switch (r % 4) {
      case 0:  // a run of one byte
        out.insert(out.end(), run, static_cast<uint8_t>(r >> 16));
        break;
      case 1: {  // a phrase, repeated
        const char* phrase = kPhrases[(r >> 4) % 8];
        // 1 to 9 times, as run / 8 is at most 8.
        for (size_t k = 0; k < run / 8 + 1; ++k)
          for (const char* c = phrase; *c != '\0'; ++c) out.push_back(static_cast<uint8_t>(*c));
        break;
      }
      // Two of the four remainders land here, so about half of the steps add bytes that hardly
      // compress.
      default:  // noise
        for (size_t k = 0; k < run; ++k) out.push_back(static_cast<uint8_t>(random.Next() >> 24));
        break;
    }
  }
  // The last step may overshoot n.
  out.resize(n);
  return out;
}

// windowBits has zlib's meaning, so it also selects raw, zlib or gzip framing. Empty output means
// failure.
Bytes Deflate(const Bytes& data, int level, int windowBits, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, strategy) != Z_OK) return Bytes();
  // Sized for the worst case, so that a single deflate call can finish the stream.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool finished = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(finished ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

Bytes CompressEntry(const Bytes& contents, const ChunkOptions& options) {
  const uint64_t size = contents.size();
  const uint32_t chunkSize = options.chunkSize;
  // Rounded up: 70000 bytes in chunks of 65536 make 2 chunks, the second of 4464 bytes. chunkSize
  // must not be 0.
  const uint32_t chunkCount = size == 0 ? 0 : static_cast<uint32_t>((size + chunkSize - 1) / chunkSize);
  // Three header words, then one stored length per chunk, padded to 128 bytes: 2 chunks need 20
  // bytes and get 128. The lengths are filled in as the chunks are made.
  Bytes out(RoundUp(12 + 4ull * chunkCount, 128), 0);
  EncodeFixed32(out.data(), chunkSize);
  EncodeFixed32(out.data() + 4, chunkCount);
  EncodeFixed32(out.data() + 8, options.thirdWord);
  for (uint32_t k = 0; k < chunkCount; ++k) {
    const uint8_t* source = contents.data() + static_cast<size_t>(k) * chunkSize;
    const uLong length = static_cast<uLong>(std::min<uint64_t>(chunkSize, size - uint64_t(k) * chunkSize));
    Bytes stream(compressBound(length));
    uLongf streamLength = static_cast<uLongf>(stream.size());
    compress2(stream.data(), &streamLength, source, length, options.level);
    // Each chunk starts on a 128-byte boundary; nothing is padded after the last one.
    out.resize(RoundUp(out.size(), 128));
    uint32_t stored;
    // The 4 bytes of the lead word count too, so a chunk is compressed only if that really saves
    // space.
    if (options.rawWhenLarger && streamLength + 4 >= length) {
      stored = static_cast<uint32_t>(length);
      out.insert(out.end(), source, source + length);
    } else {
      stored = static_cast<uint32_t>(streamLength + 4);
      // A stored length equal to the output would read as raw: keep it apart.
      if (stored == length) {
        stream.resize(streamLength);
        // The buffer is first cut to the stream's real end, so the extra byte directly follows it.
        // This case arises only with rawWhenLarger off, since otherwise stored is below length
        // here.
        stream.push_back(0);
        ++stored;
        ++streamLength;
      }
      uint8_t lead[4];
      EncodeFixed32(lead, options.leadWord);
      out.insert(out.end(), lead, lead + 4);
      out.insert(out.end(), stream.begin(), stream.begin() + streamLength);
    }
    // out.data() is taken afresh, as the inserts above may have moved the buffer.
    EncodeFixed32(out.data() + 12 + 4 * k, stored);
  }
  return out;
}

Bytes MotionEntry(uint32_t blockCount, const Bytes& block, size_t tailBytes, uint32_t seed) {
  // Rounds 4 * blockCount + 4 up to a multiple of 16: 3 blocks give 16, 4 give 32. The result is
  // at least 16, so the three words below always fit.
  const size_t blockAt = (4 * blockCount + 19) & ~size_t(15);
  Bytes out = MakeContents(blockAt, seed);
  EncodeFixed32(out.data(), blockCount);
  EncodeFixed32(out.data() + 4, 0x3C00);
  EncodeFixed32(out.data() + 8, 0x4800);
  out.insert(out.end(), block.begin(), block.end());
  // Another seed, so the tail doesn't repeat the bytes at the start.
  Bytes tail = MakeContents(tailBytes, seed + 1);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Entry PlainEntry(Bytes contents) {
  Entry entry;
  // The size must be read before contents is moved away.
  entry.size = contents.size();
  entry.stored = std::move(contents);
  return entry;
}

Entry CompressedEntry(const Bytes& contents, const ChunkOptions& options) {
  Entry entry;
  entry.size = contents.size();
  entry.stored = CompressEntry(contents, options);
  entry.compressed = true;
  return entry;
}

std::vector<Record> LayOut(const Installation& installation) {
  std::vector<Record> records;
  for (const auto& archive : installation.archives) {
    uint64_t position = 0;
    for (size_t k = 0; k < archive.size(); ++k) {
      // An empty first entry leaves position at 0, and the entry after it must not share that
      // offset.
      if (k > 0 && position == 0) position = 2048;
      const Entry& e = archive[k];
      records.push_back(Record{position, e.size, e.stored.size(), e.compressed ? 1u : 0u});
      // Stored sizes of 3000 and 10 give offsets 0 and 4096, and the next entry would start at
      // 6144.
      position = RoundUp(position + e.stored.size(), 2048);
    }
  }
  return records;
}

std::vector<std::pair<std::string, Bytes>> InstallationFileBytes(const Installation& installation) {
  std::vector<std::pair<std::string, Bytes>> files;
  const std::vector<Record> records = LayOut(installation);
  Bytes index(records.size() * 32);
  for (size_t r = 0; r < records.size(); ++r) {
    const Record& record = records[r];
    EncodeIndexRecord(IndexRecord{record.offset, record.size, record.storedSize, record.compressed}, &index[r * 32]);
  }
  // Runs on across the archives, in the same order in which LayOut added the records.
  size_t r = 0;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    Bytes archive;
    for (const Entry& e : installation.archives[k]) {
      // Fills the gap before the entry with zeros. Offsets never lie below the current size, so no
      // bytes are cut off.
      archive.resize(records[r++].offset, 0);
      archive.insert(archive.end(), e.stored.begin(), e.stored.end());
    }
    archive.resize(RoundUp(archive.size(), 2048), 0);
    files.emplace_back(GameFileName(k), std::move(archive));
  }
  files.emplace_back(GameFileName(GAME_INDEX_FILE), std::move(index));
  return files;
}

bool WriteInstallation(const std::filesystem::path& dir, const Installation& installation,
                       std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Stops at the first file that fails; those written before it stay.
  for (const auto& [name, bytes] : InstallationFileBytes(installation))
    if (!tool::WriteFile(dir / name, bytes, error)) return false;
  return true;
}

SampleKind SampleEntryKind(uint32_t /*archive*/, uint32_t position, const SampleOptions& options) {
  // Changes position 0 only; the other positions keep the cycle of four.
  if (position == 0 && options.compressedFirst) return SampleKind::CompressedMotion;
  switch (position % 4) {
    case 0: return SampleKind::Plain;
    case 1: return SampleKind::Compressed;
    case 2: return SampleKind::Motion;
    default: return SampleKind::CompressedMotion;
  }
}

Entry SampleEntry(uint32_t archive, uint32_t position, const SampleOptions& options) {
  // Seeds differ between entries as long as an archive holds at most 1000 of them.
  const uint32_t seed = archive * 1000 + position;
  // From 3000 to 92999. Archive 1, position 2 has seed 1002 and size 17838; as a motion entry it
  // uses only 17838 % 4096 = 1454 of that, as its tail, after 16 bytes of head and a block of
  // 0x8400.
  const size_t size = 3000 + (seed * 7919) % 90000;
  switch (SampleEntryKind(archive, position, options)) {
    case SampleKind::Plain:
      return PlainEntry(MakeContents(size, seed));
    case SampleKind::Compressed:
      return CompressedEntry(MakeContents(size, seed));
    case SampleKind::Motion:
      return PlainEntry(MotionEntry(3 + position % 2, MakeContents(0x8400, seed), size % 4096, seed));
    case SampleKind::CompressedMotion:
      break;
  }
  return CompressedEntry(MotionEntry(3 + position % 2, MakeContents(0x8400, seed), size % 4096, seed));
}

Installation SampleInstallation(const uint32_t counts[ARCHIVE_COUNT], const SampleOptions& options) {
  Installation installation;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k)
    for (uint32_t p = 0; p < counts[k]; ++p) installation.archives[k].push_back(SampleEntry(k, p, options));
  return installation;
}

// Holds one entry and a limited batch of records, however large the installation. Index pieces
// come between archive pieces, so write must append to each file separately. An archive with a
// count of 0 gets no call.
void StreamSampleInstallation(const uint32_t counts[ARCHIVE_COUNT], const SampleOptions& options,
                              const std::function<void(uint32_t file, const uint8_t* bytes, size_t n)>& write) {
  static const uint8_t kZeros[2048] = {};
  Bytes records;  // index records not written yet
  constexpr size_t kRecordsHeld = 2048;
  for (uint32_t k = 0; k < ARCHIVE_COUNT; ++k) {
    // As LayOut lays them: on 2048-byte boundaries, no entry but the first at 0.
    uint64_t written = 0;
    for (uint32_t p = 0; p < counts[k]; ++p) {
      const Entry e = SampleEntry(k, p, options);
      uint64_t position = RoundUp(written, 2048);
      if (p > 0 && position == 0) position = 2048;
      // The gap is at most 2048 bytes, the size of kZeros.
      while (written < position) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(position - written, sizeof kZeros));
        write(k, kZeros, n);
        written += n;
      }
      write(k, e.stored.data(), e.stored.size());
      written += e.stored.size();
      records.resize(records.size() + 32);
      EncodeIndexRecord(IndexRecord{position, e.size, e.stored.size(), e.compressed ? 1u : 0u},
                        &records[records.size() - 32]);
      // A full batch is 2048 records of 32 bytes, 65536 bytes in all.
      if (records.size() >= kRecordsHeld * 32) {
        write(GAME_INDEX_FILE, records.data(), records.size());
        records.clear();
      }
    }
    // Pads the archive's end as InstallationFileBytes does.
    const uint64_t end = RoundUp(written, 2048);
    if (end > written) write(k, kZeros, static_cast<size_t>(end - written));
  }
  // The last batch, usually not full, would otherwise be lost.
  if (!records.empty()) write(GAME_INDEX_FILE, records.data(), records.size());
}

}  // namespace gamegen
