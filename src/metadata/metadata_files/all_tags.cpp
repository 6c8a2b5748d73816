/*
 * Asks ExifTool for a media file's embedded tags as JSON and turns the answer into either a
 * grouped listing for display or a per-asset count of extra tags. Both paths go through one helper
 * that finds the tool, runs it and parses its output, so they share the same error handling. The
 * listing walks the first entry of the answer and files each tag under the group named before its
 * colon. The count matches answer entries to assets by path key, then tests each tag key against
 * fixed lists and the managed keys for that path. No state is kept between calls.
 */
#include "metadata/metadata_files/all_tags.h"

#include <array>
#include <unordered_map>
#include <utility>

#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_runner.h"
#include "media/exiftool/tag_records.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"

namespace quillet::metadata::metadata_files {

namespace {

using namespace std::string_view_literals;

// Only these QuickTime tags are what a user or camera put there; the rest of the
// QuickTime group describes the stream.
constexpr std::array kQuickTimeUserTags = {
    "Make"sv,        "Title"sv,        "Model"sv,        "Album"sv,          "Genre"sv,
    "Author"sv,      "Artist"sv,       "Rating"sv,       "Comment"sv,        "Keywords"sv,
    "Software"sv,    "Producer"sv,     "Director"sv,     "Copyright"sv,      "UserRating"sv,
    "Description"sv, "GPSLatitude"sv,  "GPSLongitude"sv, "GPSAltitude"sv,    "LocationName"sv,
    "GPSCoordinates"sv, "ContentIdentifier"sv, "GPSAreaInformation"sv};

// Compared with the text before a key's first colon. This list is wider than the listing's own
// exclusions, so a JFIF, System or PLIST tag can be shown in the listing and still not be counted
// as extra.
constexpr std::array kIgnoredGroups = {"File"sv, "System"sv, "ExifTool"sv, "Composite"sv, "JFIF"sv, "PLIST"sv};

// Written by any encoder or by ExifTool itself; they say nothing about the picture.
constexpr std::array kIgnoredKeys = {"XMP:XMPToolkit"sv,         "EXIF:ColorSpace"sv,
                                     "EXIF:XResolution"sv,       "EXIF:YResolution"sv,
                                     "EXIF:ResolutionUnit"sv,    "EXIF:ExifVersion"sv,
                                     "EXIF:YCbCrPositioning"sv,  "EXIF:ComponentsConfiguration"sv,
                                     "IPTC:EnvelopeRecordVersion"sv, "IPTC:ApplicationRecordVersion"sv};

constexpr std::array kAlwaysManagedKeys = {"EXIF:DateTimeOriginal"sv, "EXIF:UserComment"sv};

// The listing leaves out what describes the file rather than its metadata.
constexpr std::array kUnlistedPrefixes = {"File:"sv, "Composite:"sv, "ExifTool:"sv};

// Exact, case-sensitive comparison: "Make" matches but "make" does not.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list)
    if (item == text) return true;
  return false;
}

constexpr std::string_view kBinaryHead = "(Binary data ";
constexpr std::string_view kBinaryTail = "bytes, use -b option to extract)";

// Recognises the text ExifTool puts in place of a binary value, such as "(Binary data 5120 bytes,
// use -b option to extract)". Only the two ends are compared, so the size in the middle may be
// anything.
bool is_binary_placeholder(std::string_view text) {
  return text.size() >= 32 && text.starts_with(kBinaryHead) && text.ends_with(kBinaryTail);
}

// Runs ExifTool and parses its answer; without a JSON answer the exit code says why.
// A value ExifTool prints as a number past the range of doubles (a title "1e400")
// is listed as it stands: one file's text never fails the listing or the count.
Result<json::Value> run_json(const ToolSearchContext& tools, const std::vector<std::string>& arguments,
                             std::stop_token stop) {
  const auto executable = QTRY(media::exiftool::locate_exiftool(tools, err::exiftoolMissing));
  ToolOutput run = QTRY(media::exiftool::write_exiftool_args_file(executable, arguments, std::move(stop)));
  // The output is parsed before the exit status is looked at, so a run that ends with a nonzero
  // status but still printed valid JSON counts as an answer.
  Result<json::Value> document = json::parse_json_value(run.stdout_bytes, {.out_of_range_as_text = true});
  if (!document) {
    if (run.status != 0) return fail(media::exiftool::exiftool_failure_message(run.stderr_bytes));
    return fail_coded(err::exiftoolJson, document.error());
  }
  return document;
}

}  // namespace

std::string json_value_to_display_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null:
      return {};
    case json::Kind::Array: {
      std::string out;
      bool first = true;
      // Nested arrays flatten through the recursion: ["a", ["b", "c"]] gives "a, b, c". The flag,
      // rather than a test for empty output, decides on the separator, so ["", "b"] keeps its
      // empty first element and gives ", b".
      for (const json::Value& item : value.as_array()) {
        if (!first) out.append(", ");
        first = false;
        out.append(json_value_to_display_text(item));
      }
      return out;
    }
    case json::Kind::Object:
      return json::write_compact(value);
    default:
      return media::exiftool::json_scalar_to_text(value).value_or(std::string());
  }
}

