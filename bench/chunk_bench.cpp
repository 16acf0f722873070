/*
 * Compares the project's chunk expansion with zlib's uncompress, entirely in memory. Seeded
 * generators make chunks of different character, each is deflated under several zlib settings, and
 * Layout packs the streams into one compressed entry. That entry is first expanded and compared
 * byte for byte with the contents; only then does timing start, first per kind of content and then
 * over the whole set. The timing loops ignore return values and write over the same output buffer,
 * so the check has to come before them.
 */
#include "bench/chunk_bench.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/coding.h"
#include "archive/entry_reader.h"
#include "archive/inflate.h"
#include "bench/measure.h"
#include "testdata/gamegen.h"
#include "base/bytes.h"

namespace bench {
namespace {

using Bytes = ByteVector;
// The contents size of each chunk. The generators must return exactly this many bytes, because the
// comparison and the offsets into the output buffer count in steps of it.
constexpr uint32_t CHUNK = 128 * 1024;

// A xorshift generator: the same seed gives the same sequence, so a chunk can be made again
// identically on each run.
class Random {
 public:
  // The + 1 makes seed 0 start from state 1. A state of 0 would stay 0 through the shifts and xors
  // below, and Next would return nothing but zeros.
  explicit Random(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    // Returns bits 11 to 42 of the state; the lowest bits are dropped.
    return static_cast<uint32_t>(m_state >> 11);
  }

