/*
 * Turns values into JSON text appended to one growing buffer. Each value first passes through
 * before_value(), which settles the comma and line break from the state left by the previous call,
 * then writes straight into space obtained from room() and advances len_ by what it used. Strings
 * are escaped and repaired in a single pass, and whole trees are written by recursion over the
 * same public calls.
 */
#include "lib/json/write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json/messages.h"
#include "lib/json/utf8.h"
#include "lib/json/value.h"

namespace quillet::json {

namespace {

// 0: written as is; 'u': \u00xx; else the letter after the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char c[256];
  } t{};
  // The loop must run first: the short escapes below overwrite five of its entries. Bytes left at
  // 0, 0x7F among them, are copied as is.
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  t.c['\b'] = 'b';
  t.c['\t'] = 't';
  t.c['\n'] = 'n';
  t.c['\f'] = 'f';
  t.c['\r'] = 'r';
  t.c['"'] = '"';
  t.c['\\'] = '\\';
  return t;
}();

}  // namespace

Writer::Writer(Style style, size_t reserve) : pretty_(style == Style::Pretty) {
  out_.resize(reserve);
}

void Writer::grow(size_t n) {
  // Doubling keeps the copying cheap over many small writes; the second term covers one large
  // piece: with 128 bytes, 100 used and 1000 wanted, the new size is 1100.
  size_t want = std::max(out_.size() * 2, len_ + n);
  out_.resize(want);
}

// Uses the depth at the time of the call. close() lowers it first, so a closing bracket lines up
// with the line that opened it.
void Writer::newline() {
  size_t n = static_cast<size_t>(depth_) * 2;
  char* p = room(n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
  len_ += n + 1;
}

void Writer::key(std::string_view k) {
  before_key();
  write_string(k);
  after_key();
}

void Writer::uint_value(uint64_t n) {
  // Must come before room(): it may write and reallocate the buffer, which would leave p dangling.
  // The longest number takes 20 characters.
  before_value();
  char* p = room(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p);
}

void Writer::int_value(int64_t n) {
  before_value();
  char* p = room(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, n).ptr - p);
}

void Writer::double_value(double d) {
  before_value();
  if (!std::isfinite(d)) {
    put("null", 4);
    return;
  }
  len_ += format_double(d, room(40));
}

// Kept apart from double_value() because widening adds digits: 0.1f as a double reads
// 0.10000000149011612.
void Writer::float_value(float f) {
  before_value();
  if (!std::isfinite(f)) {
    put("null", 4);
    return;
  }
  len_ += format_float(f, room(40));
}

void Writer::string_value(std::string_view s) {
  before_value();
  write_string(s);
}

namespace {

// Whether any of the 8 bytes is below 0x20, '"', '\\' or not ASCII (exact, SWAR).
inline bool needs_care(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Subtracting sets a byte's high bit when it was below 0x20, and ~w drops bytes that had it
  // already. The quote and backslash tests do the same with a xor that turns the wanted byte into
  // zero. A borrow can mark a neighbour too, but only above a real hit, so the yes or no stays
  // right.
  uint64_t control = (w - 0x20 * ones) & ~w & highs;
  uint64_t q = w ^ (0x22 * ones);
  uint64_t quote = (q - ones) & ~q & highs;
  uint64_t b = w ^ (0x5c * ones);
  uint64_t backslash = (b - ones) & ~b & highs;
  return ((control | quote | backslash) | (w & highs)) != 0;
}

}  // namespace

// Text that is not UTF-8 (a std::string may hold any bytes) is written with each
// bad byte as U+FFFD, so the output is always well-formed JSON.
void Writer::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserved once, so the loop can write through p without checks. Any new output form must stay
  // within six bytes per input byte.
  char* const start = room(2 + 6 * s.size());  // the worst case: every byte as \u00xx
  char* p = start;
  *p++ = '"';
  const auto* src = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = src + s.size();
  while (src != end) {
    // Plain ASCII goes eight bytes at a time; otherwise one character is handled below and the
    // test is tried again from the next.
    if (end - src >= 8) {
      uint64_t w;
      std::memcpy(&w, src, 8);
      if (!needs_care(w)) {
        std::memcpy(p, src, 8);
        p += 8;
        src += 8;
        continue;
      }
    }
    unsigned char c = *src;
    if (c >= 0x80) {
      size_t len = detail::utf8_sequence_length(src, static_cast<size_t>(end - src));
      if (len == 0) {
        // Only one byte is skipped, so good text after a broken sequence survives: E2 82 41
        // becomes two U+FFFD and "A".
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        p += 3;
        ++src;
      } else {
        std::memcpy(p, src, len);
        p += len;
        src += len;
      }
      continue;
    }
    char e = kEscape.c[c];
    if (e == 0) {
      *p++ = static_cast<char>(c);
    } else if (e == 'u') {
      p[0] = '\\';
      p[1] = 'u';
      p[2] = '0';
      p[3] = '0';
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 15];
      p += 6;
    } else {
      p[0] = '\\';
      p[1] = e;
      p += 2;
    }
    ++src;
  }
  *p++ = '"';
  len_ += static_cast<size_t>(p - start);
}

// Recurses once per level of nesting. It never calls fail(), so the two helpers at the end need
// not check ok().
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null_value(); return;
    case Kind::Bool: bool_value(v.as_bool()); return;
    case Kind::U64: uint_value(v.as_u64()); return;
    case Kind::I64: int_value(v.as_i64()); return;
    case Kind::F64: double_value(v.as_f64()); return;
    case Kind::String: string_value(v.as_string()); return;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

void Writer::fail(std::string_view message) {
  // Later failures are dropped, so error() names the first cause.
  if (failed_) return;
  failed_ = true;
  error_ = message;
}

std::string write_compact(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string write_pretty(const Value& v) {
  Writer w(Writer::Style::Pretty);
  w.value(v);
  return w.take();
}

}  // namespace quillet::json
