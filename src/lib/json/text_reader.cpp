#include "lib/json/text_reader.h"

#include "lib/utf8.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

// RapidJSON's SIMD scans of whitespace and strings (SSE2 is part of x86-64).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

namespace quillet::json::detail {

// The caller's text as RapidJSON reads it, without a copy: its bytes, then NUL
// at the end (as a NUL byte within the text, which RapidJSON takes for the end
// too). Large documents are read this way; small ones, where a copy costs
// little, are copied and parsed in place with RapidJSON's SIMD scans. Like RapidJSON's own string streams it is copied into the parse
// functions, so in a callback for a string or number Tell() is still the
// token's first byte.
struct TextSpanStream {
  using Ch = char;
  TextSpanStream(const char* begin, const char* end) : src(begin), begin(begin), end(end) {}
  Ch Peek() const { return src != end ? *src : '\0'; }
  Ch Take() { return src != end ? *src++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(src - begin); }
  // Writing is for in-situ parsing only, which this stream is never used for.
  Ch* PutBegin() {
    RAPIDJSON_ASSERT(false);
    return nullptr;
  }
  void Put(Ch) { RAPIDJSON_ASSERT(false); }
  void Flush() { RAPIDJSON_ASSERT(false); }
  size_t PutEnd(Ch*) {
    RAPIDJSON_ASSERT(false);
    return 0;
  }

  const char* src;
  const char* begin;
  const char* end;
};

}  // namespace quillet::json::detail

template <>
struct rapidjson::StreamTraits<quillet::json::detail::TextSpanStream> {
  enum { copyOptimization = 1 };
};

namespace quillet::json {

namespace {

using Event = TextReader::Event;
using Token = TextReader::Token;

constexpr int kMaxDepth = 127;
constexpr size_t kChunkTokens = 8192;  // 128 KiB
constexpr size_t kChunksAhead = 8;

// Our own codes on error tokens, next to RapidJSON's.
constexpr uint32_t kEndOfTape = 1000;
constexpr uint32_t kRecursion = 1001;
constexpr uint32_t kLoneSurrogate = 1002;
constexpr uint32_t kTooLarge = 1003;

Token error_token(uint32_t code, size_t offset) {
  return Token{Event::Error, 0, static_cast<uint32_t>(offset),
               (static_cast<uint64_t>(code) << 32) | static_cast<uint32_t>(offset)};
}

}  // namespace

// Chunks of tokens on their way from the tokenizing thread to the reader.
struct detail::TokenPipeline {
  std::mutex m;
  std::condition_variable ready_cv;  // a chunk was published or the worker ended
  std::condition_variable space_cv;  // the reader took a chunk or stopped
  std::deque<std::vector<Token>> ready;
  std::vector<std::vector<Token>> spare;
  bool stop = false;      // the reader is gone: tokenize no further
  bool finished = false;  // the worker has published its last chunk
  std::thread worker;

  // Hands `chunk` to the reader and gives the worker an empty one. False when
  // the reader has stopped.
  bool publish(std::vector<Token>& chunk) {
    std::unique_lock lock(m);
    space_cv.wait(lock, [&] { return stop || ready.size() < kChunksAhead; });
    if (stop) return false;
    ready.push_back(std::move(chunk));
    if (!spare.empty()) {
      chunk = std::move(spare.back());
      spare.pop_back();
    } else {
      chunk = {};
    }
    lock.unlock();
    ready_cv.notify_one();
    chunk.clear();
    chunk.reserve(kChunkTokens);
    return true;
  }
};

namespace {

// Receives RapidJSON's callbacks and appends tokens to `tape` (with a pipeline,
// the chunk being filled).
//
// Token positions come from the stream in the callbacks. RapidJSON parses strings
// and numbers on a local copy of the stream, so there Tell() still gives the
// token's first byte; everywhere else it gives the offset just past the token.
//
// Parsed in place (Stream = InsituStringStream), a copy of the text, `base`, is
// tokenized and every string is decoded in it right after its opening quote.
// Otherwise (TextSpanStream) `base` is the caller's text, and a string without
// escapes is its own bytes there, which the token points at; RapidJSON hands each
// string over decoded in a buffer of its own that the next string reuses, so only
// strings with escapes are copied, one after another into `decoded`.
template <class Stream>
struct TapeHandler {
  static constexpr bool kInSitu = std::is_same_v<Stream, rapidjson::InsituStringStream>;

