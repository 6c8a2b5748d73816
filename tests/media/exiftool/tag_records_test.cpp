/*
 * Pins the JSON record that is built from an asset's path, title, description and keywords, as one
 * compact string, so key names, key order and values are compared together. The path's extension
 * picks the set of keys: the image set, the shorter one for .xmp, or the one for videos. Rows of a
 * table go through the record helper, and a final loop checks the video extensions by a key that
 * the image and .xmp records lack.
 */
#include "media/exiftool/tag_records.h"

#include <gtest/gtest.h>

#include "lib/json/write.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;

std::string record(const std::string& path, const std::string& title, const std::string& description,
                   const std::vector<std::string>& keywords) {
  return json::write_compact(
      json::Value(build_exiftool_tag_record(path, models::AssetMetadata{"id", title, description, keywords})));
}

TEST(ExifToolTagRecord, KindsKeysAndValues) {
  const std::string seventy(70, 'a');
  // 63 ASCII bytes, then a 3-byte character across the 64-byte limit.
  std::string across(63, 'b');
  // The literal is split because a hex escape takes in following hex digits, and c is one. The
  // text is 63 + 3 + 1 = 67 bytes long; a cut at 64 would split the 3-byte character, so the
  // expected ObjectName ends before it, at 63.
  across.append("\xE2\x82\xAC" "c");
  struct Case {
    std::string path, title, description;
    std::vector<std::string> keywords;
    std::string record;
  };
  // An empty field comes out as "-", while blanks stay as given: the title of two spaces is
  // written out and " d " keeps its spaces. A list holding one empty keyword gives [""] for
  // IPTC:Keywords but "-" for XMP:Subject and EXIF:XPKeywords. Uppercase .MP4 still gets the video
  // keys.
  for (const Case& c : std::vector<Case>{
           {"/p/fox.jpg", "Red fox", "", {},
            R"({"SourceFile":"/p/fox.jpg","IPTC:CodedCharacterSet":"UTF8","IPTC:Headline":"Red fox",)"
            R"("IPTC:ObjectName":"Red fox","EXIF:XPTitle":"Red fox","XMP:Title":"Red fox","XMP:Headline":"-",)"
            R"("PNG:Title":"-","IPTC:Caption-Abstract":"-","EXIF:XPSubject":"-","EXIF:ImageDescription":"-",)"
            R"("XMP:Description":"-","PNG:Description":"-","IPTC:Keywords":"-","XMP:Subject":"-",)"
            R"("XMP:Keywords":"-","XMP:LastKeywordXMP":"-","EXIF:XPKeywords":"-"})"},
           {"/p/blank", "  ", "", {},
            R"({"SourceFile":"/p/blank","IPTC:CodedCharacterSet":"-","IPTC:Headline":"  ",)"
            R"("IPTC:ObjectName":"  ","EXIF:XPTitle":"  ","XMP:Title":"  ","XMP:Headline":"-",)"
            R"("PNG:Title":"-","IPTC:Caption-Abstract":"-","EXIF:XPSubject":"-","EXIF:ImageDescription":"-",)"
            R"("XMP:Description":"-","PNG:Description":"-","IPTC:Keywords":"-","XMP:Subject":"-",)"
            R"("XMP:Keywords":"-","XMP:LastKeywordXMP":"-","EXIF:XPKeywords":"-"})"},
           {"/p/a.PNG", seventy, "D", {"sky", "sea"},
            R"({"SourceFile":"/p/a.PNG","IPTC:CodedCharacterSet":"UTF8","IPTC:Headline":"@70",)"
                R"("IPTC:ObjectName":"@64","EXIF:XPTitle":"@70","XMP:Title":"@70",)"
                R"("XMP:Headline":"-","PNG:Title":"-","IPTC:Caption-Abstract":"D","EXIF:XPSubject":"D",)"
                R"("EXIF:ImageDescription":"D","XMP:Description":"D","PNG:Description":"-",)"
                R"("IPTC:Keywords":["sky","sea"],"XMP:Subject":["sky","sea"],"XMP:Keywords":"-",)"
                R"("XMP:LastKeywordXMP":"-","EXIF:XPKeywords":"sky; sea"})"},
           {"/p/a.mts", across, "", {""},
            R"({"SourceFile":"/p/a.mts","IPTC:CodedCharacterSet":"UTF8","IPTC:Headline":"@across",)"
                R"("IPTC:ObjectName":"@63","EXIF:XPTitle":"@across","XMP:Title":"@across",)"
                R"("XMP:Headline":"-","PNG:Title":"-","IPTC:Caption-Abstract":"-","EXIF:XPSubject":"-",)"
                R"("EXIF:ImageDescription":"-","XMP:Description":"-","PNG:Description":"-",)"
                R"("IPTC:Keywords":[""],"XMP:Subject":"-","XMP:Keywords":"-",)"
                R"("XMP:LastKeywordXMP":"-","EXIF:XPKeywords":"-"})"},
           {"/p/clip.MP4", "T", "D", {"k"},
            R"({"SourceFile":"/p/clip.MP4","XMP:Title":"T","XMP:Headline":"-","XMP:Description":"D",)"
            R"("QuickTime:Description":"-","XMP:Subject":["k"],"QuickTime:Keywords":"-"})"},
           {"/p/photo.xmp", "", " d ", {},
            R"({"SourceFile":"/p/photo.xmp","XMP:Title":"-","XMP:Headline":"-","XMP:Description":" d ",)"
            R"("XMP:Subject":"-","XMP:Keywords":"-","XMP:LastKeywordXMP":"-"})"},
       }) {
    // Long values are written as short marks in the table and filled in here.
    std::string expected = c.record;
    for (const auto& [mark, text] : std::vector<std::pair<std::string, std::string>>{
             {"@70", seventy}, {"@64", std::string(64, 'a')}, {"@across", across}, {"@63", std::string(63, 'b')}}) {
      // Each search starts again at the front; it ends because the inserted texts contain no @ and
      // so cannot form a new mark.
      for (size_t at; (at = expected.find(mark)) != std::string::npos;) expected.replace(at, mark.size(), text);
    }
    EXPECT_EQ(record(c.path, c.title, c.description, c.keywords), expected) << c.path;
  }
  // Every video extension gets the video record.
  for (const char* ext : {"mov", "mp4", "m4v", "mpg", "avi", "mkv", "mpeg", "webm"})
    EXPECT_NE(record(std::string("/v.") + ext, "", "", {}).find("QuickTime:Keywords"), std::string::npos) << ext;
}

}  // namespace
}  // namespace quillet::media::exiftool
