/*
 * Rates assets in two ways. The batch path loads metadata, common metadata and file names in bulk,
 * then gives each metadata record one state from the rule or the built-in check. The stock path
 * runs no query: it lays a set's values over a blank record, gathers predicates from the stock's
 * rule, limits or defaults, and keeps those that fail. In both, the blank test outranks the rule's
 * result, so a rule that holds can't make a blank asset "ok".
 */
#include "catalog/readiness/readiness.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "catalog/readiness/condition.h"

namespace quillet::catalog::readiness {

QUILLET_JSON_RECORD_DEFINE(AssetRuleState,
    field<&Self::asset_id>("assetId"),
    field<&Self::readiness>("readiness"),
    field<&Self::readiness_rule>("readinessRule"));

QUILLET_JSON_RECORD_DEFINE(AssetReadiness,
    field<&Self::asset_id>("assetId"),
    field<&Self::keywords_auto>("keywordsAuto"),
    field<&Self::keyword_count, json::Usize>("keywordCount"),
    field<&Self::title_chars, json::Usize>("titleChars"),
    field<&Self::description_chars, json::Usize>("descriptionChars"),
    field<&Self::readiness>("readiness"),
    field<&Self::violations>("violations"));

namespace {

constexpr std::array<std::string_view, 3> kDefaultPredicates = {
    "len(meta.title) > 0", "len(meta.description) > 0", "len(meta.keywords) > 0"};

}  // namespace

// Keywords count by list size alone, so a blank string in the list makes the asset non-empty,
// while a title of spaces does not.
bool is_empty_metadata(std::string_view title, std::string_view description, const std::vector<std::string>& keywords) {
  return keywords.empty() && trim_unicode_whitespace(title).empty() && trim_unicode_whitespace(description).empty();
}

Result<std::vector<AssetRuleState>> compute_asset_rule_states(db::CatalogPool& pool,
                                                              const std::vector<std::string>& asset_ids,
                                                              const std::optional<std::string>& rule) {
  auto metadata = QTRY(db::load_effective_metadata_many(pool, asset_ids));
  auto commons = QTRY(db::load_effective_common_metadata_many(pool, asset_ids));
  auto file_names = QTRY(db::list_asset_filenames(pool, asset_ids));

  std::vector<AssetRuleState> states;
  states.reserve(metadata.size());
  for (const auto& meta : metadata) {
    std::string_view state;
    if (is_empty_metadata(meta.title, meta.description, meta.keywords)) {
      state = kReadyEmpty;
    } else if (rule) {
      const auto common = commons.find(meta.asset_id);
      const auto file_name = file_names.find(meta.asset_id);
      // The context refers to `meta` and points into the two maps, so it must not outlive them. An
      // asset without a common record or file name is still judged.
      const ConditionContext context{
          meta, common == commons.end() ? nullptr : &common->second,
          file_name == file_names.end() ? std::nullopt : std::optional<std::string_view>(file_name->second)};
      state = evaluate_condition(*rule, context) ? kReadyOk : kReadyError;
    } else {
      const bool complete = !trim_unicode_whitespace(meta.title).empty() &&
                            !trim_unicode_whitespace(meta.description).empty() && !meta.keywords.empty();
      state = complete ? kReadyOk : kReadyError;
    }
    states.push_back({meta.asset_id, std::string(state), rule});
  }
  return states;
}

AssetReadiness compute_stock_readiness(const models::MetadataSetDraft& set, models::CommonMetadata common,
                                       std::optional<std::string_view> file_name,
                                       const models::StockDefinition& stock) {
  // The set's values stand for the asset's in that stock; releases stay the asset's.
  models::AssetMetadata meta;
  models::apply_metadata_set_values(set, meta, common);

  const std::string rule_set = trim_unicode_whitespace(stock.metadata_check_rule_set_raw.value_or(""));
  std::vector<std::string> predicates = split_placeholders(rule_set);
  // A text without a complete group counts as one predicate, as in evaluate_condition; a blank
  // rule adds none.
  if (predicates.empty() && !rule_set.empty()) predicates.push_back(rule_set);
  const std::array<std::pair<std::string_view, std::optional<std::int32_t>>, 3> limits = {{
      {"len(meta.keywords)", stock.max_number_keywords},
      {"len(meta.title)", stock.max_number_chars_in_title},
      {"len(meta.description)", stock.max_number_chars_in_desc},
  }};
  for (const auto& [metric, limit] : limits) {
    // A bound in the rule wins even when it is looser: with `{len(meta.keywords) <= 60}` and a
    // stock limit of 50, nothing is added and 55 keywords pass. A limit of 0 does count, and adds
    // a predicate that only a length of zero meets.
    if (!limit || *limit < 0 || rule_upper_limit(rule_set, metric)) continue;
    predicates.push_back(std::string(metric) + " <= " + std::to_string(*limit));
  }
  // One usable limit is enough to keep the defaults out: without a rule, a stock with only a title
  // limit of 200 checks `len(meta.title) <= 200` and nothing else.
  if (predicates.empty()) predicates.assign(kDefaultPredicates.begin(), kDefaultPredicates.end());

  const ConditionContext context{meta, &common, file_name};
  AssetReadiness out;
  for (auto& predicate : predicates)
    if (!evaluate_predicate(predicate, context)) out.violations.push_back(std::move(predicate));

  out.asset_id = set.asset_id;
  out.keywords_auto = set.keywords.auto_;
  out.keyword_count = meta.keywords.size();
  out.title_chars = utf8_scalar_count(meta.title);
  out.description_chars = utf8_scalar_count(meta.description);
  // Violations stay listed for an empty asset too, so "empty" can come with a non-empty list.
  if (is_empty_metadata(meta.title, meta.description, meta.keywords))
    out.readiness = kReadyEmpty;
  else
    out.readiness = out.violations.empty() ? kReadyOk : kReadyError;
  return out;
}

}  // namespace quillet::catalog::readiness
