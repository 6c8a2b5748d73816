// The release commands as the front end calls them, over a real catalog and real
// media files whose own sidecars the saves republish.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::catalog::releases {
namespace {

using namespace quillet::sidecars::quillet_sidecar::testing;
using db::testing::exec_ok;
using db::testing::int_of;
using db::testing::rows_of;

// Runs the release commands through their table entries and checks the outcome in the catalog, the
// drafts and the sidecar files. A release is an ordinary asset marked by imstocker_switched_type,
// and other assets refer to it in releases_json, either by its own id or by its ImStocker id.
// add_release and store_releases set up these two sides, a command runs, and releases_of and
// switched_type read them back. The last test puts an unreadable journal in place first, to show
// that the changing commands then store nothing.
constexpr const char* kRelease = "44444444-4444-4444-8444-444444444444";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

class ReleaseCommandsTest : public quillet::testing::CommandFixture<SidecarFixture> {
 protected:
  // Runs any command's entry in this thread, whatever pool it is meant for.
  shell::Reply run(std::string_view name, const std::string& args) {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    return spec->run(*app_, *json::parse_json_value(args));
  }
  std::string reply(std::string_view name, const std::string& args) {
    shell::Reply r = run(name, args);
    // A failed command is reported with its name, arguments and error, and the empty string
    // returned makes the caller's comparison fail as well.
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string();
  }
  std::string releases_of(const std::string& id) {
    // at(0) throws when the asset has no row, so this is for assets whose common metadata has been
    // stored.
    return rows_of(db_, "SELECT releases_json FROM asset_common_metadata WHERE asset_id='" + id + "'").at(0);
  }
  std::string switched_type(const std::string& id) {
    // COALESCE turns a database NULL into the text NULL, which sets an unmarked asset apart from
    // one marked with an empty string.
    return rows_of(db_, "SELECT COALESCE(imstocker_switched_type,'NULL') FROM assets WHERE id='" + id + "'").at(0);
  }
  void store_releases(const std::string& id, const std::string& releases_json) {
    // A second call for the same asset replaces releases_json alone; the country NO from the
    // insert stays, and an attach test uses it to see that other fields survive.
    exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, country, releases_json) VALUES('" + id + "','NO','" +
                     releases_json + "') ON CONFLICT(asset_id) DO UPDATE SET releases_json=excluded.releases_json");
  }
  // The release asset "  Jane  " with ImStocker id "ims-7".
  void add_release() {
    add_file(kRelease, "jane-release.jpg");
    exec_ok(db_, std::string("UPDATE assets SET imstocker_asset_id='ims-7' WHERE id='") + kRelease + "'");
    // The title is stored with blanks and a tab around it, while ref() expects the trimmed Jane.
    exec_ok(db_, std::string("INSERT INTO asset_metadata(asset_id, title) VALUES('") + kRelease + "','  Jane \t')");
  }
  // The form attach_release writes: the release's own id, with its trimmed title as both title and
  // name.
  std::string ref() const {
    return std::string(R"({"assetId":")") + kRelease + R"(","title":"Jane","name":"Jane"})";
  }
};

TEST_F(ReleaseCommandsTest, AttachWithNoAssetsStillMarksTheRelease) {
  add_file(kRelease, "r.jpg");
  EXPECT_EQ(reply("attach_release", std::string(R"({"assetIds":[],"releaseAssetId":")") + kRelease + "\"}"),
            R"({"updatedCount":0,"errors":[],"primaryCommon":null})");
  const models::Asset release = *ok(db::load_asset(pool(), kRelease));
  EXPECT_EQ(release.imstocker_switched_type, "release");
  EXPECT_EQ(error_of(run("attach_release", R"({"assetIds":[],"releaseAssetId":"nobody"})")),
            "quillet:assetNotFound");
}

TEST_F(ReleaseCommandsTest, AttachKeepsPendingCommonDrafts) {
  add_release();
  add_file(kIdA, "a.jpg");
  // Pending drafts for both the asset and the release, with values that must come through the
  // attach unchanged.
  const models::CommonMetadataDraft draft{kIdA, "DE", {}, true, {}, {}, {}, {}, {}, {}, {"c1"}, "2024-01-02"};
  const models::CommonMetadataDraft release_draft{kRelease, "FR", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  ok(db::store_common_metadata_draft(pool(), draft));
  ok(db::store_common_metadata_draft(pool(), release_draft));

  const json::Value result = ok_value(
      run("attach_release", std::string(R"({"assetIds":[")") + kIdA + R"("],"releaseAssetId":")" + kRelease + "\"}"));
  EXPECT_EQ(result.find("updatedCount")->as_u64(), 1u);
  EXPECT_EQ(json::write_compact(*result.find("primaryCommon")->find("releases")), "[" + ref() + "]");

  EXPECT_EQ(ok(db::load_common_metadata_drafts_many(pool(), {kIdA, kRelease})),
            (std::vector<models::CommonMetadataDraft>{draft, release_draft}));
  // The reference reached the asset's own sidecar.
  const models::QuilletSidecarDocument doc = ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(media_ / "a.quillet"));
  ASSERT_TRUE(doc.common);
  ASSERT_EQ(doc.common->releases.size(), 1u);
  EXPECT_EQ(json::write_compact(doc.common->releases[0]), ref());
}

TEST_F(ReleaseCommandsTest, AttachGoesOnPastFailuresAndReplacesTheImstockerForm) {
  add_release();
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // Three kinds of entry: one that names the release by its ImStocker id, a bare string, and a
  // reference to something else.
  store_releases(kIdA, R"([{"assetId":"ims-7","title":"old","extra":1},"loose",{"assetId":"other"}])");
  store_releases(kIdB, "[" + ref() + "]");

  // The id without an asset comes first, so two updates show that the loop went on. primaryCommon
  // goes with the first id of the request, which failed here, so it is null.
  const json::Value result = ok_value(run("attach_release", std::string(R"({"assetIds":["gone",")") + kIdA +
                                                                R"(",")" + kIdB + R"("],"releaseAssetId":")" +
                                                                kRelease + "\"}"));
  EXPECT_EQ(json::write_compact(result), R"({"updatedCount":2,"errors":["gone: quillet:assetNotFound"],)"
                                         R"("primaryCommon":null})");
  // The ims-7 entry is dropped with its extra field and the new reference goes to the end; the
  // unrelated entries keep their order.
  EXPECT_EQ(releases_of(kIdA), R"(["loose",{"assetId":"other"},)" + ref() + "]");
  EXPECT_EQ(releases_of(kIdB), "[" + ref() + "]");  // already there: saved again, not doubled
  EXPECT_EQ(rows_of(db_, std::string("SELECT country FROM asset_common_metadata WHERE asset_id='") + kIdA + "'"),
            std::vector<std::string>{"NO"});
}

