/*
 * Checks how ExifTool's JSON answer becomes a title, a description, keywords and a capture date.
 * Hand-written answers go through build_source_file_map and parse_exiftool_json_metadata; after
 * that the real ExifTool tags generated files and the read functions get the values back. Results
 * are matched to assets by path and come in the order of the request, with empty fields for an
 * asset that has no usable answer. The last test puts scripts in ExifTool's place to show which
 * outcomes fail the whole read and which leave just one asset empty.
 */
#include "media/exiftool/embedded_read.h"

#include <gtest/gtest.h>

#include "media/exiftool/exiftool_fixtures.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/never_stopped.h"
#include "platform/test_support.h"

namespace quillet::media::exiftool {
namespace {

namespace fs = std::filesystem;
// The suite's helpers, also where a unity batch brings quillet::media::test into scope.
namespace test = ::quillet::test;

using test::asset;
using test::ScopedEnv;
using test::TempDir;

// What one asset reads from a hand-written answer of ExifTool (the object's
// SourceFile is filled in), as the JSON the commands would send.
std::string read_from_answer(const std::string& path, const std::string& tags) {
  // The tags are raw JSON members without braces, and the comma is added when there are some. Path
  // "/p/a.jpg" with tags "IPTC:Headline":"T" gives
  // [{"SourceFile":"/p/a.jpg","IPTC:Headline":"T"}]. The path is encoded as JSON so that special
  // characters in it survive.
  std::string doc = "[{\"SourceFile\":" + json::to_json(path) + (tags.empty() ? "" : ",") + tags + "}]";
  auto parsed = json::parse_json_value(doc);
  EXPECT_TRUE(parsed.ok()) << doc;
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
  // above and this return keeps the code from reading a result that is not there.
  if (!parsed.ok()) return "";
  auto results = parse_exiftool_json_metadata({asset("a", path)}, build_source_file_map(*parsed));
  return json::to_json(results.at(0).metadata);
}

// For titles the longest value wins: "Sunset over the bay" beats "Sunset". "Dusk" and "Dawn" are
// equally long, so the order of the candidates decides; IPTC:Headline ranks first although it
// comes second in the object. An EPS made by Illustrator is the exception: an XMP value counts
// there only if no earlier candidate has one, so the title stays "Cat" while the description still
// comes from XMP. The creator is matched whatever its case.
TEST(ParseExiftoolJson, FieldRules) {
  struct Case {
    std::string name, path, tags, read;
  };
  // The result of an asset for which no tag was accepted: empty texts, an empty list and a null
  // date.
  const std::string none = R"({"title":"","description":"","keywords":[],"capturedAtUtc":null})";
  // Keywords come from the first candidate that yields one: " ; ," splits into nothing, so Subject
  // is used and LastKeywordXMP is not added. Strings are split, array elements are not, so "a, b"
  // stays one keyword in an array. For dates the order of the candidates decides as well: both
  // MediaCreateDate values are zero and skipped, then ContentCreateDate is taken ahead of
  // CreateDate, though CreateDate comes first in the object and is later in time.
  for (const Case& c : std::vector<Case>{
           {"longest title wins", "/p/a.jpg",
            R"("IPTC:Headline":"Sunset","XMP-dc:Title":"Sunset over the bay")",
            R"({"title":"Sunset over the bay","description":"","keywords":[],"capturedAtUtc":null})"},
           {"equal length: the earlier candidate", "/p/a.jpg",
            R"("XMP-dc:Title":"Dawn","IPTC:Headline":"Dusk")",
            R"({"title":"Dusk","description":"","keywords":[],"capturedAtUtc":null})"},
           {"blank values are absent, the rest trimmed", "/p/a.jpg",
            R"("IPTC:Headline":"   ","IPTC:ObjectName":" Cat ","IPTC:Caption-Abstract":"\u3000")",
            R"({"title":"Cat","description":"","keywords":[],"capturedAtUtc":null})"},
           {"illustrator EPS: XMP only when nothing earlier", "/p/a.eps",
            R"("IPTC:ObjectName":"Cat","XMP-dc:Title":"Cat on a mat","XMP-dc:Description":"Only XMP",)"
            R"("PostScript:Creator":"ADOBE Illustrator(R) 24.0")",
            R"({"title":"Cat","description":"Only XMP","keywords":[],"capturedAtUtc":null})"},
           {"another creator", "/p/a.eps",
            R"("IPTC:ObjectName":"Cat","XMP-dc:Title":"Cat on a mat","PostScript:Creator":"Inkscape")",
            R"({"title":"Cat on a mat","description":"","keywords":[],"capturedAtUtc":null})"},
           {"illustrator creator on another extension", "/p/a.ai",
            R"("IPTC:ObjectName":"Cat","XMP-dc:Title":"Cat on a mat","PostScript:Creator":"Adobe Illustrator 9")",
            R"({"title":"Cat on a mat","description":"","keywords":[],"capturedAtUtc":null})"},
           {"language alternative: x-default only", "/p/a.jpg",
            R"("XMP-dc:Title":{"x-default":"Default","de":"Lang"},"XMP-dc:Description":{"de":"Nur"})",
            R"({"title":"Default","description":"","keywords":[],"capturedAtUtc":null})"},
           {"keyword string split at , and ;", "/p/a.jpg", R"("IPTC:Keywords":"sky, sea; sun")",
            R"({"title":"","description":"","keywords":["sky","sea","sun"],"capturedAtUtc":null})"},
           {"array elements are whole keywords; numbers and booleans as text", "/p/a.jpg",
            R"("IPTC:Keywords":[" sky","a, b",2024,true,null,""])",
            R"({"title":"","description":"","keywords":["sky","a, b","2024","true"],"capturedAtUtc":null})"},
           {"first candidate with keywords, never merged", "/p/a.jpg",
            R"("IPTC:Keywords":" ; ,","XMP-dc:Subject":["x","y"],"XMP-lr:LastKeywordXMP":["z"])",
            R"({"title":"","description":"","keywords":["x","y"],"capturedAtUtc":null})"},
           {"two keys of one candidate both count", "/p/a.jpg",
            R"("XMP-dc:Subject":["x"],"XMP-xmp:Subject":"y")",
            R"({"title":"","description":"","keywords":["x","y"],"capturedAtUtc":null})"},
           {"QuickTime groups of -G1", "/p/a.mp4",
            R"("ItemList:Description":"desc","Keys:Keywords":"k1,k2")",
            R"({"title":"","description":"desc","keywords":["k1","k2"],"capturedAtUtc":null})"},
           {"offset gets its colon", "/p/a.jpg", R"("ExifIFD:DateTimeOriginal":"2023-07-14T18:03:11+0200")",
            R"({"title":"","description":"","keywords":[],"capturedAtUtc":"2023-07-14T18:03:11+02:00"})"},
           {"date without offset unchanged", "/p/a.jpg", R"("IFD0:DateTimeOriginal":" 2023-07-14T18:03:11 ")",
            R"({"title":"","description":"","keywords":[],"capturedAtUtc":"2023-07-14T18:03:11"})"},
           {"zero dates are skipped, in either form; list order decides", "/p/a.mp4",
            R"("QuickTime:CreateDate":"2022-01-02T03:04:05-0500","Track1:MediaCreateDate":"0000:00:00 00:00:00",)"
            R"("Track2:MediaCreateDate":"0000-00-00T00:00:00","UserData:ContentCreateDate":"2021-01-01T00:00:00+0000")",
            R"({"title":"","description":"","keywords":[],"capturedAtUtc":"2021-01-01T00:00:00+00:00"})"},
           {"dates of other groups are not consulted", "/p/a.jpg",
            R"("XMP-exif:DateTimeOriginal":"2020-01-01T00:00:00","TrackX:MediaCreateDate":"2020-01-01T00:00:00")",
            none},
           {"keys without a group match nothing", "/p/a.jpg", R"("Title":"x","Keywords":"y")", none},
       }) {
    // The name is printed on failure, as the compared JSON texts do not tell which rule broke.
    EXPECT_EQ(read_from_answer(c.path, c.tags), c.read) << c.name;
  }
}

TEST(ParseExiftoolJson, MatchesAnswersBySourceFileAsTheyStand) {
  // The list holds cases that must not break the map: two answers for one path, an object without
  // SourceFile and a bare number. The doubled backslashes are JSON escapes, so that path is
  // \p\c.jpg.
  auto doc = json::parse_json_value(R"([
    {"SourceFile":"/p/A.jpg","IPTC:Headline":"upper"},
    {"SourceFile":"/p/b.jpg","IPTC:Headline":"first"},
    {"SourceFile":"/p/b.jpg","IPTC:Headline":"second"},
    {"SourceFile":"\\p\\c.jpg","IPTC:Headline":"backslash"},
    {"IPTC:Headline":"no source"}, 7])");
  ASSERT_TRUE(doc.ok());
  std::vector<models::Asset> assets = {asset("1", "/p/a.jpg"), asset("2", "/p/A.jpg"), asset("3", "/p/b.jpg"),
                                       asset("4", "/p/c.jpg"), asset("5", "/p/A.jpg")};
  auto results = parse_exiftool_json_metadata(assets, build_source_file_map(*doc));
  std::vector<std::string> titles;
  for (const auto& r : results) titles.push_back(r.id + "=" + r.metadata.title);
  // Linux names keep case and "\" is an ordinary character; duplicates share one answer.
  EXPECT_EQ(titles, (std::vector<std::string>{"1=", "2=upper", "3=second", "4=", "5=upper"}));
  // An answer that is an object and not an array gives an empty map, not an error.
  EXPECT_TRUE(build_source_file_map(json::Value(json::Object())).empty());
}

class RealRead : public ::testing::Test {
 protected:
  TempDir dir;
  // ExifTool inherits this zone. The photo's capture time is written without an offset, so the
  // +00:00 expected below depends on it.
  ScopedEnv tz{"TZ", "UTC"};
};

TEST_F(RealRead, ReadsRealFilesAndSkipsAnUnreadableOne) {
  fs::path jpg = test::make_jpeg(dir / "photo.jpg");
  // The keywords are stored as one IPTC string and split when read. The XMP subject must not show
  // up in the result, because the IPTC keywords come first and candidates are not merged.
  test::exiftool_set(jpg, {"-DateTimeOriginal=2023:07:14 18:03:11", "-IPTC:Headline=Sunset",
                           "-XMP:Title=Sunset over the bay", "-IPTC:Keywords=sky, sea; sun",
                           "-XMP:Subject=other"});
  fs::path mp4 = test::make_mp4(dir / "clip.mp4");
  test::exiftool_set(mp4, {"-QuickTime:CreateDate=2022:01:02 03:04:05", "-XMP:Description=A clip"});
  fs::path broken = dir / "broken.jpg";
  test::write_bytes(broken, test::random_bytes(2048));
  fs::path illustrator = test::make_eps(dir / "ai.eps", "Quillet Test Painter 24.0");
  test::exiftool_set(illustrator, {"-IPTC:ObjectName=Cat", "-XMP:Title=Cat on a mat"});
  fs::path other = dir / "other.eps";
  // Copied before the creator is changed, so the two EPS files carry the same tags and differ in
  // the creator alone. Any difference in their titles therefore comes from the Illustrator rule.
  std::filesystem::copy_file(illustrator, other);
  // Same length, so the EPS stays well-formed: the creator becomes Illustrator.
  std::string eps = test::read_file(illustrator);
  // Both names are 25 bytes long. If the creator text were not in the file, find would return npos
  // and replace would throw.
  eps.replace(eps.find("Quillet Test Painter 24.0"), 25, "Adobe Illustrator(R) 24.0");
  test::write_bytes(illustrator, eps);

  auto read =
      read_embedded_metadata(test::real_tools(),
                             {asset("j", jpg), asset("b", broken), asset("m", mp4), asset("missing", dir / "none.jpg"),
                              asset("ai", illustrator), asset("eps", other), asset("j2", jpg)},
                             never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  // Seven assets give seven results: the broken and the missing file keep their places with empty
  // fields, and the path asked for twice is answered twice.
  ASSERT_EQ(read->size(), 7u);
  std::vector<std::string> got;
  for (const auto& r : *read) got.push_back(r.id + " " + json::to_json(r.metadata));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(j {"title":"Sunset over the bay","description":"","keywords":["sky","sea","sun"],"capturedAtUtc":"2023-07-14T18:03:11+00:00"})",
                     R"(b {"title":"","description":"","keywords":[],"capturedAtUtc":null})",
                     // The track's zero MediaCreateDate that ffmpeg leaves does not hide the real one.
                     R"(m {"title":"","description":"A clip","keywords":[],"capturedAtUtc":"2022-01-02T03:04:05+00:00"})",
                     R"(missing {"title":"","description":"","keywords":[],"capturedAtUtc":null})",
                     R"(ai {"title":"Cat","description":"","keywords":[],"capturedAtUtc":null})",
                     R"(eps {"title":"Cat on a mat","description":"","keywords":[],"capturedAtUtc":null})",
                     R"(j2 {"title":"Sunset over the bay","description":"","keywords":["sky","sea","sun"],"capturedAtUtc":"2023-07-14T18:03:11+00:00"})",
                 }));
}