std::unordered_set<std::string> managed_tag_keys(std::string_view path) {
  std::unordered_set<std::string> keys;
  // The record is built from empty metadata because only its keys matter here; the values are
  // dropped. The path is passed in, so the set must be built for each file and not shared across a
  // selection.
  for (const auto& [key, value] : media::exiftool::build_exiftool_tag_record(path, models::AssetMetadata{}))
    if (key != "SourceFile") keys.insert(key);
  for (std::string_view key : kAlwaysManagedKeys) keys.emplace(key);
  return keys;
}

bool is_extra_metadata_tag(std::string_view key, const std::unordered_set<std::string>& managed) {
  if (key == "SourceFile") return false;
  // QuickTime is judged by a list of accepted tags, the other groups by lists of rejected ones, so
  // this branch must return before those checks. The prefix is 10 characters long:
  // "QuickTime:Make" leaves "Make", which is accepted, while "QuickTime:Duration" is turned down.
  if (key.starts_with("QuickTime:")) {
    return one_of(key.substr(10), kQuickTimeUserTags) && !managed.count(std::string(key));
  }
  // A key without a colon skips the group test and is still held against the remaining checks.
  if (const std::size_t colon = key.find(':');
      colon != std::string_view::npos && one_of(key.substr(0, colon), kIgnoredGroups))
    return false;
  if (one_of(key, kIgnoredKeys)) return false;
  return !managed.count(std::string(key));
}

Result<models::MetadataTagGroups> read_all_metadata_tags(const ToolSearchContext& tools, const models::Asset& asset,
                                                         std::stop_token stop) {
  const json::Value document = QTRY(run_json(
      tools, {"-j", "-G", "-a", "-all", "-fast", "-api", "largefilesupport=1", asset.full_path}, std::move(stop)));
  // Points into the parsed document, which has to stay alive until the loop below is done.
  const json::Array* entries = document.if_array();
  if (!entries || entries->empty() || !entries->front().is_object())
    return fail_code_only(err::exiftoolJson);

  models::MetadataTagGroups listing;
  // Maps a group name to its index in the listing. An index stays valid when the vector of groups
  // grows, which a pointer or reference to a group would not.
  std::unordered_map<std::string, std::size_t> group_at;
  for (const auto& [key, value] : entries->front().as_object()) {
    const std::size_t colon = key.find(':');
    // Keys without a group, such as SourceFile, have no place in the listing.
    if (colon == std::string::npos) continue;
    bool unlisted = false;
    for (std::string_view prefix : kUnlistedPrefixes) unlisted = unlisted || std::string_view(key).starts_with(prefix);
    if (unlisted) continue;
    std::string group = key.substr(0, colon);
    models::MetadataTag tag{key.substr(colon + 1), json_value_to_display_text(value), false};
    tag.binary = is_binary_placeholder(tag.value);
    // The current size is the index a new group will get. With keys from EXIF, XMP and EXIF again,
    // the groups land at 0 and 1 and the third tag joins index 0, so groups keep the order of
    // their first appearance. The name is copied into the map here, which leaves it free to be
    // moved on the next line.
    auto [at, added] = group_at.try_emplace(group, listing.groups.size());
    if (added) listing.groups.push_back(models::MetadataTagGroup{std::move(group), {}});
    listing.groups[at->second].tags.push_back(std::move(tag));
    ++listing.total_count;
  }
  return listing;
}

Result<models::ExtraMetadataCounts> find_extra_metadata_tags(const ToolSearchContext& tools,
                                                             const std::vector<models::Asset>& assets,
                                                             std::stop_token stop) {
  models::ExtraMetadataCounts counts;
  if (assets.empty()) return counts;
  std::vector<std::string> arguments = {"-j", "-G0", "-s", "-a"};
  for (const models::Asset& asset : assets) arguments.push_back(asset.full_path);
  const json::Value document = QTRY(run_json(tools, arguments, std::move(stop)));
  const media::exiftool::SourceFileMap files = media::exiftool::build_source_file_map(document);
  for (const models::Asset& asset : assets) {
    auto found = files.find(path_key(asset.full_path));
    // Leaving the asset out keeps "no answer for this file" distinct from a count of zero, which
    // is stored below.
    if (found == files.end()) continue;
    const std::unordered_set<std::string> managed = managed_tag_keys(asset.full_path);
    std::uint64_t extra = 0;
    for (const auto& [key, value] : found->second->as_object())
      if (is_extra_metadata_tag(key, managed)) ++extra;
    // If the same asset id occurs twice in the selection, the later count replaces the earlier one
    // rather than adding to it.
    counts.insert_or_assign(asset.id, extra);
  }
  return counts;
}

}  // namespace quillet::metadata::metadata_files
