/*
 * Produces identifiers from secure random bytes. fill_random reads the kernel source, and to_hex
 * turns bytes into lower-case hex; the public functions build random hex strings, version-4 and
 * version-5 UUIDs, and a UTC stamp joined with UUID digits. fill_random throws rather than return
 * fewer bytes than asked.
 */
#include "tavirel_api/core/ids.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace tavirel_api {
namespace {

// getrandom is tried first, retrying after EINTR and short reads; any other failure switches to
// /dev/urandom for the bytes still missing, keeping those already read.
void fill_random(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  // Kernels without getrandom(2): fall back to the device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no secure random source available");
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file, or an error other than EINTR, closes the descriptor before the throw.
    if (r <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot read random bytes");
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t count) {
  // The byte count is rounded up and the hex trimmed afterwards. Example: count 5 reads 3 bytes,
  // which give 6 digits cut to 5; count 0 gives an empty string.
  std::string bytes((count + 1) / 2, '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  std::string hex = to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  hex.resize(count);
  return hex;
}

std::string uuid_hex() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, sizeof b);
}

std::string uuid4() {
  const std::string hex = uuid_hex();
  // Hyphens after 8, 12, 16 and 20 digits give the 8-4-4-4-12 form.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// SHA-1 runs over the namespace bytes followed by the name, and the first 16 of the 20 digest
// bytes are kept; namespace_uuid must be raw bytes, not text.
std::string uuid5_hex(std::string_view namespace_uuid, std::string_view name) {
  std::string data(namespace_uuid);
  data.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 16)
    throw std::runtime_error("SHA-1 digest failed");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(digest, 16);
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // strftime returns 0 if the buffer is too small; this format writes 16 characters for a
  // four-digit year.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

// The stamp has one-second resolution; the 12 random hex digits tell apart ids made in the same
// second.
std::string timestamped_id() { return utc_stamp() + "-" + uuid_hex().substr(0, 12); }

}  // namespace tavirel_api
