#include "lib/json/text_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

namespace quillet::json {

namespace {

using Event = TextReader::Event;
using Token = TextReader::Token;

constexpr int kMaxDepth = 127;

// Our own codes on error tokens, next to RapidJSON's.
constexpr uint32_t kEndOfTape = 1000;
constexpr uint32_t kRecursion = 1001;
constexpr uint32_t kLoneSurrogate = 1002;
constexpr uint32_t kTooLarge = 1003;

// In-situ stream over the reader's own copy of the text. Unlike RapidJSON's
// InsituStringStream it has no copy optimization, so Tell() is exact inside every
// handler callback (a local stream copy would leave it at the token's start).
struct TapeStream {
  typedef char Ch;
  explicit TapeStream(char* src) : src_(src), dst_(nullptr), head_(src) {}
  Ch Peek() { return *src_; }
  Ch Take() { return *src_++; }
  size_t Tell() { return static_cast<size_t>(src_ - head_); }
  void Put(Ch c) { *dst_++ = c; }
  Ch* PutBegin() { return dst_ = src_; }
  size_t PutEnd(Ch* begin) { return static_cast<size_t>(dst_ - begin); }
  void Flush() {}
  Ch* Push(size_t count) {
    Ch* begin = dst_;
    dst_ += count;
    return begin;
  }
  void Pop(size_t count) { dst_ -= count; }
  Ch* src_;
  Ch* dst_;
  Ch* head_;
};

struct TapeHandler {
  std::vector<Token>& tape;
  TapeStream& is;
  const char* base;
  int depth = 0;
  uint32_t stop_code = 0;  // set when the handler itself stops the parse
  uint32_t stop_offset = 0;

  Token& push(Event e, size_t end) {
    tape.push_back(Token{e, static_cast<uint32_t>(end), {}});
    return tape.back();
  }
  bool Null() {
    push(Event::Null, is.Tell());
    return true;
  }
  bool Bool(bool b) {
    push(Event::Bool, is.Tell()).v.b = b;
    return true;
  }
  bool Int(int i) { return Int64(i); }
  bool Int64(int64_t i) {
    // RapidJSON reports "-0" as the integer 0; it is the float -0.0.
    if (i == 0)
      push(Event::F64, is.Tell()).v.d = -0.0;
    else
      push(Event::I64, is.Tell()).v.i = i;
    return true;
  }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(uint64_t u) {
    push(Event::U64, is.Tell()).v.u = u;
    return true;
  }
  bool Double(double d) {
    push(Event::F64, is.Tell()).v.d = d;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
  bool text(Event e, const char* s, rapidjson::SizeType len) {
    // Input bytes are validated as UTF-8, but a \uDC00-style escape of a lone
    // trailing surrogate is encoded unchecked (ED B0 80): refuse it here.
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', s + len - p)));
         ++p) {
      if (p + 1 < s + len && static_cast<unsigned char>(p[1]) >= 0xA0) {
        stop_code = kLoneSurrogate;
        stop_offset = static_cast<uint32_t>(is.Tell());
        return false;
      }
    }
    Token& t = push(e, is.Tell());
    t.v.s.off = static_cast<uint32_t>(s - base);
    t.v.s.len = len;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return text(Event::String, s, len); }
  bool Key(const char* s, rapidjson::SizeType len, bool) { return text(Event::Key, s, len); }
  bool open(Event e) {
    if (++depth > kMaxDepth) {
      stop_code = kRecursion;
      stop_offset = static_cast<uint32_t>(is.Tell());  // just past the bracket
      return false;
    }
    push(e, is.Tell());
    return true;
  }
  bool close(Event e) {
    --depth;
    push(e, is.Tell());
    return true;
  }
  bool StartObject() { return open(Event::StartObject); }
  bool EndObject(rapidjson::SizeType) { return close(Event::EndObject); }
  bool StartArray() { return open(Event::StartArray); }
  bool EndArray(rapidjson::SizeType) { return close(Event::EndArray); }
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

TextReader::TextReader(std::string_view text) : text_(text) {
  auto error_token = [&](uint32_t code, size_t offset) {
    Token t{Event::Error, static_cast<uint32_t>(std::min<size_t>(offset, text.size())), {}};
    t.v.err.code = code;
    t.v.err.offset = t.end;
    tape_.push_back(t);
  };
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    error_token(kTooLarge, 0);
    return;
  }
  buf_.reset(new char[text.size() + 1]);
  std::memcpy(buf_.get(), text.data(), text.size());
  buf_[text.size()] = '\0';
  tape_.reserve(text.size() / 8 + 16);

