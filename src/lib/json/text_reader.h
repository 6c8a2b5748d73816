#pragma once
// TextReader: pulls the tokens of one JSON document in order, for readers that go
// straight from text to records without building a value tree.
//
// The document is tokenized by RapidJSON's SAX reader (strict RFC 8259, UTF-8
// validated) into compact tokens that next() hands out one by one; the text must
// outlive the reader. A small document is tokenized whole when the reader is
// made. From kPipelineFrom bytes on, it is tokenized a small chunk at a time as
// reading reaches the end of the last one, on a stack of its own on the reading
// thread, so memory for tokens stays small and they are read while still in
// cache, with no other thread to hand them over. A syntax error is a token of its
// own, so it is reported only when reading gets that far, after any error that
// reading finds earlier in the document. Opening a 128th level of nesting is an
// error ("recursion limit exceeded").
//
// Every error carries the position where reading stopped: " at line L column C",
// the line counted from 1 and the column the number of bytes of that line up to
// that point. The fail_* helpers build those texts and return false, so a reader
// can `return r.fail_...(...)`.
//
// Convention for value readers: when a reader for one value is called, the
// value's first token is the current one; on return its last token is.
//
// With NumberTokens::Text, numbers are not converted: each is a NumberText token
// whose str() is the number exactly as the document spells it ("3.50", "1e05"),
// for readers that must keep text another program printed as a number. The
// grammar and the error texts stay those of parsed numbers; a number past the
// range of doubles ("1e400"), never converted, is text like any other.

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json/messages.h"

namespace quillet::json {

namespace detail {
struct TokenFiber;

enum class TokenEvent : uint8_t {
  Null, Bool, U64, I64, F64, NumberText, String, Key,
  StartObject, EndObject, StartArray, EndArray,
  Error,
};

// `pos` is the offset just past the token, except for strings, keys and numbers,
// where it is the offset of their first byte (their end is found on demand).
// `v` holds the value: a bool, the bits of a u64, i64 or double, a string's or
// a number text's length << 32 | offset in the text (with `decoded`, the address
// of a string's decoded bytes, their length in the four bytes before them), a
// container's count, or an error's code << 32 | offset.
struct Token {
  TokenEvent event;
  uint8_t decoded;  // a string with escapes, decoded
  uint32_t pos;
  uint64_t v;
};

// Tokens: all of a document's, or the chunk being read.
struct TokenTape {
  std::unique_ptr<Token[]> data;
  size_t size = 0;
  size_t capacity = 0;

  void reset(size_t n);  // empty, with room for n tokens
  void grow();           // twice the room, tokens kept
};

// Strings with escapes, decoded, in blocks made as they are needed; each block
// starts with a link to the one made before it.
struct DecodedBlocks {
  DecodedBlocks() = default;
  DecodedBlocks(const DecodedBlocks&) = delete;
  DecodedBlocks& operator=(const DecodedBlocks&) = delete;
  ~DecodedBlocks();
  char* add(size_t size);  // a new block's `size` bytes

  char* last = nullptr;
};
}  // namespace detail

// How the reader hands out numbers: converted (U64, I64, F64) or as their text;
// ValuesOrText converts them, but for one past the range of doubles, which is
// NumberText where Values fails with "number out of range".
enum class NumberTokens : uint8_t { Values, Text, ValuesOrText };

class TextReader {
 public:
  using Event = detail::TokenEvent;

  static constexpr size_t kPipelineFrom = size_t{1} << 20;

  explicit TextReader(std::string_view text, NumberTokens numbers = NumberTokens::Values);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Moves to the next token. False when the document is malformed there (the
  // error is set) or reading already failed.
  bool next() {
    // A failure empties the tokens at hand (size_), so it is caught in fetch().
    if (++pos_ >= size_ && !fetch()) return false;
    cur_ = base_ + pos_;
    if (cur_->event == Event::Error) return syntax_error();
    return true;
  }

  Event event() const { return cur_->event; }
  bool boolean() const { return cur_->v != 0; }
  uint64_t u64() const { return cur_->v; }
  int64_t i64() const { return static_cast<int64_t>(cur_->v); }
  double f64() const { return std::bit_cast<double>(cur_->v); }
  // String or key text, escapes resolved, or a number's text. Valid for the
  // reader's lifetime.
  std::string_view str() const {
    if (cur_->decoded) {
      const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(cur_->v));
      uint32_t n;
      __builtin_memcpy(&n, p - 4, 4);
      return {p, n};
    }
    return {text_.data() + static_cast<uint32_t>(cur_->v), static_cast<size_t>(cur_->v >> 32)};
  }
  // On StartArray / StartObject: the number of elements or members the text
  // holds there, when already known (0 otherwise).
  size_t count() const { return static_cast<size_t>(cur_->v); }
  // Byte offset just past the current token.
  size_t end_offset() const { return ends_at_pos(cur_->event) ? cur_->pos : scalar_end(*cur_); }
  Found found() const;

  // Consumes the value whose first token is current.
  bool skip_value();
  // After the last element a reader wants from an array: the array must close
  // here ("trailing comma" / "trailing characters" otherwise).
  bool end_of_array();
  // After the value of a single-key object read as an enum: the object must close.
  bool end_of_single_key_object();
  // After the top-level value: only whitespace may follow.
  bool finish();

  // Error reporting; each returns false.
  bool fail_at(std::string_view message, size_t index);
  // At the end of the current token.
  bool fail_here(std::string_view message) { return fail_at(message, end_offset()); }
  // For a value of the wrong kind: after a scalar, before an opening bracket.
  bool fail_found(std::string_view message);
  bool fail_invalid_type(std::string_view expected);
  // After the current key and any whitespace that follows it.
  bool fail_after_key(std::string_view message);
  // "expected value" at the first byte of the current token.
  bool fail_expected_value();

  bool failed() const { return failed_; }
  // The failure is the text ending inside a value (an unfinished literal, number,
  // string, list or object, or no value at all), as opposed to a wrong byte: more
  // text could still make it a document.
  bool ended_early() const { return ended_early_; }
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

  std::string_view text() const { return text_; }

  using Token = detail::Token;

 private:
  static bool ends_at_pos(Event e) {
    return e != Event::String && e != Event::Key && e != Event::U64 && e != Event::I64 &&
           e != Event::F64 && e != Event::NumberText;
  }
  size_t scalar_end(const Token& t) const;
  size_t token_end(const Token& t) const;
  bool fetch();
  bool syntax_error();
  size_t skip_whitespace(size_t from) const;
  size_t token_start() const;

  std::string_view text_;
  // With numbers kept as text, the document with those past the range of doubles
  // in range, when it has any: what the tokens were made from.
  std::string in_range_;
  detail::DecodedBlocks decoded_;
  detail::TokenTape tape_;
  const Token* base_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = static_cast<size_t>(-1);
  const Token* cur_ = nullptr;
  Token carried_{};  // the last token of the previous chunk
  bool has_carried_ = false;
  std::unique_ptr<detail::TokenFiber> fiber_;
  bool failed_ = false;
  bool ended_early_ = false;
  std::string error_;
};

}  // namespace quillet::json
