/*
 * Hashes a whole buffer in one call through Sha256, and turns digests into hex text and back.
 */
#include "platform/sha256.h"

namespace platform {

Sha256Digest Sha256Of(const void* bytes, size_t size) {
  Sha256 hash;
  hash.Add(bytes, size);
  return hash.Finish();
}

std::string HexOf(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    // High half first: 0x2F gives "2f".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

bool DigestFromHex(const std::string& hex, Sha256Digest* digest) {
  // Checked first, so the indexing below stays within hex.
  if (hex.size() != 2 * digest->size()) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Filled apart from *digest, which thus keeps its old value when a digit is bad.
  Sha256Digest out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  *digest = out;
  return true;
}

}  // namespace platform
