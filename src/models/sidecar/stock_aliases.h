#pragma once
// Three small lookups shared by the sidecar, ImStocker, status, delivery and
// coverage code: the stock alias map (any written form of an agency's name to
// the name of its stock definition), the media kind of a file name, and the
// rule that turns ImStocker's release asset ids into catalog asset ids.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/stock_definition.h"

namespace quillet::models {

enum class MediaKind { None, Image, Video, Vector };

// By the extension after the last dot of the file name, ASCII case folded:
// jpg jpeg png tif tiff webp bmp / mp4 mov avi mkv mpg mpeg m4v webm / eps svg.
MediaKind media_kind_from_extension(const std::filesystem::path& path);
// The same for an extension already taken and folded (lower_extension).
MediaKind media_kind_of_extension(std::string_view lower_ext);
// Image, video and vector map onto the asset types of the same name; none onto
// unknown.
AssetType asset_type_of_media_kind(MediaKind kind);

// Key (trimmed and Unicode lower-cased) -> stock definition name.
using StockAliasMap = std::unordered_map<std::string, std::string>;

// For each definition in list order its name, current subject and aliases are
// keys of its name; empty keys are skipped; a later definition takes over a key
// an earlier one had.
StockAliasMap build_stock_alias_map(const std::vector<StockDefinition>& definitions);
// The definition name the normalised text is a key of; otherwise the text itself,
// unchanged (not trimmed, not lower-cased).
std::string canonical_stock_name(const StockAliasMap& aliases, std::string_view text);

// The trimmed text when it is a UUID; else the trimmed part before its last ":"
// when that is one; else none.
std::optional<std::string> parse_uuid_before_colon(std::string_view text);

// Finds the catalog asset whose ImStocker id is exactly the text: its catalog id,
// none, or the catalog's error.
using FindAssetByImstockerId = std::function<Result<std::optional<std::string>>(std::string_view)>;

// A copy of `common` in which each release object's text "assetId" that is not
// already a UUID becomes the catalog id of the asset with that ImStocker id, or
// else the UUID before its colon; other values stay. A lookup failure ends the
// call with its error and changes nothing.
Result<CommonMetadata> resolve_release_asset_ids(const CommonMetadata& common,
                                                 const FindAssetByImstockerId& find_asset_by_imstocker_id);

}  // namespace quillet::models
