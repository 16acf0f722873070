// The fast zlib decoder against zlib's own verdict: hand-made streams of
// every kind a fast decoder tends to get wrong, and round trips of what zlib's
// encoder makes at its levels, strategies and window sizes.
#include "archive/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testdata/gamegen.h"

namespace {

using Bytes = ByteVector;

// zlib's uncompress with a destination length of `expected`: accepted when
// Z_OK with exactly that output. The output goes to *out.
bool ZlibAccepts(const Bytes& stream, uint32_t expected, Bytes* out) {
  Bytes buffer(expected + 1);
  uLongf produced = expected;
  const bool ok = uncompress(buffer.data(), &produced, stream.data(), static_cast<uLong>(stream.size())) == Z_OK &&
                  produced == expected;
  buffer.resize(expected);
  *out = buffer;
  return ok;
}

// Deflate's bit order: values least significant bit first, Huffman codewords
// most significant bit first.
class BitWriter {
 public:
  void Put(uint32_t value, unsigned bits) {
    for (unsigned k = 0; k < bits; ++k) PutBit((value >> k) & 1);
  }
  void PutCode(uint32_t code, unsigned length) {
    for (unsigned k = length; k-- > 0;) PutBit((code >> k) & 1);
  }
  void AlignToByte() {
    while (m_nBits != 0) PutBit(0);
  }
  void PutByte(uint8_t b) {
    AlignToByte();
    m_bytes.push_back(b);
  }
  Bytes Finish() {
    AlignToByte();
    return m_bytes;
  }

 private:
  void PutBit(uint32_t bit) {
    if (m_nBits == 0) m_bytes.push_back(0);
    m_bytes.back() |= static_cast<uint8_t>(bit << m_nBits);
    m_nBits = (m_nBits + 1) % 8;
  }
  Bytes m_bytes;
  unsigned m_nBits = 0;
};

// The canonical codewords of a code given by its lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  unsigned count[16] = {};
  for (uint8_t l : lengths) ++count[l];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

struct Code {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<uint8_t> l) : lengths(std::move(l)), codes(CanonicalCodes(lengths)) {}
  void Put(BitWriter& w, unsigned symbol) const { w.PutCode(codes.at(symbol), lengths.at(symbol)); }
};

// The fixed block's codes.
void PutFixedLitLen(BitWriter& w, unsigned symbol) {
  if (symbol < 144) w.PutCode(0x30 + symbol, 8);
  else if (symbol < 256) w.PutCode(0x190 + symbol - 144, 9);
  else if (symbol < 280) w.PutCode(symbol - 256, 7);
  else w.PutCode(0xC0 + symbol - 280, 8);
}
void PutFixedDist(BitWriter& w, unsigned symbol) { w.PutCode(symbol, 5); }

// The code-length code of the hand-made dynamic blocks: complete, 0-12 in
// four bits, 13-18 in five.
Code CodeLengthCode() {
  std::vector<uint8_t> l(19, 4);
  for (unsigned s = 13; s < 19; ++s) l[s] = 5;
  return Code(l);
}

// A dynamic block's header: the field values as given (hlit = HLIT + 257 and
// so on may say more than the lengths hold), then the code-length sequence:
// `sequence` as (symbol, extra bits) pairs, or else every length literally.
struct CodeLengthStep {
  unsigned symbol, extra;
};
void PutDynamicHeader(BitWriter& w, bool final, unsigned hlit, unsigned hdist, const std::vector<uint8_t>& lengths,
                      const std::vector<CodeLengthStep>& sequence = {}) {
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const Code cl = CodeLengthCode();
  w.Put(final, 1);
  w.Put(2, 2);
  w.Put(hlit - 257, 5);
  w.Put(hdist - 1, 5);
  w.Put(19 - 4, 4);
  for (unsigned k = 0; k < 19; ++k) w.Put(cl.lengths[order[k]], 3);
  if (sequence.empty()) {
    for (uint8_t l : lengths) cl.Put(w, l);
    return;
  }
  static const unsigned extraBits[3] = {2, 3, 7};
  for (const CodeLengthStep& step : sequence) {
    cl.Put(w, step.symbol);
    if (step.symbol >= 16) w.Put(step.extra, extraBits[step.symbol - 16]);
  }
}

