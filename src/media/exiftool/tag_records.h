#pragma once
// The JSON record ExifTool's "-json=" import writes into one file: SourceFile
// first, then the tags that carry title, description and keywords for that kind of
// file, and the related tags that are cleared. No tag is ever left out: a tag
// with nothing to carry gets ExifTool's clearing value "-".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::media::exiftool {

// Keys in ExifTool's "<group>:<tag>" form, in write order.
using ExifToolTagRecord = json::Object;

inline constexpr std::string_view kClearingValue = "-";

// By extension (ASCII case ignored): "xmp" sidecar; mov, mp4, m4v, mpg, avi, mkv,
// mpeg, webm video; everything else, a path without extension too, image. Values
// are written as given (no trimming); the asset id is not used.
ExifToolTagRecord build_exiftool_tag_record(std::string_view path, const models::AssetMetadata& metadata);

// IPTC keeps a keyword in at most 64 bytes, and ExifTool cuts a longer one (inside
// a character, too), so it would never read back as written. For a file whose
// keywords go into IPTC (JPEG, TIFF, PNG, PSD, EPS, Illustrator), the first keyword
// longer than that once trimmed, as `metadataKeywordTooLong|<path>: <keyword>`;
// none for any other file.
std::optional<std::string> keyword_length_refusal(std::string_view path, const std::vector<std::string>& keywords);

}  // namespace quillet::media::exiftool
