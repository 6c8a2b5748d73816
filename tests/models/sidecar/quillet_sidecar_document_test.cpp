/*
 * Checks the sidecar document from JSON text to typed record and back, the version check that runs
 * ahead of the typed read, and the conversion of common metadata between catalog and sidecar
 * records. Reading and validating are separate steps: a document whose asset id is no UUID still
 * reads, and only validation refuses it. Writing has a pretty form for files and a compact one,
 * and both must parse to the same value. Fixture files supply the full document, while the small
 * ones are built in place.
 */
#include "models/sidecar/quillet_sidecar_document.h"

#include <gtest/gtest.h>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace quillet::models {
namespace {

const std::filesystem::path kData = std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/models/sidecar/data";
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The version goes in without quotes so that cases can pass raw tokens such as 1.0 or -1, while id
// and schema are put between quotes. With the defaults the result is exactly what the compact
// writer produces, so it serves as both input and expected output.
std::string minimal(std::string_view version = "1", std::string_view id = kId,
                    std::string_view schema = "quillet-sidecar") {
  return R"({"schema":")" + std::string(schema) + R"(","version":)" + std::string(version) + R"(,"asset":{"id":")" +
         std::string(id) + R"("},"metadata":{}})";
}

// Read, validated, the first failure of either.
std::string read_problem(std::string_view text) {
  Result<QuilletSidecarDocument> doc = deserialize_quillet_sidecar_document(text);
  // Validation needs a document, so a failed read ends here with its own message.
  if (!doc) return doc.error();
  Status valid = validate_sidecar_document(*doc);
  return valid ? "<ok>" : valid.error();
}

TEST(QuilletSidecarDocument, MinimalDocumentWritesBackItsFourKeys) {
  Result<QuilletSidecarDocument> doc = deserialize_quillet_sidecar_document(minimal());
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_TRUE(validate_sidecar_document(*doc).ok());
  EXPECT_FALSE(doc->common.has_value());
  EXPECT_TRUE(doc->metadata_sets.empty() && doc->markers.empty());
  // The unset common block and the empty sets and markers are left out, but metadata is written
  // even when it is empty.
  EXPECT_EQ(serialize_quillet_sidecar_document_compact(*doc), minimal());
  EXPECT_EQ(serialize_quillet_sidecar_document(*doc),
            "{\n  \"schema\": \"quillet-sidecar\",\n  \"version\": 1,\n  \"asset\": {\n    \"id\": \"" +
                std::string(kId) + "\"\n  },\n  \"metadata\": {}\n}");
  // A document made in code is the same document.
  QuilletSidecarDocument made;
  // Only the id has to be set: a new document already carries the schema name and version 1, or it
  // would not equal the one just read.
  made.asset.id = kId;
  EXPECT_EQ(made, *doc);
}

TEST(QuilletSidecarDocument, FullDocumentMatchesItsFileFormByteForByte) {
  Result<QuilletSidecarDocument> doc =
      deserialize_quillet_sidecar_document(test::read_text(kData / "full_sidecar.input.json"));
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_TRUE(validate_sidecar_document(*doc).ok());
  const std::string expected = test::read_text(kData / "full_sidecar.quillet");
  ASSERT_FALSE(expected.empty());
  // The input fixture may be laid out in any way; the pretty form must match the second file in
  // every byte, including member order and line ends.
  const std::string pretty = serialize_quillet_sidecar_document(*doc);
  EXPECT_EQ(pretty, expected);
  // The file form reads back to the same document.
  EXPECT_EQ(*deserialize_quillet_sidecar_document(pretty), *doc);

  // Compact: the same members, nothing between tokens.
  const std::string compact = serialize_quillet_sidecar_document_compact(*doc);
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // A quote right after a backslash belongs to the text and does not end the string, so blanks
    // inside values are not reported.
    if (c == '"' && (i == 0 || compact[i - 1] != '\\')) in_string = !in_string;
    EXPECT_FALSE(!in_string && (c == ' ' || c == '\n' || c == '\t')) << "whitespace at " << i;
  }
  // Compares parsed values, so layout plays no part. The next check holds the value built straight
  // from the document to the same content, without going through text.
  EXPECT_EQ(*json::parse_json_value(compact), *json::parse_json_value(expected));
  EXPECT_EQ(quillet_sidecar_document_value(*doc), *json::parse_json_value(expected));
}

