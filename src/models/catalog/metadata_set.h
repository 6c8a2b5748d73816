#pragma once
// Metadata-set definitions (the named per-agency variants of an asset's metadata)
// and the rule settings that hold the readiness rule.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct MetadataSetDefinition {
  std::string name;  // identifier; what drafts and sets refer to
  std::string title;
  std::optional<std::string> color;

  bool operator==(const MetadataSetDefinition&) const = default;
};
QUILLET_JSON_RECORD(MetadataSetDefinition);

struct RuleSettings {
  // Readiness rule in the status expression language; none falls back to the
  // default rules. Stored unchanged under "readiness" in `rule_settings`.
  std::optional<std::string> readiness;

  bool operator==(const RuleSettings&) const = default;
};
QUILLET_JSON_RECORD(RuleSettings);

// The names of the definitions, once each.
std::unordered_set<std::string> collect_metadata_set_names(
    const std::vector<MetadataSetDefinition>& definitions);

}  // namespace quillet::models
