#include "models/catalog/asset_files.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "lib/path_keys.h"

namespace quillet::models {

namespace fs = std::filesystem;

namespace {

bool under_prefix(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return false;
  return key.size() == prefix.size() || prefix.ends_with('/') || key[prefix.size()] == '/';
}

}  // namespace

std::vector<fs::path> asset_owned_files(const Asset& asset) {
  std::vector<fs::path> candidates;
  if (!asset.files.empty()) {
    for (const AssetFile& f : asset.files) candidates.emplace_back(f.full_path);
  } else {
    candidates.emplace_back(asset.full_path);
    if (asset.preview_path) candidates.emplace_back(*asset.preview_path);
  }
  if (asset.ims_xmp_path) candidates.emplace_back(*asset.ims_xmp_path);
  if (asset.ims_props_path) candidates.emplace_back(*asset.ims_props_path);

  for (std::string_view ext : {"ims-props", "quillet"}) {
    std::optional<std::string> sibling = stem_sibling_path(asset.full_path, ext);
    if (!sibling) break;
    std::error_code ec;
    if (fs::is_regular_file(*sibling, ec)) candidates.emplace_back(std::move(*sibling));
  }

  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (auto& p : candidates) {
    std::string key = path_key(p);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(p));
  }
  return out;
}

void retain_assets_matching(std::vector<Asset>& assets, const std::vector<std::string>& prefixes,
                            const std::unordered_set<std::string>& collection_ids) {
  auto keep = [&](const Asset& a) {
    std::string key = path_key(a.full_path);
    for (const std::string& p : prefixes)
      if (under_prefix(key, p)) return true;
    if (collection_ids.contains(a.id)) return true;
    if (collection_ids.empty()) return false;
    return std::any_of(a.files.begin(), a.files.end(),
                       [&](const AssetFile& f) { return collection_ids.contains(f.asset_id); });
  };
  std::erase_if(assets, [&](const Asset& a) { return !keep(a); });
}

void retain_existing_asset_files(std::vector<Asset>& assets) {
  std::erase_if(assets, [](const Asset& a) {
    std::error_code ec;
    return !fs::is_regular_file(a.full_path, ec);
  });
}

void remove_asset_rows(std::vector<json::Value>& rows, std::string_view asset_id) {
  std::erase_if(rows, [&](const json::Value& row) {
    const json::Value* id = row.find("assetId");
    return id && id->is_string() && id->as_string() == asset_id;
  });
}

}  // namespace quillet::models