uint32_t Adler(const Bytes& data) {
  return static_cast<uint32_t>(adler32(1, data.data(), static_cast<uInt>(data.size())));
}

// The zlib wrapper around deflate data: header 78 9C unless given, the
// Adler-32 of `output` (or `check`) most significant byte first.
Bytes Wrap(const Bytes& deflate, const Bytes& output, uint8_t cmf = 0x78, uint8_t flg = 0x9C) {
  Bytes s = {cmf, flg};
  s.insert(s.end(), deflate.begin(), deflate.end());
  const uint32_t a = Adler(output);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(a >> shift));
  return s;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "abc" in a fixed block, then whatever `more` puts in the same block
// before its end.
Bytes FixedAbc(const std::function<void(BitWriter&)>& more = nullptr) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  for (char c : std::string("abc")) PutFixedLitLen(w, static_cast<uint8_t>(c));
  if (more) more(w);
  PutFixedLitLen(w, 256);
  return w.Finish();
}

// A complete dynamic code: 'a', 'b', end of block and length 3 in two bits
// each; distances 1 and 2 in one bit each. With lengths changed by `edit`.
struct SmallDynamic {
  std::vector<uint8_t> litlen = std::vector<uint8_t>(258, 0);
  std::vector<uint8_t> dist = {1, 1};
  SmallDynamic() { litlen['a'] = litlen['b'] = litlen[256] = litlen[257] = 2; }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> all = litlen;
    all.insert(all.end(), dist.begin(), dist.end());
    return all;
  }
};
// The block's header with the code, then the symbols: litlen symbols, and a
// distance symbol after each 257.
Bytes DynamicBlock(const SmallDynamic& code, const std::vector<unsigned>& symbols, bool endOfBlock = true) {
  BitWriter w;
  PutDynamicHeader(w, true, static_cast<unsigned>(code.litlen.size()), static_cast<unsigned>(code.dist.size()),
                   code.All());
  const Code litlen(code.litlen), dist(code.dist);
  for (size_t k = 0; k < symbols.size(); ++k) {
    litlen.Put(w, symbols[k]);
    if (symbols[k] != 257) continue;
    // A distance symbol without a length stands for the one-bit codeword
    // that a one-codeword code leaves unused.
    const unsigned d = symbols[++k];
    if (code.dist.at(d) == 0) w.Put(1, 1);
    else dist.Put(w, d);
  }
  if (endOfBlock) litlen.Put(w, 256);
  return w.Finish();
}

