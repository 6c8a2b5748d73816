/*
 * Checks how the markers of an asset are replaced, listed, added, removed and recorded, against a
 * real database filled by the fixture. Tests write through the functions under test, then read the
 * table back with plain SQL, so a mistake shared by writer and reader still shows. Two facts are
 * watched together after writes: the rows in asset_ims_markers, numbered from 0, and the
 * ims_marker_count kept on the asset's own row. Direct UPDATE statements plant states the writers
 * would not produce, such as broken JSON or a blob where text belongs.
 */
#include "db/repository/ims_props/asset_markers.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "db/repository/asset_test_support.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::MarkerEntry;
using models::QuilletSidecarMarker;

QuilletSidecarMarker marker(const std::string& name, std::optional<std::string> subject,
                            std::optional<std::string> at = std::nullopt, json::Value data = nullptr,
                            std::optional<std::string> label = std::nullopt) {
  return QuilletSidecarMarker{name, std::move(subject), std::move(at), std::move(data), std::move(label)};
}

class AssetMarkersTest : public AssetRepositoryFixture {
 protected:
  void SetUp() override {
    AssetRepositoryFixture::SetUp();
    // Markers can be written only for assets that exist, so both ids are saved first. The id
    // "ghost" used below is deliberately absent and makes the writers fail.
    save({asset_at("a", "/r", "/r/a.jpg"), asset_at("b", "/r", "/r/b.jpg")});
  }
  // Each row comes back as one string with its columns joined by "|" and SQL NULL shown as <null>.
  // A marker without data shows the text null instead, because data_json then holds the JSON value
  // and not SQL NULL.
  std::vector<std::string> stored(const std::string& id) {
    return rows_of(db_, "SELECT position, marker_name, subject, at_utc, data_json, account_label, raw_json "
                        "FROM asset_ims_markers WHERE asset_id='" + id + "' ORDER BY position");
  }
  // Reads the count stored with the asset, not a COUNT over the marker rows, so a writer that
  // forgets to update it is caught.
  std::int64_t count(const std::string& id) {
    return int_of(db_, "SELECT ims_marker_count FROM assets WHERE id='" + id + "'");
  }
};

TEST_F(AssetMarkersTest, ListsAreRewrittenWholeWithTheirRowForms) {
  json::Object data;
  data.insert("z", json::Value(1));
  data.insert("é", json::Value("x y"));
  ok(replace_asset_markers(
      pool(), {{"a", {marker("upload", "shutterstock", "2024-05-01T10:00:00Z", json::Value(data), "Acct"),
                      marker("favorite", std::nullopt), marker("submit", "adobe")}}}));
  // Positions follow the order of the given list. The raw JSON leaves out absent fields
  // altogether, so the second marker is just {"name":"favorite"}, although its columns hold nulls.
  EXPECT_EQ(stored("a"), (std::vector<std::string>{
                             R"(0|upload|shutterstock|2024-05-01T10:00:00Z|{"z":1,"é":"x y"}|Acct|{"name":"upload","subject":"shutterstock","at":"2024-05-01T10:00:00Z","data":{"z":1,"é":"x y"},"accountLabel":"Acct"})",
                             R"(1|favorite|<null>|<null>|null|<null>|{"name":"favorite"})",
                             R"(2|submit|adobe|<null>|null|<null>|{"name":"submit","subject":"adobe"})"}));
  EXPECT_EQ(count("a"), 3);

  // The shorter list must leave no rows of the longer one behind: three markers become one, which
  // takes position 0 again.
  ok(replace_asset_markers(pool(), {{"a", {marker("x", std::nullopt)}}}));
  EXPECT_EQ(stored("a"), std::vector<std::string>{R"(0|x|<null>|<null>|null|<null>|{"name":"x"})"});
  EXPECT_EQ(count("a"), 1);
  // An asset mapped to an empty list is cleared and its count set to 0. That differs from an asset
  // missing from the map, which is not touched.
  ok(replace_asset_markers(pool(), {{"a", {}}}));
  EXPECT_TRUE(stored("a").empty());
  EXPECT_EQ(count("a"), 0);
  // With no assets given the call has to succeed even on broken_pool(), so it may not depend on
  // the database for this case.
  ok(replace_asset_markers(broken_pool(), {}));
}

