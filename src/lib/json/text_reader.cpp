#include "lib/json/text_reader.h"

#include "lib/utf8.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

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
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace quillet::json::detail {

// The strings of a text read through TextSpanStream, shared by the copies
// RapidJSON makes of the stream.
struct SpanStrings {
  // Blocks for decoded strings: as large as the text up to this size (a small
  // document's all fit in one), larger only for a string that needs it.
  static constexpr size_t kBlock = size_t{1} << 20;

  SpanStrings(const char* text, size_t size, DecodedBlocks* decoded_blocks)
      : begin(text), block_size(std::min(size + 64, kBlock)), blocks(decoded_blocks) {}

  // Room for `n` more bytes of the string being decoded, in the block that
  // holds the rest of it; `left` bytes of text follow, which the rest of the
  // string cannot outgrow.
  void reserve(size_t n, size_t left) {
    if (static_cast<size_t>(room_end - room) < n) new_block(n, left);
  }
  void new_block(size_t n, size_t left);

  const char* begin;  // of the text
  size_t block_size;
  DecodedBlocks* blocks;
  char* room = nullptr;  // the free part of the current block
  char* room_end = nullptr;
  // The string being parsed, or the last one.
  const char* head = nullptr;     // where it starts in the text
  const char* dst = nullptr;      // while it reads as it stands there: where it ends so far
  const char* raw_end = nullptr;  // once parsed: its closing quote
  char* copy_at = nullptr;        // once decoded instead: its bytes, after four for its length
  struct Flags {
    bool copying = false;    // decoded
    bool in_string = false;  // being parsed
    bool non_ascii = false;  // bytes of its own (not of escapes) past ASCII
    bool u_escape = false;   // it has a \u escape
  } is;  // set at each string's start with one store
};

// The caller's text as RapidJSON reads it, without a copy: its bytes, then NUL
// at the end (as a NUL byte within the text, which RapidJSON takes for the end
// too). It is parsed "in situ" but never written: a string stands where it is
// in the text as long as it has no escape; from its first escape on, it is
// decoded into a block of decoded strings instead (what it had so far copied
// there first). So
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
    SpanStrings& s = *strings;
    s.head = s.dst = src;
    s.is = SpanStrings::Flags{false, true, false, false};
    return const_cast<Ch*>(src);  // never written through
  }
  RAPIDJSON_FORCEINLINE void Put(Ch c) {
    SpanStrings& s = *strings;
    if (!s.is.copying && s.dst == src - 1) {  // the byte just read, where it stands
      ++s.dst;
      return;
    }
    put_decoded(c);
  }
  void put_decoded(Ch c) {
    SpanStrings& s = *strings;
    if (!s.is.copying) {
      const size_t n = static_cast<size_t>(s.dst - s.head);
      s.reserve(4 + n + 1, static_cast<size_t>(end - src));
      s.is.copying = true;
      s.copy_at = s.room + 4;
      std::memcpy(s.copy_at, s.head, n);
      s.room = s.copy_at + n;
    }
    // Right after the four digits of a \uXXXX escape.
    if (src - s.begin >= 6 && src[-6] == '\\' && src[-5] == 'u') s.is.u_escape = true;
    s.reserve(1, static_cast<size_t>(end - src));
    *s.room++ = c;
  }
  // With the NUL that RapidJSON puts at the end, as in place.
  size_t PutEnd(Ch* head) {
    strings->raw_end = src - 1;
    return strings->is.copying ? static_cast<size_t>(strings->room - strings->copy_at)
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
// one byte at a time (noting whether any is past ASCII, for the UTF-8 check of
// the string). Both stop at the end of the text, and are used only where
// RapidJSON uses its own.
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
  unsigned high = 0;  // bytes past ASCII among those taken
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
    const unsigned bytes = static_cast<unsigned>(_mm_movemask_epi8(s));
    if (mask != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
      high |= bytes & ((1u << n) - 1);
      p += n;
      goto found;
    }
    high |= bytes;
    p += 16;
  }
#endif
  while (p != end && plain(*p)) high |= static_cast<unsigned char>(*p++) & 0x80u;