struct StreamCase {
  const char* name;
  Bytes stream;
  uint32_t expected;
  bool zlibAccepts;  // zlib's verdict, checked against zlib itself
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> StreamCases() {
  std::vector<StreamCase> cases;
  const Bytes abc = Text("abc");
  const Bytes fixedAbc = Wrap(FixedAbc(), abc);
  auto add = [&cases](const char* name, const Bytes& stream, uint32_t expected, bool accepts) {
    cases.push_back({name, stream, expected, accepts});
  };

  add("fixed block", fixedAbc, 3, true);
  add("fixed block, one byte more expected", fixedAbc, 4, false);
  add("fixed block, one byte less expected", fixedAbc, 2, false);
  add("fixed literal/length symbol 286", Wrap(FixedAbc([](BitWriter& w) { PutFixedLitLen(w, 286); }), abc), 6, false);
  add("fixed literal/length symbol 287", Wrap(FixedAbc([](BitWriter& w) { PutFixedLitLen(w, 287); }), abc), 6, false);
  for (unsigned d : {30u, 31u}) {
    const Bytes s = Wrap(FixedAbc([d](BitWriter& w) {
                           PutFixedLitLen(w, 257);
                           PutFixedDist(w, d);
                         }),
                         Text("abcabc"));
    add(d == 30 ? "fixed distance symbol 30" : "fixed distance symbol 31", s, 6, false);
  }
  // Length 3 at distance 3 (symbol 2) after "abc": "abcabc"; at distance 4
  // it reaches before the first byte.
  add("match at the distance of all the output", Wrap(FixedAbc([](BitWriter& w) {
        PutFixedLitLen(w, 257);
        PutFixedDist(w, 2);
      }), Text("abcabc")), 6, true);
  add("match one byte too far back", Wrap(FixedAbc([](BitWriter& w) {
        PutFixedLitLen(w, 257);
        PutFixedDist(w, 3);
      }), Text("abcabc")), 6, false);
  // Length symbol 284 with extra bits 31 is 258, as 285 is.
  {
    Bytes out = abc;
    for (int k = 0; k < 258; ++k) out.push_back(out[out.size() - 1]);
    add("length 284 + 31 is 258", Wrap(FixedAbc([](BitWriter& w) {
          PutFixedLitLen(w, 284);
          w.Put(31, 5);
          PutFixedDist(w, 0);
        }), out), 261, true);
  }
  {
    Bytes trailing = fixedAbc;
    trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    add("bytes after the check", trailing, 3, true);
  }
  {
    Bytes bad = fixedAbc;
    bad.back() ^= 1;
    add("wrong Adler-32", bad, 3, false);
    add("check cut short", Bytes(fixedAbc.begin(), fixedAbc.end() - 1), 3, false);
    add("stream cut in the block", Bytes(fixedAbc.begin(), fixedAbc.begin() + 4), 3, false);
    add("header alone", Bytes(fixedAbc.begin(), fixedAbc.begin() + 2), 3, false);
    add("no bytes at all", Bytes(), 3, false);
  }
  add("wrong FCHECK", Wrap(FixedAbc(), abc, 0x78, 0x9D), 3, false);
  {
    // Method 7 with a right FCHECK, window of 64 KiB with a right FCHECK.
    auto header = [](uint8_t cmf, uint8_t flagsHigh) {
      uint8_t flg = flagsHigh;
      while ((cmf * 256 + flg) % 31 != 0) ++flg;
      return flg;
    };
    add("method 7, FCHECK right", Wrap(FixedAbc(), abc, 0x77, header(0x77, 0x80)), 3, false);
    add("window of 64 KiB (CINFO 8)", Wrap(FixedAbc(), abc, 0x88, header(0x88, 0x80)), 3, false);
    add("window of 256 bytes (CINFO 0)", Wrap(FixedAbc(), abc, 0x08, header(0x08, 0x80)), 3, true);
    Bytes dict = Wrap(FixedAbc(), abc, 0x78, header(0x78, 0xA0));  // FDICT set, a dictionary id follows
    dict.insert(dict.begin() + 2, {0, 0, 0, 1});
    add("preset dictionary asked for", dict, 3, false);
  }
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(3, 2);
    add("block type 3", Wrap(w.Finish(), Bytes()), 1, false);
  }
  {
    // Stored: "hello" in a stored block that is not the last, then an empty
    // final fixed block.
    BitWriter w;
    w.Put(0, 1);
    w.Put(0, 2);
    for (uint8_t b : {5, 0, 0xFA, 0xFF}) w.PutByte(b);
    for (char c : std::string("hello")) w.PutByte(static_cast<uint8_t>(c));
    w.Put(1, 1);
    w.Put(1, 2);
    PutFixedLitLen(w, 256);
    add("stored block, then an empty fixed block", Wrap(w.Finish(), Text("hello")), 5, true);
    BitWriter bad;
    bad.Put(1, 1);
    bad.Put(0, 2);
    for (uint8_t b : {5, 0, 0xFA, 0xFE}) bad.PutByte(b);
    for (char c : std::string("hello")) bad.PutByte(static_cast<uint8_t>(c));
    add("stored block, LEN and NLEN disagree", Wrap(bad.Finish(), Text("hello")), 5, false);
    BitWriter cut;
    cut.Put(1, 1);
    cut.Put(0, 2);
    for (uint8_t b : {9, 0, 0xF6, 0xFF}) cut.PutByte(b);
    for (char c : std::string("hello")) cut.PutByte(static_cast<uint8_t>(c));
    add("stored block longer than the stream", Wrap(cut.Finish(), Text("hello")), 9, false);
  }
  {
    // An empty stored block, the whole stream: what zlib makes of no input.
    BitWriter w;
    w.Put(1, 1);
    w.Put(0, 2);
    for (uint8_t b : {0, 0, 0xFF, 0xFF}) w.PutByte(b);
    add("empty, length 0 expected", Wrap(w.Finish(), Bytes()), 0, true);
    // With 0 expected, zlib decodes into a byte of its own and takes a
    // stream of exactly one byte.
    BitWriter one;
    one.Put(1, 1);
    one.Put(1, 2);
    PutFixedLitLen(one, 'x');
    PutFixedLitLen(one, 256);
    add("one byte, length 0 expected", Wrap(one.Finish(), Text("x")), 0, true);
    add("abc, length 0 expected", fixedAbc, 0, false);
  }
  // Dynamic blocks.
  const Bytes abab = Text("ababab");
  // "ab" then length 3 at distance 2: "ababa", then 'b': "ababab".
  const std::vector<unsigned> symbols = {'a', 'b', 257, 1, 'b'};
  add("dynamic block", Wrap(DynamicBlock(SmallDynamic(), symbols), abab), 6, true);
  {
    SmallDynamic c;
    c.litlen.resize(287);  // HLIT 30: 287 symbols
    add("HLIT above 286", Wrap(DynamicBlock(c, symbols), abab), 6, false);
    c.litlen.resize(288);
    add("HLIT of 288", Wrap(DynamicBlock(c, symbols), abab), 6, false);
  }
  {
    SmallDynamic c;
    c.dist.resize(31);
    add("HDIST above 30", Wrap(DynamicBlock(c, symbols), abab), 6, false);
    c.dist.resize(32);
    add("HDIST of 32", Wrap(DynamicBlock(c, symbols), abab), 6, false);
  }
  {
    // The code lengths by repeats: zeros up to 'a', 2 2, zeros up to 256,
    // 2 2, then the two distance lengths; the last repeat runs one past.
    const SmallDynamic c;
    auto withSequence = [&](std::vector<CodeLengthStep> tail) {
      std::vector<CodeLengthStep> seq = {{18, 97 - 11}, {2, 0}, {2, 0}, {18, 138 - 11}, {18, 256 - 99 - 138 - 11},
                                         {2, 0}, {2, 0}};
      seq.insert(seq.end(), tail.begin(), tail.end());
      BitWriter w;
      PutDynamicHeader(w, true, 258, 2, c.All(), seq);
      const Code litlen(c.litlen), dist(c.dist);
      for (size_t k = 0; k < symbols.size(); ++k) {
        litlen.Put(w, symbols[k]);
        if (symbols[k] == 257) dist.Put(w, symbols[++k]);
      }
      litlen.Put(w, 256);
      return Wrap(w.Finish(), abab);
    };
    add("code lengths by repeats", withSequence({{1, 0}, {1, 0}}), 6, true);
    add("repeat of the last length", withSequence({{1, 0}, {16, 0}}), 6, false);  // 3 lengths where 1 fits
    add("zero repeat past the count", withSequence({{17, 0}}), 6, false);
    add("long zero repeat past the count", withSequence({{18, 0}}), 6, false);
    BitWriter w;
    PutDynamicHeader(w, true, 258, 2, c.All(), {{16, 0}});
    add("repeat with nothing before it", Wrap(w.Finish(), abab), 6, false);
  }
  {
    SmallDynamic c;
    c.litlen[256] = 0;
    c.litlen['c'] = 2;
    add("no length for the end of block", Wrap(DynamicBlock(c, {'a'}, false), Text("a")), 1, false);
  }
  {
    SmallDynamic c;
    c.litlen[257] = 0;
    add("incomplete literal/length code", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, false);
    c.litlen[257] = 2;
    c.litlen['c'] = 2;
    add("over-subscribed literal/length code", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, false);
  }
  {
    // Only the end of block, in one bit: an incomplete code zlib takes.
    SmallDynamic c;
    c.litlen = std::vector<uint8_t>(257, 0);
    c.litlen[256] = 1;
    add("one-codeword literal/length code, end of block only", Wrap(DynamicBlock(c, {}), Bytes()), 0, true);
  }
  {
    SmallDynamic c;
    c.dist = {1};
    add("one-codeword distance code, used", Wrap(DynamicBlock(c, {'a', 'b', 257, 0}), Text("abbbb")), 5, true);
    c.dist = {1, 0};
    add("one-codeword distance code, literals only", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, true);
    add("one-codeword distance code, the unused codeword", Wrap(DynamicBlock(c, {'a', 'b', 257, 1}), Text("ababa")),
        5, false);
    c.dist = {0};
    add("empty distance code, literals only", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, true);
    c.dist = {2, 2, 2};
    add("incomplete distance code", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, false);
    c.dist = {1, 1, 1};
    add("over-subscribed distance code", Wrap(DynamicBlock(c, {'a', 'b'}), Text("ab")), 2, false);
  }
  {
    // More blocks after the output is complete, yielding nothing.
    BitWriter w;
    w.Put(0, 1);
    w.Put(1, 2);
    for (char ch : std::string("abc")) PutFixedLitLen(w, static_cast<uint8_t>(ch));
    PutFixedLitLen(w, 256);
    w.Put(0, 1);
    w.Put(1, 2);
    PutFixedLitLen(w, 256);
    w.Put(1, 1);
    w.Put(0, 2);
    for (uint8_t b : {0, 0, 0xFF, 0xFF}) w.PutByte(b);
    add("empty blocks after the last byte", Wrap(w.Finish(), abc), 3, true);
  }
  return cases;
}