// ExifTool prints these texts as bare JSON numbers and booleans; they read back as
// written, a boolean in lower case whatever case the file holds. The verbatim read
// keeps the case too.
TEST_F(RealRead, TextThatLooksLikeANumberOrABooleanReadsAsWritten) {
  // The first text is what goes into the file and what the verbatim read must return; the second
  // is what the normal read must return. They differ for "True" and "FALSE" alone.
  struct Case {
    const char* written;
    const char* read;
  } cases[] = {{"3.50", "3.50"}, {"10.10", "10.10"}, {"1e05", "1e05"}, {"1e3", "1e3"}, {"True", "true"},
               {"FALSE", "false"}, {"true", "true"}, {"2024", "2024"}, {"007", "007"}, {"-3", "-3"}, {"-0", "-0"},
               // Past the range of doubles: one such title reads, and so does the rest of the batch.
               {"1e400", "1e400"}, {"-2.5E+999", "-2.5E+999"}};
  const fs::path plain = test::make_jpeg(dir / "plain.jpg");
  std::vector<models::Asset> assets;
  std::vector<std::string> expected, expected_verbatim;
  // One ExifTool run tags every file, each after its own -execute.
  std::vector<std::string> tagging;
  // Starts with a plain word, so that the loop can append each further keyword to the expected
  // arrays with a comma in front.
  std::vector<std::string> every_keyword = {"-IPTC:Keywords=sea"};
  std::string every_read = "\"sea\"", every_written = "\"sea\"";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const fs::path file = dir / ("v" + std::to_string(i) + ".jpg");
    fs::copy_file(plain, file);
    const std::string v = c.written;
    // The tags and the file name stand before -execute, which ends one command and starts the next
    // within the same process.
    tagging.insert(tagging.end(), {"-XMP-dc:Title=" + v, "-IPTC:Caption-Abstract=" + v, "-IPTC:Keywords=" + v,
                                   file.string(), "-execute"});
    assets.push_back(asset(v, file));
    // Expected as a JSON string even for numbers: 3.50 has to come back as "3.50", not as the
    // number 3.5.
    const std::string r = json::to_json(std::string(c.read));
    expected.push_back(v + " {\"title\":" + r + ",\"description\":" + r + ",\"keywords\":[" + r +
                       "],\"capturedAtUtc\":null}");
    const std::string w = json::to_json(v);
    expected_verbatim.push_back(v + " {\"title\":" + w + ",\"description\":" + w + ",\"keywords\":[" + w +
                                "],\"capturedAtUtc\":null}");
    every_keyword.push_back("-IPTC:Keywords=" + v);
    every_read += "," + r;
    every_written += "," + w;
  }
  // All of them in one list of keywords, which ExifTool prints as an array.
  const fs::path listed = dir / "listed.jpg";
  fs::copy_file(plain, listed);
  tagging.insert(tagging.end(), every_keyword.begin(), every_keyword.end());
  // Options after -common_args apply to all the commands of the run, so they have to stand at the
  // very end. The last command needs no -execute of its own.
  tagging.insert(tagging.end(), {listed.string(), "-common_args", "-q", "-overwrite_original"});
  test::run_ok("exiftool", tagging);
  assets.push_back(asset("listed", listed));
  expected.push_back("listed {\"title\":\"\",\"description\":\"\",\"keywords\":[" + every_read +
                     "],\"capturedAtUtc\":null}");
  expected_verbatim.push_back("listed {\"title\":\"\",\"description\":\"\",\"keywords\":[" + every_written +
                              "],\"capturedAtUtc\":null}");

  auto read = read_embedded_metadata(test::real_tools(), assets, never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> got;
  for (const auto& r : *read) got.push_back(r.id + " " + json::to_json(r.metadata));
  EXPECT_EQ(got, expected);

  // Same files and same order as the normal read, so the expected lists differ just in the case of
  // the booleans, in the single files and in the long keyword list.
  auto verbatim = read_embedded_metadata_verbatim(test::real_tools(), assets, never_stopped());
  ASSERT_TRUE(verbatim.ok()) << verbatim.error();
  got.clear();
  for (const auto& r : *verbatim) got.push_back(r.id + " " + json::to_json(r.metadata));
  EXPECT_EQ(got, expected_verbatim);
}