TEST_F(AssetMarkersTest, AFailingUpdateLeavesEveryAssetAsItWas) {
  ok(replace_asset_markers(pool(), {{"a", {marker("keep", std::nullopt)}}}));
  // One call is all or nothing. The unknown asset fails the whole call, and the valid new list for
  // "a" must not survive, whichever of the two is handled first.
  Status st = replace_asset_markers(pool(), {{"a", {marker("new", std::nullopt)}}, {"ghost", {marker("m", std::nullopt)}}});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(stored("a"), std::vector<std::string>{R"(0|keep|<null>|<null>|null|<null>|{"name":"keep"})"});
}

TEST_F(AssetMarkersTest, ReadsToleratesUnreadableDataAndChunkManyIds) {
  ok(replace_asset_markers(pool(), {{"a", {marker("m1", "s"), marker("m2", std::nullopt)}}}));
  // Only the data of m1 is damaged. Listing still returns both markers and gives m1 null data,
  // while its raw JSON, held in another column, comes back unchanged.
  exec_ok(db_, "UPDATE asset_ims_markers SET data_json='{oops' WHERE position=0");
  std::vector<models::ImsMarker> got = ok(list_asset_ims_markers(pool(), "a"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data.is_null());
  EXPECT_EQ(got[0].raw_json, R"({"name":"m1","subject":"s"})");
  // The listed form spells out absent fields as null and carries the raw JSON as an escaped
  // string, unlike the stored text, which omits them.
  EXPECT_EQ(json::to_json(got[1]),
            R"({"name":"m2","subject":null,"at":null,"data":null,"accountLabel":null,"rawJson":"{\"name\":\"m2\"}"})");
  EXPECT_TRUE(ok(list_asset_ims_markers(pool(), "b")).empty());

  std::vector<std::string> ids;
  // The 500 unknown ids push "a" to index 500, so it is found only if the lookup goes on past the
  // first chunk of ids.
  for (int i = 0; i < 500; ++i) ids.push_back("missing" + std::to_string(i));
  ids.push_back("a");
  ids.push_back("b");
  auto many = ok(list_ims_markers_many(pool(), ids));
  // Assets without markers get no entry: "b" exists and was asked for, yet the map holds "a"
  // alone.
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many["a"].size(), 2u);
  EXPECT_EQ(many["a"][1].name, "m2");
}

// Stamps leave data and raw JSON out but come as the full markers come, an id that
// stands in two chunks of ids twice over; a column that cannot be read fails them
// as it fails the full markers.
TEST_F(AssetMarkersTest, StampsAreTheMarkersLessTheirDataAndFailAlike) {
  ok(replace_asset_markers(pool(), {{"a", {marker("upload", "s", "t", json::Value(1), "L"), marker("m", std::nullopt)}},
                                    {"b", {marker("x", "s")}}}));
  auto stamps_of = [&](const std::vector<std::string>& ids) -> Result<std::map<std::string, std::vector<MarkerStamp>>> {
    std::map<std::string, std::vector<MarkerStamp>> out;
    // The visitor may move the stamps out, since it gets them by non-const reference. The failing
    // emplace shows that an asset is handed over once with all its stamps, even when its id falls
    // into two chunks. QTRY passes a read error on to the caller.
    QTRY(for_each_asset_marker_stamps(pool(), ids, [&](std::string_view id, std::vector<MarkerStamp>& stamps) -> Status {
      EXPECT_TRUE(out.emplace(std::string(id), std::move(stamps)).second) << id << " visited twice";
      return {};
    }));
    return out;
  };
  auto as_stamps = [](const std::vector<models::ImsMarker>& markers) {
    std::vector<MarkerStamp> out;
    for (const auto& m : markers) out.push_back({m.name, m.subject, m.at, m.account_label});
    return out;
  };
  // Here "a" stands twice in the first chunk and once more after the 500 unknown ids. A repeat
  // inside a chunk adds nothing, a repeat in a later chunk adds the markers again: 2 markers times
  // 2 chunks gives the 4 expected below, not 6. The id "c" has no asset and yields no entry.
  std::vector<std::string> ids{"c", "a", "b", "a"};
  for (int i = 0; i < 500; ++i) ids.push_back("missing" + std::to_string(i));
  ids.push_back("a");  // a chunk later
  const auto full = ok(list_ims_markers_many(pool(), ids));
  const auto stamps = ok(stamps_of(ids));
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps.at("a"), as_stamps(full.at("a")));
  EXPECT_EQ(stamps.at("a").size(), 4u);
  EXPECT_EQ(stamps.at("b"), (std::vector<MarkerStamp>{{"x", "s", std::nullopt, std::nullopt}}));
  EXPECT_EQ(stamps.at("a")[0], (MarkerStamp{"upload", "s", "t", "L"}));

  // SQLite keeps a blob as a blob even in a text column, so reading it as text fails. That is
  // stricter than the malformed JSON text above, which reads as null. Stamps do not return
  // data_json and raw_json, yet must fail on them with the same error.
  for (const char* column : {"marker_name", "subject", "at_utc", "data_json", "account_label", "raw_json"}) {
    exec_ok(db_, std::string("UPDATE asset_ims_markers SET ") + column + "=X'41' WHERE asset_id='a' AND position=1");
    const auto failed = list_ims_markers_many(pool(), ids);
    ASSERT_FALSE(failed.ok()) << column;
    EXPECT_EQ(stamps_of(ids).error(), failed.error()) << column;
    // Writing the list anew removes the blob, so each round has exactly one bad column.
    ok(replace_asset_markers(pool(), {{"a", {marker("upload", "s"), marker("m", std::nullopt)}}}));
  }
}

