/*
 * Decides whether an asset's metadata meets a condition written as text. A condition is split into
 * `{...}` placeholders with one predicate each, and it holds when all of them do.
 * PreparedCondition splits and normalises once, so that holds() can be repeated for many contexts;
 * evaluate_condition and evaluate_predicate do the same work for a single use. A predicate is
 * tried as a fixed form, then as a latin() test, then as a comparison around a metric, and one
 * that fits none is false. rule_upper_limit reads the same rule text without any metadata, to find
 * the number a metric may not exceed.
 */
#include "catalog/readiness/condition.h"

#include <array>
#include <cmath>
#include <limits>

#include "lib/text.h"
#include "lib/utf8.h"

namespace quillet::catalog::readiness {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Trimmed, then stripped of every leading `{` and trailing `}`, trimmed again.
std::string normalise_predicate(std::string_view text) {
  // Needs its own variable because `inner` is a view into it.
  std::string trimmed = trim_unicode_whitespace(text);
  std::string_view inner = trimmed;
  while (!inner.empty() && inner.front() == '{') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
  return trim_unicode_whitespace(inner);
}

// No value means the text is not a number; the bound tests below then fail.
std::optional<double> parse_number(std::string_view text) {
  return parse_decimal_f64(trim_unicode_whitespace(text));
}

// Missing metadata, an unset flag and a false one all give false.
bool flag_set(const models::CommonMetadata* common, std::optional<bool> models::CommonMetadata::* flag) {
  return common && (common->*flag).value_or(false);
}

bool text_present(const models::CommonMetadata* common, std::optional<std::string> models::CommonMetadata::* field) {
  return common && (common->*field) && !trim_unicode_whitespace(*(common->*field)).empty();
}

// No value means "not one of these forms" and sends the caller on to the next kind, while false is
// a final answer. The whole text must match, including case and inner spaces.
std::optional<bool> exact_form(std::string_view predicate, const ConditionContext& context) {
  using C = models::CommonMetadata;
  const C* common = context.common;
  if (predicate == "meta.mature") return flag_set(common, &C::mature);
  if (predicate == "meta.editorial") return flag_set(common, &C::editorial);
  if (predicate == "meta.aiGenerated") return flag_set(common, &C::ai_generated);
  if (predicate == "meta.render3d") return flag_set(common, &C::render3d);
  if (predicate == "meta.asIllustration") return flag_set(common, &C::as_illustration);
  if (predicate == "meta.country") return text_present(common, &C::country);
  if (predicate == "meta.dateTaken") return text_present(common, &C::date_taken);
  // Both sides are trimmed, so two blank texts count as equal and the predicate is false.
  if (predicate == "meta.description <> meta.title")
    return trim_unicode_whitespace(context.metadata.description) != trim_unicode_whitespace(context.metadata.title);
  return std::nullopt;
}

bool has_cyrillic(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // The loop has no step of its own: decode_utf8 moves `i` past the character it reads.
    const char32_t cp = decode_utf8(text, i);
    // The Cyrillic and Cyrillic Supplement blocks of Unicode.
    if (cp >= 0x0400 && cp <= 0x052F) return true;
  }
  return false;
}

// Latin here means free of Cyrillic: Greek or empty text passes, and so does an empty keyword
// list. An unknown field fails.
bool latin_test(std::string_view field, const ConditionContext& context) {
  const auto& meta = context.metadata;
  if (field == "meta.title") return !has_cyrillic(meta.title);
  if (field == "meta.description") return !has_cyrillic(meta.description);
  if (field == "meta.keywords") {
    for (const auto& keyword : meta.keywords)
      if (has_cyrillic(keyword)) return false;
    return true;
  }
  return false;
}

