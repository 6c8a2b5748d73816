#pragma once
// Readiness: whether an asset's metadata is complete enough to submit. The
// catalog-wide rule decides "ok", "error" or "empty" per asset; a stock's own rule
// and limits, applied to the asset's values in that stock's metadata set, also
// list the predicates that fail. An asset with blank title and description and no
// keywords is "empty" under any rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"
#include "models/catalog/stock_definition.h"

namespace quillet::catalog::readiness {

inline constexpr std::string_view kReadyOk = "ok";
inline constexpr std::string_view kReadyError = "error";
inline constexpr std::string_view kReadyEmpty = "empty";

// The `rule_settings` key of the catalog-wide rule.
inline constexpr std::string_view kReadinessRuleKey = "readiness";

struct AssetRuleState {
  std::string asset_id;
  std::string readiness;
  std::optional<std::string> readiness_rule;  // as received, untrimmed; none when no rule applied

  bool operator==(const AssetRuleState&) const = default;
};
QUILLET_JSON_RECORD(AssetRuleState);

struct AssetReadiness {
  std::string asset_id;
  bool keywords_auto = false;
  std::uint64_t keyword_count = 0;
  std::uint64_t title_chars = 0;        // characters, untrimmed
  std::uint64_t description_chars = 0;  // characters, untrimmed
  std::string readiness;
  std::vector<std::string> violations;  // failing predicates in collection order

  bool operator==(const AssetReadiness&) const = default;
};
QUILLET_JSON_RECORD(AssetReadiness);

// Blank title, blank description (after trimming) and no keywords.
bool is_empty_metadata(std::string_view title, std::string_view description, const std::vector<std::string>& keywords);

// One state per distinct id, in order of first occurrence, over the effective
// metadata, common metadata and file names. Without a rule the built-in check
// applies (trimmed title and description non-empty, at least one keyword); a
// blank rule is a rule, and it holds for every asset.
Result<std::vector<AssetRuleState>> compute_asset_rule_states(db::CatalogPool& pool,
                                                              const std::vector<std::string>& asset_ids,
                                                              const std::optional<std::string>& rule);

// The stock's rule set, then a "<metric> <= <limit>" predicate per set limit that
// the rule set does not already bound, else the three default predicates, each
// evaluated over the set's values laid on `common` (the empty record when the
// asset has none).
AssetReadiness compute_stock_readiness(const models::MetadataSetDraft& set, models::CommonMetadata common,
                                       std::optional<std::string_view> file_name,
                                       const models::StockDefinition& stock);

}  // namespace quillet::catalog::readiness
