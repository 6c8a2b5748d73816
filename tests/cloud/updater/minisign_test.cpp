// Package signatures made by the real minisign, checked against the trusted key.

#include "cloud/updater/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud/updater/minisign_key.h"
#include "lib/base64.h"

namespace quillet::cloud::updater {
namespace {

// The decode result is dereferenced without a check, so callers must pass valid Base64. Here that
// is minisign output or text this test encoded itself.
std::string decoded(const std::string& b64) { return *base64_decode(b64); }

// The `.minisig` file with one line replaced, Base64 again.
std::string with_line(const std::string& signature_b64, int index, const std::string& line) {
  // Lines count from 0, and each round moves `start` just past one newline. Index 1 is the
  // signature line and index 2 the trusted comment. `end` points at the line's own newline, which
  // stays in place, so the new text must not bring one.
  std::string file = decoded(signature_b64);
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  const std::size_t end = file.find('\n', start);
  file.replace(start, end - start, line);
  return base64_encode(file);
}

std::string line_of(const std::string& signature_b64, int index) {
  const std::string file = decoded(signature_b64);
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST(Minisign, AcceptsOnlyThePackageTheTrustedKeySigned) {
  test::MinisignKey trusted, other;
  // The explicit length 15 keeps the NUL and the two bytes after it; without it the string would
  // end after "installer". With the 70,000 filler bytes the package is 70,015 bytes long.
  const std::string package = std::string("MZ installer\0\x01\x02", 15) + std::string(70'000, 'p');
  auto key = parse_minisign_public_key(trusted.public_key_base64());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(trusted.public_key_base64().size(), 152u);

  const std::string prehashed = trusted.sign(package);
  const std::string legacy = trusted.sign(package, true);
  ASSERT_EQ(decoded(line_of(prehashed, 1)).substr(0, 2), "ED");
  ASSERT_EQ(decoded(line_of(legacy, 1)).substr(0, 2), "Ed");
  EXPECT_TRUE(verify_minisign(*key, prehashed, package).ok());
  EXPECT_TRUE(verify_minisign(*key, legacy, package).ok());

  // The other key's signature line carries the trusted key's id: the id check
  // passes, the signature itself must fail.
  std::string forged_line = decoded(line_of(other.sign(package), 1));
  // A decoded signature line holds two algorithm bytes, then eight bytes of key id, then the
  // signature. Replacing bytes 2 to 9 changes the id and leaves the other key's signature as it
  // was.
  forged_line.replace(2, 8, decoded(line_of(prehashed, 1)).substr(2, 8));
  const std::string file = decoded(prehashed);
  // The file ends with a newline, so the search starts one byte before it and finds the newline
  // that closes the third line. The + 1 keeps that newline, which leaves three complete lines and
  // drops just the global signature.
  const std::string three_lines = file.substr(0, file.rfind('\n', file.size() - 2) + 1);

  // Each error text tells which check refused the input. "another key" would fail the signature
  // check too, so its message shows that the key id is compared first.
  const struct {
    const char* name;
    std::string signature;
    std::string data;
    std::string error;
  } cases[] = {
      {"one byte changed", prehashed, package.substr(0, package.size() - 1) + "q",
       "the package signature does not match"},
      {"legacy, one byte missing", legacy, package.substr(1), "the package signature does not match"},
      {"another key", other.sign(package), package, "the package was signed with another key"},
      {"another key under our id", with_line(prehashed, 1, base64_encode(forged_line)), package,
       "the package signature does not match"},
      {"trusted comment swapped", with_line(prehashed, 2, "trusted comment: timestamp:0\tfile:other"), package,
       "the trusted comment of the package signature does not match"},
      {"unknown algorithm",
       with_line(prehashed, 1, base64_encode("Xx" + decoded(line_of(prehashed, 1)).substr(2))), package,
       "the package signature uses an unknown algorithm"},
      {"not Base64", "not a signature", package, "the package signature could not be read"},
      {"global signature line missing", base64_encode(three_lines), package,
       "the package signature could not be read"},
      {"empty", "", package, "the package signature could not be read"},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign(*key, c.signature, c.data);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST(Minisign, RefusesKeysThatAreNotMinisignEd25519Keys) {
  test::MinisignKey key;
  const std::string file = decoded(key.public_key_base64());
  // The 56 characters decode to 42 bytes: two of algorithm, eight of key id and 32 of key. That is
  // why substr(10) below yields the raw key.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"as built in, with a line end", key.public_key_base64() + "\n", true},
      {"the key line alone", base64_encode(key_line), false},
      {"the raw 32 bytes", base64_encode(decoded(key_line).substr(10)), false},
      {"another algorithm", base64_encode(file.substr(0, file.find('\n') + 1) +
                                          base64_encode("ED" + decoded(key_line).substr(2)) + "\n"),
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_minisign_public_key(c.text).ok(), c.ok) << c.name;
}

}  // namespace
}  // namespace quillet::cloud::updater
