#include "lib/json/text_reader.h"

#include "lib/utf8.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>  // part of x86-64
#endif

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

// AddressSanitizer must be told when the tokenizer's stack is entered and left.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLET_JSON_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLET_JSON_FIBER_ASAN 1
#endif
#endif
#ifndef QUILLET_JSON_FIBER_ASAN
#define QUILLET_JSON_FIBER_ASAN 0
#endif
#if QUILLET_JSON_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace quillet::json::detail {

// The strings of a text read through TextSpanStream, shared by the copies
// RapidJSON makes of the stream.
struct SpanStrings {
  const char* begin;  // of the text
  char* decoded;      // room for the text's size; null when it has no backslash
  size_t decoded_size = 0;
  const char* head = nullptr;  // the string being parsed, where it starts in the text
  const char* dst = nullptr;   // while it reads as it stands there: where it ends so far
  size_t copy_start = 0;       // once decoded instead: where it starts in `decoded`
  bool copying = false;
};

// The caller's text as RapidJSON reads it, without a copy: its bytes, then NUL
// at the end (as a NUL byte within the text, which RapidJSON takes for the end
// too). It is parsed "in situ" but never written: a string stands where it is
// in the text as long as it has no escape; from its first escape on, it is
// decoded into `decoded` instead (what it had so far copied there first). So
// RapidJSON copies no string into a buffer of its own. Like RapidJSON's own
// string streams it is copied into the parse functions, so in a callback for a
// string or number Tell() is still the token's first byte.
struct TextSpanStream {
  using Ch = char;
  TextSpanStream(const char* b, const char* e, SpanStrings* s) : end(e), strings(s), src(b) {}
  Ch Peek() const { return src != end ? *src : '\0'; }
  Ch Take() { return src != end ? *src++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(src - strings->begin); }

  Ch* PutBegin() {
    strings->head = strings->dst = src;
    strings->copying = false;
    return const_cast<Ch*>(src);  // never written through
  }
  void Put(Ch c) {
    SpanStrings& s = *strings;
    if (!s.copying) {
      if (s.dst == src - 1) {  // the byte just read, where it stands
        ++s.dst;
        return;
      }
      s.copying = true;
      s.copy_start = s.decoded_size;
      const size_t n = static_cast<size_t>(s.dst - s.head);
      std::memcpy(s.decoded + s.decoded_size, s.head, n);
      s.decoded_size += n;
    }
    s.decoded[s.decoded_size++] = c;
  }
  // With the NUL that RapidJSON puts at the end, as in place.
  size_t PutEnd(Ch* head) const {
    return strings->copying ? strings->decoded_size - strings->copy_start
                            : static_cast<size_t>(strings->dst - head);
  }
  void Flush() {}

  // `src` last: the copies RapidJSON makes move the other two as one 16-byte
  // word, and a word that also held `src`, just stored on its own, could not be
  // loaded until that store had been written (a stall on every string and number).
  const char* end;
  SpanStrings* strings;
  const char* src;
};

}  // namespace quillet::json::detail

template <>
struct rapidjson::StreamTraits<quillet::json::detail::TextSpanStream> {
  enum { copyOptimization = 1 };
};

// RapidJSON's bulk scans, which it has only for its own NUL-terminated streams,
// for this one: whitespace, and the run of string bytes up to the next quote,
// backslash or control character, which its string parsing would otherwise take
// one byte at a time. Both stop at the end of the text, and are used only where
// RapidJSON uses its own (the string scan not when it validates UTF-8 itself).
template <>
inline void rapidjson::SkipWhitespace(quillet::json::detail::TextSpanStream& is) {
  is.src = rapidjson::SkipWhitespace(is.src, is.end);
}

template <>
template <>
inline void rapidjson::Reader::ScanCopyUnescapedString(quillet::json::detail::TextSpanStream& is,
                                                       quillet::json::detail::TextSpanStream&) {
  const char* const from = is.src;
  const char* const end = is.end;
  const char* p = from;
  auto plain = [](char c) {
    return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
  };
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(s, below_space), below_space));  // s < 0x20
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      p += __builtin_ctz(mask);
      goto found;
    }
    p += 16;
  }
#endif
  while (p != end && plain(*p)) ++p;
