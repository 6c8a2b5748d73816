// The draft commands as the front end calls them, over a real catalog and real
// media files whose own sidecars the commits republish.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata/lookups.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"
#include "metadata/metadata_editing/draft_commits.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/file_mutation.h"

namespace quillet::metadata::metadata_editing {
namespace {

using namespace quillet::sidecars::quillet_sidecar::testing;
using db::testing::exec_ok;
using db::testing::int_of;
using db::testing::rows_of;

// The title is pasted in unescaped and keywords must be the text of a JSON array, such as ["sea"]
// or []. The description is the same for every record, so two records differ only by id, title and
// keywords.
std::string main_record(const std::string& id, const std::string& title, const std::string& keywords) {
  return R"({"assetId":")" + id + R"(","title":")" + title + R"(","description":"d","keywords":)" + keywords + "}";
}
// Only the title is set by hand (auto false); the other values are left on auto. The set name is
// pasted in unescaped, which lets a caller pass a JSON escape through it.
std::string set_draft(const std::string& id, const std::string& set, const std::string& title) {
  const std::string flag = R"({"auto":true,"value":false})";
  return R"({"assetId":")" + id + R"(","metadataSet":")" + set + R"(","title":{"auto":false,"value":")" + title +
         R"("},"description":{"auto":true,"value":""},"keywords":{"auto":true,"value":[]},)"
         R"("country":{"auto":true},"categories":{"auto":true,"value":[]},"mature":)" +
         flag + R"(,"editorial":)" + flag + R"(,"aiGenerated":)" + flag + R"(,"render3d":)" + flag +
         R"(,"asIllustration":)" + flag +
         R"(,"dateTaken":{"auto":true},"extra":{"fictionalModels":false,"looped":false,"licenseWEl":false,)"
         R"("licensePEl":false,"licenseSREl":false}})";
}

// Calls the commands by name with JSON arguments, then looks at the tables through db_ to see what
// they left behind.
class MetadataDraftCommandsTest : public quillet::testing::CommandFixture<SidecarFixture> {
 protected:
  // For commands that must succeed. A failure is recorded with the command's name and arguments
  // and gives an empty string, so the test runs on; a call meant to fail goes through
  // error_of(call(...)) instead.
  std::string reply(std::string_view name, const std::string& args) {
    shell::Reply r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }
  std::vector<std::string> drafted() { return ok(db::list_metadata_drafts(pool())); }
};

// A draft is worth keeping only while it differs from what is committed, and the command answers
// whether it was kept.
TEST_F(MetadataDraftCommandsTest, MainDraftEqualToTheCommittedValuesIsNotKept) {
  add_file(kIdA, "a.jpg");
  reply("save_metadata", R"({"metadata":)" + main_record(kIdA, "Sunset", R"(["blue sky","sea"])") + "}");
  struct Case {
    std::string title, keywords, answer;
  };
  // The order matters, since each case starts from what the one before left: the third stores a
  // draft, the fourth replaces it so the count stays 1, and the last removes it.
  const std::vector<Case> cases = {
      {"Sunset", R"(["blue sky","sea"])", "false"},
      {"Sunset", R"(["  blue   sky","sea",""])", "false"},  // white space and blank keywords do not count
      {"Sunset", R"(["Blue sky","sea"])", "true"},          // letter case does
      {"Sunset ", R"(["blue sky","sea"])", "true"},         // the title is compared byte for byte
      {"Sunset", R"(["blue sky","sea"])", "false"},         // back to committed: the draft goes again
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply("save_metadata_draft", R"({"metadataValue":)" + main_record(kIdA, c.title, c.keywords) + "}"),
              c.answer)
        << c.title << c.keywords;
    EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM metadata_drafts"), c.answer == "true" ? 1 : 0);
    EXPECT_EQ(drafted().size(), c.answer == "true" ? 1u : 0u);
  }
  EXPECT_EQ(reply("save_metadata_drafts", R"({"metadataValues":[]})"), "0");
  // The answer counts the records handed in, 2, and not the drafts kept, 0. The first record alone
  // would leave a draft, because its keywords lack "blue sky".
  EXPECT_EQ(reply("save_metadata_drafts", "{\"metadataValues\":[" + main_record(kIdA, "Sunset", R"(["sea"])") + "," +
                                              main_record(kIdA, "Sunset", R"(["blue sky","sea"])") + "]}"),
            "2");
  EXPECT_TRUE(drafted().empty());  // the later record of the asset decides
}

