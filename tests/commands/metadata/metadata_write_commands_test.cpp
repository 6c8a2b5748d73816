// The direct metadata writes as the front end calls them, over a real catalog,
// real files and the real ExifTool.

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "lib/never_stopped.h"
#include "media/exiftool/embedded_read.h"

namespace quillet::metadata::metadata_files {
namespace {

namespace fs = std::filesystem;
using file_changes::compound_recovery::testing::kBrokenId;
using file_changes::compound_recovery::testing::kEpsId;
using file_changes::compound_recovery::testing::kJpgId;
using db::testing::ok;
using models::AssetMetadata;

// Calls three commands that write titles, descriptions and keywords into files: one asset with
// given values, many assets with the catalog's values, and a sync from one member to the others.
// The fixture catalogues real files, the command answers in JSON, and the results are read back
// from the files and from the committed records. Where a test checks blocking by recovery, it
// plants the broken journal last, since the writes before it need a clear recovery folder.
constexpr const char* kSetId = "44444444-4444-4444-8444-444444444444";
constexpr const char* kBreakId = "66666666-6666-4666-8666-666666666666";

class MetadataWriteCommands : public quillet::testing::CommandFixture<file_changes::compound_recovery::testing::CompoundFixture> {
 protected:
  // a.jpg and a.eps, one logical asset; its id.
  std::string compound_pair() {
    catalogue(kJpgId, test::make_jpeg(media_ / "a.jpg"));
    catalogue(kEpsId, file_changes::compound_recovery::testing::make_plain_eps(media_ / "a.eps"), models::AssetType::Vector);
    return load({kJpgId}).at(0).id;
  }
  // Reads one file through the program's own reader. A failed read is recorded as a test failure
  // and gives empty metadata, so the caller's comparisons still run instead of touching a missing
  // result.
  media::exiftool::EmbeddedMetadata in_file(const fs::path& p) {
    auto read = media::exiftool::read_embedded_metadata(services().tools(), {test::asset("x", p)}, never_stopped());
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read->front().metadata : media::exiftool::EmbeddedMetadata{};
  }
  // Leaves a journal that is cut off after "[", so it cannot be parsed and the recovery stays
  // pending. Commands that check for it refuse to write from here on.
  void pend_recovery() {
    fs::create_directories(recovery_root() / "t");
    test::write_text(recovery_root() / "t" / "journal.json", "[");
  }
  // Builds the arguments from a list: a and b give {"assetIds":["a","b"]}, an empty list gives
  // {"assetIds":[]}. Ids are not escaped, so they must hold no quotes or backslashes.
  static std::string ids(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& id : list) out += (out.empty() ? "\"" : ",\"") + id + "\"";
    return R"({"assetIds":[)" + out + "]}";
  }
};

TEST_F(MetadataWriteCommands, WriteFileMetadataWritesEveryMemberOfTheNamedAssetOnly) {
  const std::string a_id = compound_pair();
  // An asset id unknown to the catalog fails the whole call. The next case differs: the asset
  // exists but the id inside metadataValue does not match, and the call succeeds with a count of 0
  // and an error under that inner id.
  EXPECT_EQ(error_of(call("write_file_metadata",
                          R"({"assetId":"nope","metadataValue":{"assetId":"nope","title":"T","description":"","keywords":[]}})")),
            "quillet:assetNotInCatalog");

  const std::string other = R"({"assetId":")" + a_id +
                            R"(","metadataValue":{"assetId":"other","title":"T","description":"","keywords":[]}})";
  EXPECT_EQ(*call("write_file_metadata", other),
            R"({"successCount":0,"errors":["other: logical asset is missing from the catalog."]})");
  EXPECT_EQ(in_file(media_ / "a.jpg").title, "");

  const std::string own = R"({"assetId":")" + a_id + R"(","metadataValue":{"assetId":")" + a_id +
                          R"(","title":"Harbour","description":"Boats","keywords":["boat","sea"]}})";
  // The count is of logical assets, not files: two files are written and the answer is 1.
  EXPECT_EQ(*call("write_file_metadata", own), R"({"successCount":1,"errors":[]})");
  for (const char* name : {"a.jpg", "a.eps"}) {
    const media::exiftool::EmbeddedMetadata m = in_file(media_ / name);
    EXPECT_EQ(m.title, "Harbour") << name;
    EXPECT_EQ(m.keywords, (std::vector<std::string>{"boat", "sea"})) << name;
  }
  // The write also reaches the catalog, and for the second member too, not just the one the asset
  // was loaded by.
  EXPECT_EQ(committed(kEpsId).description, "Boats");
}