  TapeStream is(buf_.get());
  TapeHandler handler{tape_, is, buf_.get()};
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseFullPrecisionFlag;
  reader.Parse<kFlags>(is, handler);
  if (!reader.HasParseError()) {
    error_token(kEndOfTape, text.size());
  } else if (handler.stop_code) {
    error_token(handler.stop_code, handler.stop_offset);
  } else {
    error_token(static_cast<uint32_t>(reader.GetParseErrorCode()), reader.GetErrorOffset());
  }
}

TextReader::~TextReader() = default;

Found TextReader::found() const {
  Found f;
  switch (event()) {
    case Event::Null: f.kind = Found::Kind::Null; break;
    case Event::Bool: f.kind = Found::Kind::Bool; f.b = boolean(); break;
    case Event::U64: f.kind = Found::Kind::Unsigned; f.u = u64(); break;
    case Event::I64: f.kind = Found::Kind::Signed; f.i = i64(); break;
    case Event::F64: f.kind = Found::Kind::Float; f.d = f64(); break;
    case Event::String:
    case Event::Key: f.kind = Found::Kind::String; f.s = str(); break;
    case Event::StartArray: f.kind = Found::Kind::Seq; break;
    default: f.kind = Found::Kind::Map; break;
  }
  return f;
}

size_t TextReader::skip_whitespace(size_t from) const {
  while (from < text_.size() && is_ws(text_[from])) ++from;
  return from;
}

size_t TextReader::token_start() const {
  size_t prev_end = pos_ > 0 && pos_ != static_cast<size_t>(-1) ? tape_[pos_ - 1].end : 0;
  size_t p = skip_whitespace(prev_end);
  if (p < text_.size() && (text_[p] == ',' || text_[p] == ':')) p = skip_whitespace(p + 1);
  return p;
}

bool TextReader::fail_at(std::string_view message, size_t index) {
  if (!failed_) {
    failed_ = true;
    error_ = msg::at_position(message, text_, index);
  }
  return false;
}

bool TextReader::fail_found(std::string_view message) {
  bool bracket = event() == Event::StartArray || event() == Event::StartObject;
  return fail_at(message, bracket ? end_offset() - 1 : end_offset());
}

bool TextReader::fail_invalid_type(std::string_view expected) {
  return fail_found(msg::invalid_type(found(), expected));
}

bool TextReader::fail_after_key(std::string_view message) {
  return fail_at(message, skip_whitespace(end_offset()));
}

bool TextReader::fail_expected_value() {
  return fail_at(msg::kExpectedValue, std::min(text_.size(), token_start() + 1));
}

bool TextReader::skip_value() {
  if (event() != Event::StartObject && event() != Event::StartArray) return true;
  int depth = 1;
  while (depth > 0) {
    if (!next()) return false;
    switch (event()) {
      case Event::StartObject:
      case Event::StartArray: ++depth; break;
      case Event::EndObject:
      case Event::EndArray: --depth; break;
      default: break;
    }
  }
  return true;
}

bool TextReader::end_of_array() {
  size_t n = text_.size();
  size_t p = skip_whitespace(end_offset());
  if (p >= n) return fail_at(msg::kEofList, n);
  if (text_[p] == ']') return next();
  if (text_[p] == ',') {
    size_t q = skip_whitespace(p + 1);
    if (q < n && text_[q] == ']') return fail_at(msg::kTrailingComma, q + 1);
    return fail_at(msg::kTrailingCharacters, std::min(n, q + 1));
  }
  return fail_at(msg::kTrailingCharacters, p + 1);
}

bool TextReader::end_of_single_key_object() {
  size_t p = skip_whitespace(end_offset());
  if (p >= text_.size()) return fail_at(msg::kEofObject, p);
  if (text_[p] == '}') return next();
  return fail_at(msg::kExpectedValue, p);
}

bool TextReader::finish() {
  if (failed_) return false;
  size_t p = skip_whitespace(cur_ ? end_offset() : 0);
  if (p < text_.size()) return fail_at(msg::kTrailingCharacters, p + 1);
  return true;
}

bool TextReader::syntax_error() {
  const size_t n = text_.size();
  const uint32_t code = cur_->v.err.code;
  const size_t o = cur_->v.err.offset;
  const bool eof = o >= n;
  const char c = eof ? '\0' : text_[o];
  const size_t peek = std::min(n, o + 1);
  // The last non-whitespace byte before the error.
  char prev = '\0';
  for (size_t i = std::min(o, n); i > 0; --i) {
    if (!is_ws(text_[i - 1])) {
      prev = text_[i - 1];
      break;
    }
  }
  auto letter = [](char ch) { return ch >= 'a' && ch <= 'z'; };

  switch (code) {
    case kEndOfTape: return fail_at(msg::kTrailingCharacters, n);
    case kRecursion: return fail_at(msg::kRecursionLimit, o);
    case kLoneSurrogate: return fail_at(msg::kLoneSurrogate, o);
    case kTooLarge: return fail_at(msg::kDocumentTooLarge, 0);
    case rapidjson::kParseErrorDocumentEmpty:
      return fail_at(eof ? msg::kEofValue : msg::kExpectedValue, peek);
    case rapidjson::kParseErrorValueInvalid:
      if (eof) return fail_at(prev == '[' ? msg::kEofList : msg::kEofValue, peek);
      if (o > 0 && letter(text_[o - 1])) return fail_at(msg::kExpectedIdent, peek);
      if (o > 0 && text_[o - 1] == '-') return fail_at(msg::kInvalidNumber, peek);
      if (c == ']' && prev == ',') return fail_at(msg::kTrailingComma, peek);
      return fail_at(msg::kExpectedValue, peek);
    case rapidjson::kParseErrorObjectMissName:
      if (eof) return fail_at(prev == '{' ? msg::kEofObject : msg::kEofValue, peek);
      if (c == '}') return fail_at(msg::kTrailingComma, peek);
      return fail_at(msg::kKeyMustBeString, peek);
    case rapidjson::kParseErrorObjectMissColon:
      return fail_at(eof ? msg::kEofObject : msg::kExpectedColon, peek);
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return fail_at(eof ? msg::kEofObject : msg::kExpectedObjectCommaOrEnd, peek);
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return fail_at(eof ? msg::kEofList : msg::kExpectedListCommaOrEnd, peek);
    case rapidjson::kParseErrorStringMissQuotationMark:
      // RapidJSON stops at a NUL byte; inside a string that is a control character.
      return fail_at(eof ? msg::kEofString : msg::kControlCharacter, peek);
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (!eof && static_cast<unsigned char>(c) < 0x20) return fail_at(msg::kControlCharacter, peek);
      if (o + 1 >= n) return fail_at(msg::kEofString, n);
      return fail_at(msg::kInvalidEscape, o + 2);
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: {
      // o is the backslash of the escape (the first one of a surrogate pair).
      size_t p = o + 2;
      for (int half = 0; half < 2; ++half, p += 2) {
        size_t stop = p + 4;
        while (p < n && p < stop && std::isxdigit(static_cast<unsigned char>(text_[p]))) ++p;
        if (p >= n) return fail_at(msg::kEofString, n);
        if (p < stop) return fail_at(msg::kInvalidEscape, p + 1);
      }
      return fail_at(msg::kInvalidEscape, peek);
    }
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      // A leading surrogate not followed by a second \u escape, or followed by
      // one that is not a trailing surrogate.
      if (o + 7 >= n || text_[o + 6] != '\\' || text_[o + 7] != 'u')
        return fail_at(msg::kUnexpectedEndOfHex, std::min(n, o + 7));
      return fail_at(msg::kLoneSurrogate, std::min(n, o + 12));
    case rapidjson::kParseErrorStringInvalidEncoding:
      return fail_at(msg::kInvalidCodePoint, peek);
    case rapidjson::kParseErrorNumberTooBig:
      return fail_at(msg::kNumberOutOfRange, peek);
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent:
      return fail_at(eof ? msg::kEofValue : msg::kInvalidNumber, peek);
    default:
      return fail_at(eof ? msg::kEofValue : msg::kExpectedValue, peek);
  }
}

}  // namespace quillet::json
