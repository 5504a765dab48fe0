// SHA-256 in one piece and fed in pieces give the same known digests.
#include "tavirel_api/core/digest.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tavirel_api;

// The digest must be the same whether the input arrives whole, in pieces that include an empty
// one, or in 4096-byte chunks; 1 << 20 bytes split that way makes 256 chunks.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc_digest);
  Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.hex_digest(), abc_digest);

  const std::string large(1 << 20, 'x');
  Sha256 chunks;
  for (std::size_t at = 0; at < large.size(); at += 4096) chunks.update(std::string_view(large).substr(at, 4096));
  EXPECT_EQ(chunks.hex_digest(), sha256_hex(large));
  // A hasher that was given no input still yields a digest.
  EXPECT_EQ(Sha256().hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
