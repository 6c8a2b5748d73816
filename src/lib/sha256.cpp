#include "lib/sha256.h"

#include <openssl/sha.h>

namespace quillet {

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest out{};
  // The one-shot call cannot fail for the built-in SHA-256 except on a null output.
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(const Sha256Digest& digest) { return hex_lower(digest.data(), digest.size()); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

}  // namespace quillet
