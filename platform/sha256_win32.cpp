// SHA-256 through CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "base/error.h"
#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {
// Success and informational codes are zero or above; warnings and errors have the top bit set,
// which makes them negative.
bool Ok(NTSTATUS status) { return status >= 0; }
}  // namespace

Sha256::Sha256() : m_state(new State) {
  if (!Ok(BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    throw Failure("SHA-256 is not available (CNG refused it)");
  // With no buffer given, CNG allocates the hash object itself.
  if (!Ok(BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0))) {
    // The destructor won't run after the throw, so the provider is closed here.
    BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
    throw Failure("SHA-256 is not available (CNG refused it)");
  }
}

Sha256::~Sha256() {
  // The hash goes before the provider it was created from.
  if (m_state->hash != nullptr) BCryptDestroyHash(m_state->hash);
  BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

void Sha256::Add(const void* bytes, size_t size) {
  // CNG takes a ULONG length: larger pieces go in parts.
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  while (size != 0) {
    // 5 GiB goes as 4294967295 bytes and then the remaining 1073741825. An empty piece makes no
    // call.
    const ULONG part = static_cast<ULONG>(size < std::numeric_limits<ULONG>::max() ? size
                                                                                   : std::numeric_limits<ULONG>::max());
    if (!Ok(BCryptHashData(m_state->hash, const_cast<PUCHAR>(at), part, 0))) throw Failure("SHA-256 failed (CNG)");
    at += part;
    size -= part;
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  // CNG wants the output length to equal the hash length, 32 bytes here.
  if (!Ok(BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
    throw Failure("SHA-256 failed (CNG)");
  return digest;
}

}  // namespace platform
