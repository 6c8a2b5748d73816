#pragma once
// A stock agency the catalog knows: its key and title, the identifiers under
// which its statuses are recorded, its portal, limits, a raw metadata-check rule
// set, its additional property values and its policy overrides (the stock-policy
// records of models/settings/policy_records.h: only set parts are written, and no
// part set is written as {}).
//
// JSON: read from a value tree (IPC arguments, the settings bundle), written
// compact, pretty or as a value tree (json::to_value) for the catalog row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "models/catalog/policy_records.h"

namespace quillet::models {

struct StockDefinition {
  std::string name;
  std::string title;
  std::string current_subject;       // identifier for new statuses of this stock
  std::vector<std::string> aliases;  // earlier status identifiers
  bool built_in = false;
  std::optional<std::string> icon;
  std::optional<std::string> contributor_link;
  bool hidden = false;
  std::optional<std::int32_t> max_number_keywords;
  std::optional<std::int32_t> max_number_chars_in_title;
  std::optional<std::int32_t> max_number_chars_in_desc;
  std::optional<std::string> metadata_check_rule_set_raw;
  json::Value additional_props_values;  // any JSON, null included; required
  quillet::StockPolicyOverrides stock_policy_overrides;

  bool operator==(const StockDefinition&) const = default;
};
QUILLET_JSON_RECORD(StockDefinition);

}  // namespace quillet::models