#ifdef __SSE2__
found:
#endif
  if (p == from) return;
  quillet::json::detail::SpanStrings& s = *is.strings;
  if (s.copying) {
    std::memcpy(s.decoded + s.decoded_size, from, static_cast<size_t>(p - from));
    s.decoded_size += static_cast<size_t>(p - from);
  } else {
    s.dst = p;
  }
  is.src = p;
}

namespace quillet::json {

namespace {

using Event = TextReader::Event;
using Token = TextReader::Token;

constexpr int kMaxDepth = 127;
constexpr size_t kChunkTokens = 1024;  // 16 KiB

// Our own codes on error tokens, next to RapidJSON's.
constexpr uint32_t kEndOfTape = 1000;
constexpr uint32_t kRecursion = 1001;
constexpr uint32_t kLoneSurrogate = 1002;
constexpr uint32_t kTooLarge = 1003;

// What tokenizing a text needs to know of it, found in one pass: whether it is
// well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), and
// whether it has a backslash, and one followed by 'u'.
struct TextScan {
  bool utf8 = true;
  bool backslash = false;
  bool u_escape = false;
};

Token error_token(uint32_t code, size_t offset) {
  return Token{Event::Error, 0, static_cast<uint32_t>(offset),
               (static_cast<uint64_t>(code) << 32) | static_cast<uint32_t>(offset)};
}

}  // namespace

// The tokenizer of a large document, run on a stack of its own by the reading
// thread: reading switches to it when it has used up the tokens of a chunk, and
// it switches back once it has tokenized the next one (or the rest). Chunks are
// small enough to stay in the cache between the two, and no other thread or core
// is involved. Switching (a signal mask call each way) happens once per chunk.
struct detail::TokenFiber {
  // RapidJSON recurses a few frames per level of nesting, at most 128 levels;
  // pages are only committed as the stack reaches them.
  static constexpr size_t kStackSize = size_t{1} << 20;

  std::string_view text;
  char* decoded = nullptr;
  detail::TokenTape* tape = nullptr;
  void* map = nullptr;  // a guard page, then the stack
  size_t map_size = 0;
  ucontext_t reader_context{};
  ucontext_t tokenizer_context{};
  bool started = false;
  bool stop = false;      // the reader is gone: tokenize no further
  bool finished = false;  // the tokenizer has returned
#if QUILLET_JSON_FIBER_ASAN
  void* reader_fake_stack = nullptr;
  void* tokenizer_fake_stack = nullptr;
  const void* reader_stack = nullptr;
  size_t reader_stack_size = 0;
#endif

  TextScan scan;

  TokenFiber(std::string_view t, char* d, detail::TokenTape* tp, TextScan sc)
      : text(t), decoded(d), tape(tp), scan(sc) {}
  ~TokenFiber() {
    if (map) munmap(map, map_size);
  }

  // False when no stack can be had.
  bool make() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_size = kStackSize + page;
    void* m = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    map = m;
    if (mprotect(map, page, PROT_NONE) != 0 || getcontext(&tokenizer_context) != 0) return false;
    tokenizer_context.uc_stack.ss_sp = static_cast<char*>(map) + page;
    tokenizer_context.uc_stack.ss_size = kStackSize;
    tokenizer_context.uc_link = nullptr;
    const auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&tokenizer_context, reinterpret_cast<void (*)()>(&TokenFiber::run), 2,
                static_cast<unsigned>(self), static_cast<unsigned>(self >> 32));
    return true;
  }

  // On the reader's side: runs the tokenizer until it has a chunk or has ended.
  void resume() {
    started = true;
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_start_switch_fiber(&reader_fake_stack, tokenizer_context.uc_stack.ss_sp, kStackSize);
#endif
    swapcontext(&reader_context, &tokenizer_context);
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_finish_switch_fiber(reader_fake_stack, nullptr, nullptr);
#endif
  }

  // On the tokenizer's side: hands the chunk over. False when the reader has
  // stopped.
  bool yield() {
    if (stop) return false;
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_start_switch_fiber(&tokenizer_fake_stack, reader_stack, reader_stack_size);
#endif
    swapcontext(&tokenizer_context, &reader_context);
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_finish_switch_fiber(tokenizer_fake_stack, &reader_stack, &reader_stack_size);
#endif
    return !stop;
  }

  // Stops a tokenizer that has not ended: it returns at its next token.
  void end() {
    if (!started || finished) return;
    stop = true;
    resume();
  }

  static void run(unsigned low, unsigned high);
};

