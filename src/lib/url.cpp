/*
 * Parses http, https, ws, wss and ftp URLs and writes them back in one normal form. parse_url
 * cleans the input and cuts it from the left into scheme, authority, path, query and fragment.
 * parse_host sends a bracketed host to parse_ipv6; another host is percent-decoded, mapped to
 * ASCII and, if it ends in a number, read as IPv4. The parts are stored already encoded, so href
 * only joins them. A step that fails returns an error and no partial URL.
 */
#include "lib/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "lib/text.h"

namespace quillet {
namespace {

struct SpecialScheme {
  std::string_view name;
  uint16_t default_port;
};
// This is also the list of accepted schemes: parse_url refuses one that is not found here. Names
// are compared exactly, so a scheme must be in lower case before the lookup.
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const SpecialScheme* find_special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_ascii_hex accepted; another one gives a meaningless number.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets of the standard, as byte tests. Every byte of a
// non-ASCII character is encoded, as UTF-8 percent-encoding does.
enum class EncodeSet { fragment, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already in the input, such as "%41", is kept and not
// encoded a second time.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::special_query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::path:
    case EncodeSet::userinfo: {
      bool path = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' ||
                  b == '`' || b == '{' || b == '}';
      if (path || set == EncodeSet::path) return path;
      return b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
             b == ']' || b == '|';
    }
  }
  return false;
}

void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set))
      append_percent_byte(out, b);
    else
      out.push_back(c);
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands: "%41" becomes "A", but "%4" and
    // "%zz" stay.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x");
// values past 32 bits saturate (they fail the range checks anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // "0x" with nothing after it arrives here as an empty part and counts as 0. "08" is refused,
  // since 8 is no octal digit.
  uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // Once past 2^40 the value stops growing, so the largest possible result, 2^40 * 16 + 15,
    // stays far inside 64 bits and still above the greatest limit in parse_ipv4, 2^32.
    value = value > (uint64_t{1} << 40) ? value : value * radix + d;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Tells whether a host has to be an IPv4 address, in which case a failure in parse_ipv4 is an
