// Batch edits, patches and selection summaries as the front end calls them, over
// a real catalog.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/commits.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"
#include "shell/service_parts.h"

namespace quillet::metadata::metadata_editing {
namespace {

using namespace quillet::db::testing;

// Each test calls a command by name with JSON text, then checks the JSON answer and often the rows
// left in the draft tables. SetUp saves the assets a, b and v that every test starts from.
// Committed metadata is written straight to the database through commit, while edits go through
// the commands, so a test can tell an inherited value from a drafted one. The recorder's sender is
// handed over in the service options, which lets the telemetry test read back what the commands
// reported.
class MetadataEditCommandsTest : public quillet::testing::CommandFixture<AssetRepositoryFixture> {
 protected:
  test::TelemetryRecorder telemetry_;
  ServiceOptions service_options() override {
    return ServiceOptions{.parts = shell::program_parts({.telemetry_sender = telemetry_.sender()})};
  }
  void SetUp() override {
    CommandFixture::SetUp();
    // v is the one asset given the Video type here; the loopedVideo checks in CommonPatch and
    // SelectionSummaries depend on it.
    save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg"),
          asset_at("v", "/r", "/r/v.mp4", models::AssetType::Video)});
  }
  // Returns the raw JSON text, so callers can compare field order as well as values. A failed call
  // is recorded as a test failure and gives an empty string, so the error result is never
  // dereferenced.
  std::string reply(std::string_view name, const std::string& args) {
    shell::Reply r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }
  // Goes around the commands, so it leaves the committed state that later edits are compared with.
  // The same revision_ is passed to each commit of a test, as in SelectionSummaries, which commits
  // twice.
  void commit(const models::AssetMetadata& record) { ok(db::commit_file_metadata(pool(), revision_, {record}, {})); }
  // The table name is joined into the SQL text because a bound parameter cannot stand for a table;
  // callers pass literals.
  std::int64_t drafts(std::string_view table) { return int_of(db_, "SELECT COUNT(*) FROM " + std::string(table)); }
  db::CommittedKeywordsRevision revision_;
};

// The separator has to be present even for "keep": leaving it out of the object form is an error,
// as BatchRequestsAreReadStrictly shows.
constexpr const char* kKeepText = R"({"mode":"keep","value":"","separator":""})";
constexpr const char* kKeepKeywords = R"({"mode":"keep","values":[]})";

TEST_F(MetadataEditCommandsTest, BatchEditOfMainTextStoresDrafts) {
  // The mixed case matters: findReplace is case-sensitive, so replacing "cat" with "dog" turns
  // "Cat and cat" into "Cat and dog". The empty description shows that append adds its separator
  // only between two texts, giving "more" and not " - more".
  commit({"a", "Cat and cat", "", {"sky", "sea"}});
  // Title uses the object form and description the positional one, and both are accepted in one
  // request. "remove" works even though the keyword mode is "keep", and "  SKY " matches "sky"
  // because outer spaces and case are ignored.
  const std::string request =
      R"({"request":{"assetIds":["a","a"],"title":{"mode":"findReplace","value":"dog","separator":"","find":"cat"},)"
      R"("description":["append","more"," - "],"keywords":{"mode":"keep","values":[],"remove":["  SKY "]}}})";
  json::Value result = ok_value(call("apply_batch_metadata", request));
  EXPECT_EQ(result.find("updatedCount")->as_u64(), 1u);  // the repeated id counts once
  EXPECT_EQ(reply("get_metadata", R"({"assetId":"a"})"),
            R"({"assetId":"a","title":"Cat and dog","description":"more","keywords":["sea"]})");
  // The summary describes the selection after the edit. With one distinct asset holding one
  // keyword, the union, minimum and maximum are all 1.
  EXPECT_EQ(json::write_compact(*result.find("summary")),
            R"({"selectedCount":1,"title":"Cat and dog","titleMixed":false,"description":"more",)"
            R"("descriptionMixed":false,"commonKeywords":["sea"],"keywordUnionCount":1,"keywordMinCount":1,)"
            R"("keywordMaxCount":1})");

  // A request that changes nothing leaves no draft behind.
  ok_value(call("apply_batch_metadata",
                std::string(R"({"request":{"assetIds":["b"],"title":)") + kKeepText + R"(,"description":)" +
                    kKeepText + R"(,"keywords":)" + kKeepKeywords + "}}"));
  // The draft of a is left from the first edit, so the exact list shows both that b gained none
  // and that a kept its own.
  EXPECT_EQ(rows_of(db_, "SELECT asset_id FROM metadata_drafts ORDER BY asset_id"), std::vector<std::string>{"a"});

  // An empty selection succeeds with zero counts and empty texts instead of failing.
  EXPECT_EQ(reply("apply_batch_metadata", R"({"request":{"assetIds":[],"title":["keep","",""],)"
                                          R"("description":["keep","",""],"keywords":["keep",[]]}})"),
            R"({"updatedCount":0,"summary":{"selectedCount":0,"title":"","titleMixed":false,"description":"",)"
            R"("descriptionMixed":false,"commonKeywords":[],"keywordUnionCount":0,"keywordMinCount":0,)"
            R"("keywordMaxCount":0}})");
}

