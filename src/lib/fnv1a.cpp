/*
 * Hashes by xor then multiply, casting each byte to unsigned so that a negative char cannot flip
 * the high bits.
 */
#include "lib/fnv1a.h"

#include <fmt/format.h>

namespace quillet {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string fnv1a_64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a_64(bytes)); }

}  // namespace quillet
