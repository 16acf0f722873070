// Decompressing one zlib stream into a buffer of known length: a fast
// decoder of our own, with zlib's `uncompress` behind it as the judge.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the zlib stream (RFC 1950 wrapper, RFC 1951 deflate data) at
// src[0, srcLen) into dst[0, expected). True only when the stream is whole
// and sound by every check zlib makes and yields exactly `expected` bytes:
// header (FCHECK, method 8, window at most 32 KiB, no preset dictionary),
// blocks, codes, distances within the output so far, the Adler-32 check.
// Bytes after the check are not looked at, as zlib doesn't. It refuses some
// streams that zlib accepts (incomplete codes, for one); it never accepts one
// that zlib refuses. Never reads outside src[0, srcLen) or writes outside
// dst[0, expected); on false, dst may hold partial output.
bool FastInflate(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);

// The same decoder with a bit buffer of one Word, uint32_t or uint64_t:
// FastInflate takes the one as wide as a pointer. Both give the same
// verdicts and bytes; the tests and the fuzz target check both on every
// build.
template <typename Word>
bool FastInflateWith(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);
extern template bool FastInflateWith<uint32_t>(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);
extern template bool FastInflateWith<uint64_t>(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t expected);

// The verdict of zlib's `uncompress` with a destination length of
// `expected`: true when it reports Z_OK and a produced length of exactly
// `expected`, with dst[0, expected) then the stream's output. The fast
// decoder answers first; what it doesn't accept (and every stream with an
// expected length of 0) goes to `uncompress`, whose answer stands.
bool DecompressChunk(const uint8_t* src, uint32_t srcLen, uint8_t* dst, uint32_t expected);
