/*
 * Resolves names and ids that come in several written forms: agency names, file extensions and
 * ImStocker release ids. Building the alias map and looking a name up in it go through the same
 * key function, which is what makes the two meet. For release ids the caller's finder is asked
 * first, and a UUID inside the text is used only when it finds nothing.
 */
#include "models/sidecar/stock_aliases.h"

#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::models {

namespace {

// White space alone gives the empty key, which the map never holds, so canonical_stock_name
// returns such text as it came.
std::string alias_key(std::string_view text) { return unicode_lower(trim_unicode_whitespace(text)); }

}  // namespace

MediaKind media_kind_from_extension(const std::filesystem::path& path) {
  return media_kind_of_extension(lower_extension(path));
}

MediaKind media_kind_of_extension(std::string_view ext) {
  // Every extension listed below has three or four characters. A longer or shorter one added to
  // the lists would not match until this test allows it.
  if (ext.size() != 3 && ext.size() != 4) return MediaKind::None;
  for (std::string_view e : {"jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"})
    if (ext == e) return MediaKind::Image;
  for (std::string_view e : {"mp4", "mov", "avi", "mkv", "mpg", "mpeg", "m4v", "webm"})
    if (ext == e) return MediaKind::Video;
  for (std::string_view e : {"eps", "svg"})
    if (ext == e) return MediaKind::Vector;
  return MediaKind::None;
}

AssetType asset_type_of_media_kind(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image:
      return AssetType::Image;
    case MediaKind::Video:
      return AssetType::Video;
    case MediaKind::Vector:
      return AssetType::Vector;
    case MediaKind::None:
      break;
  }
  return AssetType::Unknown;
}

StockAliasMap build_stock_alias_map(const std::vector<StockDefinition>& definitions) {
  StockAliasMap map;
  for (const StockDefinition& d : definitions) {
    auto add = [&](std::string_view text) {
      std::string key = alias_key(text);
      // If one definition has the alias "abc" and a later one is named "ABC", the key "abc" ends
      // up giving "ABC".
      if (!key.empty()) map.insert_or_assign(std::move(key), d.name);
    };
    add(d.name);
    add(d.current_subject);
    for (const std::string& alias : d.aliases) add(alias);
  }
  return map;
}

std::string canonical_stock_name(const StockAliasMap& aliases, std::string_view text) {
  if (auto it = aliases.find(alias_key(text)); it != aliases.end()) return it->second;
  return std::string(text);
}

std::optional<std::string> parse_uuid_before_colon(std::string_view text) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (is_uuid_text(trimmed)) return trimmed;
  // Cutting at the last colon means a UUID followed by ":1" is found, while one followed by ":1:2"
  // leaves ":1" attached and gives none.
  const size_t colon = trimmed.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string before = trim_unicode_whitespace(std::string_view(trimmed).substr(0, colon));
  if (is_uuid_text(before)) return before;
  return std::nullopt;
}

Result<CommonMetadata> resolve_release_asset_ids(const CommonMetadata& common,
                                                 const FindAssetByImstockerId& find_asset_by_imstocker_id) {
  CommonMetadata out = common;
  for (json::Value& release : out.releases) {
    json::Object* object = release.if_object();
    if (!object || object->empty()) continue;
    json::Value* id = release.find("assetId");
    if (!id || !id->is_string()) continue;
    // A reference into the copy, so assigning to it below rewrites the member in place.
    std::string& text = id->as_string();
    if (is_uuid_text(text)) continue;
    auto found = find_asset_by_imstocker_id(text);
    // The result has two layers: the outer one fails when the lookup itself failed, the inner one
    // is empty when no asset has that id.
    if (!found) return found.take_error();
    if (*found) {
      text = std::move(**found);
    } else if (auto uuid = parse_uuid_before_colon(text)) {
      text = std::move(*uuid);
    }
  }
  return out;
}

}  // namespace quillet::models
