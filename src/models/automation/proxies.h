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
  std::string assetId;
  // The revision key: the source file's size and modification time as the proxy
  // maker renders it (matched as exact text), the asset type and the profile version.
  int64_t sourceSize = 0;
  std::string sourceModifiedAtUtc;
  models::AssetType assetType = models::AssetType::Unknown;
  int64_t profileVersion = 0;
  std::string identityToken;
  std::string proxyPath;
  int64_t proxySize = 0;
  std::string state;  // "ready" for a usable file
  std::string createdAtUtc;
  std::string lastUsedAtUtc;
  std::optional<std::string> error;

  bool operator==(const AutomationProxy&) const = default;
};
QUILLET_JSON_RECORD(AutomationProxy);

}  // namespace quillet