TEST(QuilletSidecarDocument, OmissionRules) {
  QuilletSidecarDocument doc;
  doc.asset.id = kId;
  doc.common.emplace();  // present and empty: kept
  // Only the name is set. The unset members and the null one all vanish from the output, whereas
  // the unset colour of the metadata set below is written as null.
  doc.markers.push_back({"checked", std::nullopt, std::nullopt, nullptr, std::nullopt});
  doc.portable_definitions.metadata_sets.push_back({"adobestock", "Adobe", std::nullopt});
  EXPECT_EQ(serialize_quillet_sidecar_document_compact(doc),
            R"({"schema":"quillet-sidecar","version":1,"asset":{"id":")" + std::string(kId) +
                R"("},"metadata":{},"common":{},"markers":[{"name":"checked"}],)"
                R"("portableDefinitions":{"metadataSets":[{"name":"adobestock","title":"Adobe","color":null}]}})");

  // Everything droppable in one input: a false releaseAsset, a null common, and empty sets,
  // markers and definitions. None comes back on writing. The id "x" is accepted because this test
  // never validates.
  Result<QuilletSidecarDocument> read = deserialize_quillet_sidecar_document(
      R"({"schema":"quillet-sidecar","version":1,"asset":{"id":"x","releaseAsset":false},"metadata":{},"common":null,)"
      R"("metadataSets":{},"markers":[],"portableDefinitions":{"statuses":[],"metadataSets":[]}})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->common.has_value());
  EXPECT_EQ(serialize_quillet_sidecar_document_compact(*read),
            R"({"schema":"quillet-sidecar","version":1,"asset":{"id":"x"},"metadata":{}})");
}

