/*
 * Reads minisign key and signature files and decides whether a signature holds over given bytes.
 * Both arrive wrapped twice: the outer Base64 yields a small text file, whose key or signature
 * lines are Base64 again. Parsing yields the key id and key that the verification needs; the
 * verification looks at form, algorithm and key id first, and then makes two signature checks,
 * both of which must pass. Failures come back as plain texts.
 */
#include "cloud/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "lib/base64.h"
#include "lib/text.h"

namespace quillet::cloud::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The final space belongs to the prefix: what follows it is exactly the text that the global
// signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm, key id, then key or signature: 42 and 74 bytes, with the last part starting at offset
// 10 in both.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;

// The file's lines without their "\n" or "\r\n" ends; a last empty line (the
// file's final line end) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "a\n\n" gives "a"
  // and an empty line, so an extra blank line changes the count the callers test.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, hence >= 0. The static runs it
  // once, even with several threads, and keeps a failure too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  auto file = base64_decode(trim_unicode_whitespace(base64_file));
  if (!file) return fail(std::string("the updater public key is not Base64"));
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail(std::string("the updater public key is not a minisign public key file"));
  auto key_line = base64_decode(lines[1]);
  if (!key_line || key_line->size() != kKeyLineBytes || key_line->compare(0, 2, "Ed") != 0)
    return fail(std::string("the updater public key is not an Ed25519 minisign key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), key_line->data() + 10, key.key.size());
  return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64, std::string_view data) {
  auto unreadable = [] { return fail(std::string("the package signature could not be read")); };
  auto file = base64_decode(trim_unicode_whitespace(signature_base64));
  if (!file) return unreadable();
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return unreadable();
  auto signature_line = base64_decode(lines[1]);
  auto global_signature = base64_decode(lines[3]);
  if (!signature_line || signature_line->size() != kSignatureLineBytes || !global_signature ||
      global_signature->size() != crypto_sign_BYTES)
    return unreadable();
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return fail(std::string("the package signature uses an unknown algorithm"));
  if (std::memcmp(signature_line->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return fail(std::string("the package was signed with another key"));
  if (!sodium_ready()) return fail(std::string("the signature check could not start"));

  const std::string_view signature = std::string_view(*signature_line).substr(10);
  // Declared outside the branch because `message` points into it until the check below.
  std::optional<std::array<unsigned char, crypto_generichash_BYTES_MAX>> digest;
  std::string_view message = data;
  if (prehashed) {
    digest.emplace();
    // No key and the full 64 bytes of output: plain BLAKE2b-512, which then takes the place of the
    // data as the signed message.
    crypto_generichash(digest->data(), digest->size(), bytes_of(data), data.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size());
  }
  if (crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), key.key.data()) != 0)
    return fail(std::string("the package signature does not match"));
  // The bare 64 signature bytes, without algorithm and key id, followed by the comment: a 20-byte
  // comment makes an 84-byte message.
  std::string signed_comment(signature);
  signed_comment.append(lines[2].substr(kTrustedPrefix.size()));
  if (crypto_sign_verify_detached(bytes_of(*global_signature), bytes_of(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail(std::string("the trusted comment of the package signature does not match"));
  return {};
}

}  // namespace quillet::cloud::updater
