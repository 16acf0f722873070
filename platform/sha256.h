// SHA-256 from the system's own implementation (CNG on Windows, OpenSSL's
// libcrypto elsewhere): the identity of a patch, and a file's fingerprint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental hash: Add the bytes in any pieces, then Finish once.
// Failure (base/error.h) when the system can't provide the hash.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* bytes, size_t size);
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

Sha256Digest Sha256Of(const void* bytes, size_t size);

// The digest as 64 lower-case hex digits, and back (false for anything else).
std::string HexOf(const Sha256Digest& digest);
bool DigestFromHex(const std::string& hex, Sha256Digest* digest);

}  // namespace platform
