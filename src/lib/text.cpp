/*
 * Checks, trims, splits, escapes and parses text, and formats times. The UTF-8 scans share one
 * pattern: an index steps from sequence to sequence, by utf8_sequence_length or by decode_utf8,
 * which advances it, so a well-formed character is not cut. collapse_whitespace builds on
 * utf8_lossy and split_unicode_whitespace, and debug_quoted on append_debug_escaped. The time
 * formatters split a time into whole seconds and a fraction before gmtime_r. No function keeps
 * state between calls.
 */
#include "lib/text.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "lib/utf8.h"

namespace quillet {


std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_sequence_length(bytes, i);
    // A length of 0 marks a byte that starts no well-formed sequence; adding it to the index would
    // loop for ever.
    if (!len) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // the well-formed run since then is copied whole
  for (size_t i = 0; i < bytes.size();) {
    size_t len = utf8_sequence_length(bytes, i);
    if (len) {
      i += len;
    } else {
      out.append(bytes.substr(copied, i - copied));
      out.append("\xEF\xBF\xBD");
      // One byte is skipped per failure, so three bad bytes in a row give three U+FFFD. The next
      // run to copy starts right after the bad byte.
      copied = ++i;
    }
  }
  out.append(bytes.substr(copied));
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_unicode_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

namespace {

// The scan stops at the first code point that `pred` accepts; empty text gives false.
template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  for (size_t i = 0; i < text.size();)
    if (pred(decode_utf8(text, i))) return true;
  return false;
}

}  // namespace

bool has_unicode_white_space(std::string_view text) {
  return any_code_point(text, is_unicode_white_space);
}

bool has_control_character(std::string_view text) {
  return any_code_point(text, is_unicode_control);
}

std::string trim_unicode_whitespace(std::string_view text) {
  // begin == text.size() means that no character other than white space was seen yet. With "  a b
  // " begin becomes 2 and end moves to 3, then to 5, which gives "a b"; white space alone gives an
  // empty string.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (!is_unicode_white_space(decode_utf8(text, i))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return begin == text.size() ? std::string() : std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string replace_every(std::string_view text, std::string_view find, std::string_view value) {
  // An empty `find` matches at `from` without moving it on, so the loop below would not end.
  if (find.empty()) return std::string(text);
  std::string out;
  // The search resumes after the match in the source text: "aaa" with "aa" replaced by "b" gives
  // "ba".
  size_t from = 0;
  for (size_t at; (at = text.find(find, from)) != std::string_view::npos; from = at + find.size())
    out.append(text.substr(from, at - from)).append(value);
  out.append(text.substr(from));
  return out;
}

bool ascii_case_insensitive_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise this is the offset where the open piece began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    bool space = is_unicode_white_space(decode_utf8(text, i));
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string collapse_whitespace(std::string_view bytes) {
  // The pieces are views into this string, so it must outlive the loop. Ill-formed bytes are
  // U+FFFD by now, which is not white space and so stays in its piece.
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split_unicode_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

size_t utf8_scalar_count(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) decode_utf8(text, i);
  return count;
}

std::string_view utf8_prefix(std::string_view text, size_t max_scalars) {
  size_t i = 0;
  // Whole sequences are stepped over, so the cut falls between characters: "é!" takes 3 bytes, and
  // a limit of 1 returns the first 2.
  for (size_t n = 0; n < max_scalars && i < text.size(); ++n) decode_utf8(text, i);
  return text.substr(0, i);
}

namespace {

bool is_printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return cp == ' ';
    default:
      return true;
  }
}

}  // namespace

void append_debug_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The offset and length are kept because decode_utf8 moves `i` past the bytes that may be
    // copied below.
    const size_t at = i, len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const char32_t cp = decode_utf8(text, i);
    switch (cp) {
      // Here `continue` goes on with the next character of the enclosing loop, so a character with
      // a short escape does not reach the is_printable test.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      out.append(text.substr(at, len));
    } else {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out.append("\\u{").append(buf, r.ptr).push_back('}');
    }
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  append_debug_escaped(out, text);
  out += '"';
  return out;
}

std::optional<double> parse_decimal_f64(std::string_view text) {
  bool negative = false;
  // The sign is taken off first because from_chars accepts no '+', and is applied at the end, so
  // "-0" gives negative zero. A second sign, as in "+-1", fails the digit scan below.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::string word = ascii_lower(text);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit before the exponent.
  size_t i = 0, mantissa_digits = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  mantissa_digits += digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  // "." and "e5" are refused here, while ".5" and "5." pass.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves `value` unchanged when the result is out of range, so strtod tells the two
  // ends apart: "1e400" gives infinity and "1e-400" zero. It needs a terminating NUL, which a view
  // does not promise, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);  // HUGE_VAL or 0 beyond the range
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace {
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex_digit(t[i])) return false;
  }
  return true;
}
}  // namespace

// The length picks the form: 32, 36, 38 and 45 characters, no two alike, so at most one form is
// tried. The "urn:uuid:" prefix is compared exactly, so "URN:UUID:" is refused.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn)
    return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_hyphenated_uuid(text);
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

// UTC from whole seconds and a fraction already in units of 10^-digits s. Seconds
// are kept apart from the fraction so that times past the clock's range (file times
// can be anything) still format instead of overflowing.
std::string rfc3339_utc_parts(std::int64_t secs, long long fraction, int digits) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, digits);
}

// UTC with a fixed number of fraction digits; Unit is the fraction's tick.
template <class Unit>
std::string rfc3339_utc_fraction(std::chrono::system_clock::time_point t, int digits) {
  using namespace std::chrono;
  const auto since = duration_cast<Unit>(t.time_since_epoch());
  // floor rounds towards the past, so a time before 1970 still gets a fraction that is not
  // negative: -1 ms becomes second -1 and 999 ms, shown as 1969-12-31T23:59:59.999Z. Truncation
  // would give second 0 and a fraction of -1.
  const auto secs = floor<seconds>(since);
  return rfc3339_utc_parts(secs.count(), (since - secs).count(), digits);
}

}  // namespace

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t) {
  return rfc3339_utc_fraction<std::chrono::milliseconds>(t, 3);
}

std::string rfc3339_utc_nanos(std::chrono::system_clock::time_point t) {
  return rfc3339_utc_fraction<std::chrono::nanoseconds>(t, 9);
}

std::string rfc3339_utc_nanos(std::int64_t seconds, std::uint32_t nanoseconds) {
  // A fraction of a second or more carries into the seconds, as a duration sum would.
  return rfc3339_utc_parts(seconds + nanoseconds / 1000000000u, nanoseconds % 1000000000u, 9);
}

std::string catalog_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  std::int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    // The fraction is padded to nine digits and then cut: 120000000 ns gives ".120", 123456000
    // gives ".123456" and 5 gives ".000000005". A whole second gets no point at all.
    int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    out += '.';
    out.append(frac, static_cast<std::size_t>(digits));
  }
  out += "+00:00";
  return out;
}

}  // namespace quillet