#ifdef __SSE2__
found:
#endif
  if (p == from) return;
  quillet::json::detail::SpanStrings& s = *is.strings;
  if (high != 0) s.is.non_ascii = true;
  if (s.is.copying) {
    const size_t n = static_cast<size_t>(p - from);
    s.reserve(n, static_cast<size_t>(end - p));
    std::memcpy(s.room, from, n);
    s.room += n;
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

Token error_token(uint32_t code, size_t offset) {
  return Token{Event::Error, 0, static_cast<uint32_t>(offset),
               (static_cast<uint64_t>(code) << 32) | static_cast<uint32_t>(offset)};
}

}  // namespace

#if defined(__x86_64__)
// Switching between the reading thread's stack and the tokenizer's: saves the
// callee-saved registers, the SSE and x87 control words and the stack pointer
// of the side that calls it (in *save), and resumes the side whose stack
// pointer is `resume`, as if its own call returned. A new stack starts in
// quillet_json_stack_entry with the function in r12 and its argument in rbx.
extern "C" void quillet_json_switch_stacks(void** save, void* resume);
extern "C" void quillet_json_stack_entry();
asm(R"(
  .text
  .globl quillet_json_switch_stacks
  .hidden quillet_json_switch_stacks
  .type quillet_json_switch_stacks, @function
quillet_json_switch_stacks:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw 12(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw 12(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size quillet_json_switch_stacks, .-quillet_json_switch_stacks

  .globl quillet_json_stack_entry
  .hidden quillet_json_stack_entry
  .type quillet_json_stack_entry, @function
quillet_json_stack_entry:
  subq $8, %rsp
  movq %rbx, %rdi
  callq *%r12
  ud2
  .size quillet_json_stack_entry, .-quillet_json_stack_entry
)");
#endif

// The tokenizer of a large document, run on a stack of its own by the reading
// thread: reading switches to it when it has used up the tokens of a chunk, and
// it switches back once it has tokenized the next one (or the rest). Chunks are
// small enough to stay in the cache between the two, and no other thread or core
// is involved. A switch saves and restores a few registers, no more.
struct detail::TokenFiber {
  // RapidJSON recurses a few frames per level of nesting, at most 128 levels;
  // pages are only committed as the stack reaches them.
  static constexpr size_t kStackSize = size_t{1} << 20;

  std::string_view text;
  const char* document;  // the text as given, when `text` is its copy spelt in range
  NumberTokens numbers;
  detail::DecodedBlocks* decoded;
  detail::TokenTape* tape = nullptr;
  void* map = nullptr;  // a guard page, then the stack
  size_t map_size = 0;
  char* stack = nullptr;
  void* reader_sp = nullptr;
  void* tokenizer_sp = nullptr;
  bool started = false;
  bool stop = false;      // the reader is gone: tokenize no further
  bool finished = false;  // the tokenizer has returned
#if QUILLET_JSON_FIBER_ASAN
  void* tokenizer_fake_stack = nullptr;
  const void* reader_stack = nullptr;
  size_t reader_stack_size = 0;
#endif

  TokenFiber(std::string_view t, const char* doc, NumberTokens n, detail::DecodedBlocks* d, detail::TokenTape* tp)
      : text(t), document(doc), numbers(n), decoded(d), tape(tp) {}
  ~TokenFiber() {
    if (!map) return;
#if QUILLET_JSON_FIBER_ASAN
    // The tokenizer's entry frame never returned: its shadow goes with it.
    __asan_unpoison_memory_region(map, map_size);
#endif
    munmap(map, map_size);
  }

  // False when no stack can be had, or no way to switch to it.
  bool make() {
#if defined(__x86_64__)
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    map_size = kStackSize + page;
    void* m = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return false;
    map = m;
    if (mprotect(map, page, PROT_NONE) != 0) return false;
    stack = static_cast<char*>(map) + page;
    // What the first switch to the stack restores, from the top down: a slot
    // that leaves the entry's stack as a called function's, the entry, rbp,
    // rbx, r12-r15, and the control words as this thread has them.
    void** sp = reinterpret_cast<void**>(stack + kStackSize);
    *--sp = nullptr;
    *--sp = reinterpret_cast<void*>(&quillet_json_stack_entry);
    *--sp = nullptr;                                    // rbp: the end of frame chains
    *--sp = this;                                       // rbx
    *--sp = reinterpret_cast<void*>(&TokenFiber::run);  // r12
    *--sp = nullptr;                                    // r13
    *--sp = nullptr;                                    // r14
    *--sp = nullptr;                                    // r15
    sp -= 2;
    uint32_t mxcsr;
    uint16_t fpcw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpcw));
    std::memcpy(reinterpret_cast<char*>(sp) + 8, &mxcsr, 4);
    std::memcpy(reinterpret_cast<char*>(sp) + 12, &fpcw, 2);
    tokenizer_sp = sp;
    return true;
#else
    return false;
#endif
  }

  // On the reader's side: runs the tokenizer until it has a chunk or has ended.
  void resume() {
#if defined(__x86_64__)
    started = true;
#if QUILLET_JSON_FIBER_ASAN
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack, kStackSize);
#endif
    quillet_json_switch_stacks(&reader_sp, tokenizer_sp);
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
#endif
  }

  // On the tokenizer's side: hands the chunk over. False when the reader has
  // stopped.
  bool yield() {
    if (stop) return false;
    to_reader(true);
    return !stop;
  }

  void to_reader([[maybe_unused]] bool coming_back) {
#if defined(__x86_64__)
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_start_switch_fiber(coming_back ? &tokenizer_fake_stack : nullptr, reader_stack,
                                   reader_stack_size);
#endif
    quillet_json_switch_stacks(&tokenizer_sp, reader_sp);
#if QUILLET_JSON_FIBER_ASAN
    __sanitizer_finish_switch_fiber(tokenizer_fake_stack, &reader_stack, &reader_stack_size);
#endif
#endif
  }

  // Stops a tokenizer that has not ended: it returns at its next token.
  void end() {
    if (!started || finished) return;
    stop = true;
    resume();
  }

  [[noreturn]] static void run(TokenFiber* f);
};