TEST_F(AssetMarkersTest, AddingSetsOneMarkerPerSubjectAndKeepsLabelsWithoutNewOnes) {
  ok(replace_asset_markers(pool(), {{"a", {marker("upload", "s1", "t0", json::Value(1), "Acct"),
                                                   marker("submit", "s1", "t0")}}}));
  // Name and subject together identify a marker. For "a" the s1 entry updates position 0 and keeps
  // the label Acct because it brings none, the entry without a subject is new and goes to the end,
  // and the submit marker for s1 stays as it was. For "b" both entries mean the same marker, so
  // one row remains, with the data 3 of the later entry.
  ok(add_marker_to_assets(
      pool(), {{"a", {MarkerEntry{"s1", json::Value(2), std::nullopt}, MarkerEntry{std::nullopt, nullptr, "L"}}},
               {"b", {MarkerEntry{"s1", nullptr, std::nullopt}, MarkerEntry{"s1", json::Value(3), std::nullopt}}}},
      "upload", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(stored("a"),
            (std::vector<std::string>{
                R"(0|upload|s1|2024-01-01T00:00:00Z|2|Acct|{"name":"upload","subject":"s1","at":"2024-01-01T00:00:00Z","data":2,"accountLabel":"Acct"})",
                R"(1|submit|s1|t0|null|<null>|{"name":"submit","subject":"s1","at":"t0"})",
                R"(2|upload|<null>|2024-01-01T00:00:00Z|null|L|{"name":"upload","at":"2024-01-01T00:00:00Z","accountLabel":"L"})"}));
  EXPECT_EQ(count("a"), 3);
  EXPECT_EQ(stored("b"), std::vector<std::string>{
                             R"(0|upload|s1|2024-01-01T00:00:00Z|3|<null>|{"name":"upload","subject":"s1","at":"2024-01-01T00:00:00Z","data":3})"});

  // Without a given time the current time is stored, so only its form can be checked: UTC with
  // three decimals. A label in the entry replaces the stored one.
  ok(add_marker_to_assets(pool(), {{"b", {MarkerEntry{"s1", nullptr, "New"}}}}, "upload", std::nullopt));
  const std::string at = text_of(db_, "SELECT at_utc FROM asset_ims_markers WHERE asset_id='b'");
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << at;
  EXPECT_EQ(text_of(db_, "SELECT account_label FROM asset_ims_markers WHERE asset_id='b'"), "New");
}

TEST_F(AssetMarkersTest, RemovingMatchesNameAndListedSubjects) {
  ok(replace_asset_markers(pool(), {{"a", {marker("upload", "s1"), marker("Upload", "s1"), marker("keep", "s1")}},
                                           {"b", {marker("upload", std::nullopt)}}}));
  // A null subject matches only markers that have no subject, so the upload marker for s1 stays.
  EXPECT_TRUE(ok(remove_marker_from_assets(pool(), {"a"}, "upload", {std::nullopt})).empty());
  // An empty subject list matches nothing; it does not mean all subjects.
  EXPECT_TRUE(ok(remove_marker_from_assets(pool(), {"a", "b"}, "upload", {})).empty());
  // The result names the assets that lost a marker, in the order the ids were given. An unknown id
  // is passed over without an error.
  EXPECT_EQ(ok(remove_marker_from_assets(pool(), {"b", "missing", "a"}, "upload", {"s1", std::nullopt})),
            (std::vector<std::string>{"b", "a"}));
  // The name is compared with its case, so "Upload" stays. The remaining markers move up to
  // positions 0 and 1.
  EXPECT_EQ(stored("a"), (std::vector<std::string>{R"(0|Upload|s1|<null>|null|<null>|{"name":"Upload","subject":"s1"})",
                                                   R"(1|keep|s1|<null>|null|<null>|{"name":"keep","subject":"s1"})"}));
  EXPECT_EQ(count("a"), 2);
  EXPECT_EQ(count("b"), 0);
}

TEST_F(AssetMarkersTest, UploadMarkersAreTheFourStatusNamesExactly) {
  ok(replace_asset_markers(pool(), {{"a", {marker("upload", "s", "t1", nullptr, "L"), marker("Upload", "s"),
                                                   marker("reject", std::nullopt), marker("other", "s")}},
                                           {"b", {marker("accept", "s"), marker("submit", "s")}}}));
  std::vector<UploadMarkerRow> rows = ok(list_upload_markers(pool()));
  std::vector<std::string> names;
  for (const UploadMarkerRow& r : rows) names.push_back(r.asset_id + "/" + r.marker_name);
  // The order of rows across assets is not part of what is tested, so the names are sorted before
  // comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/reject", "a/upload", "b/accept", "b/submit"}));
  for (const UploadMarkerRow& r : rows) {
    if (r.marker_name == "upload") {
      EXPECT_EQ(r, (UploadMarkerRow{"a", "upload", "s", "t1", "L"}));
    }
  }
}

TEST_F(AssetMarkersTest, RecordingRefreshesInPlaceAndRewritesTheList) {
  ok(replace_asset_markers(pool(), {{"a", {marker("favorite", std::nullopt), marker("upload", "s1", "t0", nullptr, "Old")}}}));
  // Gives the favorite marker raw JSON with an extra key. Recording an upload rebuilds the raw
  // JSON of the whole list from the columns, so "from" is gone afterwards even though that marker
  // was not recorded.
  exec_ok(db_, "UPDATE asset_ims_markers SET raw_json='{\"name\":\"favorite\",\"from\":\"file\"}' WHERE position=0");
  // The s1 entry keeps its position 1 and its label Old. An empty subject is a value of its own,
  // not an absent one: it is stored as "" and appears in the raw JSON.
  ok(record_asset_marker(pool(), "a", "upload",
                                {MarkerEntry{"s1", json::Value("d"), std::nullopt}, MarkerEntry{"", nullptr, std::nullopt}},
                                "T"));
  EXPECT_EQ(stored("a"), (std::vector<std::string>{
                             R"(0|favorite|<null>|<null>|null|<null>|{"name":"favorite"})",
                             R"(1|upload|s1|T|"d"|Old|{"name":"upload","subject":"s1","at":"T","data":"d","accountLabel":"Old"})",
                             R"(2|upload||T|null|<null>|{"name":"upload","subject":"","at":"T"})"}));
  // No entries means no change, and that is a success.
  ok(record_asset_marker(pool(), "a", "upload", {}, std::nullopt));
  EXPECT_EQ(count("a"), 3);
  EXPECT_FALSE(record_asset_marker(pool(), "ghost", "upload", {MarkerEntry{}}, "T").ok());
}

// Each call reads the list, changes it and writes it back whole. If two calls could both read
// before either wrote, the later write would drop the other's marker. The subjects x0 to x24 and
// y0 to y24 are all different, so 50 rows must remain.
TEST_F(AssetMarkersTest, TwoThreadsRecordingOnOneAssetLoseNeither) {
  constexpr int kEach = 25;
  auto writer = [&](const std::string& subject) {
    for (int i = 0; i < kEach; ++i) {
      Status st = record_asset_marker(pool(), "a", "upload",
                                      {MarkerEntry{subject + std::to_string(i), json::Value(i), std::nullopt}},
                                      std::nullopt);
      EXPECT_TRUE(st.ok()) << st.error();
    }
  };
  std::thread t1(writer, "x");
  std::thread t2(writer, "y");
  // Both threads must be finished before the rows are counted; the lambda also refers to locals of
  // this test.
  t1.join();
  t2.join();
  EXPECT_EQ(int_of(db_, "SELECT COUNT(*) FROM asset_ims_markers WHERE asset_id='a'"), 2 * kEach);
  EXPECT_EQ(count("a"), 2 * kEach);
  // Together with 50 rows, a highest position of 49 shows that the numbering has neither grown
  // past the list nor left gaps at its end.
  EXPECT_EQ(int_of(db_, "SELECT MAX(position) FROM asset_ims_markers WHERE asset_id='a'"), 2 * kEach - 1);
}

}  // namespace
}  // namespace quillet::db