  std::vector<Token>* tape;
  detail::TokenPipeline* pipe;  // null: the whole document goes on one tape
  Stream& is;
  const char* base;
  const char* end;        // of the text in `base`
  char* decoded;          // room for the text's size; null when it has no escapes
  bool check_surrogates;  // the text has \u escapes
  size_t decoded_size = 0;
  size_t first = 0;       // number of the tape's first token in the document
  int depth = 0;
  uint64_t open[kMaxDepth + 1] = {};  // token number of each open bracket
  uint32_t stop_code = 0;        // set when the handler itself stops the parse
  uint32_t stop_offset = 0;

  // Room for one more token: publishes a full chunk. False when the reader has
  // stopped.
  bool room() {
    if (!pipe || tape->size() < kChunkTokens) return true;
    first += tape->size();
    return pipe->publish(*tape);
  }
  bool push(Event e, size_t pos, uint64_t payload = 0) {
    if (!room()) return false;
    tape->push_back(Token{e, 0, static_cast<uint32_t>(pos), payload});
    return true;
  }
  bool Null() { return push(Event::Null, is.Tell()); }
  bool Bool(bool b) { return push(Event::Bool, is.Tell(), b ? 1 : 0); }
  bool Int(int i) { return Int64(i); }
  bool Int64(int64_t i) {
    // RapidJSON reports "-0" as the integer 0; it is the float -0.0.
    if (i == 0) return Double(-0.0);
    return push(Event::I64, is.Tell(), static_cast<uint64_t>(i));
  }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(uint64_t u) { return push(Event::U64, is.Tell(), u); }
  bool Double(double d) {
    d = exact_double(d);
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return push(Event::F64, is.Tell(), bits);
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
  // RapidJSON 1.1.0 rounds correctly only on a path that reads a number whose
  // digits are all zeros ("0.000…0", "0e-30") as a tiny non-zero value of either
  // sign, through undefined behaviour; its plain path only approximates. It runs
  // plain, and the number's own text (at Tell(), see above) is read here instead.
  double exact_double(double approximate) const {
    const char* const start = base + is.Tell();
    const char* end = start;
    while (end != this->end && ((*end >= '0' && *end <= '9') || *end == '-' || *end == '+' ||
                                *end == '.' || *end == 'e' || *end == 'E'))
      ++end;
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, end, d);
    // Past the range of doubles: infinite as RapidJSON has it, or zero.
    if (ec == std::errc::result_out_of_range)
      return std::fabs(approximate) >= 1.0 ? approximate : std::copysign(0.0, approximate);
    if (ec != std::errc() || ptr != end) return approximate;
    return d;
  }
  bool text_token(Event e, const char* s, rapidjson::SizeType len) {
    // Without escapes the byte just past len bytes of the text is the closing
    // quote. With them the text is longer than the decoded string, and that
    // byte lies within it; a quote there is escaped, so a backslash precedes it.
    const size_t quote = kInSitu ? static_cast<size_t>(s - base) - 1 : is.Tell();
    const bool in_base = kInSitu || (base[quote + 1 + len] == '"' && base[quote + len] != '\\');
    // A \uDC00-style escape of a lone trailing surrogate is encoded unchecked
    // (ED B0 80): refuse it.
    if (check_surrogates) {
      for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', s + len - p)));
           ++p) {
        if (p + 1 < s + len && static_cast<unsigned char>(p[1]) >= 0xA0) {
          stop_code = kLoneSurrogate;
          stop_offset = static_cast<uint32_t>(quote + 1);
          return false;
        }
      }
    }
    if (in_base) {
      // In place, the decoded string starts right after its opening quote.
      uint64_t payload = (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(quote + 1);
      if (!room()) return false;
      tape->push_back(Token{e, kInSitu, static_cast<uint32_t>(quote), payload});
      return true;
    }
    if (!room()) return false;
    std::memcpy(decoded + decoded_size, s, len);
    uint64_t payload = (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(decoded_size);
    decoded_size += len;
    tape->push_back(Token{e, 1, static_cast<uint32_t>(quote), payload});
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return text_token(Event::String, s, len);
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) { return text_token(Event::Key, s, len); }
  bool start(Event e) {
    if (++depth > kMaxDepth) {
      stop_code = kRecursion;
      stop_offset = static_cast<uint32_t>(is.Tell());  // just past the bracket
      return false;
    }
    if (!room()) return false;
    open[depth] = first + tape->size();
    tape->push_back(Token{e, 0, static_cast<uint32_t>(is.Tell()), 0});
    return true;
  }
  bool close(Event e, rapidjson::SizeType count) {
    // Readers reserve with the count, when its opening token is still here.
    if (open[depth] >= first) (*tape)[open[depth] - first].v = count;
    --depth;
    return push(e, is.Tell());
  }
  bool StartObject() { return start(Event::StartObject); }
  bool EndObject(rapidjson::SizeType n) { return close(Event::EndObject, n); }
  bool StartArray() { return start(Event::StartArray); }
  bool EndArray(rapidjson::SizeType n) { return close(Event::EndArray, n); }
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A digit right after a number that ended at a "0" (a number can end there only
// when it is "0" or "-0"): a leading zero, which is an invalid number.
bool leading_zero_at(std::string_view text, size_t o) {
  return o > 0 && o < text.size() && is_digit(text[o]) && text[o - 1] == '0';
}

// In the string that starts at `from` (its first byte after the opening quote),
// the offset just past the hex digits of the first \u escape of a trailing
// surrogate that does not follow a leading one. The tokenizer has already
// checked the escapes' form.
size_t lone_trailing_surrogate_end(std::string_view text, size_t from) {
  bool after_leading = false;
  for (size_t i = from; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      after_leading = false;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == 'u' && i + 6 <= text.size()) {
      unsigned value = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        char h = text[k];
        value = value * 16 + static_cast<unsigned>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (value >= 0xDC00 && value <= 0xDFFF && !after_leading) return i + 6;
      after_leading = value >= 0xD800 && value <= 0xDBFF;
      i += 5;
    } else {
      after_leading = false;
      ++i;
    }
  }
  return from;
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF),
// eight ASCII bytes at a time where it can.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = quillet::utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Tokenizes the text and ends the tokens with an error token: the malformed place,
// or kEndOfTape after a complete value. With Stream = InsituStringStream, `buf`
// is a copy of the text padded with zeros (RapidJSON's aligned 16-byte scans stay
// inside it) that strings are decoded in; with TextSpanStream it has room for the
// strings with escapes, or is null when the text has no backslash.
template <class Stream>
void tokenize(std::string_view text, char* buf, std::vector<Token>& tape,
              detail::TokenPipeline* pipe) {
  constexpr bool in_situ = TapeHandler<Stream>::kInSitu;
  const char* base = in_situ ? buf : text.data();
  Stream is = [&] {
    if constexpr (in_situ)
      return Stream(buf);
    else
      return Stream(text.data(), text.data() + text.size());
  }();
  const bool escapes = in_situ || buf != nullptr;
  TapeHandler<Stream> handler{&tape, pipe, is, base, base + text.size(), in_situ ? nullptr : buf,
                              escapes && text.find("\\u") != std::string_view::npos};
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseStopWhenDoneFlag | (in_situ ? rapidjson::kParseInsituFlag : 0);
  // Text that is valid UTF-8 (nearly all) is parsed without RapidJSON's
  // per-byte check; otherwise with it, so the error lands in document order.
  if (valid_utf8(text))
    reader.Parse<kFlags>(is, handler);
  else
    reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(is, handler);
  Token last{};
  if (!reader.HasParseError())
    last = error_token(kEndOfTape, text.size());
  else if (handler.stop_code)
    last = error_token(handler.stop_code, handler.stop_offset);
  else
    last = error_token(static_cast<uint32_t>(reader.GetParseErrorCode()), reader.GetErrorOffset());
  if (!handler.room()) return;  // the reader has stopped
  tape.push_back(last);
  if (pipe) pipe->publish(tape);
}

}  // namespace

TextReader::TextReader(std::string_view text) : text_(text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max() - 64) {  // offsets are 32-bit
    tape_.push_back(error_token(kTooLarge, 0));
    base_ = tape_.data();
    size_ = tape_.size();
    return;
  }
  if (text.size() < kPipelineFrom) {
    const size_t padded = (text.size() + 1 + 15) / 16 * 16 + 16;
    buf_.reset(new char[padded]);
    std::memcpy(buf_.get(), text.data(), text.size());
    std::memset(buf_.get() + text.size(), 0, padded - text.size());
    tape_.reserve(text.size() / 8 + 16);
    tokenize<rapidjson::InsituStringStream>(text, buf_.get(), tape_, nullptr);
    base_ = tape_.data();
    size_ = tape_.size();
    return;
  }
  // Large documents are read where they are. Room for the strings with escapes,
  // decoded: only the part written is ever touched.
  if (text.find('\\') != std::string_view::npos) buf_.reset(new char[text.size()]);
  pipe_ = std::make_unique<detail::TokenPipeline>();
  try {
    pipe_->worker = std::thread([this, text] {
      std::vector<Token> chunk;
      try {
        chunk.reserve(kChunkTokens);
        tokenize<detail::TextSpanStream>(text, buf_.get(), chunk, pipe_.get());
      } catch (...) {
        // Out of memory: the reader sees the tokens so far, then the end.
      }
      std::lock_guard lock(pipe_->m);
      pipe_->finished = true;
      pipe_->ready_cv.notify_one();
    });
    return;
  } catch (const std::system_error&) {
    pipe_.reset();  // no thread to be had: tokenize here
  }
  tape_.reserve(text.size() / 8 + 16);
  tokenize<detail::TextSpanStream>(text, buf_.get(), tape_, nullptr);
  base_ = tape_.data();
  size_ = tape_.size();
}

TextReader::~TextReader() {
  if (!pipe_) return;
  {
    std::lock_guard lock(pipe_->m);
    pipe_->stop = true;
  }
  pipe_->space_cv.notify_one();
  pipe_->worker.join();
}

bool TextReader::fetch() {
  if (!pipe_) return fail_at(msg::kEofValue, text_.size());  // past the end: a misuse
  if (size_ > 0) {
    carried_ = base_[size_ - 1];
    has_carried_ = true;
  }
  std::unique_lock lock(pipe_->m);
  if (size_ > 0) pipe_->spare.push_back(std::move(tape_));
  pipe_->ready_cv.wait(lock, [&] { return !pipe_->ready.empty() || pipe_->finished; });
  if (pipe_->ready.empty()) {
    base_ = nullptr;
    size_ = 0;
    return fail_at("out of memory", text_.size());
  }
  tape_ = std::move(pipe_->ready.front());
  pipe_->ready.pop_front();
  lock.unlock();
  pipe_->space_cv.notify_one();
  base_ = tape_.data();
  size_ = tape_.size();
  pos_ = 0;
  return true;
}

size_t TextReader::scalar_end(const Token& t) const {
  const size_t n = text_.size();
  size_t p = t.pos;
  if (t.event == Event::String || t.event == Event::Key) {
    // Already checked by the tokenizer: the first quote not escaped closes it.
    for (++p; p < n && text_[p] != '"'; ++p)
      if (text_[p] == '\\') ++p;
    return std::min(n, p + 1);
  }
  // A number as the tokenizer took it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  // and no further, so that whatever follows it ("01", "1.5.3") is seen.
  auto digits = [&] {
    while (p < n && is_digit(text_[p])) ++p;
  };
  if (p < n && text_[p] == '-') ++p;
  if (p < n && text_[p] == '0')
    ++p;
  else
    digits();
  if (p + 1 < n && text_[p] == '.' && is_digit(text_[p + 1])) {
    ++p;
    digits();
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    size_t q = p + 1;
    if (q < n && (text_[q] == '+' || text_[q] == '-')) ++q;
    if (q < n && is_digit(text_[q])) {
      p = q;
      digits();
    }
  }
  return p;
}

size_t TextReader::token_end(const Token& t) const {
  return ends_at_pos(t.event) ? t.pos : scalar_end(t);
}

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
  size_t prev_end = 0;
  if (pos_ > 0 && pos_ < size_)
    prev_end = token_end(base_[pos_ - 1]);
  else if (pos_ == 0 && has_carried_)
    prev_end = token_end(carried_);
  size_t p = skip_whitespace(prev_end);
  if (p < text_.size() && (text_[p] == ',' || text_[p] == ':')) p = skip_whitespace(p + 1);
  return p;
}

bool TextReader::fail_at(std::string_view message, size_t index) {
  if (!failed_) {
    failed_ = true;
    ended_early_ = message == msg::kEofValue || message == msg::kEofList || message == msg::kEofObject ||
                   message == msg::kEofString;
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
  if (leading_zero_at(text_, p)) return fail_at(msg::kInvalidNumber, p + 1);
  if (p < text_.size()) return fail_at(msg::kTrailingCharacters, p + 1);
  return true;
}

bool TextReader::syntax_error() {
  const size_t n = text_.size();
  const uint32_t code = static_cast<uint32_t>(cur_->v >> 32);
  const size_t o = static_cast<uint32_t>(cur_->v);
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
    case kLoneSurrogate: return fail_at(msg::kLoneSurrogate, lone_trailing_surrogate_end(text_, o));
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
      if (leading_zero_at(text_, o)) return fail_at(msg::kInvalidNumber, peek);
      return fail_at(eof ? msg::kEofObject : msg::kExpectedObjectCommaOrEnd, peek);
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      if (leading_zero_at(text_, o)) return fail_at(msg::kInvalidNumber, peek);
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
