#pragma once
// What a stock agency accepts: the built-in policy of an agency name and a
// definition's policy with its overrides merged in. Computed on demand, never
// stored; every operation here is pure and may run on any thread.
//
// JSON (the answer of get_effective_stock_policy): the four parts in order, every
// field written, absent limits and the unset editorial rule as null,
// extensionSizeRules as an object ordered by extension. overridden_byte_limits has
// no JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/stock_definition.h"
#include "models/catalog/policy_records.h"

namespace quillet::catalog::stock_policy {

struct StockAiPolicy {
  ProviderPolicyState provider_policy = ProviderPolicyState::Unknown;
  EnforcementMode enforcement = EnforcementMode::Allow;
  ProviderPolicyState generated_people_policy = ProviderPolicyState::Unknown;
  EnforcementMode generated_people_enforcement = EnforcementMode::Allow;

  bool operator==(const StockAiPolicy&) const = default;
};
QUILLET_JSON_RECORD(StockAiPolicy);

struct StockContentPolicy {
  bool photo = true;
  bool illustration = true;
  bool vector = true;
  bool video = true;
  std::optional<bool> editorial;  // none: no editorial rule

  bool operator==(const StockContentPolicy&) const = default;
};
QUILLET_JSON_RECORD(StockContentPolicy);

struct StockFileKindPolicy {
  std::vector<std::string> allowed_extensions;  // lower case, no dot; empty: any
  std::optional<int64_t> min_file_bytes;
  std::optional<int64_t> max_file_bytes;

  bool operator==(const StockFileKindPolicy&) const = default;
};
QUILLET_JSON_RECORD(StockFileKindPolicy);

struct ExtensionSizeRule {
  std::optional<int64_t> min_file_bytes;
  std::optional<int64_t> max_file_bytes;

  bool operator==(const ExtensionSizeRule&) const = default;
};
QUILLET_JSON_RECORD(ExtensionSizeRule);

// Which per-kind byte limits the definition's overrides set (a value or a lifted
// limit): those win over the extension size rules.
struct OverriddenByteLimits {
  struct Bounds {
    bool min = false;
    bool max = false;
    bool operator==(const Bounds&) const = default;
  };
  Bounds photo, illustration, vector, video;

  bool operator==(const OverriddenByteLimits&) const = default;
};

struct StockFilePolicy {
  StockFileKindPolicy photo, illustration, vector, video;
  std::optional<int32_t> min_width;
  std::optional<int32_t> min_height;
  std::optional<int32_t> max_width;
  std::optional<int32_t> max_height;
  std::optional<int64_t> max_image_pixels;
  std::optional<int64_t> min_duration_seconds;
  std::optional<int64_t> max_duration_seconds;
  std::map<std::string, ExtensionSizeRule> extension_size_rules;  // key: lower-case extension
  OverriddenByteLimits overridden_byte_limits;

  bool operator==(const StockFilePolicy&) const = default;
};
QUILLET_JSON_RECORD(StockFilePolicy);

struct StockTransferPolicy {
  FilenameMode filename_mode = FilenameMode::Preserve;

  bool operator==(const StockTransferPolicy&) const = default;
};
QUILLET_JSON_RECORD(StockTransferPolicy);

// Default-constructed: the neutral policy of an agency without a built-in one.
struct EffectiveStockPolicy {
  StockAiPolicy ai;
  StockContentPolicy content;
  StockFilePolicy file;
  StockTransferPolicy transfer;

  bool operator==(const EffectiveStockPolicy&) const = default;
};
QUILLET_JSON_RECORD(EffectiveStockPolicy);

// The policy built in for an agency name, matched exactly (case and spaces count);
// any other name gets the neutral policy.
EffectiveStockPolicy builtin_stock_policy_defaults(std::string_view name);

// The built-in policy of the definition's name with its overrides merged in.
EffectiveStockPolicy effective_stock_policy(const models::StockDefinition& definition);

}  // namespace quillet::catalog::stock_policy
