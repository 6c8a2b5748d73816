#pragma once
// The condition language over one asset's metadata: a text of brace-enclosed
// predicates (or one bare predicate), each an exact flag form, a script test or a
// metric compared with numbers. Nothing fails: text that is not understood makes
// its predicate false. Every call reads the text anew, except that a prepared
// condition keeps its predicates read. All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/asset_metadata.h"

namespace quillet::catalog::readiness {

// The subject of one evaluation; the caller chooses which values it holds
// (committed, effective or one metadata set's).
struct ConditionContext {
  const models::AssetMetadata& metadata;
  const models::CommonMetadata* common = nullptr;  // none: flags false, lists empty
  std::optional<std::string_view> file_name = std::nullopt;
};

// The trimmed contents of the top-level `{...}` groups, in order; an unclosed
// group gives nothing and a stray `}` at depth 0 is ignored.
std::vector<std::string> split_placeholders(std::string_view text);
// Every placeholder must hold; a text without placeholders is one predicate and an
// empty text is true. Text outside the placeholders is ignored.
bool evaluate_condition(std::string_view condition, const ConditionContext& context);
// A condition read once, for a caller that evaluates it over many contexts: holds()
// is evaluate_condition without reading the text again each time.
class PreparedCondition {
 public:
  explicit PreparedCondition(std::string_view condition);
  bool holds(const ConditionContext& context) const;

 private:
  std::vector<std::string> predicates_;  // normalised; none always holds
};
bool evaluate_predicate(std::string_view predicate, const ConditionContext& context);
// Maximal runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view text);
// The first finite, non-negative "<=" bound that the rule puts after `metric`,
// rounded down; none when no placeholder states one.
std::optional<std::uint64_t> rule_upper_limit(std::string_view rule, std::string_view metric);

}  // namespace quillet::catalog::readiness