// The position of a name is its case number in metric_value, with the last one served by the
// default branch, so both must change together. No name contains another, so the order does not
// affect which one is found.
constexpr std::array<std::string_view, 9> kMetrics = {
    "len(meta.keywords)",    "len(meta.title)",      "len(meta.description)",
    "len(meta.releases)",    "words(meta.title)",    "words(meta.description)",
    "len(meta.fileName)",    "len(meta.categories)", "len(meta.keywords[{words($) > 1}])",
};

double metric_value(std::size_t index, const ConditionContext& context) {
  const auto& meta = context.metadata;
  const models::CommonMetadata* common = context.common;
  switch (index) {
    case 0: return static_cast<double>(meta.keywords.size());
    // Counts Unicode scalar values, not bytes: a precomposed "é" is one, though it takes two
    // bytes.
    case 1: return static_cast<double>(utf8_scalar_count(meta.title));
    case 2: return static_cast<double>(utf8_scalar_count(meta.description));
    // Without common metadata the count is zero, so an upper bound such as "<= 3" holds.
    case 3: return common ? static_cast<double>(common->releases.size()) : 0.0;
    case 4: return static_cast<double>(count_words(meta.title));
    case 5: return static_cast<double>(count_words(meta.description));
    case 6: return context.file_name ? static_cast<double>(utf8_scalar_count(*context.file_name)) : 0.0;
    case 7: return common ? static_cast<double>(common->categories.size()) : 0.0;
    default: {
      // Keywords of two or more words: "red car", "sky" and "old oak tree" give 2.
      std::size_t multi_word = 0;
      for (const auto& keyword : meta.keywords)
        if (count_words(keyword) >= 2) ++multi_word;
      return static_cast<double>(multi_word);
    }
  }
}

// "N <" or "N <=" before the metric; empty is no bound.
bool lower_bound_holds(std::string_view lower, double x) {
  if (lower.empty()) return true;
  if (lower.ends_with("<=")) {
    // The number stands on the left, so the comparison turns round: "5 <=" means x >= 5.
    auto n = parse_number(lower.substr(0, lower.size() - 2));
    return n && x >= *n;
  }
  if (lower.ends_with("<")) {
    auto n = parse_number(lower.substr(0, lower.size() - 1));
    return n && x > *n;
  }
  // Other text before the metric, "5 >" included, makes the predicate false.
  return false;
}

// "<= N", ">= N", "< N", "> N", "== N" or "= N" after the metric; empty is no test.
bool upper_part_holds(std::string_view upper, double x) {
  if (upper.empty()) return true;
  auto rest = [&](std::size_t skip) { return parse_number(upper.substr(skip)); };
  // Two-character operators come before their one-character beginnings; otherwise "<= 50" would
  // match "<" and leave "= 50", which is no number.
  if (upper.starts_with("<=")) {
    auto n = rest(2);
    return n && x <= *n;
  }
  if (upper.starts_with(">=")) {
    auto n = rest(2);
    return n && x >= *n;
  }
  if (upper.starts_with("<")) {
    auto n = rest(1);
    return n && x < *n;
  }
  if (upper.starts_with(">")) {
    auto n = rest(1);
    return n && x > *n;
  }
  if (upper.starts_with("==") || upper.starts_with("=")) {
    auto n = rest(upper.starts_with("==") ? 2 : 1);
    // Metrics are whole counts, so 5 meets "== 5" and not "== 5.5".
    return n && std::fabs(x - *n) < kEpsilon;
  }
  return false;
}

// evaluate_predicate of a predicate already normalised.
bool normalised_predicate_holds(std::string_view p, const ConditionContext& context) {
  if (p.empty()) return true;
  if (auto exact = exact_form(p, context)) return *exact;
  if (p.size() > 6 && p.starts_with("latin(") && p.ends_with(")"))
    return latin_test(trim_unicode_whitespace(p.substr(6, p.size() - 7)), context);
  for (std::size_t index = 0; index < kMetrics.size(); ++index) {
    const std::size_t at = p.find(kMetrics[index]);
    if (at == std::string_view::npos) continue;
    const double x = metric_value(index, context);
    const std::string lower = trim_unicode_whitespace(p.substr(0, at));
    const std::string upper = trim_unicode_whitespace(p.substr(at + kMetrics[index].size()));
    // The first metric found settles the answer. "5 <= len(meta.keywords) <= 50" is cut into "5
    // <=" and "<= 50", and 30 keywords meet both. A metric with nothing around it holds for any
    // count.
    return lower_bound_holds(lower, x) && upper_part_holds(upper, x);
  }
  return false;
}

}  // namespace

