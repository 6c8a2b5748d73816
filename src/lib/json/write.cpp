#include "lib/json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json/messages.h"
#include "lib/json/value.h"

namespace quillet::json {

namespace {

// 0: written as is; 'u': \u00xx; else the letter after the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char c[256];
  } t{};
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
  out_.reserve(reserve);
}

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) newline();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  if (!first_) out_ += ',';
  if (pretty_) newline();
  write_string(k);
  if (pretty_)
    out_.append(": ", 2);
  else
    out_ += ':';
  first_ = false;
  after_key_ = true;
}

void Writer::null_value() {
  before_value();
  out_.append("null", 4);
}

void Writer::bool_value(bool b) {
  before_value();
  if (b)
    out_.append("true", 4);
  else
    out_.append("false", 5);
}

void Writer::uint_value(uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::int_value(int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::double_value(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_.append("null", 4);
    return;
  }
  char buf[40];
  out_.append(buf, format_double(d, buf));
}

void Writer::float_value(float f) {
  before_value();
  if (!std::isfinite(f)) {
    out_.append("null", 4);
    return;
  }
  char buf[40];
  out_.append(buf, format_float(f, buf));
}

void Writer::string_value(std::string_view s) {
  before_value();
  write_string(s);
}

void Writer::write_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscape.c[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out_.append(run, p);
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out_.append(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out_.append(esc, 2);
    }
    run = p + 1;
  }
  out_.append(run, end);
  out_ += '"';
}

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