TEST_F(RealRead, PlainVideoHasNoCaptureDate) {
  fs::path mp4 = test::make_mp4(dir / "plain.mp4");
  auto read = read_embedded_metadata(test::real_tools(), {asset("m", mp4)}, never_stopped());
  ASSERT_TRUE(read.ok()) << read.error();
  // A zero date left in the file counts as no date, so the field stays empty and does not hold a
  // zero date.
  EXPECT_EQ(read->at(0).metadata.captured_at_utc, std::nullopt);
}

TEST(ReadEmbeddedMetadata, Failures) {
  TempDir dir;
  fs::path marker = dir / "started";
  // Every script made here touches the marker before its own body, so any start of it leaves a
  // trace on disk.
  auto script = [&](const std::string& name, const std::string& body) {
    return test::write_script(dir / name, "touch '" + marker.string() + "'\n" + body);
  };
  // An empty list neither looks for ExifTool nor runs it.
  auto empty = read_embedded_metadata(test::tools_without_exiftool(), {}, never_stopped());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto none = read_embedded_metadata(test::tools_with_exiftool(script("quiet", "exit 0")), {}, never_stopped());
  ASSERT_TRUE(none.ok());
  // Has to come before the scripts further down run, as they create the same marker. ExifTool
  // could be found in the call above, so the missing marker shows that the empty list kept it from
  // being started.
  EXPECT_FALSE(fs::exists(marker));

  auto missing = read_embedded_metadata(test::tools_without_exiftool(), {asset("a", "/x.jpg")}, never_stopped());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "quillet:exiftoolMissing");

  // One such path fails the whole read, and the error does not name it. The batch write instead
  // refuses that one file and goes on with the others.
  auto newline = read_embedded_metadata(test::real_tools(), {asset("a", "/x\n.jpg")}, never_stopped());
  ASSERT_FALSE(newline.ok());
  EXPECT_EQ(newline.error(), "quillet:exiftoolArgsNewline");

  struct Case {
    std::string body, error;
  };
  // Text on stderr becomes the error, with runs of spaces and line breaks reduced to single
  // spaces. Without such text the exit code decides: 2 gives toolFailed, while 0 gives
  // exiftoolJson, because the run succeeded but its output is not JSON.
  for (const Case& c : std::vector<Case>{
           {"echo 'Error:   bad\n  file' >&2; exit 1", "Error: bad file"},
           {"echo 'not json'; exit 2", "quillet:toolFailed|ExifTool"},
           {"echo 'not json'; exit 0", "quillet:exiftoolJson|"},
       }) {
    auto read = read_embedded_metadata(test::tools_with_exiftool(script("fake", c.body)), {asset("a", "/x.jpg")},
                                       never_stopped());
    ASSERT_FALSE(read.ok()) << c.body;
    // Compared up to the length of the expected text, so whatever detail follows is left open.
    EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.body;
  }
  // A JSON answer is used whatever the exit code.
  auto used = read_embedded_metadata(
      test::tools_with_exiftool(script("partial",
                                       "echo '[{\"SourceFile\":\"/x.jpg\",\"IPTC:Headline\":\"T\"}]'; "
                                       "echo 'Error: File not found - /y.jpg' >&2; exit 1")),
      {asset("a", "/x.jpg"), asset("b", "/y.jpg")}, never_stopped());
  ASSERT_TRUE(used.ok()) << used.error();
  EXPECT_EQ(used->at(0).metadata.title, "T");
  // The answer has no object for /y.jpg, so that asset comes back empty while the other keeps its
  // title.
  EXPECT_EQ(used->at(1).metadata.title, "");
}

}  // namespace
}  // namespace quillet::media::exiftool
