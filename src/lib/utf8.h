#pragma once
// UTF-8 sequence checks and decoding shared by the text helpers, path keys, the
// tools' environment checks and the JSON reader and writer.

#include <cstddef>
#include <string_view>

namespace quillet {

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

// Length of the well-formed sequence at s[i] (ASCII included), or 0 when ill-formed.
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  return utf8_sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

// Decodes one scalar value at s[i] and advances i past it; an ill-formed sequence
// gives U+FFFD and advances by one byte.
inline char32_t decode_utf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  if (len == 1) {
    ++i;
    return c;
  }
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace quillet
