/*
 * Hashes bytes with OpenSSL, in one call or piece by piece, and writes digests as hex. The
 * piecewise class keeps one flag that falls at the first failed step, so callers check only what
 * finish() returns.
 */
#include "lib/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quillet {

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest out{};
  // The one-shot call cannot fail for the built-in SHA-256 except on a null output.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece leaves the hash unchanged and is skipped, so its pointer, which may be null,
  // never reaches OpenSSL.
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_, data, size) == 1;
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::optional<Sha256Digest> Sha256::finish() {
  if (!ok_) return std::nullopt;
  // Cleared before the final step, so a second finish() gives nothing and a later update() does
  // nothing.
  ok_ = false;  // the context is used up
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first: byte 0xAF becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(const Sha256Digest& digest) { return hex_lower(digest.data(), digest.size()); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

}  // namespace quillet