// Covers which set names a draft may carry, and how far each of the discard commands reaches.
TEST_F(MetadataDraftCommandsTest, SetDraftNamesAndDiscards) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  for (const char* blank : {"", " \\t "}) {  // a JSON tab escape
    EXPECT_EQ(error_of(call("save_metadata_set_draft", R"({"draft":)" + set_draft(kIdA, blank, "T") + "}")),
              "quillet:primarySetUseSave");
  }
  // The first item is valid on its own, but the blank name in the second refuses the whole batch:
  // the count below is 0, not 1.
  EXPECT_EQ(error_of(call("save_metadata_set_drafts", "{\"items\":[" + set_draft(kIdA, "adobestock", "T") + "," +
                                                          set_draft(kIdA, "", "T") + "]}")),
            "quillet:primarySetUseSave");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM metadata_set_drafts"), 0);

  // A name is refused only when nothing but white space is in it. This one is stored with its
  // surrounding spaces, and the leading space sorts it first in the lists below.
  EXPECT_EQ(reply("save_metadata_set_draft", R"({"draft":)" + set_draft(kIdA, " dreamstime ", "T") + "}"), "true");
  reply("save_metadata_set_drafts", "{\"items\":[" + set_draft(kIdA, "adobestock", "A") + "," +
                                        set_draft(kIdA, "shutterstock", "S") + "]}");
  reply("save_metadata_draft", R"({"metadataValue":)" + main_record(kIdA, "Draft", "[]") + "}");
  EXPECT_EQ(rows_of(db_, "SELECT metadata_set FROM metadata_set_drafts ORDER BY metadata_set"),
            (std::vector<std::string>{" dreamstime ", "adobestock", "shutterstock"}));

  // Naming a set discards that set's draft alone; the asset's other set drafts and its main draft
  // stay.
  reply("discard_metadata_set_drafts", "{\"assetIds\":[\"" + std::string(kIdA) + "\"],\"metadataSet\":\"adobestock\"}");
  EXPECT_EQ(rows_of(db_, "SELECT metadata_set FROM metadata_set_drafts ORDER BY metadata_set"),
            (std::vector<std::string>{" dreamstime ", "shutterstock"}));
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM metadata_drafts"), 1);

  // The external-conflict mark goes with a discard, also for an asset without drafts.
  exec_ok(db_, "UPDATE assets SET ims_external_conflict=1, ims_external_changed_at='t'");
  // Both assets carry the mark, so the sum is 2 before this call and 1 after it, as only the
  // second asset is named. The id that is in no catalog row causes no error.
  EXPECT_EQ(reply("discard_metadata_drafts", "{\"assetIds\":[\"" + std::string(kIdB) + "\",\"nobody\"]}"), "null");
  EXPECT_EQ(int_of(db_, "SELECT SUM(ims_external_conflict) FROM assets"), 1);
  // Takes no ids: it removes the main draft left above and clears the mark still on the first
  // asset.
  EXPECT_EQ(reply("discard_all_metadata_drafts", "{}"), "null");
  EXPECT_TRUE(drafted().empty());
  EXPECT_EQ(int_of(db_, "SELECT SUM(ims_external_conflict) FROM assets"), 0);
}

TEST_F(MetadataDraftCommandsTest, ReadsAnswerEmptyValuesForUnknownIds) {
  add_file(kIdA, "a.jpg");
  reply("save_metadata_draft", R"({"metadataValue":)" + main_record(kIdA, "Mine", R"(["k"])") + "}");
  // Three ids give two answers: the repeated one is answered once, at its first place, and the
  // unknown one gets a record with empty values instead of being left out.
  json::Value many = ok_value(call("get_metadata_many", "{\"assetIds\":[\"zz\",\"" + std::string(kIdA) + "\",\"zz\"]}"));
  ASSERT_EQ(many.as_array().size(), 2u);
  EXPECT_EQ(json::write_compact(many.as_array()[0]), R"({"assetId":"zz","title":"","description":"","keywords":[]})");
  // This title was only ever saved as a draft, so the read gives a draft's values where there is
  // one.
  EXPECT_EQ(many.as_array()[1].find("title")->as_string(), "Mine");
  EXPECT_EQ(reply("get_common_metadata", R"({"assetId":"zz"})"),
            R"({"country":null,"mature":null,"editorial":null,"aiGenerated":null,"aiGeneratedPeople":null,)"
            R"("loopedVideo":null,"alphaChannel":null,"render3d":null,"asIllustration":null,"categories":[],)"
            R"("releases":[],"release":null,"dateTaken":null,"rawJson":""})");
  // Unlike the reads above, this one answers null for an unknown id, not a record of empty values.
  EXPECT_EQ(reply("get_ims_props_info", R"({"assetId":"zz"})"), "null");
  EXPECT_EQ(reply("get_changed_metadata_set_names", R"({"assetIds":["zz"]})"), "[]");
}

