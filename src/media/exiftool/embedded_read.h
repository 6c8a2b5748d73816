#pragma once
// The one reader of the managed fields embedded in media files: title,
// description, keywords and capture date of a whole batch, read in one ExifTool
// run and matched back to the assets by each answer's SourceFile (the path text as
// it stands: Linux names keep case and "\" is no separator).
//
// Each field may sit in several tags (IPTC, EXIF, XMP, SVG, PNG, QuickTime); fixed
// candidate lists in priority order decide which wins.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/metadata/metadata_read_results.h"
#include "tools/tools.h"

namespace quillet::media::exiftool {

// The managed fields of one file, as the read commands answer them.
using models::EmbeddedMetadata;

struct AssetEmbeddedMetadata {
  std::string id;
  EmbeddedMetadata metadata;

  bool operator==(const AssetEmbeddedMetadata&) const = default;
};

// Which groups of ExifTool's "-G1" names a candidate tag accepts.
enum class TagGroupKind { Iptc, Exif, Svg, Xmp, Png, QuickTime, PostScript };

struct TagCandidate {
  std::string_view name;
  TagGroupKind kind;
};

// Whether the JSON key ("<group>:<tag>") names the candidate.
bool tag_key_matches(std::string_view key, const TagCandidate& candidate);

// SourceFile key -> that file's JSON object.
using SourceFileMap = std::unordered_map<std::string, const json::Value*>;

// One result per asset, in input order (duplicates included). An empty list runs
// nothing. Errors: `exiftoolMissing`; the runner's errors; when standard output is
// not JSON, the failure message of a failed run or `exiftoolJson|<parse error>`.
// A file ExifTool could not read gets an empty result. Numbers in ExifTool's
// answer keep their text; a boolean reads as true or false, whatever case the
// file holds (ExifTool prints any case of them as a JSON boolean). A stop ends the
// read at once with `automationPreparationCancelled`.
Result<std::vector<AssetEmbeddedMetadata>> read_embedded_metadata(
    const ToolSearchContext& tools, const std::vector<models::Asset>& assets, std::stop_token stop);

// ExifTool's arguments for the read, the assets' paths last.
std::vector<std::string> embedded_read_arguments(const std::vector<models::Asset>& assets);

// The source-file map of a parsed answer: objects with a string SourceFile; a later
// one replaces an earlier one with the same key; not an array: empty.
SourceFileMap build_source_file_map(const json::Value& document);

std::vector<AssetEmbeddedMetadata> parse_exiftool_json_metadata(const std::vector<models::Asset>& assets,
                                                                 const SourceFileMap& files);

// The title or description of one file's object: the longest first-non-empty value
// among the candidates, the earlier one on a tie; in an Illustrator EPS an XMP value
// counts only when nothing earlier gave one.
std::string select_text_tag_value(const json::Value& file, const std::vector<TagCandidate>& candidates,
                                  bool illustrator);

// The texts the candidate has in the object, in key order (arrays element by
// element, language alternatives by their x-default).
std::vector<std::string> collect_tag_values(const json::Value& file, const TagCandidate& candidate);

// A string unchanged, a boolean as true/false, a number in its JSON form; else none.
std::optional<std::string> json_scalar_to_text(const json::Value& value);

// The same read for the paths that write back what they read (a rollback's previous
// values, a member sync's source): every value keeps its text as the file holds it,
// "True", "FALSE", "007" and "-0" included. ExifTool is asked to put a mark before
// each value it prints, so that none comes out as a JSON boolean or number, and the
// mark is taken off again.
Result<std::vector<AssetEmbeddedMetadata>> read_embedded_metadata_verbatim(
    const ToolSearchContext& tools, const std::vector<models::Asset>& assets, std::stop_token stop);

}  // namespace quillet::media::exiftool