// Returns the trimmed text of each outermost pair of braces and ignores what lies outside. Inner
// braces stay in the text, which the keyword metric with its own braces needs: "{a} or {b{c}}"
// gives "a" and "b{c}". A stray closing brace is skipped, and a group never closed yields nothing.
std::vector<std::string> split_placeholders(std::string_view text) {
  std::vector<std::string> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (depth == 0) start = i + 1;
      ++depth;
    } else if (text[i] == '}' && depth > 0) {
      if (--depth == 0) out.push_back(trim_unicode_whitespace(text.substr(start, i - start)));
    }
  }
  return out;
}

bool evaluate_condition(std::string_view condition, const ConditionContext& context) {
  return PreparedCondition(condition).holds(context);
}

PreparedCondition::PreparedCondition(std::string_view condition) {
  const std::string trimmed = trim_unicode_whitespace(condition);
  // No predicates are stored for a blank condition, so holds() is true for any context.
  if (trimmed.empty()) return;
  const auto placeholders = split_placeholders(trimmed);
  // Without a complete placeholder, the whole text is one predicate and the loop below has nothing
  // to add.
  if (placeholders.empty()) predicates_.push_back(normalise_predicate(trimmed));
  for (const auto& predicate : placeholders) predicates_.push_back(normalise_predicate(predicate));
}

bool PreparedCondition::holds(const ConditionContext& context) const {
  for (const std::string& predicate : predicates_)
    if (!normalised_predicate_holds(predicate, context)) return false;
  return true;
}

bool evaluate_predicate(std::string_view predicate, const ConditionContext& context) {
  return normalised_predicate_holds(normalise_predicate(predicate), context);
}

std::size_t count_words(std::string_view text) { return split_unicode_whitespace(text).size(); }

// Returns the first usable "<=" limit that directly follows the metric. In "{len(meta.title) >= 5}
// {len(meta.title) <= 50}" the first part is passed over and the second gives 50.
std::optional<std::uint64_t> rule_upper_limit(std::string_view rule, std::string_view metric) {
  const std::string trimmed = trim_unicode_whitespace(rule);
  if (trimmed.empty()) return std::nullopt;
  auto parts = split_placeholders(trimmed);
  if (parts.empty()) parts.push_back(normalise_predicate(trimmed));
  for (const auto& part : parts) {
    // Runs of white space are collapsed, so uneven spacing in the rule does not hide the metric.
    const std::string collapsed = collapse_whitespace(part);
    const std::size_t at = collapsed.find(metric);
    if (at == std::string::npos) continue;
    const std::string after = trim_unicode_whitespace(std::string_view(collapsed).substr(at + metric.size()));
    if (!std::string_view(after).starts_with("<=")) continue;
    const auto n = parse_number(std::string_view(after).substr(2));
    // A limit that is no number, not finite or negative is passed over, and a later part may still
    // supply one.
    if (!n || !std::isfinite(*n) || *n < 0) continue;
    // Counts are whole, so "<= 49.9" allows 49 at most.
    const double whole = std::floor(*n);
    // 2^64 is the first double past the largest unsigned 64-bit value.
    if (whole >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // In range by now: negative and too large values, whose conversion would be undefined, were
    // dealt with above.
    return static_cast<std::uint64_t>(whole);
  }
  return std::nullopt;
}

}  // namespace quillet::catalog::readiness