 private:
  uint64_t m_state;
};

// Words of two to nine letters, some far more common than others, in
// sentences and lines.
Bytes Text(uint32_t seed) {
  Random r(seed);
  std::vector<std::string> words;
  for (int k = 0; k < 400; ++k) {
    std::string w;
    const int n = 2 + r.Next() % 8;
    // The sum of the two draws runs from 0 to 26 and min holds it at 25, the last letter. Middle
    // sums come up more often than the ends, which gives the uneven letter frequencies that
    // Huffman coding profits from.
    for (int c = 0; c < n; ++c) w.push_back(static_cast<char>("etaoinshrdlucmfwypvbgkqjxz"[std::min(25u, r.Next() % 16 + r.Next() % 12)]));
    words.push_back(w);
  }
  Bytes out;
  size_t line = 0;
  while (out.size() < CHUNK) {
    const uint32_t pick = r.Next();
    // Squaring bends an even draw towards low indices: 100 becomes 25, 200 becomes 100 and 399
    // becomes 398. Half of the picks therefore land among the first 100 words, and the index stays
    // within the 400.
    const std::string& w = words[(pick % 400) * (pick % 400) / 400];  // skewed towards the first
    out.insert(out.end(), w.begin(), w.end());
    line += w.size() + 1;
    const uint32_t p = r.Next() % 16;
    out.push_back(p == 0 ? '.' : p == 1 ? ',' : ' ');
    if (line > 70) {
      out.push_back('\n');
      line = 0;
    }
  }
  // The loop ends on a whole word and may overshoot, so the surplus is cut off.
  out.resize(CHUNK);
  return out;
}

// Machine code: opcodes from a small set, register bytes, small and large
// displacements, calls to a few hundred addresses, some sequences recurring.
Bytes Binary(uint32_t seed) {
  Random r(seed);
  static const uint8_t ops[] = {0x48, 0x89, 0x8B, 0xE8, 0x83, 0xC3, 0x55, 0x5D, 0x0F, 0x85, 0x74, 0xFF, 0x41, 0x31};
  std::vector<uint32_t> targets(300);
  for (uint32_t& t : targets) t = r.Next() % 0x400000;
  Bytes out;
  while (out.size() < CHUNK) {
    const uint32_t x = r.Next();
    // The size condition gives the copy something to reach back to; before that, such a draw falls
    // through to the plain opcode case.
    if (x % 7 == 0 && out.size() > 64) {  // an earlier sequence again
      // Picks a start between 1 and the last byte written, at most 20,000 bytes back. That is
      // inside a 32 KiB deflate window but mostly outside the 512-byte one.
      const size_t from = out.size() - 1 - r.Next() % std::min<size_t>(out.size() - 1, 20000);
      const size_t n = 4 + r.Next() % 24;
      // The source may run into bytes this loop has just added. Starting 2 bytes from the end with
      // n = 6 repeats those two bytes three times.
      for (size_t k = 0; k < n; ++k) out.push_back(out[from + k]);
    } else if (x % 7 == 1) {
      out.push_back(0xE8);
      // The distance from the current position to the target, taken modulo 2^32, so a target
      // further back gives a large value: 0x1000 - 0x1100 is 0xFFFFFF00. Calls to the same address
      // thus differ in their bytes. It is written low byte first.
      const uint32_t t = targets[r.Next() % targets.size()] - static_cast<uint32_t>(out.size());
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(t >> (8 * k)));
    } else {
      out.push_back(ops[x % sizeof ops]);
      out.push_back(static_cast<uint8_t>(0xC0 | (x >> 8) % 64));
      if (x & 0x10000) out.push_back(static_cast<uint8_t>(r.Next() % 32 * 8));
    }
  }
  out.resize(CHUNK);
  return out;
}

// Fixed-size records: an id counting up, a type from a few, floats near
// each other, a name.
Bytes Records(uint32_t seed) {
  Random r(seed);
  Bytes out;
  for (uint32_t id = 1000; out.size() < CHUNK; ++id) {
    // Zeroed for each record, so the bytes after the name are zeros and not left over from the
    // record before.
    uint8_t rec[48] = {};
    EncodeFixed32(rec, id);
    EncodeFixed32(rec + 4, r.Next() % 6);
    for (int k = 0; k < 4; ++k) {
      // Stays within about 1.55 above id / 4: record 1000 gets values from 250.0 to 251.55.
      // Neighbouring records therefore share their high bytes while the low ones vary.
      float f = static_cast<float>(id) * 0.25f + static_cast<float>(r.Next() % 100) / 64.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      EncodeFixed32(rec + 8 + 4 * k, bits);
    }
    std::snprintf(reinterpret_cast<char*>(rec + 24), 24, "item_%u_%c", id % 97, 'a' + static_cast<int>(r.Next() % 26));
    out.insert(out.end(), rec, rec + 48);
  }
  // 128 KiB is not a multiple of 48: 2,730 records fill 131,040 bytes and only the first 32 bytes
  // of the next are kept.
  out.resize(CHUNK);
  return out;
}

// 16-bit stereo samples of two tones and a little noise.
Bytes Audio(uint32_t seed) {
  Random r(seed);
  Bytes out;
  for (uint32_t n = 0; out.size() < CHUNK; ++n) {
    for (double f : {440.0, 660.0}) {
      // The noise lies between -32 and 31, so the sum stays near 9,000 at most and fits 16 bits.
      // The two tones alternate as the two channels of each sample pair.
      const double v = 9000 * std::sin(2 * 3.14159265 * f * n / 44100) + static_cast<int>(r.Next() % 64) - 32;
      const int16_t s = static_cast<int16_t>(v);
      out.push_back(static_cast<uint8_t>(s));
      out.push_back(static_cast<uint8_t>(s >> 8));
    }
  }
  out.resize(CHUNK);
  return out;
}

// RGBA pixels: smooth gradients with noise in the low bits, flat areas.
Bytes Image(uint32_t seed) {
  Random r(seed);
  Bytes out;
  // A row is 256 pixels of 4 bytes, so 128 rows fill the chunk exactly and the resize below
  // removes nothing.
  for (uint32_t y = 0; out.size() < CHUNK; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      // Tiles of 64 by 32 pixels, one in three flat. Elsewhere the sums can pass 255 and wrap when
      // narrowed to a byte: y = 127 with noise 3 gives 257, stored as 1.
      const bool flat = (x / 64 + y / 32) % 3 == 0;
      out.push_back(static_cast<uint8_t>(flat ? 40 : x + (r.Next() % 4)));
      out.push_back(static_cast<uint8_t>(flat ? 40 : y * 2 + (r.Next() % 4)));
      out.push_back(static_cast<uint8_t>(flat ? 90 : (x + y) / 2));
      out.push_back(0xFF);
    }
  out.resize(CHUNK);
  return out;
}

// The worst case for compression: evenly spread bytes leave deflate almost nothing to match or to
// code shorter.
Bytes Noise(uint32_t seed) {
  Random r(seed);
  Bytes out(CHUNK);
  for (uint8_t& b : out) b = static_cast<uint8_t>(r.Next());
  return out;
}

// Long runs and a few phrases over and over.
Bytes Repetitive(uint32_t seed) {
  Random r(seed);
  static const char* const phrases[] = {"LINKDATA", "\0\0\0\0\0\0\0\0", "frame_0001", "\xff\xff\xff\xff"};
  Bytes out;
  while (out.size() < CHUNK) {
    // About half of the draws add a run of 20 to 419 equal bytes with a value from 0 to 3, which
    // deflate turns into long matches at distance 1.
    if (r.Next() % 2) {
      out.insert(out.end(), 20 + r.Next() % 400, static_cast<uint8_t>(r.Next() % 4));
    } else {
      const char* p = phrases[r.Next() % 4];
      const size_t n = std::max<size_t>(std::strlen(p), 8);
      for (int k = 0; k < 10; ++k) out.insert(out.end(), p, p + n);
    }
  }
  out.resize(CHUNK);
  return out;
}

// make receives a seed and must return CHUNK bytes that depend on nothing else.
struct ContentKind {
  const char* name;
  Bytes (*make)(uint32_t);
};

// Passed on to gamegen::Deflate. windowBits is the base-2 logarithm of the window, 15 for 32 KiB
// and 9 for 512 bytes, which limits how far back a match may reach.
struct Setting {
  const char* name;
  int level, windowBits, strategy;
};

// Needs at least one value. For an even count it takes the upper of the middle two, so {1, 2, 3,
// 4} gives 3; the odd counts that Bench passes have a true middle.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The chunks as one entry of the compressed layout, each a lead word and
// its stream at its 128-byte position.
Bytes Layout(const std::vector<Bytes>& streams) {
  const uint32_t count = static_cast<uint32_t>(streams.size());
  // A 12-byte header and one size word per chunk, padded to 128. For 64 chunks that is 268 bytes,
  // so the first chunk starts at 384.
  Bytes out(RoundUp(12 + 4 * count, 128), 0);
  EncodeFixed32(out.data(), CHUNK);
  EncodeFixed32(out.data() + 4, count);
  for (uint32_t k = 0; k < count; ++k) {
    // The size in the table counts the 4-byte lead word but not the padding. A stream of 1,000
    // bytes placed at 384 is listed as 1,004, ends at 1,388, and the next chunk starts at 1,408.
    EncodeFixed32(out.data() + 12 + 4 * k, static_cast<uint32_t>(streams[k].size() + 4));
    out.insert(out.end(), 4, 0xA5);
    out.insert(out.end(), streams[k].begin(), streams[k].end());
    out.resize(RoundUp(out.size(), 128), 0);
  }
  return out;
}

}  // namespace

