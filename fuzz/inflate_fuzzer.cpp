// The fast zlib decoder against zlib's uncompress over arbitrary streams (the
// input's first 3 bytes are the expected length E, little-endian, taken
// modulo 2^16; the rest is the stream): DecompressChunk gives uncompress's
// verdict and, when it accepts, its bytes; the fast decoder never accepts a
// stream that uncompress refuses, with either width of its bit buffer, and
// when it accepts its bytes are zlib's.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "archive/inflate.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

using fuzzing::Bytes;
using fuzzing::Require;

namespace {

constexpr size_t kLengthBytes = 3;
constexpr uint32_t kMaxExpected = 1u << 16;

Bytes Input(uint32_t expected, const Bytes& stream) {
  Bytes input(kLengthBytes + stream.size());
  for (size_t k = 0; k < kLengthBytes; ++k) input[k] = static_cast<uint8_t>(expected >> (8 * k));
  std::copy(stream.begin(), stream.end(), input.begin() + kLengthBytes);
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kLengthBytes) return 0;
  const uint32_t expected = (data[0] | data[1] << 8 | data[2] << 16) % kMaxExpected;
  // The stream in a buffer of its own length, the outputs in buffers of
  // exactly E bytes: a read or write beyond them shows under the sanitizers.
  const Bytes stream(data + kLengthBytes, data + size);
  const uint32_t streamLength = static_cast<uint32_t>(stream.size());

  Bytes zlibOut(expected);
  uLongf produced = expected;
  const bool zlib =
      uncompress(zlibOut.data(), &produced, stream.data(), streamLength) == Z_OK && produced == expected;

  Bytes out(expected);
  const bool verdict = DecompressChunk(stream.data(), streamLength, out.data(), expected);
  Require(verdict == zlib, "DecompressChunk gives uncompress's verdict");
  if (zlib) Require(out == zlibOut, "an accepted stream yields zlib's bytes");

  Bytes fastOut(expected);
  if (FastInflate(stream.data(), stream.size(), fastOut.data(), expected)) {
    Require(zlib, "the fast decoder accepts only what uncompress accepts");
    Require(fastOut == zlibOut, "the fast decoder's bytes are zlib's");
  }
  // Both widths of its bit buffer, whichever this build's FastInflate takes.
  Bytes narrowOut(expected), wideOut(expected);
  const bool narrow = FastInflateWith<uint32_t>(stream.data(), stream.size(), narrowOut.data(), expected);
  const bool wide = FastInflateWith<uint64_t>(stream.data(), stream.size(), wideOut.data(), expected);
  Require(narrow == wide, "the 32-bit and the 64-bit bit buffer give the same verdict");
  if (narrow) {
    Require(zlib, "the fast decoder accepts only what uncompress accepts (both bit buffers)");
    Require(narrowOut == zlibOut && wideOut == zlibOut, "the fast decoder's bytes are zlib's (both bit buffers)");
  }
  return 0;
}

std::vector<Bytes> FuzzSeeds() {
  // zlib's encoder at its levels, strategies and a small window, over text,
  // binary-like contents and runs; and the same streams asked for one byte
  // less, and with a byte after the check.
  std::vector<Bytes> seeds;
  const Bytes contents[] = {gamegen::MakeContents(3000, 21), gamegen::MakeContents(300, 22),
                            Bytes(2000, 'x'), Bytes(), Bytes{'a'}};
  const std::string phrase = "the vertex of the model, the frame of the texture; ";
  Bytes text;
  while (text.size() < 5000) text.insert(text.end(), phrase.begin(), phrase.end());
  const struct {
    int level, windowBits, strategy;
  } settings[] = {{1, 15, Z_DEFAULT_STRATEGY}, {6, 15, Z_DEFAULT_STRATEGY}, {9, 15, Z_DEFAULT_STRATEGY},
                  {6, 15, Z_FILTERED},         {6, 15, Z_HUFFMAN_ONLY},     {6, 15, Z_RLE},
                  {6, 15, Z_FIXED},            {9, 9, Z_DEFAULT_STRATEGY},   {0, 15, Z_DEFAULT_STRATEGY}};
  for (const auto& s : settings) {
    for (const Bytes& c : contents)
      seeds.push_back(Input(static_cast<uint32_t>(c.size()), gamegen::Deflate(c, s.level, s.windowBits, s.strategy)));
    const Bytes stream = gamegen::Deflate(text, s.level, s.windowBits, s.strategy);
    seeds.push_back(Input(static_cast<uint32_t>(text.size()), stream));
    seeds.push_back(Input(static_cast<uint32_t>(text.size() - 1), stream));
    Bytes trailing = stream;
    trailing.push_back(0);
    seeds.push_back(Input(static_cast<uint32_t>(text.size()), trailing));
  }
  return seeds;
}
