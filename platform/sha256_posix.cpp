// SHA-256 through OpenSSL's libcrypto (its EVP interface).
#include <openssl/evp.h>

#include "base/error.h"
#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : m_state(new State) {
  m_state->context = EVP_MD_CTX_new();
  if (m_state->context == nullptr || EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(m_state->context);
    throw Failure("SHA-256 is not available (libcrypto refused it)");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_state->context); }

void Sha256::Add(const void* bytes, size_t size) {
  // An empty piece is skipped, so bytes may be null when size is 0.
  if (size != 0 && EVP_DigestUpdate(m_state->context, bytes, size) != 1) throw Failure("SHA-256 failed (libcrypto)");
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The length libcrypto reports must fill the digest exactly.
  if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 || length != digest.size())
    throw Failure("SHA-256 failed (libcrypto)");
  return digest;
}

}  // namespace platform