TEST_F(MetadataEditCommandsTest, BatchRequestsAreReadStrictly) {
  struct Case {
    std::string request, error_part;
  };
  // Each request breaks one rule: a required field is missing, a mode is unknown, or an array is
  // too long. The positional text edit takes mode, value, separator and an optional find, so three
  // or four elements pass and five do not.
  const std::vector<Case> cases = {
      {R"({"assetIds":[],"title":{"mode":"replace","value":"x"},"description":["keep","",""],"keywords":["keep",[]]})",
       "missing field `separator`"},
      {R"({"assetIds":[],"title":["upper","",""],"description":["keep","",""],"keywords":["keep",[]]})",
       "unknown variant `upper`"},
      {R"({"assetIds":[],"title":["keep","",""],"description":["keep","","","",""],"keywords":["keep",[]]})",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(call("apply_batch_metadata", "{\"request\":" + c.request + "}"));
    // Only a part of the message is compared, so text around it may change without breaking the
    // test.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error << " / " << c.error_part;
  }
  EXPECT_EQ(drafts("metadata_drafts"), 0);
  // `find` may be left out.
  reply("apply_batch_metadata", R"({"request":{"assetIds":["a"],"title":{"mode":"replace","value":"  Sunset  ","separator":""},)"
                                R"("description":["keep","",""],"keywords":["keep",[]]}})");
  // The replacement "  Sunset  " is stored without its outer spaces.
  EXPECT_EQ(ok_value(call("get_metadata", R"({"assetId":"a"})")).find("title")->as_string(), "Sunset");
}

TEST_F(MetadataEditCommandsTest, BatchEditOfASetTurnsOnlyChangedSlotsManual) {
  // All three fields get a committed value, so every slot of the set has something to inherit and
  // each edit can be judged as a change or not.
  commit({"a", "Main", "Desc", {"k"}});
  // A name of spaces only counts as the primary set, which this command refuses.
  EXPECT_EQ(error_of(call("apply_batch_metadata_set", std::string(R"({"assetIds":["a"],"metadataSet":"  ","title":)") +
                                                          kKeepText + R"(,"description":)" + kKeepText +
                                                          R"(,"keywords":)" + kKeepKeywords + "}")),
            "quillet:primarySetUseBatch");
  // Unlike apply_batch_metadata, this command takes its fields at the top level, without a
  // "request" wrapper. The unknown id "nobody" is passed over without an error, which is why one
  // change comes back for two ids.
  json::Value changes = ok_value(call(
      "apply_batch_metadata_set",
      std::string(R"({"assetIds":["a","nobody"],"metadataSet":"shutterstock","title":["append","Main",""],)") +
          R"("description":["replace","Desc",""],"keywords":["append",["new"]]})"));
  ASSERT_EQ(changes.as_array().size(), 1u);
  const json::Value& after = *changes.as_array()[0].find("after");
  // Appending "Main" with an empty separator to the inherited "Main" gives "MainMain", which
  // differs, so the slot stops being automatic.
  EXPECT_EQ(json::write_compact(*after.find("title")), R"({"auto":false,"value":"MainMain"})");
  // Replacing "Desc" with "Desc" changes nothing, so the slot stays automatic and keeps following
  // the main text.
  EXPECT_EQ(json::write_compact(*after.find("description")), R"({"auto":true,"value":"Desc"})");
  EXPECT_EQ(json::write_compact(*after.find("keywords")), R"({"auto":false,"value":["k","new"]})");
  EXPECT_EQ(json::write_compact(*changes.as_array()[0].find("before")->find("title")),
            R"({"auto":true,"value":"Main"})");
  EXPECT_EQ(drafts("metadata_set_drafts"), 1);
}

TEST_F(MetadataEditCommandsTest, BatchEditsThatTouchAssetsReportTheirCount) {
  test::TelemetryRecorder& telemetry = telemetry_;
  cloud::TelemetryQueue& queue = services().part<cloud::TelemetryQueue>();
  const std::string keep = std::string(R"("title":)") + kKeepText + R"(,"description":)" + kKeepText +
                           R"(,"keywords":)" + kKeepKeywords;
  // The event counts the assets selected, not those changed: this edit keeps everything and still
  // reports 2.
  ok_value(call("apply_batch_metadata", R"({"request":{"assetIds":["a","b"],)" + keep + "}}"));
  // An empty selection must send no event, so it has no entry in the expected list.
  ok_value(call("apply_batch_metadata", R"({"request":{"assetIds":[],)" + keep + "}}"));
  ok_value(call("apply_batch_metadata_set", R"({"assetIds":["a"],"metadataSet":"shutterstock",)" + keep + "}"));
  // This event serves as an end marker. Waiting for it shows that whatever was queued earlier has
  // arrived; without it, a missing event could not be told from a late one.
  ASSERT_TRUE(cloud::enqueue_telemetry_event(queue, "app_started", 1).ok());
  EXPECT_EQ(telemetry.wait_until({"app_started", 1, std::nullopt}),
            (std::vector<cloud::TelemetryEvent>{{"metadata_batch_applied", 2, std::nullopt},
                                                {"metadata_batch_applied", 1, std::nullopt}}));
}

TEST_F(MetadataEditCommandsTest, CommonPatch) {
  reply("save_common_metadata_draft",
        R"({"common":{"assetId":"a","country":"DE","mature":true,"loopedVideo":true,"categories":["c1","c2"]}})");
  // A fourth category fails the whole command; nothing is stored.
  const std::string before = text_of(db_, "SELECT categories_json FROM common_metadata_drafts");
  // b is listed first and a is the asset that breaks the limit: c1 and c2 plus c3 and c4 make
  // four. If assets were stored one by one, b would already have a draft by then.
  EXPECT_EQ(error_of(call("apply_common_metadata_patch",
                          R"({"assetIds":["b","a"],"patch":{"categoriesAdd":["c3","c4"]}})")),
            "quillet:commonCategoryLimit");
  // The single row is the draft saved for a at the start, so b was not stored.
  EXPECT_EQ(drafts("common_metadata_drafts"), 1);
  EXPECT_EQ(text_of(db_, "SELECT categories_json FROM common_metadata_drafts"), before);
  // A patch has to be a JSON object; the positional form that batch edits accept is refused here.
  EXPECT_EQ(error_of(call("apply_common_metadata_patch", R"({"assetIds":["a"],"patch":[]})")),
            "quillet:commonPatchObject");

  // An explicit null clears a field. For a, removing c1 from c1, c2 leaves c2; adding c2, c3, c4
  // then skips the duplicate and ends at three, which is within the limit.
  json::Value changes = ok_value(call(
      "apply_common_metadata_patch",
      R"({"assetIds":["a","v","nobody"],"patch":{"country":null,"mature":null,"loopedVideo":false,"dateTaken":"2024",)"
      R"("categoriesRemove":["c1"],"categoriesAdd":["c2","c3","c4"]}})"));
  ASSERT_EQ(changes.as_array().size(), 2u);
  const json::Value& a = *changes.as_array()[0].find("after");
  EXPECT_TRUE(a.find("country")->is_null());
  EXPECT_TRUE(a.find("mature")->is_null());
  EXPECT_TRUE(a.find("loopedVideo")->as_bool());  // not a video: the flag stays
  EXPECT_EQ(json::write_compact(*a.find("categories")), R"(["c2","c3","c4"])");  // removed first, then added
  EXPECT_EQ(a.find("dateTaken")->as_string(), "2024");
  EXPECT_FALSE(changes.as_array()[1].find("after")->find("loopedVideo")->as_bool());
  // "before" holds the draft saved at the start of the test, so it is the effective value, not the
  // committed one.
  EXPECT_EQ(json::write_compact(*changes.as_array()[0].find("before")->find("categories")), R"(["c1","c2"])");

  // An empty patch stores the effective values again; equal to committed, no draft.
  ok_value(call("apply_common_metadata_patch", R"({"assetIds":["b"],"patch":{}})"));
  // b is absent because its empty patch changed nothing, while a and v keep the drafts from the
  // previous patch.
  EXPECT_EQ(rows_of(db_, "SELECT asset_id FROM common_metadata_drafts ORDER BY asset_id"),
            (std::vector<std::string>{"a", "v"}));
}

TEST_F(MetadataEditCommandsTest, SetPatchSkipsInvalidSlots) {
  commit({"a", "Main", "", {}});
  EXPECT_EQ(error_of(call("apply_metadata_set_patch", R"({"assetIds":["a"],"metadataSet":"s","patch":1})")),
            "quillet:metadataSetPatchObject");
  // An empty set name is refused like the blank one in the batch command.
  EXPECT_EQ(error_of(call("apply_metadata_set_patch", R"({"assetIds":["a"],"metadataSet":"","patch":{}})")),
            "quillet:primarySetUseBatch");
  // A slot is valid as an object with "auto" and "value" or as the pair [auto, value]. The bare
  // string and the object without "auto" are skipped without failing the command, so title and
  // description stay automatic.
  json::Value changes = ok_value(call(
      "apply_metadata_set_patch",
      R"({"assetIds":["a"],"metadataSet":"s","patch":{"title":"bare","description":{"value":"no auto"},)"
      R"("mature":[false,true],"country":{"auto":false,"value":null},"categoriesRemove":[],"categoriesAdd":[1]}})"));
  const json::Value& after = *changes.as_array()[0].find("after");
  EXPECT_EQ(json::write_compact(*after.find("title")), R"({"auto":true,"value":"Main"})");
  EXPECT_EQ(json::write_compact(*after.find("description")), R"({"auto":true,"value":""})");
  EXPECT_EQ(json::write_compact(*after.find("mature")), R"({"auto":false,"value":true})");
  // Null is a valid manual value, so this slot no longer follows the main record even though it
  // holds nothing.
  EXPECT_EQ(json::write_compact(*after.find("country")), R"({"auto":false,"value":null})");
  // The number 1 is not a usable category and is dropped, yet the presence of the category keys
  // still turns the slot manual with an empty list.
  EXPECT_EQ(json::write_compact(*after.find("categories")), R"({"auto":false,"value":[]})");

  json::Value titled = ok_value(call("apply_metadata_set_patch",
                                     R"({"assetIds":["a"],"metadataSet":"s","patch":{"title":[false,"Own"]}})"));
  EXPECT_EQ(json::write_compact(*titled.as_array()[0].find("after")->find("title")), R"({"auto":false,"value":"Own"})");
  EXPECT_EQ(reply("get_changed_metadata_set_names", R"({"assetIds":["a"]})"), R"(["s"])");
}

TEST_F(MetadataEditCommandsTest, SelectionSummaries) {
  // The two records differ in small ways on purpose. Keywords match regardless of case and
  // repeated spaces, so "Blue sky" and "blue  sky" are one common keyword, shown in the first
  // asset's spelling; with "x" the union is 2. Titles are compared exactly, so "Sea" and "sea" are
  // mixed.
  commit({"a", "Sea", "", {"Blue sky", "x"}});
  commit({"b", "sea", "", {"blue  sky"}});
  EXPECT_EQ(reply("get_metadata_summary", R"({"assetIds":["a","b"]})"),
            R"({"selectedCount":2,"title":"","titleMixed":true,"description":"","descriptionMixed":false,)"
            R"("commonKeywords":["Blue sky"],"keywordUnionCount":2,"keywordMinCount":1,"keywordMaxCount":2})");
  reply("save_common_metadata_draft", R"({"common":{"assetId":"v","loopedVideo":true,"categories":["c"]}})");
  // v is repeated because this command counts repeats, unlike apply_batch_metadata: three are
  // selected, and category c counts 2.
  json::Value common = ok_value(call("get_common_metadata_selection", R"({"assetIds":["a","v","v"]})"));
  EXPECT_EQ(common.find("selectedCount")->as_u64(), 3u);
  // The image a does not take part in loopedVideo, so the value is not mixed.
  EXPECT_EQ(json::write_compact(*common.find("loopedVideo")), R"({"value":true,"mixed":false})");
  EXPECT_EQ(json::write_compact(*common.find("categoryCounts")), R"([{"code":"c","count":2}])");
  json::Value set = ok_value(call("get_metadata_set_selection", R"({"assetIds":["a","b"],"metadataSet":"s"})"));
  // Neither asset has a draft for this set, so both slots are automatic while their inherited
  // titles differ. A mixed title carries the first asset's value here, whereas the plain summary
  // leaves it empty.
  EXPECT_EQ(json::write_compact(*set.find("title")), R"({"allAuto":true,"mixed":true,"value":"Sea"})");
  EXPECT_EQ(set.find("keywordUnionCount")->as_u64(), 2u);
}

}  // namespace
}  // namespace quillet::metadata::metadata_editing
