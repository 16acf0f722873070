#include "archive/inflate.h"

#include <zlib.h>

#include <cstring>
#include <type_traits>

namespace {

// Table entries: value << 16 | kind << 8 | bits, where bits is the length
// of the codeword at this level of the table.
//  - a literal: kind LITERAL, value the byte;
//  - two literals (first level only, both codewords within its bits): kind
//    PAIR, value the first byte | the second << 8, bits both codewords';
//  - a length or a distance: kind LENGTH | extra bits, value the base;
//  - the end of the block: kind END;
//  - a link to a second-level table: kind LINK | its index bits, value its
//    offset in the table, bits the first level's;
//  - a symbol that must not occur: kind INVALID.
constexpr uint32_t LITERAL = 0;
constexpr uint32_t PAIR = 1;
constexpr uint32_t LENGTH = 0x10;
constexpr uint32_t END = 0x20;
constexpr uint32_t LINK = 0x40;
constexpr uint32_t INVALID = 0x80;

constexpr uint32_t Entry(uint32_t value, uint32_t kind, uint32_t bits) { return value << 16 | kind << 8 | bits; }
inline uint32_t KindOf(uint32_t entry) { return (entry >> 8) & 0xFF; }
inline uint32_t BitsOf(uint32_t entry) { return entry & 0xFF; }
inline uint32_t ValueOf(uint32_t entry) { return entry >> 16; }

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned LITLEN_TABLE_BITS = 11;
constexpr unsigned DIST_TABLE_BITS = 8;
constexpr unsigned CODELEN_TABLE_BITS = 7;
// First level plus every second-level table of a complete code: a second
// level of k index bits takes at least k + 1 symbols, so at most 286 / 5
// tables of 16 entries for the literal/length code, a few hundred entries
// for the distance code.
constexpr size_t LITLEN_TABLE_SIZE = (1u << LITLEN_TABLE_BITS) + 58 * 16;
constexpr size_t DIST_TABLE_SIZE = (1u << DIST_TABLE_BITS) + 4 * 128 + 32;
constexpr size_t CODELEN_TABLE_SIZE = 1u << CODELEN_TABLE_BITS;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the lengths of the code-length code.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Alphabet { LitLen, Dist, CodeLen };

uint32_t SymbolEntry(Alphabet alphabet, unsigned symbol, unsigned bits) {
  switch (alphabet) {
    case Alphabet::LitLen:
      if (symbol < 256) return Entry(symbol, LITERAL, bits);
      if (symbol == 256) return Entry(0, END, bits);
      if (symbol < 286) return Entry(kLengthBase[symbol - 257], LENGTH | kLengthExtra[symbol - 257], bits);
      return Entry(0, INVALID, bits);  // 286 and 287, codes of the fixed block only
    case Alphabet::Dist:
      if (symbol < 30) return Entry(kDistBase[symbol], LENGTH | kDistExtra[symbol], bits);
      return Entry(0, INVALID, bits);  // 30 and 31, likewise
    case Alphabet::CodeLen:
      break;
  }
  return Entry(symbol, 0, bits);
}

uint32_t Reverse(uint32_t code, unsigned bits) {
  uint32_t reversed = 0;
  for (unsigned k = 0; k < bits; ++k, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// Builds the decoding table of the canonical code with lengths[0, count):
// the first level indexed by the next tableBits bits of the stream, longer
// codewords through second-level tables. Only a complete code is built: an
// over-subscribed, incomplete or empty one is refused (zlib takes some
// incomplete ones; the fallback decides those). Also refused when the
// tables would not fit in `capacity` entries.
bool BuildTable(const uint8_t* lengths, unsigned count, Alphabet alphabet, unsigned tableBits, uint32_t* table,
                size_t capacity) {
  unsigned counts[MAX_CODE_BITS + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
    left = left * 2 - static_cast<int>(counts[len]);
    if (left < 0) return false;  // over-subscribed
  }
  if (left != 0) return false;  // incomplete, or no codeword at all

  // The symbols in canonical order: by length, then by symbol.
  unsigned offsets[MAX_CODE_BITS + 2] = {};
  for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) offsets[len + 1] = offsets[len] + counts[len];
  uint16_t sorted[288];
  for (unsigned s = 0; s < count; ++s)
    if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);

  const uint32_t rootSize = 1u << tableBits;
  if (rootSize > capacity) return false;
  unsigned remaining[MAX_CODE_BITS + 1];
  std::memcpy(remaining, counts, sizeof remaining);
  size_t used = rootSize;
  uint32_t code = 0;  // the canonical codeword, first bit most significant
  unsigned len = 1;
  uint32_t subPrefix = ~0u;  // first-level index of the current second-level table
  size_t subOffset = 0;
  unsigned subBits = 0;
  const unsigned symbols = offsets[MAX_CODE_BITS + 1];
  for (unsigned n = 0; n < symbols; ++n) {
    // `code` is the next codeword of length len: one more than the one
    // before, shifted left once for every length longer.
    while (remaining[len] == 0) {
      ++len;
      code <<= 1;
    }
    const unsigned symbol = sorted[n];
    const uint32_t reversed = Reverse(code, len);
    if (len <= tableBits) {
      const uint32_t entry = SymbolEntry(alphabet, symbol, len);
      for (uint32_t i = reversed; i < rootSize; i += 1u << len) table[i] = entry;
    } else {
      const uint32_t prefix = reversed & (rootSize - 1);
      if (prefix != subPrefix) {
        // A new second-level table: as many index bits as the longest
        // codeword under this prefix needs. The codewords under it come
        // next in canonical order, so the counts left tell.
        unsigned bits = len - tableBits;
        int room = 1 << bits;
        while (bits + tableBits < MAX_CODE_BITS) {
          room -= static_cast<int>(remaining[bits + tableBits]);
          if (room <= 0) break;
          ++bits;
          room <<= 1;
        }
        subPrefix = prefix;
        subOffset = used;
        subBits = bits;
        if (used + (size_t(1) << bits) > capacity) return false;
        used += size_t(1) << bits;
        table[prefix] = Entry(static_cast<uint32_t>(subOffset), LINK | bits, tableBits);
      }
      const uint32_t entry = SymbolEntry(alphabet, symbol, len - tableBits);
      for (uint32_t i = reversed >> tableBits; i < (1u << subBits); i += 1u << (len - tableBits))
        table[subOffset + i] = entry;
    }
    --remaining[len];
    ++code;
  }
  return true;
}

// Makes each first-level entry of a literal whose bits also hold the whole
// codeword of a second literal an entry of both. From the last entry down:
// the second is looked up below the first, where no entry is paired yet.
void PairLiterals(uint32_t* table, unsigned tableBits) {
  for (uint32_t i = 1u << tableBits; i-- > 0;) {
    const uint32_t first = table[i];
    if (KindOf(first) != LITERAL) continue;
    const uint32_t second = table[i >> BitsOf(first)];
    if (KindOf(second) != LITERAL || BitsOf(first) + BitsOf(second) > tableBits) continue;
    table[i] = Entry(ValueOf(first) | ValueOf(second) << 8, PAIR, BitsOf(first) + BitsOf(second));
  }
}

struct FixedTables {
  uint32_t litlen[LITLEN_TABLE_SIZE];
  uint32_t dist[DIST_TABLE_SIZE];
  FixedTables() {
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    BuildTable(lengths, 288, Alphabet::LitLen, LITLEN_TABLE_BITS, litlen, LITLEN_TABLE_SIZE);
    PairLiterals(litlen, LITLEN_TABLE_BITS);
    std::memset(lengths, 5, 32);
    BuildTable(lengths, 32, Alphabet::Dist, DIST_TABLE_BITS, dist, DIST_TABLE_SIZE);
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

template <typename Word>
inline Word LoadLittleEndian(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  Word v = 0;
  for (int k = sizeof(Word) - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
#else
  Word v;
  std::memcpy(&v, p, sizeof v);
  return v;
#endif
}

uint32_t Adler32(const uint8_t* p, size_t n) {
  constexpr uint32_t BASE = 65521;
  constexpr size_t NMAX = 5552;  // the most bytes before b can overflow 32 bits; a multiple of 16
  uint32_t a = 1, b = 0;
  while (n > 0) {
    size_t block = n < NMAX ? n : NMAX;
    n -= block;
    // 16 bytes at a time: each byte adds to a once and to b as many times
    // as there are bytes from it to the end of the 16.
    for (; block >= 16; block -= 16, p += 16) {
      uint32_t sum = 0, weighted = 0;
      for (uint32_t k = 0; k < 16; ++k) {
        sum += p[k];
        weighted += (16 - k) * p[k];
      }
      b += 16 * a + weighted;
      a += sum;
    }
    for (; block > 0; --block) {
      a += *p++;
      b += a;
    }
    a %= BASE;
    b %= BASE;
  }
  return b << 16 | a;
}

// The input as a bit stream, least significant bit first, through a buffer
// of one Word. Past the end of the input the buffer fills with zero bytes,
// counted in `overrun`: a stream that needed any of them is cut short, and is
// refused once its end is reached (or once too many are asked for).
template <typename Word>
class Bits {
 public:
  static constexpr unsigned WORD_BITS = 8 * sizeof(Word);
  // The bits held after a refill, at least: 56 or 24.
  static constexpr unsigned REFILL_BITS = WORD_BITS - 8;

  Bits(const uint8_t* p, size_t n) : m_in(p), m_end(p + n) {}

  // At least REFILL_BITS held. With a Word of input left, one load.
  bool Refill() {
    if (static_cast<size_t>(m_end - m_in) >= sizeof(Word)) {
      RefillFast();
      return true;
    }
    while (m_count <= REFILL_BITS) {
      if (m_in < m_end) {
        m_buffer |= static_cast<Word>(*m_in++) << m_count;
      } else if (++m_overrun > 8) {
        return false;
      }
      m_count += 8;
    }
    return true;
  }
  // Needs a Word of input left.
  void RefillFast() {
    m_buffer |= LoadLittleEndian<Word>(m_in) << m_count;
    m_in += (WORD_BITS - 1 - m_count) >> 3;
    m_count |= REFILL_BITS;
  }
  uint32_t Peek(unsigned n) const { return static_cast<uint32_t>(m_buffer & ((Word(1) << n) - 1)); }
  void Drop(unsigned n) {
    m_buffer >>= n;
    m_count -= n;
  }
  uint32_t Take(unsigned n) {
    const uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  unsigned Count() const { return m_count; }
  size_t InputLeft() const { return static_cast<size_t>(m_end - m_in); }

  // Goes to the next byte boundary and hands back the whole bytes held, so
  // that the input can be read as bytes. False when some of them were past
  // the end of the input.
  bool AlignToBytes() {
    Drop(m_count & 7);
    const unsigned held = m_count / 8;
    if (m_overrun > held) return false;
    m_in -= held - m_overrun;
    m_overrun = 0;
    m_buffer = 0;
    m_count = 0;
    return true;
  }
  const uint8_t*& Input() { return m_in; }

 private:
  const uint8_t* m_in;
  const uint8_t* m_end;
  Word m_buffer = 0;
  unsigned m_count = 0;
  unsigned m_overrun = 0;
};

enum class Step { More, End, Fail };

// First-level literal entries (one or two literals each) decoded after one
// refill in a fast step: three of 11 bits in the 56 of a 64-bit buffer, two
// in the 24 of a 32-bit one.
template <typename Word>
constexpr unsigned kEntriesPerRefill =
    Bits<Word>::REFILL_BITS / LITLEN_TABLE_BITS < 3 ? Bits<Word>::REFILL_BITS / LITLEN_TABLE_BITS : 3;
static_assert(kEntriesPerRefill<uint32_t> == 2 && kEntriesPerRefill<uint64_t> == 3);

// Decodes one literal/length symbol, or up to kEntriesPerRefill first-level
// entries of literals, with a match after a length. kFast: 16 bytes of
// input and 258 + 8 bytes of output room are left, so the buffer is
// refilled with one load at a time (at most three in a step, each reading a
// Word and taking at most Word - 1 bytes) and a match is copied 8 bytes at
// a time, which may write up to 7 bytes past its end, inside the buffer.
// Otherwise every byte is checked against both ends.
template <bool kFast, typename Word>
inline Step DecodeStep(Bits<Word>& bits, const uint32_t* litlen, const uint32_t* dist, const uint8_t* outStart,
                       uint8_t*& out, uint8_t* outEnd) {
  if (kFast) {
    bits.RefillFast();
  } else if (!bits.Refill()) {
    return Step::Fail;
  }
  // 56 bits held (64-bit buffer): a literal/length codeword (15), its extra
  // bits (5), a distance codeword (15) and its extra bits (13) take 48 at
  // most; three first-level entries 33. 24 bits held (32-bit buffer): the
  // length's codeword and extra bits take 20; a refill before the distance,
  // and another before its extra bits when the codeword left too few.
  uint32_t entry = litlen[bits.Peek(LITLEN_TABLE_BITS)];
  if (KindOf(entry) <= PAIR) {
    if (kFast) {
      bits.Drop(BitsOf(entry));
      out[0] = static_cast<uint8_t>(ValueOf(entry));
      out[1] = static_cast<uint8_t>(ValueOf(entry) >> 8);
      out += 1 + KindOf(entry);
      entry = litlen[bits.Peek(LITLEN_TABLE_BITS)];
      if (KindOf(entry) > PAIR) return Step::More;
      bits.Drop(BitsOf(entry));
      out[0] = static_cast<uint8_t>(ValueOf(entry));
      out[1] = static_cast<uint8_t>(ValueOf(entry) >> 8);
      out += 1 + KindOf(entry);
      if constexpr (kEntriesPerRefill<Word> >= 3) {
        entry = litlen[bits.Peek(LITLEN_TABLE_BITS)];
        if (KindOf(entry) > PAIR) return Step::More;
        bits.Drop(BitsOf(entry));
        out[0] = static_cast<uint8_t>(ValueOf(entry));
        out[1] = static_cast<uint8_t>(ValueOf(entry) >> 8);
        out += 1 + KindOf(entry);
      }
      return Step::More;
    }
    bits.Drop(BitsOf(entry));
    const ptrdiff_t n = 1 + KindOf(entry);
    if (outEnd - out < n) return Step::Fail;  // more output than expected
    out[0] = static_cast<uint8_t>(ValueOf(entry));
    if (n == 2) out[1] = static_cast<uint8_t>(ValueOf(entry) >> 8);
    out += n;
    return Step::More;
  }
  if (KindOf(entry) & LINK) {
    bits.Drop(LITLEN_TABLE_BITS);
    entry = litlen[ValueOf(entry) + bits.Peek(KindOf(entry) & 0xF)];
  }
  bits.Drop(BitsOf(entry));
  uint32_t kind = KindOf(entry);
  if (kind == LITERAL) {
    if (out == outEnd) return Step::Fail;
    *out++ = static_cast<uint8_t>(ValueOf(entry));
    return Step::More;
  }
  if (!(kind & LENGTH)) return kind == END ? Step::End : Step::Fail;  // else an invalid symbol
  const uint32_t length = ValueOf(entry) + bits.Take(kind & 0xF);
  if constexpr (Bits<Word>::REFILL_BITS < 48) {
    if (kFast) {
      bits.RefillFast();
    } else if (!bits.Refill()) {
      return Step::Fail;
    }
  }
  entry = dist[bits.Peek(DIST_TABLE_BITS)];
  if (KindOf(entry) & LINK) {
    bits.Drop(DIST_TABLE_BITS);
    entry = dist[ValueOf(entry) + bits.Peek(KindOf(entry) & 0xF)];
  }
  bits.Drop(BitsOf(entry));
  kind = KindOf(entry);
  if (!(kind & LENGTH)) return Step::Fail;  // distance symbol 30 or 31
  if constexpr (Bits<Word>::REFILL_BITS < 15 + 13) {
    if (bits.Count() < (kind & 0xF)) {
      if (kFast) {
        bits.RefillFast();
      } else if (!bits.Refill()) {
        return Step::Fail;
      }
    }
  }
  const uint32_t distance = ValueOf(entry) + bits.Take(kind & 0xF);
  // zlib: "invalid distance too far back".
  if (distance > static_cast<size_t>(out - outStart)) return Step::Fail;
  if (!kFast && length > static_cast<size_t>(outEnd - out)) return Step::Fail;  // more output than expected
  const uint8_t* from = out - distance;
  if (kFast) {
    uint8_t* const stop = out + length;
    if (distance >= 8) {
      do {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
      } while (out < stop);
    } else if (distance == 1) {
      std::memset(out, *from, length);
    } else {
      for (uint32_t k = 0; k < length; ++k) out[k] = from[k];
    }
    out = stop;
  } else {
    for (uint32_t k = 0; k < length; ++k) out[k] = from[k];
    out += length;
  }
  return Step::More;
}

// Decodes the symbols of one block with the given tables, until its end:
// fast steps while there is room for them, careful ones near either end.
template <typename Word>
bool DecodeSymbols(Bits<Word>& state, const uint32_t* litlen, const uint32_t* dist, const uint8_t* outStart,
                   uint8_t*& outRef, uint8_t* outEnd) {
  // Local copies, so that the bit buffer and the positions stay in registers.
  Bits<Word> bits = state;
  uint8_t* out = outRef;
  Step step = Step::More;
  while (step == Step::More) {
    while (bits.InputLeft() >= 16 && outEnd - out >= 258 + 8) {
      step = DecodeStep<true>(bits, litlen, dist, outStart, out, outEnd);
      if (step != Step::More) break;
    }
    if (step == Step::More) step = DecodeStep<false>(bits, litlen, dist, outStart, out, outEnd);
  }
  if (step == Step::Fail) return false;
  state = bits;
  outRef = out;
  return true;
}

}  // namespace

template <typename Word>
bool FastInflateWith(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected) {
  if (srcLen < 2) return false;
  const unsigned cmf = src[0], flg = src[1];
  if ((cmf * 256 + flg) % 31 != 0) return false;  // FCHECK
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7) return false;  // deflate, window of 32 KiB at most
  if (flg & 0x20) return false;  // a preset dictionary: zlib's uncompress refuses it
  Bits<Word> bits(src + 2, srcLen - 2);
  uint8_t* out = dst;
  uint8_t* const outEnd = dst + expected;

  uint32_t litlen[LITLEN_TABLE_SIZE];
  uint32_t dist[DIST_TABLE_SIZE];
  bool last = false;
  while (!last) {
    if (!bits.Refill()) return false;
    last = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    if (type == 0) {
      if (!bits.AlignToBytes()) return false;
      const uint8_t*& in = bits.Input();
      if (bits.InputLeft() < 4) return false;
      const uint32_t length = in[0] | in[1] << 8;
      const uint32_t check = in[2] | in[3] << 8;
      if ((length ^ 0xFFFF) != check) return false;
      in += 4;
      if (bits.InputLeft() < length || static_cast<size_t>(outEnd - out) < length) return false;
      if (length > 0) std::memcpy(out, in, length);
      in += length;
      out += length;
    } else if (type == 1) {
      if (!DecodeSymbols(bits, Fixed().litlen, Fixed().dist, dst, out, outEnd)) return false;
    } else if (type == 2) {
      const unsigned nlen = bits.Take(5) + 257, ndist = bits.Take(5) + 1, ncode = bits.Take(4) + 4;
      if (nlen > 286 || ndist > 30) return false;
      uint8_t lengths[286 + 30] = {};
      for (unsigned k = 0; k < ncode; ++k) {
        if (bits.Count() < 3 && !bits.Refill()) return false;
        lengths[kCodeLengthOrder[k]] = static_cast<uint8_t>(bits.Take(3));
      }
      uint32_t codeTable[CODELEN_TABLE_SIZE];
      if (!BuildTable(lengths, 19, Alphabet::CodeLen, CODELEN_TABLE_BITS, codeTable, CODELEN_TABLE_SIZE)) return false;
      std::memset(lengths, 0, 19);
      const unsigned total = nlen + ndist;
      for (unsigned k = 0; k < total;) {
        // A codeword (7 bits at most) and its extra bits (7).
        if (bits.Count() < 14 && !bits.Refill()) return false;
        const uint32_t entry = codeTable[bits.Peek(CODELEN_TABLE_BITS)];
        bits.Drop(BitsOf(entry));
        const uint32_t symbol = ValueOf(entry);
        if (symbol < 16) {
          lengths[k++] = static_cast<uint8_t>(symbol);
          continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (symbol == 16) {
          if (k == 0) return false;  // nothing to repeat
          value = lengths[k - 1];
          repeat = 3 + bits.Take(2);
        } else if (symbol == 17) {
          repeat = 3 + bits.Take(3);
        } else {
          repeat = 11 + bits.Take(7);
        }
        if (repeat > total - k) return false;  // runs past the count
        std::memset(lengths + k, value, repeat);
        k += repeat;
      }
      if (lengths[256] == 0) return false;  // no end-of-block symbol
      if (!BuildTable(lengths, nlen, Alphabet::LitLen, LITLEN_TABLE_BITS, litlen, LITLEN_TABLE_SIZE) ||
          !BuildTable(lengths + nlen, ndist, Alphabet::Dist, DIST_TABLE_BITS, dist, DIST_TABLE_SIZE))
        return false;
      PairLiterals(litlen, LITLEN_TABLE_BITS);
      if (!DecodeSymbols(bits, litlen, dist, dst, out, outEnd)) return false;
    } else {
      return false;  // block type 3
    }
  }
  // The Adler-32 of the output, most significant byte first, from the next
  // byte boundary.
  if (!bits.AlignToBytes()) return false;
  const uint8_t* in = bits.Input();
  if (bits.InputLeft() < 4) return false;
  const uint32_t check = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
  if (out != outEnd) return false;
  return check == Adler32(dst, expected);
}

template bool FastInflateWith<uint32_t>(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);
template bool FastInflateWith<uint64_t>(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);

bool FastInflate(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected) {
  // The bit buffer as wide as a pointer, so that it takes one register: a
  // 64-bit buffer on 32-bit x86 takes two of its eight, and two instructions
  // (and a test of the count) for every shift.
  using Word = std::conditional_t<(UINTPTR_MAX > 0xFFFFFFFFu), uint64_t, uint32_t>;
  return FastInflateWith<Word>(src, srcLen, dst, expected);
}

bool DecompressChunk(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t expected) {
  // With an expected length of 0, uncompress decodes into a byte of its own
  // and takes a stream of exactly one byte: zlib alone decides those.
  if (expected != 0 && FastInflate(src, srcLen, dst, expected)) return true;
  uLongf produced = expected;
  return uncompress(dst, &produced, src, srcLen) == Z_OK && produced == expected;
}
