/*
 * Builds the argument list for one ExifTool run over a batch, parses the JSON it prints and picks
 * a title, a description, keywords and a capture date for each asset. Control runs from arguments
 * to run, to a map from path key to answer object, to the selection for each asset. That map
 * points into the parsed document, so the document has to stay alive and unmoved until the
 * selection is done. The verbatim read takes the same path, but marks each value on the way out
 * and strips the marks before the map is built.
 */
#include "media/exiftool/embedded_read.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "media/exiftool/exiftool_runner.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::media::exiftool {

namespace {

using K = TagGroupKind;

// Order matters twice: on equal length the earlier entry wins, and for an Illustrator EPS the XMP
// entries count only if nothing before them gave a text.
const std::vector<TagCandidate> kTitleTags = {
    {"Headline", K::Iptc}, {"ObjectName", K::Iptc}, {"XPTitle", K::Exif}, {"Title", K::Svg},
    {"Title", K::Xmp},     {"Headline", K::Xmp},    {"Title", K::Png}};

const std::vector<TagCandidate> kDescriptionTags = {
    {"Caption-Abstract", K::Iptc}, {"XPSubject", K::Exif},       {"ImageDescription", K::Exif},
    {"Description", K::Svg},       {"Description", K::Xmp},      {"Description", K::QuickTime},
    {"Description", K::Png}};

// Here the order alone decides: the first entry that yields a keyword supplies the whole list, and
// later ones are not merged in.
const std::vector<TagCandidate> kKeywordTags = {
    {"Keywords", K::Iptc},       {"Keywords", K::Svg},    {"Subject", K::Xmp},
    {"Keywords", K::Xmp},        {"LastKeywordXMP", K::Xmp}, {"XPKeywords", K::Exif},
    {"Keywords", K::QuickTime}};

// Used only to recognise an Illustrator EPS; its text never reaches a result.
const TagCandidate kCreatorTag = {"Creator", K::PostScript};

// With "-G1", ExifTool names a tag by its family-1 group: ExifIFD:DateTimeOriginal,
// Track1:MediaCreateDate, Keys:ContentCreateDate. Each date is matched by tag name
// within its family, in this order.
const std::array<TagCandidate, 4> kCaptureDateTags = {{{"DateTimeOriginal", K::Exif},
                                                       {"MediaCreateDate", K::QuickTime},
                                                       {"ContentCreateDate", K::QuickTime},
                                                       {"CreateDate", K::QuickTime}}};

// What ExifTool is asked for. Each candidate above needs its argument here, since a tag that is
// not requested is not in the answer and can never be selected. The size is spelled out: with
// fewer entries than 26 the array would still compile and pass empty arguments to ExifTool.
constexpr std::array<std::string_view, 26> kReadTagArguments = {
    "-EXIF:DateTimeOriginal", "-QuickTime:MediaCreateDate", "-QuickTime:ContentCreateDate",
    "-QuickTime:CreateDate",  "-IPTC:Headline",             "-IPTC:ObjectName",
    "-EXIF:XPTitle",          "-SVG:Title",                 "-XMP:Title",
    "-XMP:Headline",          "-PNG:Title",                 "-IPTC:Caption-Abstract",
    "-EXIF:XPSubject",        "-EXIF:ImageDescription",     "-SVG:Description",
    "-XMP:Description",       "-QuickTime:Description",     "-PNG:Description",
    "-IPTC:Keywords",         "-SVG:Keywords",              "-XMP:Subject",
    "-XMP:Keywords",          "-XMP:LastKeywordXMP",        "-EXIF:XPKeywords",
    "-QuickTime:Keywords",    "-PostScript:Creator"};

// Group names compare without regard to ASCII letter case.
bool group_is(std::string_view group, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (ascii_case_insensitive_equal(group, name)) return true;
  return false;
}

bool group_starts_with(std::string_view group, std::string_view prefix) {
  return group.size() >= prefix.size() && ascii_case_insensitive_equal(group.substr(0, prefix.size()), prefix);
}

// The family-1 groups ExifTool gives QuickTime tags besides "QuickTime" itself.
bool is_quicktime_group(std::string_view group) {
  if (group_starts_with(group, "QuickTime") || group_is(group, {"ItemList", "Keys", "UserData"})) return true;
  // A bare "Track" is refused here, because the digit loop below would run over nothing and accept
  // it. "Track12" passes, "TrackA" does not.
  if (!group_starts_with(group, "Track") || group.size() == 5) return false;
  for (char c : group.substr(5))
    if (c < '0' || c > '9') return false;
  return true;
}

// Maps the coarse kind of a candidate to the family-1 names that "-G1" prints, so one candidate
// such as XMP Title covers every XMP namespace group.
bool group_accepted(std::string_view group, TagGroupKind kind) {
  switch (kind) {
    case K::Iptc:
      return group_is(group, {"IPTC"});
    case K::Exif:
      return group_is(group, {"IFD0", "EXIF", "ExifIFD"});
    case K::Svg:
      return group_is(group, {"SVG"});
    case K::Xmp:
      // The hyphen is part of the prefix: "XMP-dc" is accepted, while a name that merely begins
      // with the letters XMP is not.
      return group_is(group, {"XMP"}) || group_starts_with(group, "XMP-");
    case K::Png:
      return group_starts_with(group, "PNG");
    case K::QuickTime:
      return is_quicktime_group(group);
    case K::PostScript:
      return group_is(group, {"PostScript"});
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check for it can warn when a new kind is not handled.
  return false;
}

// Keywords of one tag value: array elements whole, a scalar split at ";" and ",".
void gather_keywords(const json::Value& value, std::vector<std::string>& out) {
  // Both branches below add through this, so blank pieces never become keywords. Duplicates are
  // kept.
  auto keep = [&](std::string_view piece) {
    std::string trimmed = trim_unicode_whitespace(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  };
  // An array already has its keywords separated, so the element "Paris, France" stays one keyword;
  // the same text as a scalar gives "Paris" and "France".
  if (const json::Array* items = value.if_array()) {
    for (const json::Value& item : *items)
      if (auto text = json_scalar_to_text(item)) keep(*text);
    return;
  }
  auto text = json_scalar_to_text(value);
  if (!text) return;
  std::string_view rest = *text;
  for (;;) {
    size_t cut = rest.find_first_of(";,");
    // Kept before the end check, so the piece after the last separator is not lost: at npos,
    // substr takes all that remains. "a; b,,c" gives a, b and c, the blank piece between the
    // commas being dropped.
    keep(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

// The file must be a JSON object, which build_source_file_map ensures for what it stores. If
// several keys match one candidate, their keywords are joined in key order.
std::vector<std::string> select_keywords(const json::Value& file) {
  for (const TagCandidate& candidate : kKeywordTags) {
    std::vector<std::string> keywords;
    for (const auto& [key, value] : file.as_object())
      if (tag_key_matches(key, candidate)) gather_keywords(value, keywords);
    if (!keywords.empty()) return keywords;
  }
  return {};
}

// ExifTool prints a zero date ("0000:00:00 00:00:00") as it stands, since the "-d"
// format cannot render it; a formatted one would begin "0000-".
bool is_zero_date(std::string_view text) {
  return text.size() >= 5 && text.substr(0, 4) == "0000" && (text[4] == '-' || text[4] == ':');
}

std::optional<std::string> select_capture_date(const json::Value& file) {
  // Candidates form the outer loop, so a usable DateTimeOriginal beats a MediaCreateDate that
  // stands earlier in the object. A blank or zero date does not end the search; the next key or
  // candidate is tried.
  for (const TagCandidate& candidate : kCaptureDateTags) {
    for (const auto& [key, value] : file.as_object()) {
      if (!tag_key_matches(key, candidate)) continue;
      auto text = json_scalar_to_text(value);
      if (!text) continue;
      std::string date = trim_unicode_whitespace(*text);
      if (date.empty() || is_zero_date(date)) continue;
      // "+0300" as "+03:00".
      const size_t n = date.size();
      // The length test comes first because n - 5 is unsigned and would wrap on a shorter text.
      // "2024-05-01T10:20:30+0300" has 24 characters: the sign is at 19, and the colon goes in at
      // 22. A date without an offset is returned as it is.
      if (n >= 5 && (date[n - 5] == '+' || date[n - 5] == '-') &&
          std::all_of(date.end() - 4, date.end(), [](char c) { return c >= '0' && c <= '9'; }))
        date.insert(n - 2, 1, ':');
      return date;
    }
  }
  return std::nullopt;
}

bool is_illustrator_eps(const models::Asset& asset, const json::Value& file) {
  if (lower_extension_of_str(asset.full_path) != "eps") return false;
  std::vector<std::string> creators = collect_tag_values(file, kCreatorTag);
  if (creators.empty()) return false;
  // Only the first Creator value is looked at, without regard to ASCII letter case.
  const std::string creator = ascii_lower(creators.front());
  return creator.size() > 16 && creator.starts_with("adobe illustrator");
}

}  // namespace

bool tag_key_matches(std::string_view key, const TagCandidate& candidate) {
  // The last colon separates group and tag, and a key without one, such as SourceFile, never
  // matches. The tag name must match in exact case, unlike the group.
  size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return false;
  return key.substr(colon + 1) == candidate.name && group_accepted(key.substr(0, colon), candidate.kind);
}

std::optional<std::string> json_scalar_to_text(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::String:
      return value.as_string();
    case json::Kind::Bool:
      return std::string(value.as_bool() ? "true" : "false");
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      return json::write_compact(value);
    // Whatever is not a string, boolean or number has no text, arrays and objects included;
    // callers skip it.
    default:
      return std::nullopt;
  }
}

// Texts come back untrimmed and may be empty, so the callers trim and filter. An array nested
// inside an array gives nothing, nor does an object without x-default.
std::vector<std::string> collect_tag_values(const json::Value& file, const TagCandidate& candidate) {
  std::vector<std::string> out;
  const json::Object* object = file.if_object();
  if (!object) return out;
  for (const auto& [key, value] : *object) {
    if (!tag_key_matches(key, candidate)) continue;
    if (const json::Array* items = value.if_array()) {
      for (const json::Value& item : *items)
        if (auto text = json_scalar_to_text(item)) out.push_back(std::move(*text));
    } else if (value.is_object()) {
      if (const json::Value* fallback = value.find("x-default"))
        if (auto text = json_scalar_to_text(*fallback)) out.push_back(std::move(*text));
    } else if (auto text = json_scalar_to_text(value)) {
      out.push_back(std::move(*text));
    }
  }
  return out;
}

std::string select_text_tag_value(const json::Value& file, const std::vector<TagCandidate>& candidates,
                                  bool illustrator) {
  std::optional<std::string> best;
  for (const TagCandidate& candidate : candidates) {
    std::optional<std::string> found;
    // Within one candidate the first non-blank text stands for it, even when a later one is
    // longer; lengths are compared only between candidates.
    for (const std::string& text : collect_tag_values(file, candidate)) {
      std::string trimmed = trim_unicode_whitespace(text);
      if (!trimmed.empty()) {
        found = std::move(trimmed);
        break;
      }
    }
    if (!found) continue;
    if (!best) {
      best = std::move(found);
      continue;
    }
    // Illustrator copies its own document title into XMP: only the older tags count there.
    if (illustrator && candidate.kind == K::Xmp) continue;
    // Length is counted in bytes, and the strict comparison leaves a tie with the earlier
    // candidate. IPTC "Sunset" (6) gives way to XMP "Sunset at sea" (13), but stays in an
    // Illustrator EPS, where the XMP value was skipped above.
    if (found->size() > best->size()) best = std::move(found);
  }
  return best.value_or(std::string());
}

std::vector<std::string> embedded_read_arguments(const std::vector<models::Asset>& assets) {
  // "-G1" supplies the group that tag_key_matches needs in each key, and the "%z" of the date
  // format prints the offset without a colon, which select_capture_date then adds.
  std::vector<std::string> args = {"-j",     "-G1", "-s", "-charset", "filename=UTF8",
                                   "-d", "%Y-%m-%dT%H:%M:%S%z"};
  args.reserve(args.size() + kReadTagArguments.size() + assets.size());
  args.insert(args.end(), kReadTagArguments.begin(), kReadTagArguments.end());
  for (const models::Asset& asset : assets) args.push_back(asset.full_path);
  return args;
}

// The map owns no JSON: its values are pointers into the document, valid only while that lives
// unchanged.
SourceFileMap build_source_file_map(const json::Value& document) {
  SourceFileMap files;
  const json::Array* entries = document.if_array();
  if (!entries) return files;
  files.reserve(entries->size());
  for (const json::Value& entry : *entries) {
    const json::Value* source = entry.is_object() ? entry.find("SourceFile") : nullptr;
    if (!source || !source->is_string()) continue;
    files.insert_or_assign(path_key(source->as_string()), &entry);
  }
  return files;
}

std::vector<AssetEmbeddedMetadata> parse_exiftool_json_metadata(const std::vector<models::Asset>& assets,
                                                                 const SourceFileMap& files) {
  std::vector<AssetEmbeddedMetadata> out;
  out.reserve(assets.size());
  for (const models::Asset& asset : assets) {
    // Added before the lookup, so an asset without an answer still gets an entry with its id and
    // empty fields, and entry i belongs to asset i. Both sides of the lookup go through path_key,
    // so the two keys are formed alike.
    AssetEmbeddedMetadata& result = out.emplace_back();
    result.id = asset.id;
    auto found = files.find(path_key(asset.full_path));
    if (found == files.end()) continue;
    const json::Value& file = *found->second;
    const bool illustrator = is_illustrator_eps(asset, file);
    result.metadata.title = select_text_tag_value(file, kTitleTags, illustrator);
    result.metadata.description = select_text_tag_value(file, kDescriptionTags, illustrator);
    result.metadata.keywords = select_keywords(file);
    // The date keeps the offset it was printed with; nothing here converts it.
    result.metadata.captured_at_utc = select_capture_date(file);
  }
  return out;
}

namespace {

// ExifTool's answer to a read with `args`, parsed with numbers kept as their text.
Result<json::Value> run_embedded_read(const ToolSearchContext& tools, const std::vector<std::string>& args,
                                      std::stop_token stop) {
  const auto executable = QTRY(locate_exiftool(tools, err::exiftoolMissing));
  ToolOutput run = QTRY(write_exiftool_args_file(executable, args, std::move(stop)));
  // ExifTool prints any text that looks like a number bare ("3.50", "1e05"): read as
  // a number, it would come back as another text ("3.5", "100000.0").
  Result<json::Value> document = json::parse_json_value(run.stdout_bytes, {.numbers_as_text = true});
  if (!document) {
    // Without a JSON answer the exit code tells why; a JSON answer is used whatever
    // the exit code, since unreadable files are simply missing from it.
    if (run.status != 0) return fail(exiftool_failure_message(run.stderr_bytes));
    return fail_coded(err::exiftoolJson, document.error());
  }
  return document;
}

// Put before every value ExifTool prints, so that none reads as a JSON boolean or
// number; a control character, which no managed field is written with.
constexpr char kVerbatimMarkByte = '\x01';

// Walks arrays and objects in place and takes one leading mark off each string, so a value that
// itself began with that byte keeps its own. Object keys are left alone.
void drop_verbatim_marks(json::Value& value) {
  if (value.is_string()) {
    std::string& text = value.as_string();
    if (!text.empty() && text.front() == kVerbatimMarkByte) text.erase(0, 1);
  } else if (json::Array* items = value.if_array()) {
    for (json::Value& item : *items) drop_verbatim_marks(item);
  } else if (json::Object* object = value.if_object()) {
    for (auto& entry : *object) drop_verbatim_marks(entry.second);
  }
}

std::vector<std::string> verbatim_read_arguments(const std::vector<models::Asset>& assets) {
  std::vector<std::string> args = embedded_read_arguments(assets);
  // ExifTool's Perl reads the escape, so the argument file holds printable text only.
  const std::string filter = "Filter=$_ = \"\\x01$_\"";
  // Inserted at the front, so the paths stay last.
  args.insert(args.begin(), {"-api", filter});
  return args;
}

}  // namespace

Result<std::vector<AssetEmbeddedMetadata>> read_embedded_metadata(
    const ToolSearchContext& tools, const std::vector<models::Asset>& assets, std::stop_token stop) {
  if (assets.empty()) return std::vector<AssetEmbeddedMetadata>();
  // Held in a named local because the map passed to the parser points into it.
  const json::Value document = QTRY(run_embedded_read(tools, embedded_read_arguments(assets), std::move(stop)));
  return parse_exiftool_json_metadata(assets, build_source_file_map(document));
}

Result<std::vector<AssetEmbeddedMetadata>> read_embedded_metadata_verbatim(
    const ToolSearchContext& tools, const std::vector<models::Asset>& assets, std::stop_token stop) {
  if (assets.empty()) return std::vector<AssetEmbeddedMetadata>();
  json::Value document = QTRY(run_embedded_read(tools, verbatim_read_arguments(assets), std::move(stop)));
  // Has to come before the map and the selection. The mark is not whitespace, so an empty value
  // would otherwise count as text, and a marked zero date would no longer begin with "0000".
  drop_verbatim_marks(document);
  return parse_exiftool_json_metadata(assets, build_source_file_map(document));
}

}  // namespace quillet::media::exiftool
