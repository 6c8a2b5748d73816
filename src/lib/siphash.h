#pragma once
// SipHash-1-3 (one compression and three finalization rounds) under the all-zero
// 128-bit key: a fast, stable hash of metadata for cache file names, never a
// security measure.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet {

// The 64-bit hash of the bytes; none only when OpenSSL cannot set the MAC up.
std::optional<std::uint64_t> siphash13_zero_key(std::string_view bytes);

}  // namespace quillet