TEST_F(MetadataWriteCommands, WriteManyWritesWhatTheCatalogHolds) {
  EXPECT_EQ(*call("write_file_metadata_many", ids({})), R"({"successCount":0,"errors":[]})");

  const std::string a_id = compound_pair();
  commit(AssetMetadata{kJpgId, "Committed", "", {"one"}});
  commit(AssetMetadata{kEpsId, "Committed", "", {"one"}});
  // No committed record: the primary metadata set stands in.
  const auto set_jpg = test::make_jpeg(media_ / "s.jpg");
  catalogue(kSetId, set_jpg);
  // The set stores its keywords as one string, "a, b", which must arrive in the file as two
  // keywords.
  db::testing::exec_ok(db_, std::string("INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES('") +
                                kSetId + R"(', '', '{"title":"From set","keywords":"a, b"}'))");
  // Neither: written empty.
  const auto empty_jpg = test::make_jpeg(media_ / "b.jpg");
  // A stale title shows that an asset without any values has its file cleared rather than skipped.
  test::exiftool_set(empty_jpg, {"-XMP-dc:Title=Stale"});
  catalogue(kBrokenId, empty_jpg);
  // ExifTool reads its argument files one argument per line, so a path with a line break cannot be
  // passed that way. The write is refused for this file alone.
  const auto line_break = test::make_jpeg(media_ / "e\nx.jpg");
  catalogue(kBreakId, line_break);
  // A draft beside the committed record: the title written must still be "Committed", not "D".
  db::testing::exec_ok(db_, std::string("INSERT INTO metadata_drafts(asset_id, title) VALUES('") + kJpgId + "', 'D')");

  // Of the five ids, three are written (the pair, the set, the empty one) and two fail, without
  // stopping the others.
  json::Value result = ok_value(call("write_file_metadata_many", ids({"nope", a_id, kSetId, kBrokenId, kBreakId})));
  EXPECT_EQ(result.find("successCount")->as_u64(), 3u);
  std::vector<std::string> errors;
  for (const json::Value& e : result.find("errors")->as_array()) errors.push_back(e.as_string());
  // Errors follow the order of the ids given. An unknown asset is named by its id, a refused file
  // by its file name.
  EXPECT_EQ(errors, (std::vector<std::string>{"nope: logical asset is missing from the catalog.",
                                              "e\nx.jpg: quillet:exiftoolArgsNewline|" + line_break.string()}));
  EXPECT_EQ(in_file(media_ / "a.eps").title, "Committed");
  EXPECT_EQ(in_file(set_jpg).title, "From set");
  EXPECT_EQ(in_file(set_jpg).keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in_file(empty_jpg).title, "");
  EXPECT_EQ(test::exiftool_print(line_break, "-XMP:Title"), "");
  // Drafts are not this command's business.
  EXPECT_EQ(ok(db::load_metadata_drafts_many(pool(), {kJpgId})).size(), 1u);

  pend_recovery();
  // Comparing rfind from position 0 with 0 tests that the error begins with this text; the rest is
  // left open. Here even an empty list is blocked.
  EXPECT_EQ(error_of(call("write_file_metadata_many", ids({}))).rfind(
                "Filesystem mutation is blocked by metadata recovery: ", 0),
            0u);
}

TEST_F(MetadataWriteCommands, SyncWritesTheSourceMembersValuesToEveryMember) {
  const std::string a_id = compound_pair();
  test::exiftool_set(media_ / "a.jpg", {"-XMP-dc:Title=Source", "-XMP-dc:Subject=sky", "-XMP-dc:Subject=sea"});
  // The unknown id is passed over: it adds neither to the count nor to the errors, unlike in
  // write_file_metadata_many.
  EXPECT_EQ(*call("sync_compound_members", ids({a_id, "nope"})), R"({"successCount":1,"errors":[]})");
  for (const char* name : {"a.jpg", "a.eps"}) {
    const media::exiftool::EmbeddedMetadata m = in_file(media_ / name);
    EXPECT_EQ(m.title, "Source") << name;
    EXPECT_EQ(m.keywords, (std::vector<std::string>{"sky", "sea"})) << name;
  }
  for (const char* id : {kJpgId, kEpsId}) EXPECT_EQ(committed(id).title, "Source") << id;

  pend_recovery();
  // An empty list is answered even while recovery is pending; the block shows once an id is given.
  EXPECT_EQ(*call("sync_compound_members", ids({})), R"({"successCount":0,"errors":[]})");
  EXPECT_EQ(error_of(call("sync_compound_members", ids({kJpgId}))).rfind(
                "Filesystem mutation is blocked by metadata recovery: ", 0),
            0u);
}

// ExifTool prints these texts as JSON booleans and numbers; the sync writes every
// member, and commits, the text the source member holds, letter for letter.
TEST_F(MetadataWriteCommands, SyncKeepsTheSourcesTextThatLooksLikeABooleanOrANumber) {
  const std::string a_id = compound_pair();
  // Read as JSON values these would lose their spelling: 007 would become 7, -0 could become 0,
  // 1e05 would become 100000 and True would become true.
  test::exiftool_set(media_ / "a.jpg", {"-XMP-dc:Title=True", "-XMP-dc:Description=FALSE", "-XMP-dc:Subject=true",
                                        "-XMP-dc:Subject=007", "-XMP-dc:Subject=-0", "-XMP-dc:Subject=1e05"});
  EXPECT_EQ(*call("sync_compound_members", ids({a_id})), R"({"successCount":1,"errors":[]})");
  for (const char* name : {"a.jpg", "a.eps"}) {
    // ExifTool's plain output is compared here, so the check does not depend on the program's own
    // reading of the JSON.
    EXPECT_EQ(test::exiftool_print(media_ / name, "-XMP:Title"), "True") << name;
    EXPECT_EQ(test::exiftool_print(media_ / name, "-XMP:Description"), "FALSE") << name;
    EXPECT_EQ(test::exiftool_print(media_ / name, "-IPTC:Keywords"), "true, 007, -0, 1e05") << name;
  }
  for (const char* id : {kJpgId, kEpsId})
    EXPECT_EQ(committed(id), (AssetMetadata{id, "True", "FALSE", {"true", "007", "-0", "1e05"}})) << id;
}

}  // namespace
}  // namespace quillet::metadata::metadata_files