// error and not a reason to take it as a name. One trailing dot is ignored. "a.0x1f" counts, and
// so does "a.09": its last part is all digits, although parse_ipv4_number refuses it as octal.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part fills all the bytes that the parts before it leave. "127.1" has two parts, so
  // the limit is 1 << 24 and the address is (127 << 24) + 1, or 127.0.0.1. A single part may take
  // all 32 bits.
  const uint64_t last_limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  // `piece` is the next of the eight slots to fill, and `compress` the slot that follows "::", set
  // at most once.
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Past the end this reads as NUL, so looking one character ahead needs no bounds test.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  // A leading colon is allowed only as half of "::". Slot 0 is then left as one of the zeros.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (!eof()) {
    if (piece == 8) return invalid();
    // The colon after a piece was consumed with that piece, so one found here is the second of
    // "::". Only one such gap is allowed, as two would leave their lengths unknown.
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !eof()) {
      if (length == 0) return invalid();
      // The digits just read as hexadecimal were really the first decimal octet, so they are read
      // again. The IPv4 tail takes two slots, so it can start at slot 6 at the latest.
      p -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return invalid();
        }
        if (eof() || !is_ascii_digit(at(p))) return invalid();
        while (!eof() && is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return invalid();
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return invalid();
          ++p;
        }
        // Two octets share a slot: 192 and then 168 give 0xC0A8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (!eof() && at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it.
      if (eof()) return invalid();
    } else if (!eof()) {
      return invalid();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces read after "::" move to the end, last one first, and zeros take their place. In
    // "1::2" the 2 was stored in slot 2 with `compress` at 2 and `piece` at 3, so one swap takes
    // it to slot 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> zero_run;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zero_run = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool skipping_zeros = false;
  for (size_t i = 0; i < 8; ++i) {
    if (skipping_zeros && address[i] == 0) continue;
    skipping_zeros = false;
    if (zero_run && *zero_run == i) {
      // The piece before the run has already written its colon, so one more completes "::"; at
      // slot 0 nothing was written yet and both are needed.
      out += i == 0 ? "::" : ":";
      skipping_zeros = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ----

bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;  // C0 controls, space
  switch (b) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode_label = false;
  for (auto label : split_dots(domain))
    punycode_label = punycode_label || (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--");
  // A plain ASCII name only needs lowering. One with an "xn--" label goes on to ICU, which checks
  // that the label decodes properly.
  if (ascii && !punycode_label) return ascii_lower(domain);

  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &err);
  if (U_FAILURE(err)) return fail("invalid host");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
  // On overflow `len` holds the size needed. `err` must be reset before the second call, because
  // ICU functions return at once when handed a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<size_t>(len), '\0');
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &err);
  }
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by browsers.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports faults in the name itself through info.errors and leaves `err` a success, so both
  // are tested.
  if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return fail("invalid host");
  out.resize(static_cast<size_t>(len));
  if (out.empty()) return fail("invalid host");
  return out;
}

Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail("invalid host");
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the byte checks, so a delimiter cannot hide in an escape: "a%2Fb"
  // becomes "a/b" and is refused below.
  std::string domain = utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Path ----

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_special_path(std::string_view in) {
  // "/a/b/../c" pushes a and b, drops b and pushes c, which gives "/a/c". A dot segment at the
  // very end leaves an empty segment, so "/a/.." gives "/"; empty input gives "/" too.
  std::vector<std::string> segments;
  size_t p = 0;
  if (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
  for (;;) {
    size_t end = in.find_first_of("/\\", p);
    bool last = end == std::string_view::npos;
    std::string buffer;
    append_encoded(buffer, in.substr(p, last ? std::string_view::npos : end - p), EncodeSet::path);
    if (is_double_dot(buffer)) {
      // At the root there is nothing to drop, so extra ".." segments vanish.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(buffer));
    }
    if (last) break;
    p = end + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

uint16_t ParsedUrl::effective_port() const {
  if (port) return *port;
  const SpecialScheme* s = find_special_scheme(scheme);
  return s ? s->default_port : 0;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // `in` and the views cut from it point into this string, so it has to live until the parts are
  // copied into `url`.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view in = input;

  ParsedUrl url;
  if (in.empty() || !is_ascii_alpha(in.front())) return fail("missing scheme");
  size_t colon = 0;
  while (colon < in.size() && (is_ascii_alnum(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return fail("missing scheme");
  url.scheme = ascii_lower(in.substr(0, colon));
  const SpecialScheme* special = find_special_scheme(url.scheme);
  if (!special) return fail("unsupported scheme");
  in.remove_prefix(colon + 1);

  // Any run of slashes (either kind) may stand between the scheme and the authority.
  while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
  size_t authority_end = in.find_first_of("/\\?#");
  std::string_view authority = in.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? std::string_view{} : in.substr(authority_end);

  // The last '@' ends the credentials, and earlier ones are encoded into them: "a@b@h" gives the
  // user name "a%40b" and the host "h".
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return fail("invalid credentials");
    size_t pw = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, pw), EncodeSet::userinfo);
    if (pw != std::string_view::npos) append_encoded(url.password, userinfo.substr(pw + 1), EncodeSet::userinfo);
  }

  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the host ends at offset 5.
  bool in_brackets = false;
  size_t host_end = hostport.size();
  for (size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    if (hostport[i] == ']') in_brackets = false;
    if (hostport[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string_view host_text = hostport.substr(0, host_end);
  if (host_text.empty()) return fail("missing host");
  auto host = parse_host(host_text);
  if (!host) return host.take_error();
  url.host = std::move(*host);

  if (host_end < hostport.size()) {
    std::string_view port_text = hostport.substr(host_end + 1);
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return fail("invalid port");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps the number at 655359 or less, so a long run of digits
      // cannot wrap round.
      if (port > 65535) return fail("invalid port");
    }
    // An empty port, as in "h:", is accepted and counts as none.
    if (!port_text.empty() && port != special->default_port) url.port = static_cast<uint16_t>(port);
  }

  size_t query_start = rest.find('?');
  size_t fragment_start = rest.find('#');
  // A '?' after the first '#' is part of the fragment and starts no query.
  if (query_start != std::string_view::npos && fragment_start != std::string_view::npos &&
      query_start > fragment_start)
    query_start = std::string_view::npos;
  // npos is the largest size_t, so min picks whichever mark exists; with neither, the path takes
  // all of `rest`.
  size_t path_end = std::min(query_start, fragment_start);
  url.path = parse_special_path(rest.substr(0, path_end));
  if (query_start != std::string_view::npos) {
    std::string_view q = rest.substr(query_start + 1, fragment_start == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : fragment_start - query_start - 1);
    url.query.emplace();
    append_encoded(*url.query, q, EncodeSet::special_query);
  }
  if (fragment_start != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(fragment_start + 1), EncodeSet::fragment);
  }
  return url;
}

// Unlike the sets above, this also encodes '/' and '%', so text that is already encoded gets
// encoded again: "%41" becomes "%2541".
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(c);
    else
      append_percent_byte(out, static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace quillet