class HandMadeStream : public testing::TestWithParam<StreamCase> {};

TEST_P(HandMadeStream, FastPathNeverAcceptsWhatZlibRefusesAndTheVerdictIsZlibs) {
  const StreamCase& c = GetParam();
  Bytes zlibOut;
  const bool zlib = ZlibAccepts(c.stream, c.expected, &zlibOut);
  EXPECT_EQ(zlib, c.zlibAccepts) << "zlib's own verdict";

  // Exactly sized buffers: a read or write beyond them shows under the
  // sanitizers.
  Bytes source = c.stream;
  Bytes fastOut(c.expected);
  const bool fast = FastInflate(source.data(), source.size(), fastOut.data(), c.expected);
  if (fast) {
    EXPECT_TRUE(zlib) << "the fast path accepted what zlib refuses";
    EXPECT_EQ(fastOut, zlibOut);
  }
  // Both widths of the bit buffer (FastInflate takes one), each the same.
  for (const bool wide : {false, true}) {
    Bytes widthOut(c.expected);
    const bool accepted = wide ? FastInflateWith<uint64_t>(source.data(), source.size(), widthOut.data(), c.expected)
                               : FastInflateWith<uint32_t>(source.data(), source.size(), widthOut.data(), c.expected);
    EXPECT_EQ(accepted, fast) << (wide ? "64" : "32") << "-bit bit buffer";
    if (accepted && fast) {
      EXPECT_EQ(widthOut, fastOut) << (wide ? "64" : "32") << "-bit bit buffer";
    }
  }
  Bytes out(c.expected);
  EXPECT_EQ(DecompressChunk(source.data(), static_cast<uint32_t>(source.size()), out.data(), c.expected), zlib);
  if (zlib) {
    EXPECT_EQ(out, zlibOut);
  }
}