namespace {

// The first ill-formed UTF-8 sequence (overlong forms, surrogates and values
// past U+10FFFF included) in [p, end), or null.
const char* first_invalid_utf8(const char* p, const char* end) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (q < e) {
    if (*q < 0x80) {
      ++q;
      continue;
    }
    const size_t len = quillet::utf8_sequence_length(q, static_cast<size_t>(e - q));
    if (len == 0) return reinterpret_cast<const char*>(q);
    q += len;
  }
  return nullptr;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Just past the string whose opening quote is at `quote`: the first quote not
// escaped closes it (or the text's end).
size_t string_end(std::string_view text, size_t quote) {
  const size_t n = text.size();
  size_t p = quote;
  for (++p; p < n && text[p] != '"'; ++p)
    if (text[p] == '\\') ++p;
  return std::min(n, p + 1);
}

// The extent of the number at `from`, as the tokenizer takes it:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)? and no further, so that
// whatever follows it ("01", "1.5.3") is seen.
struct NumberExtent {
  size_t end = 0;
  size_t int_digits = 0;
  size_t exp_digits = 0;  // none without an exponent
  bool exp_negative = false;
};

NumberExtent number_extent(std::string_view text, size_t from) {
  const size_t n = text.size();
  NumberExtent x;
  size_t p = from;
  auto digits = [&] {
    const size_t start = p;
    while (p < n && is_digit(text[p])) ++p;
    return p - start;
  };
  if (p < n && text[p] == '-') ++p;
  if (p < n && text[p] == '0') {
    ++p;
    x.int_digits = 1;
  } else {
    x.int_digits = digits();
  }
  if (p + 1 < n && text[p] == '.' && is_digit(text[p + 1])) {
    ++p;
    digits();
  }
  if (p < n && (text[p] == 'e' || text[p] == 'E')) {
    size_t q = p + 1;
    const bool negative = q < n && text[q] == '-';
    if (q < n && (text[q] == '+' || text[q] == '-')) ++q;
    if (q < n && is_digit(text[q])) {
      p = q;
      x.exp_digits = digits();
      x.exp_negative = negative;
    }
  }
  x.end = p;
  return x;
}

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
  // NumberTokens::ValuesOrText with numbers spelt in range: the document, whose
  // numbers past the range of doubles become text. Null otherwise.
  const char* document = nullptr;
  size_t first = 0;       // number of the tape's first token in the document
  int depth = 0;
  uint64_t open[kMaxDepth + 1] = {};  // token number of each open bracket
  uint32_t stop_code = 0;        // set when the handler itself stops the parse
  uint32_t stop_offset = 0;