// Three assets tell the cases apart: the first has a draft with a date, the second a draft without
// one over values already committed, and the third no common draft at all.
TEST_F(MetadataDraftCommandsTest, CommitCommonDraftsOfEveryAsset) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  add_file(kIdC, "c.jpg");
  // Gives all three assets the same capture time, so the check after the commit shows which rows
  // it wrote.
  exec_ok(db_, "UPDATE assets SET captured_at_utc='old'");
  exec_ok(db_, std::string("INSERT INTO asset_common_metadata(asset_id, country, categories_json, releases_json, "
                           "date_taken, raw_json) VALUES('") +
                   kIdB + R"(', 'FR', '[]', '[{"assetId":"r"}]', '2020-01-01', '{"raw":1}'))");
  reply("save_common_metadata_draft",
        std::string(R"({"common":{"assetId":")") + kIdA + R"(","country":"DE","mature":true,"categories":["c1"],)"
                                                          R"("dateTaken":"2024-05-06T07:08:09"}})");
  reply("save_common_metadata_draft",
        std::string(R"({"common":{"assetId":")") + kIdB + R"(","country":"IT","categories":[]}})");
  // A main draft is not a common draft, so this asset must be missing from the committed ids.
  reply("save_metadata_draft", R"({"metadataValue":)" + main_record(kIdC, "Only text", "[]") + "}");

  // An empty id list means every asset that has a common draft, not none.
  json::Value result = ok_value(call("commit_common_metadata_drafts", R"({"assetIds":[]})"));
  EXPECT_EQ(json::write_compact(result),
            std::string(R"({"successCount":2,"committedIds":[")") + kIdA + R"(",")" + kIdB + R"("],"errors":[]})");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM common_metadata_drafts"), 0);
  // The first asset takes its draft's date, the second loses its capture time because its draft
  // has none, and the third keeps the old value as the commit did not touch it.
  EXPECT_EQ(rows_of(db_, "SELECT COALESCE(captured_at_utc,'NULL') FROM assets ORDER BY id"),
            (std::vector<std::string>{"2024-05-06T07:08:09", "NULL", "old"}));

  // The draft replaces the committed values it covers, including by absence: FR becomes IT, and
  // the date 2020-01-01 is cleared because the draft gives none.
  const models::CommonMetadata b = *ok(db::load_common_metadata(pool(), kIdB));
  EXPECT_EQ(b.country, "IT");
  EXPECT_EQ(b.date_taken, std::nullopt);
  EXPECT_EQ(b.raw_json, R"({"raw":1})");  // releases and raw text stay as committed
  EXPECT_EQ(b.releases.size(), 1u);

  // The commit also writes the values to the sidecar next to the photo, here a.quillet for a.jpg.
  const models::QuilletSidecarDocument doc = ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(media_ / "a.quillet"));
  ASSERT_TRUE(doc.common);
  EXPECT_EQ(doc.common->country, "DE");
  EXPECT_EQ(doc.common->categories, std::vector<std::string>{"c1"});
  EXPECT_EQ(doc.common->mature, true);

  // An id with no draft is passed over: it counts neither as a success nor as an error.
  EXPECT_EQ(reply("commit_common_metadata_drafts", R"({"assetIds":["nothing"]})"),
            R"({"successCount":0,"committedIds":[],"errors":[]})");
}

// These tests call the commit functions directly so that they can pass a callback, which stores a
// newer draft while the commit is running.
class DraftCommitTest : public SidecarFixture {};

TEST_F(DraftCommitTest, CommonDraftSavedWhileTheCommitRunsSurvives) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  ok(db::store_common_metadata_draft(pool(), {kIdA, "DE", {}, {}, {}, {}, {}, {}, {}, {}, {"c1"}, {}}));
  ok(db::store_common_metadata_draft(pool(), {kIdB, "FR", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}));
  const models::CommonMetadataDraft newer{kIdA, "AT", {}, {}, {}, {}, {}, {}, {}, {}, {"c2"}, {}};
  // The empty list again takes in both drafts. The callback runs after they have been loaded, so
  // the newer draft must not change what this commit writes.
  models::DraftCommitResult result =
      ok(commit_common_metadata_drafts(quillet::testing::begun_file_mutation(services()), ctx(), {}, [&] {
        // The user edits the asset again while the commit runs.
        ok(db::store_common_metadata_draft(pool(), newer));
      }));
  EXPECT_EQ(result.committed_ids, (std::vector<std::string>{kIdA, kIdB}));
  EXPECT_EQ(ok(db::load_common_metadata(pool(), kIdA))->country, "DE");  // what was loaded got committed
  // The second asset's draft went with its commit. The first asset's draft is no longer the one
  // that was loaded, so it stays; clearing drafts by asset id alone would lose the user's edit.
  const std::vector<models::CommonMetadataDraft> left = ok(db::load_common_metadata_drafts_many(pool(), {kIdA, kIdB}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], newer);
}

