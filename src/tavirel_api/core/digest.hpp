#pragma once
// Message digests.
#include <memory>
#include <string>
#include <string_view>

namespace tavirel_api {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// SHA-256 fed in pieces (files and uploads that are never held whole).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hex digits; ends the hashing.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tavirel_api