  // The stream's offset (Tell()), from the text the handler already has.
  size_t at() const { return static_cast<size_t>(is.src - text); }

  // Room for one more token: hands a full chunk to the reader, or makes the
  // tape longer. False when the reader has stopped.
  RAPIDJSON_FORCEINLINE bool room() { return tape->size < tape->capacity || make_room(); }
  __attribute__((noinline)) bool make_room() {
    if (!fiber) {
      tape->grow();
      return true;
    }
    first += tape->size;
    return fiber->yield();
  }
  // Only after room().
  RAPIDJSON_FORCEINLINE void put(Event e, uint8_t decoded_string, size_t pos, uint64_t payload) {
    Token& t = tape->data[tape->size++];
    t.event = e;
    t.decoded = decoded_string;
    t.pos = static_cast<uint32_t>(pos);
    t.v = payload;
  }
  RAPIDJSON_FORCEINLINE bool push(Event e, size_t pos, uint64_t payload = 0) {
    if (!room()) return false;
    put(e, 0, pos, payload);
    return true;
  }
  bool Null() { return push(Event::Null, at()); }
  bool Bool(bool b) { return push(Event::Bool, at(), b ? 1 : 0); }
  bool Int(int i) { return Int64(i); }
  bool Int64(int64_t i) {
    // RapidJSON reports "-0" as the integer 0; it is the float -0.0.
    if (i == 0) return Double(-0.0);
    return push(Event::I64, at(), static_cast<uint64_t>(i));
  }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Uint64(uint64_t u) { return push(Event::U64, at(), u); }
  bool Double(double d) {
    if (document) {
      const size_t pos = at();
      const size_t len = number_extent(std::string_view(text, static_cast<size_t>(end - text)), pos).end - pos;
      if (std::memcmp(text + pos, document + pos, len) != 0) {
        // Spelt in range for RapidJSON: the document's own number decides.
        const auto [ptr, ec] = std::from_chars(document + pos, document + pos + len, d);
        if (ec == std::errc::result_out_of_range)
          return push(Event::NumberText, pos, (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(pos));
        return f64(d);
      }
    }
    return f64(exact_double(d));
  }
  bool f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return push(Event::F64, at(), bits);
  }
  // A number as it stands in the text (NumberTokens::Text). RapidJSON finds its
  // start through PutBegin(), which opens a string there: none is open.
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    strings->is.in_string = false;
    return push(Event::NumberText, at(),
                (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(s - text));
  }
  // RapidJSON 1.1.0 rounds correctly only on a path that reads a number whose
  // digits are all zeros ("0.000…0", "0e-30") as a tiny non-zero value of either
  // sign, through undefined behaviour; its plain path only approximates. It runs
  // plain, and the number's own text (at Tell(), see above) is read here instead.
  double exact_double(double approximate) const {
    const char* const start = is.src;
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
  // RapidJSON parses without checking UTF-8 itself, as the text nearly always
  // is; the string's own bytes are checked here, and where they are not,
  // tokens end as RapidJSON's check would have ended them, at the first
  // ill-formed sequence ("invalid encoding").
  bool well_formed(const char* from, const char* to) {
    if (const char* bad = first_invalid_utf8(from, to)) {
      stop_code = rapidjson::kParseErrorStringInvalidEncoding;
      stop_offset = static_cast<uint32_t>(bad - text);
      return false;
    }
    return true;
  }
  // Most strings are plain ASCII that stands in the text: their token is made
  // here, inside RapidJSON's string parsing; the rest take the full path.
  RAPIDJSON_FORCEINLINE bool text_token(Event e, const char* s, rapidjson::SizeType len) {
    detail::SpanStrings& st = *strings;
    if (st.is.copying || st.is.non_ascii || tape->size >= tape->capacity)
      return checked_text_token(e, s, len);
    st.is.in_string = false;
    const size_t quote = at();
    put(e, 0, quote, (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(quote + 1));
    return true;
  }
  __attribute__((noinline)) bool checked_text_token(Event e, const char* s,
                                                    rapidjson::SizeType len) {
    const size_t quote = at();
    strings->is.in_string = false;
    if (strings->is.non_ascii && !well_formed(strings->head, strings->raw_end)) return false;
    const bool decoded = strings->is.copying;
    if (decoded) {
      s = strings->copy_at;
      const uint32_t n = len;
      std::memcpy(strings->copy_at - 4, &n, 4);
    }
    // A \uDC00-style escape of a lone trailing surrogate is encoded unchecked
    // (ED B0 80): refuse it.
    if (strings->is.u_escape) {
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
    put(e, decoded, quote,
        decoded ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s))
                : (static_cast<uint64_t>(len) << 32) | static_cast<uint32_t>(quote + 1));
    return true;
  }
  RAPIDJSON_FORCEINLINE bool String(const char* s, rapidjson::SizeType len, bool) {
    return text_token(Event::String, s, len);
  }
  RAPIDJSON_FORCEINLINE bool Key(const char* s, rapidjson::SizeType len, bool) {
    return text_token(Event::Key, s, len);
  }
  bool start(Event e) {
    if (++depth > kMaxDepth) {
      stop_code = kRecursion;
      stop_offset = static_cast<uint32_t>(at());  // just past the bracket
      return false;
    }
    if (!room()) return false;
    open[depth] = first + tape->size;
    put(e, 0, at(), 0);
    return true;
  }
  bool close(Event e, rapidjson::SizeType count) {
    // Readers reserve with the count, when its opening token is still here.
    if (open[depth] >= first) tape->data[open[depth] - first].v = count;
    --depth;
    return push(e, at());
  }
  bool StartObject() { return start(Event::StartObject); }
  bool EndObject(rapidjson::SizeType n) { return close(Event::EndObject, n); }
  bool StartArray() { return start(Event::StartArray); }
  bool EndArray(rapidjson::SizeType n) { return close(Event::EndArray, n); }
};

// Numbers kept as text are never converted, so one past the range of doubles
// (ExifTool prints a title "1e400" bare) is text as good as any other; RapidJSON
// checks the range whatever it is asked to keep. With ValuesOrText, such a number
// becomes text and the others are converted from the document's own spelling. The
// text with each number that
// may be out of range (more than 300 digits before its point, or a positive
// exponent of three digits or more) spelt as a zero of the same length ("0e000"),
// for RapidJSON to read in its place; none when the text has no such number.
// Tokens read their text from the document itself, at the same offsets.
std::optional<std::string> in_range_spellings(std::string_view text) {
  std::optional<std::string> out;
  const size_t n = text.size();
  bool value_may_start = true;  // at the start, or after '[', ',' or ':'
  for (size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      value_may_start = false;
      continue;
    }
    if (is_ws(c)) {
      ++i;
      continue;
    }
    if (!value_may_start || (c != '-' && !is_digit(c))) {
      value_may_start = c == '[' || c == ',' || c == ':';
      ++i;
      continue;
    }
    const NumberExtent x = number_extent(text, i);
    // Only a well-formed number: a malformed one ("-e400", "1e400e", "1e400.")
    // fails where it stands.
    const char next = x.end < n ? text[x.end] : ' ';
    const bool well_formed = x.int_digits > 0 && next != '.' && next != 'e' && next != 'E';
    if (well_formed && (x.int_digits > 300 || (!x.exp_negative && x.exp_digits >= 3))) {
      if (!out) out.emplace(text);
      (*out)[i] = '0';
      (*out)[i + 1] = 'e';
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(i + 2), out->begin() + static_cast<std::ptrdiff_t>(x.end),
                '0');
    }
    i = std::max(x.end, i + 1);
    value_may_start = false;
  }
  return out;
}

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

