#pragma once
// One cached AI media proxy file: which revision of which asset's file it was made
// from, where it lies, and when it was made and last used.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record_decl.h"
#include "models/catalog/asset.h"

namespace quillet {

struct AutomationProxy {
  std::string id;
  std::string asset_id;
  // The revision key: the source file's size and modification time as the proxy
  // maker renders it (matched as exact text), the asset type and the profile version.
  int64_t source_size = 0;
  std::string source_modified_at_utc;
  models::AssetType asset_type = models::AssetType::Unknown;
  int64_t profile_version = 0;
  std::string identity_token;
  std::string proxy_path;
  int64_t proxy_size = 0;
  std::string state;  // "ready" for a usable file
  std::string created_at_utc;
  std::string last_used_at_utc;
  std::optional<std::string> error;

  bool operator==(const AutomationProxy&) const = default;
};
QUILLET_JSON_RECORD(AutomationProxy);

}  // namespace quillet