TEST(QuilletSidecarDocument, ReadAndValidationFailures) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::string full = test::read_text(kData / "full_sidecar.input.json");
  // Columns count from 1 and point at the last character read. In minimal("1.0") the number fills
  // columns 39 to 41, so the error is at 41; "-1" ends at 40. A missing field is reported at the
  // closing brace of the object that lacks it, and a duplicate at the closing quote of the
  // repeated key, column 7 of the second line. The UUID may be in braces, have a urn prefix, lack
  // hyphens or use upper case. A byte order mark is refused.
  const Case cases[] = {
      {minimal("0"), "Unsupported Quillet sidecar version: 0"},
      {minimal("1", kId, "Quillet-sidecar"), "Unsupported sidecar schema: Quillet-sidecar"},
      {minimal("1", kId.substr(1)), "Quillet sidecar asset.id must be a UUID"},
      {minimal("1", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"), "<ok>"},
      {minimal("1", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), "<ok>"},
      {minimal("1", "0f8fad5bd9cb469fa16570867728950e"), "<ok>"},
      {minimal("1.0"), "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
      {minimal("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"({"schema":"quillet-sidecar","version":1,"asset":{"id":"x"},"metadata":{"title":"a",)"
       "\n"
       R"("title":"b"}})",
       "duplicate field `title` at line 2 column 7"},
      {R"({"schema":"quillet-sidecar","version":1,"metadata":{}})", "missing field `asset` at line 1 column 54"},
      {R"({"schema":"quillet-sidecar","version":1,"asset":{"id":"x"},"metadata":{},"markers":[{"at":"t"}]})",
       "missing field `name` at line 1 column 94"},
      {"\xEF\xBB\xBF" + minimal(), "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_problem(c.text), c.problem) << c.text;
}

TEST(QuilletSidecarDocument, NewerVersionsAreRefusedBeforeTheTypedRead) {
  const std::filesystem::path path = "/r/a.quillet";
  // The error carries the path, so the expected text is built from the same path that the check
  // receives.
  const std::string newer = coded_error_str(err::profileNewer, path);
  struct Case {
    std::string text;
    bool refused;
  };
  // Only an object whose version is an integer above 1 is refused here. The largest unsigned
  // 64-bit value counts as newer although the typed read expects a u32, and the malformed asset
  // beside it does not matter. Version 0, 2.0, -3 and "2" pass this check and are left to the
  // later steps.
  const Case cases[] = {
      {R"({"version":2})", true},  // nothing else needed
      {R"({"version":18446744073709551615,"asset":7})", true},
      {minimal("1"), false},   {minimal("0"), false},  {R"({"version":2.0})", false},
      {R"({"version":-3})", false}, {R"({"version":"2"})", false}, {"[2]", false},
      {"{\"version\":2", false},  // not JSON: left to the typed read
  };
  for (const Case& c : cases) {
    Status st = reject_newer_sidecar_version(path, c.text);
    if (c.refused)
      EXPECT_EQ(st.ok() ? "<ok>" : st.error(), newer) << c.text;
    else
      EXPECT_TRUE(st.ok()) << c.text;
  }
}

// Each flag set alone comes back in the member of the same name, both ways: a copy
// by position would move it as soon as the two records list their members apart.
TEST(QuilletSidecarCommon, ConversionKeepsEveryMemberInItsPlace) {
  using Flag = std::optional<bool>;
  // Pairs the pointers to the members of one flag in both records, so the loop can set and compare
  // any flag without code of its own for each.
  struct Case {
    const char* name;
    Flag CommonMetadata::*catalog;
    Flag QuilletSidecarCommon::*sidecar;
  };
  const Case cases[] = {
      {"mature", &CommonMetadata::mature, &QuilletSidecarCommon::mature},
      {"editorial", &CommonMetadata::editorial, &QuilletSidecarCommon::editorial},
      {"ai_generated", &CommonMetadata::ai_generated, &QuilletSidecarCommon::ai_generated},
      {"ai_generated_people", &CommonMetadata::ai_generated_people, &QuilletSidecarCommon::ai_generated_people},
      {"looped_video", &CommonMetadata::looped_video, &QuilletSidecarCommon::looped_video},
      {"alpha_channel", &CommonMetadata::alpha_channel, &QuilletSidecarCommon::alpha_channel},
      {"render3d", &CommonMetadata::render3d, &QuilletSidecarCommon::render3d},
      {"as_illustration", &CommonMetadata::as_illustration, &QuilletSidecarCommon::as_illustration},
  };
  for (const Case& c : cases) {
    // False is tried as well because a flag that is set to false differs from one that is unset,
    // and a conversion that tested only for truth would lose it. Whole records are compared, so a
    // flag that also landed in another member fails too.
    for (bool value : {true, false}) {
      CommonMetadata catalog;
      catalog.*c.catalog = value;
      QuilletSidecarCommon sidecar;
      sidecar.*c.sidecar = value;
      EXPECT_EQ(sidecar_common_of(catalog), sidecar) << c.name << " " << value;
      EXPECT_EQ(catalog_common_of(sidecar), catalog) << c.name << " " << value;
    }
  }

  CommonMetadata full;
  full.country = "NO";
  full.render3d = true;
  // Deliberately not in alphabetical order, so a conversion that sorted the categories would fail.
  full.categories = {"B", "A"};
  full.releases = {*json::parse_json_value(R"({"assetId":"r1"})")};
  full.release = ReleaseDetails{};
  full.release->model_first_name = "Ann";
  full.date_taken = "2024-05-01";
  full.raw_json = R"({"x":1})";
  const QuilletSidecarCommon carried = sidecar_common_of(full);
  EXPECT_EQ(carried.country, full.country);
  EXPECT_EQ(carried.categories, full.categories);
  EXPECT_EQ(carried.releases, full.releases);
  EXPECT_EQ(carried.release, full.release);
  EXPECT_EQ(carried.date_taken, full.date_taken);
  // The sidecar record does not keep the raw JSON, so it must be cleared before the round trip can
  // compare equal.
  full.raw_json.clear();  // not carried
  EXPECT_EQ(catalog_common_of(carried), full);
}

}  // namespace
}  // namespace quillet::models