// Tokenizes the text and ends the tokens with an error token: the malformed place,
// or kEndOfTape after a complete value. Strings with escapes are decoded into
// blocks added to `decoded`.
void tokenize(std::string_view text, const char* document, NumberTokens numbers, detail::DecodedBlocks* decoded,
              detail::TokenTape& tape, detail::TokenFiber* fiber) {
  detail::SpanStrings strings(text.data(), text.size(), decoded);
  detail::TextSpanStream is(text.data(), text.data() + text.size(), &strings);
  TapeHandler handler{&tape, fiber, is, text.data(), text.data() + text.size(), &strings};
  if (numbers == NumberTokens::ValuesOrText && document != text.data()) handler.document = document;
  rapidjson::Reader reader;
  // "In situ" for the stream's handling of strings (see TextSpanStream); so
  // number texts stand in the text too.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseInsituFlag;
  if (numbers == NumberTokens::Text)
    reader.Parse<kFlags | rapidjson::kParseNumbersAsStringsFlag>(is, handler);
  else
    reader.Parse<kFlags>(is, handler);
  Token last{};
  if (!reader.HasParseError())
    last = error_token(kEndOfTape, text.size());
  else if (handler.stop_code)
    last = error_token(handler.stop_code, handler.stop_offset);
  else if (strings.is.in_string && strings.is.non_ascii &&
           !handler.well_formed(strings.head, text.data() + reader.GetErrorOffset()))
    // Within a string, an ill-formed sequence before the error comes first.
    last = error_token(handler.stop_code, handler.stop_offset);
  else
    last = error_token(static_cast<uint32_t>(reader.GetParseErrorCode()), reader.GetErrorOffset());
  if (!handler.room()) return;  // the reader has stopped
  handler.put(last.event, 0, last.pos, last.v);
}

}  // namespace