namespace {

// Receives RapidJSON's callbacks and appends tokens to `tape` (with a fiber, the
// chunk being filled).
//
// Token positions come from the stream in the callbacks. RapidJSON parses strings
// and numbers on a local copy of the stream, so there Tell() still gives the
// token's first byte; everywhere else it gives the offset just past the token.
//
// A string without escapes is its own bytes in the text, which the token points
// at; one with escapes has been decoded into the stream's decoded strings.
struct TapeHandler {
  detail::TokenTape* tape;
  detail::TokenFiber* fiber;  // null: the whole document goes on one tape
  detail::TextSpanStream& is;
  const char* text;
  const char* end;                 // of the text
  detail::SpanStrings* strings;    // the stream's
  bool check_surrogates;           // the text has \u escapes
  size_t first = 0;       // number of the tape's first token in the document
  int depth = 0;
  uint64_t open[kMaxDepth + 1] = {};  // token number of each open bracket
  uint32_t stop_code = 0;        // set when the handler itself stops the parse
  uint32_t stop_offset = 0;

  // Room for one more token: hands a full chunk to the reader, or makes the
  // tape longer. False when the reader has stopped.
  bool room() {
    if (tape->size < tape->capacity) return true;
    if (!fiber) {
      tape->grow();
      return true;
    }
    first += tape->size;
    return fiber->yield();
  }
  // Only after room().
  void put(Event e, uint8_t decoded_string, size_t pos, uint64_t payload) {
    Token& t = tape->data[tape->size++];
    t.event = e;
    t.decoded = decoded_string;
    t.pos = static_cast<uint32_t>(pos);
    t.v = payload;
  }
  bool push(Event e, size_t pos, uint64_t payload = 0) {
    if (!room()) return false;
    put(e, 0, pos, payload);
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
    const char* const start = text + is.Tell();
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
    const size_t quote = is.Tell();
    const bool decoded = strings->copying;
    if (decoded) s = strings->decoded + strings->copy_start;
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
    if (!room()) return false;
    const size_t offset = decoded ? strings->copy_start : quote + 1;
    put(e, decoded, quote, (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(offset));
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
    open[depth] = first + tape->size;
    put(e, 0, is.Tell(), 0);
    return true;
  }
  bool close(Event e, rapidjson::SizeType count) {
    // Readers reserve with the count, when its opening token is still here.
    if (open[depth] >= first) tape->data[open[depth] - first].v = count;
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

// One pass over the text for what tokenizing it needs to know.
TextScan scan_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  TextScan r;
  auto backslash_at = [&](size_t at) {
    r.backslash = true;
    if (at + 1 < n && p[at + 1] == 'u') r.u_escape = true;
  };
  size_t i = 0;
  while (i < n) {
#ifdef __SSE2__
    // 64 bytes at a time, and the byte after them for a backslash's 'u'.
    if (n - i > 64) {
      const __m128i backslash = _mm_set1_epi8('\\'), u = _mm_set1_epi8('u');
      __m128i backslashes = _mm_setzero_si128(), u_escapes = _mm_setzero_si128();
      uint64_t high = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16 * k + 1));
        const __m128i b = _mm_cmpeq_epi8(v, backslash);
        backslashes = _mm_or_si128(backslashes, b);
        u_escapes = _mm_or_si128(u_escapes, _mm_and_si128(b, _mm_cmpeq_epi8(next, u)));
        high |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
      }
      if (_mm_movemask_epi8(backslashes) != 0) r.backslash = true;
      if (_mm_movemask_epi8(u_escapes) != 0) r.u_escape = true;
      if (high == 0) {
        i += 64;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctzll(high));  // the bytes before it are ASCII
    }
#endif
    if (p[i] < 0x80) {
      if (p[i] == '\\') backslash_at(i);
      ++i;
      continue;
    }
    const size_t len = quillet::utf8_sequence_length(p + i, n - i);
    if (len == 0) {
      r.utf8 = false;
      const std::string_view rest = text.substr(i);
      r.backslash = r.backslash || rest.find('\\') != std::string_view::npos;
      r.u_escape = r.u_escape || rest.find("\\u") != std::string_view::npos;
      return r;
    }
    i += len;
  }
  return r;
}

