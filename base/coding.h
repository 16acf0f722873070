// Little-endian fixed-width coding: the one place where the archive, patch,
// undo and index formats turn words into bytes and back. Exact on any host
// byte order; no alignment needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

inline uint32_t DecodeFixed32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* p) {
  return static_cast<uint64_t>(DecodeFixed32(p)) | static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32;
}

inline void EncodeFixed32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void EncodeFixed64(uint8_t* p, uint64_t v) {
  EncodeFixed32(p, static_cast<uint32_t>(v));
  EncodeFixed32(p + 4, static_cast<uint32_t>(v >> 32));
}

// value rounded up to a multiple of unit (unit > 0); the caller keeps value
// far enough below 2^64 that the sum can't wrap.
constexpr uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Appends little-endian words, raw bytes and texts (a u32 length and the
// bytes) to the end of a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(ByteVector* out) : m_out(out) {}
  void U32(uint32_t v) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, v);
    Raw(bytes, sizeof bytes);
  }
  void U64(uint64_t v) {
    uint8_t bytes[8];
    EncodeFixed64(bytes, v);
    Raw(bytes, sizeof bytes);
  }
  void Raw(const uint8_t* p, size_t n) { m_out->insert(m_out->end(), p, p + n); }
  // The caller keeps text below 4 GiB.
  void Text(std::string_view text) {
    U32(static_cast<uint32_t>(text.size()));
    Raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

 private:
  ByteVector* m_out;
};

// Reads little-endian words, byte runs and texts from a bounded buffer. A
// read past the end reads as zero (or nothing) and fails the reader for
// good: the caller reads on and checks Ok() once.
class ByteReader {
 public:
  ByteReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_pos == m_n; }
  // The bytes not read yet.
  uint64_t Left() const { return m_n - m_pos; }
  // Whether count items of at least each bytes apiece (each > 0) can follow;
  // a count that can't fails the reader before anything is allocated for it.
  bool Fits(uint32_t count, uint64_t each) {
    if (m_ok && uint64_t{count} > Left() / each) m_ok = false;
    return m_ok;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? DecodeFixed32(p) : 0;
  }
  uint64_t U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? DecodeFixed64(p) : 0;
  }
  // The next n bytes, or null.
  const uint8_t* Take(uint64_t n) {
    if (!m_ok || n > m_n - m_pos) {
      m_ok = false;
      return nullptr;
    }
    const uint8_t* p = m_p + m_pos;
    m_pos += static_cast<size_t>(n);
    return p;
  }
  // A u32 length and that many bytes; a length above maxLength fails.
  std::string Text(uint32_t maxLength = UINT32_MAX) {
    const uint32_t n = U32();
    const uint8_t* p = n <= maxLength ? Take(n) : nullptr;
    if (p == nullptr) m_ok = false;
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
  bool m_ok = true;
};
