#pragma once
// Writer: the program's JSON text writer, streaming into one string.
//
// Compact form: no whitespace at all. Pretty form: one member or element per line,
// two spaces of indentation per level, ": " after keys, empty containers as {} and
// [], no line break after the last bracket. Strings escape '"', '\\' and bytes below
// 0x20 (\b \t \n \f \r, else \u00xx in lower case); everything else, 0x7F and all
// non-ASCII bytes included, is written unchanged. Doubles use the shortest text that
// reads back to the same value, with ".0" on integral values; NaN and the
// infinities are written as null.
//
//   Writer w;                      // or Writer(Writer::Style::Pretty)
//   w.begin_object();
//   w.key("id"); w.string_value(id);
//   w.key("count"); w.uint_value(n);
//   w.end_object();
//   std::string text = w.take();
//
// A value that has no JSON form (a path that is not UTF-8) is written lossily and
// recorded with fail(); ok() and error() tell the caller, who decides whether the
// text may be used.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::json {

class Value;

class Writer {
 public:
  enum class Style : uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact, size_t reserve = 128);

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  // A key already written as a JSON string with its quotes ("\"id\""), as record
  // schemas keep them.
  void quoted_key(std::string_view quoted) {
    before_key();
    put(quoted.data(), quoted.size());
    after_key();
  }

  void null_value() {
    before_value();
    put("null", 4);
  }
  void bool_value(bool b) {
    before_value();
    if (b)
      put("true", 4);
    else
      put("false", 5);
  }
  void uint_value(uint64_t n);
  void int_value(int64_t n);
  void double_value(double d);
  void float_value(float f);
  void string_value(std::string_view s);
  void value(const Value& v);

  // Records the first failure; writing goes on so the text stays well-formed.
  void fail(std::string_view message);
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

  bool pretty() const { return pretty_; }
  std::string_view str() const { return {out_.data(), len_}; }
  size_t size() const { return len_; }
  // Makes room for about n more bytes at once (a long sequence, sized from its
  // first element), instead of growing step by step.
  void expect(size_t n) {
    if (out_.size() - len_ < n) out_.resize(len_ + n);
  }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // Room for n more bytes at the end of the text.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const char* s, size_t n) {
    __builtin_memcpy(room(n), s, n);
    len_ += n;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      if (!first_) put(',');
      if (pretty_ && depth_ > 0) newline();
    }
    first_ = false;
  }
  void before_key() {
    if (!first_) put(',');
    if (pretty_) newline();
  }
  void after_key() {
    if (pretty_)
      put(": ", 2);
    else
      put(':');
    first_ = false;
    after_key_ = true;
  }
  void open(char c) {
    before_value();
    put(c);
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (pretty_ && !first_) newline();
    put(c);
    first_ = false;
  }
  void newline();
  void write_string(std::string_view s);

  std::string out_;  // kept at its full capacity; the text is its first len_ bytes
  size_t len_ = 0;
  std::string error_;
  int depth_ = 0;
  bool pretty_;
  bool first_ = true;
  bool after_key_ = false;
  bool failed_ = false;
};

std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);

}  // namespace quillet::json
