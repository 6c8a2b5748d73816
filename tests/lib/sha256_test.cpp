/*
 * Checks the one-shot sha256_hex and sha256_digest against fixed digests, then feeds the same
 * inputs to the incremental Sha256 and expects the same result.
 */
#include "lib/sha256.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case { std::string in, hex; };
  // The 56-byte input leaves no room in its 64-byte block for the padding byte and 8-byte length
  // (56 + 1 + 8 = 65), so a second block is hashed.
  for (const Case& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
       }) {
    EXPECT_EQ(sha256_hex(c.in), c.hex);
    EXPECT_EQ(hex_lower(sha256_digest(c.in)), c.hex);
    // Piece by piece, in uneven pieces, gives the same digest.
    Sha256 h;
    // Pieces grow 1, 4, 13, 40 and so on; substr clips the last one.
    for (std::size_t at = 0, step = 1; at < c.in.size(); at += step, step = step * 3 + 1)
      h.update(std::string_view(c.in).substr(at, step));
    std::optional<Sha256Digest> d = h.finish();
    ASSERT_TRUE(d);
    EXPECT_EQ(hex_lower(*d), c.hex);
  }
}

TEST(Sha256, DigestBytesAndEmbeddedNul) {
  // The explicit length keeps the bytes after the NUL.
  Sha256Digest d = sha256_digest(std::string_view("a\0b", 3));
  EXPECT_NE(d, sha256_digest("a"));
  Sha256Digest empty = sha256_digest("");
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, 4), "000fa0ff");
}

}  // namespace
}  // namespace quillet