// Tokenizes the text and ends the tokens with an error token: the malformed place,
// or kEndOfTape after a complete value. `decoded` has room for the strings with
// escapes, or is null when the text has no backslash.
void tokenize(std::string_view text, const TextScan& scan, char* decoded, detail::TokenTape& tape,
              detail::TokenFiber* fiber) {
  detail::SpanStrings strings{text.data(), decoded};
  detail::TextSpanStream is(text.data(), text.data() + text.size(), &strings);
  TapeHandler handler{&tape, fiber, is, text.data(), text.data() + text.size(), &strings,
                      scan.u_escape};
  rapidjson::Reader reader;
  // "In situ" for the stream's handling of strings (see TextSpanStream).
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseInsituFlag;
  // Text that is valid UTF-8 (nearly all) is parsed without RapidJSON's
  // per-byte check; otherwise with it, so the error lands in document order.
  if (scan.utf8)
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
  handler.put(last.event, 0, last.pos, last.v);
}

}  // namespace

void detail::TokenFiber::run(unsigned low, unsigned high) {
  auto* f = reinterpret_cast<TokenFiber*>(static_cast<uintptr_t>((uint64_t{high} << 32) | low));
#if QUILLET_JSON_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->reader_stack, &f->reader_stack_size);
#endif
  try {
    tokenize(f->text, f->scan, f->decoded, *f->tape, f);
  } catch (...) {
    f->tape->size = 0;  // out of memory: reading ends at this chunk
  }
  f->finished = true;
#if QUILLET_JSON_FIBER_ASAN
  __sanitizer_start_switch_fiber(nullptr, f->reader_stack, f->reader_stack_size);
#endif
  setcontext(&f->reader_context);
}

void detail::TokenTape::reset(size_t n) {
  data = std::make_unique_for_overwrite<Token[]>(n);
  size = 0;
  capacity = n;
}

void detail::TokenTape::grow() {
  auto more = std::make_unique_for_overwrite<Token[]>(capacity * 2);
  std::copy_n(data.get(), size, more.get());
  data = std::move(more);
  capacity *= 2;
}

TextReader::TextReader(std::string_view text) : text_(text) {
  if (text.size() >= std::numeric_limits<uint32_t>::max() - 64) {  // offsets are 32-bit
    tape_.reset(1);
    const Token too_large = error_token(kTooLarge, 0);
    tape_.data[tape_.size++] = too_large;
    base_ = tape_.data.get();
    size_ = tape_.size;
    return;
  }
  const TextScan scan = scan_text(text);
  // Room for the strings with escapes, decoded: only the part written is ever
  // touched.
  if (scan.backslash) buf_.reset(new char[text.size()]);
  if (text.size() < kPipelineFrom) {
    tape_.reset(text.size() / 8 + 16);
    tokenize(text, scan, buf_.get(), tape_, nullptr);
    base_ = tape_.data.get();
    size_ = tape_.size;
    return;
  }
  tape_.reset(kChunkTokens);
  fiber_ = std::make_unique<detail::TokenFiber>(text, buf_.get(), &tape_, scan);
  if (fiber_->make()) return;
  fiber_.reset();  // no stack to be had: tokenize here
  tape_.reset(text.size() / 8 + 16);
  tokenize(text, scan, buf_.get(), tape_, nullptr);
  base_ = tape_.data.get();
  size_ = tape_.size;
}

TextReader::~TextReader() {
  if (fiber_) fiber_->end();
}

bool TextReader::fetch() {
  if (!fiber_) return fail_at(msg::kEofValue, text_.size());  // past the end: a misuse
  if (size_ > 0) {
    carried_ = base_[size_ - 1];
    has_carried_ = true;
  }
  tape_.size = 0;
  if (!fiber_->finished) fiber_->resume();
  if (tape_.size == 0) {
    base_ = nullptr;
    size_ = 0;
    return fail_at("out of memory", text_.size());
  }
  base_ = tape_.data.get();
  size_ = tape_.size;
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

#undef QUILLET_JSON_FIBER_ASAN
