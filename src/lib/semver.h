#pragma once
// Semantic Versioning 2.0.0 texts: parsing and the two orders the program uses.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace quillet {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers; empty when the part is absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// MAJOR.MINOR.PATCH of decimal numbers without leading zeros (each fits 64 bits),
// an optional "-" pre-release and "+" build part of dot-separated non-empty
// identifiers of [0-9A-Za-z-] (a numeric pre-release identifier has no leading
// zero); nothing before or after. The error is a plain text naming the flaw.
Result<SemVer> parse_semver(std::string_view text);
bool is_semantic_version(std::string_view text);
// The canonical text: MAJOR.MINOR.PATCH, then "-" and the pre-release and "+" and
// the build metadata, each only when present.
std::string semver_text(const SemVer& version);

// Precedence as Semantic Versioning defines it: numbers, then pre-release (none
// ranks above some); build metadata is ignored.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// semver_precedence, then build metadata as the last tie-break: none ranks below
// some, identifiers compare one by one (numeric ones numerically and before
// alphanumeric ones, the others by bytes), a shorter list that prefixes the other
// is smaller. A total order, so that two distinct version texts never tie.
std::strong_ordering semver_order_with_build(const SemVer& a, const SemVer& b);

}  // namespace quillet