// Each pair of asset and set is committed on its own, so one draft that cannot be committed does
// not hold back the others.
TEST_F(MetadataDraftCommandsTest, CommitSetDraftsPerSet) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "gone.jpg");
  reply("save_metadata_set_drafts", "{\"items\":[" + set_draft(kIdA, "adobestock", "A") + "," +
                                        set_draft(kIdA, "shutterstock", "S") + "," +
                                        set_draft(kIdB, "adobestock", "G") + "]}");
  // An asset removed behind the catalog's back leaves its draft without an asset.
  exec_ok(db_, "PRAGMA foreign_keys=OFF");
  // With foreign keys off on this connection, the delete is neither refused nor passed on to the
  // draft that refers to the asset.
  exec_ok(db_, std::string("DELETE FROM assets WHERE id='") + kIdB + "'");
  json::Value result = ok_value(call("commit_metadata_set_drafts", R"({"assetIds":[]})"));
  EXPECT_EQ(result.find("successCount")->as_u64(), 2u);
  // The id appears twice, once for each of its two sets, in step with a success count of 2.
  EXPECT_EQ(json::write_compact(*result.find("committedIds")),
            std::string("[\"") + kIdA + "\",\"" + kIdA + "\"]");
  EXPECT_EQ(json::write_compact(*result.find("errors")), "[\"" + std::string(kIdB) + ": asset not found\"]");
  // The failed draft is kept, while the two committed ones are gone.
  EXPECT_EQ(rows_of(db_, "SELECT asset_id FROM metadata_set_drafts"), std::vector<std::string>{kIdB});
  // The draft of this set has been removed by now, so the title S can only come from the committed
  // values.
  EXPECT_EQ(ok_value(call("get_effective_metadata_set",
                          std::string(R"({"assetId":")") + kIdA + R"(","metadataSet":"shutterstock"})"))
                .find("title")
                ->find("value")
                ->as_string(),
            "S");
  // Both sets end up in the one sidecar of the photo; committing the second must not drop the
  // first.
  const models::QuilletSidecarDocument doc = ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(media_ / "a.quillet"));
  EXPECT_EQ(doc.metadata_sets.count("adobestock"), 1u);
  EXPECT_EQ(doc.metadata_sets.count("shutterstock"), 1u);
}

// The same rule as for common drafts, applied to the draft of a single set.
TEST_F(DraftCommitTest, SetDraftSavedWhileItsSetCommitsSurvives) {
  add_file(kIdA, "a.jpg");
  // Builds the draft from the same JSON the commands receive. The parse result is dereferenced
  // unchecked, so the text must be valid.
  auto draft = [](const std::string& title) {
    return *json::from_text<models::MetadataSetDraft>(set_draft(kIdA, "adobestock", title));
  };
  EXPECT_TRUE(ok(db::store_metadata_set_draft(pool(), draft("Taken"))));
  models::DraftCommitResult result =
      ok(commit_metadata_set_drafts(quillet::testing::begun_file_mutation(services()), ctx(), {},
                                    [&] { ok(db::store_metadata_set_draft(pool(), draft("Newer"))); }));
  EXPECT_EQ(result.committed_ids, std::vector<std::string>{kIdA});
  // The commit wrote the draft it had loaded. The effective read below prefers the newer draft,
  // which shows that the commit did not remove it.
  EXPECT_EQ(ok(db::load_committed_metadata_set(pool(), kIdA, "adobestock")).title.value, "Taken");
  EXPECT_EQ(ok(db::load_effective_metadata_set(pool(), kIdA, "adobestock")).title.value, "Newer");
}

}  // namespace
}  // namespace quillet::metadata::metadata_editing
