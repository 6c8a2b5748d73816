#pragma once
// SHA-256 of a byte string, and the lower-case hex form callers show it in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_digest(std::string_view bytes);

// Two lower-case hex digits per byte, most significant nibble first.
std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string hex_lower(const Sha256Digest& digest);

// hex_lower(sha256_digest(bytes)).
std::string sha256_hex(std::string_view bytes);

}  // namespace quillet