void detail::TokenFiber::run(TokenFiber* f) {
#if QUILLET_JSON_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->reader_stack, &f->reader_stack_size);
#endif
  try {
    tokenize(f->text, f->document, f->numbers, f->decoded, *f->tape, f);
  } catch (...) {
    f->tape->size = 0;  // out of memory: reading ends at this chunk
  }
  f->finished = true;
  f->to_reader(false);  // never resumed
  __builtin_unreachable();
}

void detail::SpanStrings::new_block(size_t n, size_t left) {
  // The string being decoded moves along, with the four bytes for its length,
  // to a block it will not outgrow: twice what it needs, or all it can need.
  const size_t kept = is.copying ? static_cast<size_t>(room - (copy_at - 4)) : 0;
  const size_t size = std::max(block_size, std::min(2 * (kept + n), kept + n + left + 1));
  char* block = blocks->add(size);
  if (kept) {
    std::memcpy(block, copy_at - 4, kept);
    copy_at = block + 4;
  }
  room = block + kept;
  room_end = block + size;
}

detail::DecodedBlocks::~DecodedBlocks() {
  while (last) {
    char* before;
    std::memcpy(&before, last, sizeof before);
    delete[] last;
    last = before;
  }
}

char* detail::DecodedBlocks::add(size_t size) {
  char* block = new char[sizeof(char*) + size];
  std::memcpy(block, &last, sizeof last);
  last = block;
  return block + sizeof(char*);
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

TextReader::TextReader(std::string_view document, NumberTokens numbers) : text_(document) {
  if (document.size() >= std::numeric_limits<uint32_t>::max() - 64) {  // offsets are 32-bit
    tape_.reset(1);
    const Token too_large = error_token(kTooLarge, 0);
    tape_.data[tape_.size++] = too_large;
    base_ = tape_.data.get();
    size_ = tape_.size;
    return;
  }
  // What RapidJSON reads: the document, or its copy with the numbers that may be
  // kept as text in range.
  std::string_view text = document;
  if (numbers != NumberTokens::Values) {
    if (std::optional<std::string> spelt = in_range_spellings(document)) {
      in_range_ = std::move(*spelt);
      text = in_range_;
    }
  }
  if (text.size() < kPipelineFrom) {
    tape_.reset(text.size() / 8 + 16);
    tokenize(text, document.data(), numbers, &decoded_, tape_, nullptr);
    base_ = tape_.data.get();
    size_ = tape_.size;
    return;
  }
  tape_.reset(kChunkTokens);
  fiber_ = std::make_unique<detail::TokenFiber>(text, document.data(), numbers, &decoded_, &tape_);
  if (fiber_->make()) return;
  fiber_.reset();  // no stack to be had: tokenize here
  tape_.reset(text.size() / 8 + 16);
  tokenize(text, document.data(), numbers, &decoded_, tape_, nullptr);
  base_ = tape_.data.get();
  size_ = tape_.size;
}

TextReader::~TextReader() {
  if (fiber_) fiber_->end();
}

bool TextReader::fetch() {
  if (failed_) return false;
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
  // Already checked by the tokenizer.
  if (t.event == Event::String || t.event == Event::Key) return string_end(text_, t.pos);
  return number_extent(text_, t.pos).end;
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
    case Event::NumberText:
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
    size_ = 0;  // next() goes no further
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
