#include "lib/uuid.h"

#include <sodium.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include "lib/sha256.h"
#include "lib/text.h"

namespace quillet {

std::string new_uuid_v4() {
  // sodium_init is idempotent and thread-safe; randombytes works without it on
  // Linux, but calling it keeps the generator choice deterministic. randombytes_buf
  // cannot fail: it never hands out bytes that are not random.
  static const int init = sodium_init();
  (void)init;
  std::array<std::uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(b.data(), b.size());
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.append(hex, i, 2);
  }
  return out;
}

std::string new_uuid_v4_hex() {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

}  // namespace quillet

namespace quillet {

std::optional<std::string> normalize_send_group_id(std::string_view text) {
  const std::string trimmed = trim_unicode_whitespace(text);
  if (!is_uuid_text(trimmed)) return std::nullopt;
  std::string hex;
  for (char c : trimmed)
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) hex += ascii_lower(c);
  // The "urn:uuid:" form's letters are not digits of the id.
  if (hex.size() > 32) hex.erase(0, hex.size() - 32);
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace quillet