INSTANTIATE_TEST_SUITE_P(Inflate, HandMadeStream, testing::ValuesIn(StreamCases()),
                         [](const testing::TestParamInfo<StreamCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Contents of the kinds the archives hold: text, binary, records, noise,
// runs.
Bytes Sample(size_t n, int kind, uint32_t seed) {
  Bytes out;
  out.reserve(n);
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  static const char* const words[] = {"vertex ", "texture ", "the ", "model_", "frame ", "of ", "LINK ", "anim\n"};
  while (out.size() < n) {
    switch (kind) {
      case 0:
        for (const char* w = words[next() % 8]; *w != '\0'; ++w) out.push_back(static_cast<uint8_t>(*w));
        break;
      case 1: {  // records: a counter, a float-like field, a fixed tag
        const uint32_t i = static_cast<uint32_t>(out.size() / 16);
        for (uint32_t v : {i, i * 3 + (next() % 4), 0x3F800000u + (next() % 256), 0x44434241u})
          for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
        break;
      }
      case 2:
        out.push_back(static_cast<uint8_t>(next()));
        break;
      case 3:
        out.insert(out.end(), 1 + next() % 300, static_cast<uint8_t>(next() % 3));
        break;
      default:  // binary: short noisy stretches and repeats of earlier bytes
        if (out.size() > 64 && next() % 2) {
          const size_t from = out.size() - 1 - next() % std::min<size_t>(out.size() - 1, 40000);
          const size_t len = 3 + next() % 40;
          for (size_t k = 0; k < len; ++k) out.push_back(out[from + k]);
        } else {
          for (int k = 0; k < 6; ++k) out.push_back(static_cast<uint8_t>(next() % 40));
        }
    }
  }
  out.resize(n);
  return out;
}

// What zlib's encoder makes decodes on the fast path, byte for byte, at
// every level, strategy and window size, the output ending exactly at the
// buffer's end; one byte more or less expected goes to zlib, which refuses.
TEST(InflateRoundTrip, ZlibEncoderOutputDecodesOnTheFastPath) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (int kind = 0; kind < 5; ++kind) {
    for (size_t size : {size_t(1), size_t(300), size_t(131072)}) {
      const Bytes data = Sample(size, kind, static_cast<uint32_t>(size + kind));
      for (int level : {0, 1, 6, 9})
        for (int strategy : strategies)
          for (int windowBits : {9, 15}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(size) + " level " +
                         std::to_string(level) + " strategy " + std::to_string(strategy) + " window bits " +
                         std::to_string(windowBits));
            const Bytes stream = gamegen::Deflate(data, level, windowBits, strategy);
            ASSERT_FALSE(stream.empty()) << "zlib made no stream";
            Bytes out(size);
            ASSERT_TRUE(FastInflate(stream.data(), stream.size(), out.data(), out.size()));
            ASSERT_EQ(out, data);
            Bytes narrow(size), wide(size);
            ASSERT_TRUE(FastInflateWith<uint32_t>(stream.data(), stream.size(), narrow.data(), narrow.size()));
            ASSERT_TRUE(FastInflateWith<uint64_t>(stream.data(), stream.size(), wide.data(), wide.size()));
            ASSERT_EQ(narrow, data);
            ASSERT_EQ(wide, data);
            const uint32_t n = static_cast<uint32_t>(size);
            Bytes shorter(size - 1), longer(size + 1);
            // (With 0 expected, zlib takes a stream of one byte.)
            if (n > 1) {
              EXPECT_FALSE(DecompressChunk(stream.data(), static_cast<uint32_t>(stream.size()), shorter.data(), n - 1));
            }
            EXPECT_FALSE(DecompressChunk(stream.data(), static_cast<uint32_t>(stream.size()), longer.data(), n + 1));
          }
    }
  }
}

TEST(InflateRoundTrip, EmptyInputGoesToZlib) {
  for (int level : {0, 6}) {
    const Bytes stream = gamegen::Deflate(Bytes(), level, 15, Z_DEFAULT_STRATEGY);
    ASSERT_FALSE(stream.empty()) << "zlib made no stream";
    uint8_t byte = 0x5A;
    EXPECT_TRUE(FastInflate(stream.data(), stream.size(), &byte, 0));
    EXPECT_TRUE(DecompressChunk(stream.data(), static_cast<uint32_t>(stream.size()), &byte, 0));
    EXPECT_EQ(byte, 0x5A);
  }
}

}  // namespace
