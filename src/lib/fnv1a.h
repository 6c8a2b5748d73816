#pragma once
// FNV-1a 64-bit content hashes (published offset basis and prime), the program's
// one fingerprint of sidecar file bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

std::uint64_t fnv1a_64(std::string_view bytes);
// The hash as 16 lower-case hexadecimal digits, zero-padded.
std::string fnv1a_64_hex(std::string_view bytes);

}  // namespace quillet