// repeats must be at least 1, or the medians have nothing to read. False means that the expansion
// gave wrong contents or none; slow figures do not count as failure.
bool MeasureChunkExpansion(int repeats, unsigned threads) {
  if (threads == 0) threads = DecompressionWorkers();
  const ContentKind kinds[] = {{"text", Text},   {"binary", Binary},   {"records", Records},
                        {"audio", Audio}, {"image", Image},     {"random", Noise},
                        {"repetitive", Repetitive},
                        {"game data", [](uint32_t seed) { return gamegen::MakeContents(CHUNK, seed); }}};
  const Setting settings[] = {{"level 1", 1, 15, Z_DEFAULT_STRATEGY},   {"level 6", 6, 15, Z_DEFAULT_STRATEGY},
                              {"level 9", 9, 15, Z_DEFAULT_STRATEGY},   {"filtered", 6, 15, Z_FILTERED},
                              {"huffman only", 6, 15, Z_HUFFMAN_ONLY}, {"RLE", 6, 15, Z_RLE},
                              {"fixed", 6, 15, Z_FIXED},               {"512-byte window", 6, 9, Z_DEFAULT_STRATEGY}};
  const size_t nKinds = sizeof kinds / sizeof kinds[0], nSettings = sizeof settings / sizeof settings[0];
  std::vector<Bytes> contents, streams;
  // Settings vary fastest, so the chunk of kind k under setting s has index k * nSettings + s,
  // which the per-kind loops below use to find their streams. The seed differs for each pair, so
  // no two settings share the same contents.
  for (size_t k = 0; k < nKinds; ++k)
    for (size_t s = 0; s < nSettings; ++s) {
      contents.push_back(kinds[k].make(static_cast<uint32_t>(k * 100 + s)));
      streams.push_back(gamegen::Deflate(contents.back(), settings[s].level, settings[s].windowBits, settings[s].strategy));
    }
  const Bytes stored = Layout(streams);
  const uint32_t size = static_cast<uint32_t>(contents.size() * CHUNK);
  Bytes out(size);

  // Every chunk comes back as it went in, and on the fast path.
  if (!DecompressEntry(stored.data(), static_cast<uint32_t>(stored.size()), out.data(), size)) {
    std::fprintf(stderr, "chunk expansion: the entry does not decompress\n");
    return false;
  }
  size_t fastChunks = 0;
  for (size_t c = 0; c < contents.size(); ++c) {
    if (std::memcmp(out.data() + c * CHUNK, contents[c].data(), CHUNK) != 0) {
      std::fprintf(stderr, "chunk expansion: chunk %zu does not come back\n", c);
      return false;
    }
    // Writes into the slot of chunk 0, which the first pass has already compared by now; the slots
    // still to be checked are untouched. Moving this above the memcmp would spoil the check of
    // chunk 0.
    fastChunks += FastInflate(streams[c].data(), streams[c].size(), out.data(), CHUNK);
  }

  // Per kind: the kind's chunks through uncompress and through
  // DecompressChunk on this thread, by CPU time.
  std::printf("\nexpansion of %zu chunks of 128 KiB in memory (%zu kinds x %zu zlib settings; %zu of them on the fast "
              "path), medians of %d; per kind by CPU time\n",
              contents.size(), nKinds, nSettings, fastChunks, repeats);
  std::printf("  %-12s %9s %9s %8s %10s\n", "contents", "zlib MB/s", "ours MB/s", "ours/zlib", "ratio 1:x");
  for (size_t k = 0; k < nKinds; ++k) {
    std::vector<double> zlibTimes, ourTimes;
    size_t compressed = 0;
    for (size_t s = 0; s < nSettings; ++s) compressed += streams[k * nSettings + s].size();
    for (int r = 0; r < repeats; ++r) {
      double start = CpuNow();
      for (size_t s = 0; s < nSettings; ++s) {
        const Bytes& stream = streams[k * nSettings + s];
        // uncompress reads this as the room available and overwrites it with the length produced,
        // so it is set again for each stream.
        uLongf produced = CHUNK;
        uncompress(out.data(), &produced, stream.data(), static_cast<uLong>(stream.size()));
      }
      zlibTimes.push_back(CpuNow() - start);
      start = CpuNow();
      for (size_t s = 0; s < nSettings; ++s) {
        const Bytes& stream = streams[k * nSettings + s];
        DecompressChunk(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), CHUNK);
      }
      ourTimes.push_back(CpuNow() - start);
    }
    // Contents bytes, not compressed ones, are the basis of the speeds. Eight settings give
    // 1,048,576 bytes, and expanding them in 2 ms shows as 524 MB/s.
    const double bytes = static_cast<double>(nSettings) * CHUNK;
    std::printf("  %-12s %9.0f %9.0f %8.2f %10.2f\n", kinds[k].name, bytes / Median(zlibTimes) / 1e6,
                bytes / Median(ourTimes) / 1e6, Median(zlibTimes) / Median(ourTimes),
                bytes / static_cast<double>(compressed));
  }

  // All of them: uncompress in a bare loop on one core; the reader
  // (DecompressEntry) on one thread and on all of its threads. Wall time,
  // and CPU time (all threads): on a machine that others share, the wall
  // time of two threads counts the time a thread waited for a core.
  std::vector<double> zlibOne, oursOne, oursAll, zlibOneCpu, oursOneCpu, oursAllCpu;
  // The three variants take turns within each repeat, so a machine that slows down for a while
  // affects them alike instead of only one.
  for (int r = 0; r < repeats; ++r) {
    double start = Now(), cpu = CpuNow();
    for (const Bytes& stream : streams) {
      uLongf produced = CHUNK;
      uncompress(out.data(), &produced, stream.data(), static_cast<uLong>(stream.size()));
    }
    zlibOne.push_back(Now() - start);
    zlibOneCpu.push_back(CpuNow() - cpu);
    start = Now(), cpu = CpuNow();
    // The last argument is the number of threads. With 1 here, the difference from uncompress
    // comes from the decoder and the entry handling, not from parallel work.
    DecompressEntry(stored.data(), static_cast<uint32_t>(stored.size()), out.data(), size, 1);
    oursOne.push_back(Now() - start);
    oursOneCpu.push_back(CpuNow() - cpu);
    start = Now(), cpu = CpuNow();
    DecompressEntry(stored.data(), static_cast<uint32_t>(stored.size()), out.data(), size, threads);
    oursAll.push_back(Now() - start);
    oursAllCpu.push_back(CpuNow() - cpu);
  }
  const double mb = size / 1e6;
  std::printf("  all, MB/s of wall time (of CPU time, all threads): zlib one core %.0f (%.0f); DecompressEntry one "
              "thread %.0f (%.0f), %.2f x zlib by CPU time; %u threads %.0f (%.0f)\n",
              mb / Median(zlibOne), mb / Median(zlibOneCpu), mb / Median(oursOne), mb / Median(oursOneCpu),
              Median(zlibOneCpu) / Median(oursOneCpu), threads, mb / Median(oursAll), mb / Median(oursAllCpu));
  // The CPU-time figure divides the total over the threads by their number, as if the work were
  // shared evenly and no thread waited. If zlib takes 40 ms and the reader 32 ms of CPU time on 4
  // threads, that is 40 / 8 = 5.
  std::printf("  expansion on %u threads against zlib on one core (goal >= 2.5): %.2f x by wall time; %.2f x by CPU "
              "time, as on %u cores of its own\n",
              threads, Median(zlibOne) / Median(oursAll), Median(zlibOneCpu) / (Median(oursAllCpu) / threads), threads);
  return true;
}

}  // namespace bench
