/*
 * Turns a version text into a SemVer and back, and ranks two of them. Parsing peels the text from
 * its right end, build metadata first and then the pre-release, and what is left must be the three
 * numbers; QTRY hands the first error straight to the caller. Both orders share one identifier
 * comparison, and the order with build metadata only adds a tie-break after precedence.
 */
#include "lib/semver.h"

#include <algorithm>

namespace quillet {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// `what` only names the part in the error text. Signs, spaces and an empty part all fail the digit
// test, so the loop below sees nothing but digits.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return Error{std::string("invalid ") + std::string(what) + " version number"};
  if (s.size() > 1 && s[0] == '0')
    return Error{std::string("leading zero in ") + std::string(what) + " version number"};
  // Checked on the text because the sum below would wrap silently. Two texts of 20 digits compare
  // by bytes as they do by value: 18446744073709551616 is refused here, where the loop would have
  // made it 0.
  if (s.size() > 20 || (s.size() == 20 && s > "18446744073709551615"))
    return Error{std::string(what) + " version number is too large"};
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  if (s.empty()) return Error{"empty " + std::string(what)};
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return Error{"empty identifier in " + std::string(what)};
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return Error{"unexpected character in " + std::string(what)};
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return Error{"leading zero in pre-release identifier"};
    out.emplace_back(id);
    // After a trailing dot, start equals the size and substr gives an empty view, so "rc." fails
    // as an empty identifier in the next round.
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers (no leading zeros) by value at any length, before
// alphanumeric ones, which compare by bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger: "10" ranks above "9", which a
    // comparison by bytes would reverse. No conversion means no overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // Equal as far as both go, so the shorter list ranks lower: alpha before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part goes first because it may hold dashes: in 1.0.0+a-b the dash must not start a
  // pre-release. A second plus stays in the build part and is refused there as a character.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = QTRY(parse_identifiers(text.substr(plus + 1), false));
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to identifiers, so 1.0.0-x-y has the single
  // identifier "x-y".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = QTRY(parse_identifiers(text.substr(dash + 1), true));
    text = text.substr(0, dash);
  }
  const std::size_t d1 = text.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return Error{std::string("expected MAJOR.MINOR.PATCH version")};
  v.major = QTRY(parse_number(text.substr(0, d1), "major"));
  v.minor = QTRY(parse_number(text.substr(d1 + 1, d2 - d1 - 1), "minor"));
  v.patch = QTRY(parse_number(text.substr(d2 + 1), "patch"));
  return v;
}

bool is_semantic_version(std::string_view text) { return parse_semver(text).ok(); }

std::string semver_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  auto join = [&text](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      text += i == 0 ? lead : '.';
      text += ids[i];
    }
  };
  join('-', version.pre_release);
  join('+', version.build);
  return text;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Decided before the lists are compared, since there an empty list ranks lowest, while 1.0.0
  // must rank above 1.0.0-rc.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering semver_order_with_build(const SemVer& a, const SemVer& b) {
  if (auto c = semver_precedence(a, b); c != 0) return c;
  // An empty list is a prefix of any other, so "none ranks below some" falls out.
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace quillet
