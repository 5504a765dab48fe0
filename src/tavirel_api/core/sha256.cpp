/*
 * Hashes the bytes with OpenSSL's one-shot SHA256 and writes each of the 32 digest bytes as two
 * lower-case hex digits, high nibble first, so the result is always 64 characters.
 */
#include "tavirel_api/core/sha256.hpp"

#include <openssl/sha.h>

namespace tavirel_api {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

}  // namespace tavirel_api
