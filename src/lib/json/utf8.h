#pragma once
// UTF-8 sequence checks shared by the JSON reader and writer.

#include <cstddef>

namespace quillet::json::detail {

// Length of the well-formed UTF-8 sequence starting at p (p[0] >= 0x80), or 0
// when it is ill-formed: overlong forms, surrogates and values past U+10FFFF
// included. n is the number of bytes available from p.
inline size_t utf8_sequence_length(const unsigned char* p, size_t n) {
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace quillet::json::detail
