/*
 * Turns numbers into their shortest round-trip text and builds the wording of JSON errors. Both
 * number styles start from the digits and exponent that shortest() extracts; format_json then
 * chooses between plain and exponent form, while display_double stays with plain form. found_of
 * reduces a Value to a Found, which describe renders for invalid_type and invalid_value.
 */
#include "lib/json/messages.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json/value.h"
#include "lib/text.h"

namespace quillet::json {

namespace {

// Decimal digits and exponent of the shortest round-trip form: value =
// 0.DIGITS x 10^kk.
struct Shortest {
  bool negative = false;
  // Not null-terminated; n tells how many are in use. A double needs at most 17.
  char digits[24];
  int n = 0;
  // Where the decimal point falls relative to the first digit: 1.5 has digits 15 and kk 1, 0.05
  // has digits 5 and kk -1.
  int kk = 0;
};

// Takes apart the scientific form of to_chars, which is the shortest one when no precision is
// given. 1234.5 arrives as 1.2345e+03 and yields digits 12345, n 5, kk 4. v must be finite,
// because the parsing relies on an 'e' being there.
template <class F>
Shortest shortest(F v) {
  char sci[48];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  Shortest s;
  const char* p = sci;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  s.digits[s.n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') s.digits[s.n++] = *p++;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  // to_chars writes the exponent's sign even when it is positive, so there is one character to
  // skip either way.
  ++p;  // sign
  int e = 0;
  while (p < res.ptr) e = e * 10 + (*p++ - '0');
  // Scientific form has one digit before the point and 0.DIGITS has none, hence the + 1.
  s.kk = (neg_exp ? -e : e) + 1;
  return s;
}

char* put_exponent(char* o, int e) {
  if (e < 0) {
    *o++ = '-';
    e = -e;
  }
  return std::to_chars(o, o + 8, e).ptr;
}

// With kk above zero, kk is the count of digits before the point, and k is how many zeros the
// digits lack to reach it. plain_max is the largest kk still written plainly; kk must be above
// small_min for small numbers to stay plain. No terminator is written to out.
template <class F>
size_t format_json(F v, char* out, int plain_max, int small_min) {
  char* o = out;
  if (v == 0) {
    // -0.0 compares equal to 0, so only signbit can tell them apart.
    if (std::signbit(v)) *o++ = '-';
    std::memcpy(o, "0.0", 3);
    return static_cast<size_t>(o + 3 - out);
  }
  Shortest s = shortest(v);
  if (s.negative) *o++ = '-';
  int n = s.n, kk = s.kk, k = kk - n;
  // Integral values: for doubles 1e15 has kk 16 and is padded with 15 zeros, while 1e16 has kk 17
  // and falls through to the exponent form.
  if (0 <= k && kk <= plain_max) {
    std::memcpy(o, s.digits, n);
    o += n;
    for (int i = 0; i < k; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= plain_max) {
    std::memcpy(o, s.digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, s.digits + kk, n - kk);
    o += n - kk;
  } else if (small_min < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // 0.00001 has kk -4, so four zeros stand between the point and the digit 1.
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    std::memcpy(o, s.digits, n);
    o += n;
  } else {
    *o++ = s.digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, s.digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    // Back to one digit before the point: 1e16 has kk 17 and prints exponent 16.
    o = put_exponent(o, kk - 1);
  }
  return static_cast<size_t>(o - out);
}

void append_list(std::string& out, std::span<const std::string_view> names) {
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
}

}  // namespace

size_t format_double(double v, char* out) { return format_json(v, out, 16, -5); }
size_t format_float(float v, char* out) { return format_json(v, out, 13, -6); }

// Returns a string instead of filling a fixed buffer, since plain form can run to hundreds of
// characters: 1e300 is a 1 with 300 zeros.
std::string display_double(double v) {
  std::string out;
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Shortest s = shortest(v);
  if (s.negative) out += '-';
  std::string_view digits(s.digits, static_cast<size_t>(s.n));
  if (s.kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.kk), '0');
    out += digits;
  } else if (s.kk >= s.n) {
    out += digits;
    // 1200 has digits 12 and kk 4, so two zeros are added.
    out.append(static_cast<size_t>(s.kk - s.n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(s.kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(s.kk));
  }
  return out;
}

// The string case stores a view, not a copy, so the Found must not outlive the characters it
// points to. Arrays and objects pass on their kind alone.
Found found_of(const Value& v) {
  Found f;
  switch (v.kind()) {
    case Kind::Null: f.kind = Found::Kind::Null; break;
    case Kind::Bool: f.kind = Found::Kind::Bool; f.b = v.as_bool(); break;
    case Kind::U64: f.kind = Found::Kind::Unsigned; f.u = v.as_u64(); break;
    case Kind::I64: f.kind = Found::Kind::Signed; f.i = v.as_i64(); break;
    case Kind::F64: f.kind = Found::Kind::Float; f.d = v.as_f64(); break;
    case Kind::String: f.kind = Found::Kind::String; f.s = v.as_string(); break;
    case Kind::Array: f.kind = Found::Kind::Seq; break;
    case Kind::Object: f.kind = Found::Kind::Map; break;
  }
  return f;
}

std::string describe(const Found& f) {
  switch (f.kind) {
    case Found::Kind::Null: return "null";
    case Found::Kind::Bool: return f.b ? "boolean `true`" : "boolean `false`";
    case Found::Kind::Unsigned: return "integer `" + std::to_string(f.u) + "`";
    case Found::Kind::Signed: return "integer `" + std::to_string(f.i) + "`";
    case Found::Kind::Float: return "floating point `" + display_double(f.d) + "`";
    case Found::Kind::String: {
      std::string out = "string \"";
      append_debug_escaped(out, f.s);
      out += '"';
      return out;
    }
    case Found::Kind::Seq: return "sequence";
    case Found::Kind::Map: return "map";
  }
  return "null";
}

namespace msg {

std::string invalid_type(const Found& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Found& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(n);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `";
  out += key;
  // An empty list needs its own wording, as append_list would leave a bare "one of ".
  if (fields.empty()) {
    out += "`, there are no fields";
  } else {
    out += "`, expected ";
    append_list(out, fields);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out += name;
  if (variants.empty()) {
    out += "`, there are no variants";
  } else {
    out += "`, expected ";
    append_list(out, variants);
  }
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  append_list(out, names);
  return out;
}

std::string at_position(std::string_view message, std::string_view text, size_t index) {
  // Keeps the scan below inside text; an index past the end reports the end.
  if (index > text.size()) index = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(index - line_start);
  return out;
}

}  // namespace msg
}  // namespace quillet::json
