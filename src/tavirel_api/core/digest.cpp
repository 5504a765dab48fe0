/*
 * Computes SHA-256 through OpenSSL's EVP interface. It works either in one call over a whole
 * buffer or piece by piece through Sha256. Sha256's context is created and initialised in the
 * constructor, fed by update and finished by hex_digest. Each OpenSSL failure becomes
 * std::runtime_error.
 */
#include "tavirel_api/core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tavirel_api {

namespace {

std::string to_hex(const unsigned char* digest, unsigned int size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so the byte 0xAB is written "ab".
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  return to_hex(digest, size);
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Frees the OpenSSL context however the owning Sha256 ends.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A failed allocation and a failed initialisation both throw, so a constructed Sha256 always
  // holds a ready context.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Finalising ends the digest; the context is not initialised again here.
  if (EVP_DigestFinal_ex(context_->ctx, digest, &size) != 1) throw std::runtime_error("SHA-256 digest failed");
  return to_hex(digest, size);
}

}  // namespace tavirel_api