TEST_F(ReleaseCommandsTest, DetachByImstockerIdRemovesBothForms) {
  add_release();
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // Four entries: the ImStocker id, the same in capitals, the release's own id, and an unrelated
  // one.
  store_releases(kIdA, R"([{"assetId":"ims-7"},{"assetId":"IMS-7"},)" + ref() + R"(,{"assetId":"keep"}])");
  const std::string args = std::string(R"({"assetIds":[")") + kIdA + R"(",")" + kIdB + R"("],"releaseRefId":)";
  const json::Value result = ok_value(run("detach_release", args + R"("ims-7"})"));
  EXPECT_EQ(result.find("updatedCount")->as_u64(), 2u);  // b referenced nothing and still counts
  // Ids are compared with regard to case, so IMS-7 stays. ims-7 also led to the release itself,
  // which is why the entry with its own id went too.
  EXPECT_EQ(json::write_compact(*result.find("primaryCommon")->find("releases")),
            R"([{"assetId":"IMS-7"},{"assetId":"keep"}])");
  // b had no common metadata row before; the detach stored one with an empty list.
  EXPECT_EQ(releases_of(kIdB), "[]");
  EXPECT_EQ(switched_type(kRelease), "NULL");  // the release itself is not touched
}

TEST_F(ReleaseCommandsTest, DeleteRemovesEveryReferenceAndUnmarks) {
  add_release();
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  add_file(kIdC, "c.jpg");
  // Saving details marks the asset as a release, so the unmarking below has something to undo.
  reply("save_release_details", std::string(R"({"assetId":")") + kRelease + R"(","details":{"modelLastName":"Doe"}})");
  store_releases(kIdA, "[" + ref() + R"(,{"assetId":"keep"}])");
  store_releases(kIdB, R"([{"assetId":"ims-7","title":"x"}])");
  store_releases(kIdC, R"([{"assetId":"keep"}])");
  ok(db::store_common_metadata_draft(pool(), {kIdB, "PL", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}));

  const std::string args = std::string(R"({"releaseAssetId":")") + kRelease + "\"}";
  // a is found by the release's own id and b by its ImStocker id; c refers to neither and is not
  // counted.
  EXPECT_EQ(reply("delete_release", args), "2");
  EXPECT_EQ(releases_of(kIdA), R"([{"assetId":"keep"}])");
  EXPECT_EQ(releases_of(kIdB), "[]");
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM common_metadata_drafts"), 1);
  EXPECT_EQ(switched_type(kRelease), "NULL");
  // Deleting takes away the mark and the references; the asset's details can still be read.
  EXPECT_EQ(reply("get_release_details", std::string(R"({"assetId":")") + kRelease + "\"}"),
            R"({"releaseType":null,"shootDate":null,"modelFirstName":null,"modelLastName":"Doe",)"
            R"("modelGender":null,"modelBirthdate":null,"modelEthnicity":null,"propertyName":null,)"
            R"("propertyOwner":null,"releaseForm":null})");

  // Marks the asset again, so the next delete shows the unmarking without a reference to remove.
  reply("save_release_details", std::string(R"({"assetId":")") + kRelease + R"(","details":{}})");
  EXPECT_EQ(reply("delete_release", args), "0");  // nothing refers to it any more
  EXPECT_EQ(switched_type(kRelease), "NULL");
  EXPECT_EQ(error_of(run("delete_release", R"({"releaseAssetId":"nobody"})")), "quillet:assetNotFound");
}

TEST_F(ReleaseCommandsTest, DetailsAreStoredAsGivenAndListed) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  EXPECT_EQ(reply("get_release_details", std::string(R"({"assetId":")") + kIdA + "\"}"), "null");
  // The empty shootDate and the blanks around Ann must come back as they are, not as null or
  // trimmed.
  const std::string details = R"({"releaseType":"model","shootDate":"","modelFirstName":" Ann ",)"
                              R"("modelLastName":"smith","modelGender":null,"modelBirthdate":null,)"
                              R"("modelEthnicity":null,"propertyName":null,"propertyOwner":null,"releaseForm":null})";
  EXPECT_EQ(reply("save_release_details", std::string(R"({"assetId":")") + kIdA + R"(","details":)" + details + "}"),
            details);
  EXPECT_EQ(reply("get_release_details", std::string(R"({"assetId":")") + kIdA + "\"}"), details);
  EXPECT_EQ(switched_type(kIdA), "release");
  EXPECT_EQ(error_of(run("save_release_details", R"({"assetId":"nobody","details":{}})")), "quillet:assetNotFound");

  // Even empty details make b a release, which puts it in the lists below.
  reply("save_release_details", std::string(R"({"assetId":")") + kIdB + R"(","details":{}})");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // A null or blank query lists both; SMITH finds the last name smith without regard to case; a
  // query that matches nothing gives an empty list, not an error.
  for (const Case& c : {Case{"null", {kIdA, kIdB}}, Case{R"("   ")", {kIdA, kIdB}}, Case{R"("SMITH")", {kIdA}},
                        Case{R"("nobody")", {}}}) {
    const json::Value listed = ok_value(run("list_release_assets", R"({"query":)" + c.query + "}"));
    std::vector<std::string> ids;
    for (const json::Value& item : listed.as_array()) ids.push_back(item.find("assetId")->as_string());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(ReleaseCommandsTest, ImportIndexesAMediaFileAsARelease) {
  // The content is no valid image, so the import can't depend on decoding it.
  test::write_text(media_ / "form.jpg", "not really a picture");
  test::write_text(media_ / "form.pdf", "%PDF-1.4");
  const json::Value asset =
      ok_value(run("import_release_file", R"({"fullPath":)" + quoted((media_ / "form.jpg").string()) + "}"));
  EXPECT_EQ(asset.find("imstockerSwitchedType")->as_string(), "release");
  EXPECT_EQ(asset.find("fileName")->as_string(), "form.jpg");
  EXPECT_EQ(switched_type(asset.find("id")->as_string()), "release");

  // The pdf exists on disk and is still refused, with the same error as the missing file after it.
  EXPECT_EQ(error_of(run("import_release_file", R"({"fullPath":)" + quoted((media_ / "form.pdf").string()) + "}")),
            "quillet:assetNotFound");
  EXPECT_EQ(error_of(run("import_release_file", R"({"fullPath":)" + quoted((media_ / "none.jpg").string()) + "}")),
            "quillet:assetNotFound");
}

TEST_F(ReleaseCommandsTest, APendingRecoveryRefusesEveryChangingCommand) {
  add_release();
  add_file(kIdA, "a.jpg");
  test::write_text(media_ / "form.jpg", "picture");
  const std::filesystem::path journal = services().profile().compound_recovery_dir() / "t" / "journal.json";
  std::filesystem::create_directories(journal.parent_path());
  // A lone bracket can't be parsed, so the recovery stays unresolved.
  test::write_text(journal, "[");
  const std::string release = quoted(kRelease);
  // The arguments name an existing file and existing assets, so the refusals come from the pending
  // recovery and not from the request.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"import_release_file", R"({"fullPath":)" + quoted((media_ / "form.jpg").string()) + "}"},
      {"save_release_details", R"({"assetId":)" + release + R"(,"details":{}})"},
      {"attach_release", R"({"assetIds":[)" + quoted(kIdA) + R"(],"releaseAssetId":)" + release + "}"},
      {"detach_release", R"({"assetIds":[)" + quoted(kIdA) + R"(],"releaseRefId":)" + release + "}"},
      {"delete_release", R"({"releaseAssetId":)" + release + "}"},
  };
  for (const auto& [name, args] : commands) {
    const std::string refused = error_of(run(name, args));
    EXPECT_EQ(refused.rfind("Filesystem mutation is blocked by metadata recovery: ", 0), 0u) << name << refused;
  }
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_common_metadata"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM assets WHERE imstocker_switched_type IS NOT NULL"), 0);
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM assets"), 2);
}

}  // namespace
}  // namespace quillet::catalog::releases
