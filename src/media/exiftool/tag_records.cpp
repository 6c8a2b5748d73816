/*
 * Turns a title, a description and keywords into the tag record for one file, with the file's
 * extension choosing which tags carry them and which are cleared. Small helpers shape each value
 * as text, a list or the clearing value, so that the record builder only pairs tags with values.
 * The keyword length check stands apart: the builder neither calls it nor shortens a keyword, so a
 * caller that wants the refusal must ask for it before writing.
 */
#include "media/exiftool/tag_records.h"

#include <array>
#include <algorithm>
#include <string>

#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"

namespace quillet::media::exiftool {

namespace {

enum class RecordKind { XmpSidecar, Video, Image };

// The comparison is exact, so the extension must already be lower case and without its dot, as
// build_exiftool_tag_record passes it.
RecordKind record_kind(const std::string& extension) {
  static constexpr std::array<std::string_view, 8> kVideo = {"mov", "mp4", "m4v", "mpg",
                                                             "avi", "mkv", "mpeg", "webm"};
  if (extension == "xmp") return RecordKind::XmpSidecar;
  if (std::find(kVideo.begin(), kVideo.end(), extension) != kVideo.end()) return RecordKind::Video;
  return RecordKind::Image;
}

// Only a text of no bytes becomes the clearing value; one made of spaces is passed on as it is.
json::Value text_or_clear(std::string_view text) {
  return json::Value(text.empty() ? kClearingValue : text);
}

// IPTC ObjectName holds at most 64 bytes: cut before a character that would cross them.
json::Value title_64(std::string_view title) {
  if (title.size() > 64) {
    // Steps back while the first byte left out is a UTF-8 continuation byte. With 63 ASCII letters
    // and then "é" (bytes 63 and 64), byte 64 is such a byte, so the cut moves to 63 and the whole
    // "é" goes.
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    title = title.substr(0, cut);
  }
  return text_or_clear(title);
}

// No keywords gives the plain string "-", not an empty array; a single keyword still gives an
// array of one.
json::Value keyword_list(const std::vector<std::string>& keywords) {
  if (keywords.empty()) return json::Value(kClearingValue);
  json::Array items;
  items.reserve(keywords.size());
  for (const std::string& k : keywords) items.emplace_back(k);
  return json::Value(std::move(items));
}

json::Value keywords_joined(const std::vector<std::string>& keywords) {
  std::string joined;
  for (const std::string& k : keywords) {
    // Compares addresses, not texts, so that a repeated keyword still gets its separator: "a", "a"
    // becomes "a; a".
    if (&k != &keywords.front()) joined += "; ";
    joined += k;
  }
  return text_or_clear(joined);
}

// Title and description count only if something is left after trimming, keywords by their number
// alone.
json::Value charset(const models::AssetMetadata& m) {
  const bool content = !trim_unicode_whitespace(m.title).empty() ||
                       !trim_unicode_whitespace(m.description).empty() || !m.keywords.empty();
  return json::Value(content ? std::string_view("UTF8") : kClearingValue);
}

// Bytes, not characters: 32 two-byte letters just fit, 33 do not.
constexpr std::size_t kIptcKeywordBytes = 64;

// The kinds of file ExifTool writes IPTC into; into others (WebP, GIF, video,
// XMP sidecars) it writes no IPTC keyword, whatever the record asks.
bool holds_iptc_keywords(const std::string& extension) {
  static constexpr std::array<std::string_view, 11> kIptc = {"jpg", "jpeg", "jpe", "tif", "tiff", "png",
                                                             "psd", "psb", "eps", "epsf", "ai"};
  return std::find(kIptc.begin(), kIptc.end(), extension) != kIptc.end();
}

}  // namespace

std::optional<std::string> keyword_length_refusal(std::string_view path, const std::vector<std::string>& keywords) {
  if (!holds_iptc_keywords(lower_extension_of_str(path))) return std::nullopt;
  for (const std::string& k : keywords) {
    // Measured after trimming, so surrounding spaces never cause a refusal, and the error shows
    // the trimmed keyword.
    const std::string keyword = trim_unicode_whitespace(k);
    if (keyword.size() > kIptcKeywordBytes)
      return coded_error(err::metadataKeywordTooLong, std::string(path) + ": " + keyword);
  }
  return std::nullopt;
}

ExifToolTagRecord build_exiftool_tag_record(std::string_view path, const models::AssetMetadata& m) {
  const std::string extension = lower_extension_of_str(path);
  const json::Value cleared(kClearingValue);
  ExifToolTagRecord r;
  // SourceFile and the 17 tags of the image case, the longest of the three.
  r.reserve(18);
  r.insert("SourceFile", json::Value(path));
  switch (record_kind(extension)) {
    case RecordKind::XmpSidecar:
      r.insert("XMP:Title", text_or_clear(m.title));
      r.insert("XMP:Headline", cleared);
      r.insert("XMP:Description", text_or_clear(m.description));
      r.insert("XMP:Subject", keyword_list(m.keywords));
      r.insert("XMP:Keywords", cleared);
      r.insert("XMP:LastKeywordXMP", cleared);
      break;
    case RecordKind::Video:
      r.insert("XMP:Title", text_or_clear(m.title));
      r.insert("XMP:Headline", cleared);
      r.insert("XMP:Description", text_or_clear(m.description));
      // The QuickTime twins are cleared so that an older description or keyword there cannot
      // contradict the XMP value.
      r.insert("QuickTime:Description", cleared);
      r.insert("XMP:Subject", keyword_list(m.keywords));
      r.insert("QuickTime:Keywords", cleared);
      break;
    case RecordKind::Image:
      r.insert("IPTC:CodedCharacterSet", charset(m));
      r.insert("IPTC:Headline", text_or_clear(m.title));
      // Of the tags that carry the title only this one is shortened; the headline above and the
      // others get it in full.
      r.insert("IPTC:ObjectName", title_64(m.title));
      r.insert("EXIF:XPTitle", text_or_clear(m.title));
      r.insert("XMP:Title", text_or_clear(m.title));
      r.insert("XMP:Headline", cleared);
      r.insert("PNG:Title", cleared);
      r.insert("IPTC:Caption-Abstract", text_or_clear(m.description));
      r.insert("EXIF:XPSubject", text_or_clear(m.description));
      r.insert("EXIF:ImageDescription", text_or_clear(m.description));
      r.insert("XMP:Description", text_or_clear(m.description));
      r.insert("PNG:Description", cleared);
      r.insert("IPTC:Keywords", keyword_list(m.keywords));
      // Only PNG carries keywords in XMP as well; other images keep IPTC and EXIF.
      r.insert("XMP:Subject", extension == "png" ? keyword_list(m.keywords) : cleared);
      r.insert("XMP:Keywords", cleared);
      r.insert("XMP:LastKeywordXMP", cleared);
      // This tag holds one string, not a list, so the keywords are joined.
      r.insert("EXIF:XPKeywords", keywords_joined(m.keywords));
      break;
  }
  return r;
}

}  // namespace quillet::media::exiftool
