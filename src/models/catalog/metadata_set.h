#pragma once
// Metadata-set definitions (the named per-agency variants of an asset's metadata)
// and the rule settings that hold the readiness rule.

#include <optional>
#include <string>

namespace quillet::models {

struct MetadataSetDefinition {
  std::string name;  // identifier; what drafts and sets refer to
  std::string title;
  std::optional<std::string> color;

  bool operator==(const MetadataSetDefinition&) const = default;
};

struct RuleSettings {
  // Readiness rule in the status expression language; none falls back to the
  // default rules. Stored unchanged under "readiness" in `rule_settings`.
  std::optional<std::string> readiness;

  bool operator==(const RuleSettings&) const = default;
};

}  // namespace quillet::models
