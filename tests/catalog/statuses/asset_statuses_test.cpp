// Status views, status definitions and hand-set markers over a real catalog and
// real sidecar files.

#include "catalog/statuses/asset_statuses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/drafts.h"
#include "lib/json/parse.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"
#include "support/file_mutation.h"

namespace quillet::catalog::statuses {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using models::QuilletSidecarMarker;
using models::StatusMarker;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;

// Data left out is a null JSON value, so a marker built with the defaults equals one stored
// without data or label.
QuilletSidecarMarker marker(std::string name, std::optional<std::string> subject, std::optional<std::string> at,
                            json::Value data = {}, std::optional<std::string> label = std::nullopt) {
  return QuilletSidecarMarker{std::move(name), std::move(subject), std::move(at), std::move(data), std::move(label)};
}

// Keeps the order of the markers, so comparing the names also checks how they were sorted.
std::vector<std::string> names_of(const std::vector<StatusMarker>& markers) {
  std::vector<std::string> out;
  for (const auto& m : markers) out.push_back(m.marker_name);
  return out;
}

// Adds shortcuts to the sidecar fixture: some fill or read the catalog directly, the others run
// the marker commands under test.
class AssetStatusesTest : public sidecars::quillet_sidecar::testing::SidecarFixture {
 protected:
  // Replaces the asset's markers in the catalog, past the marker commands. That lets a test start
  // from markers the set command refuses, such as "release".
  void markers(const std::string& id, std::vector<QuilletSidecarMarker> list) {
    ok(db::replace_asset_markers(pool(), {db::AssetMarkerUpdate{id, std::move(list)}}));
  }
  // Returns the sidecar form in stored order, so one expected list can be compared with both the
  // catalog and the sidecar file.
  std::vector<QuilletSidecarMarker> stored(const std::string& id) {
    std::vector<QuilletSidecarMarker> out;
    for (auto& m : ok(db::list_asset_ims_markers(pool(), id))) out.push_back(models::to_sidecar_marker(std::move(m)));
    return out;
  }
  void common(const std::string& id, const models::CommonMetadata& c) {
    ASSERT_TRUE(db::upsert_common_metadata_row(db_, id, c).ok());
  }
  // The marker commands' bodies, each inside a file mutation of its own.
  Result<StatusUpdateResult> set_markers(const StatusMutationRequest& r) {
    return set_asset_status_markers(quillet::testing::begun_file_mutation(services()), ctx(), r);
  }
  Result<StatusUpdateResult> remove_markers(const StatusMutationRequest& r) {
    return remove_asset_status_entries(quillet::testing::begun_file_mutation(services()), ctx(), r);
  }
};

TEST_F(AssetStatusesTest, DefinitionsOfAFreshCatalogThenMarkerNamesWithoutOne) {
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& d : ok(get_status_definitions(pool()))) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"not-uploaded", "accept", "reject", "submit", "upload", "upload-await",
                                               "aiGenerated", "editorial", "release"}));
  add_file(kIdA, "a.jpg");
  // "accept" already has a definition, so two names are new: 9 + 2 = 11 definitions.
  markers(kIdA, {marker("Zeta", std::nullopt, std::nullopt), marker("accept", "S", std::nullopt),
                 marker("Alpha", "S", std::nullopt)});
  const auto all = ok(get_status_definitions(pool()));
  ASSERT_EQ(all.size(), 11u);
  // Position 100 puts them last; among themselves byte order puts upper case first.
  EXPECT_EQ(all[9].name, "Alpha");
  EXPECT_EQ(all[10].name, "Zeta");
  // A marker name without a definition gets one made up for it, with the name as its title too and
  // a fixed icon, colour and position.
  models::StatusDefinition expected;
  expected.name = expected.title = "Zeta";
  expected.icon = "fa-tag";
  expected.color = "#777777";
  expected.position = 100;
  EXPECT_EQ(all[10], expected);
}

TEST_F(AssetStatusesTest, ViewGroupsStoredMarkersAndAddsComputedOnes) {
  models::Asset asset;
  asset.id = "a";
  asset.file_name = "photo.jpg";
  // A flag of the asset itself, expected back as has_external_conflict whatever the markers say.
  asset.ims_external_conflict = true;
  std::vector<models::ImsMarker> stored;
  auto add = [&](std::string name, std::optional<std::string> subject, std::optional<std::string> at) {
    stored.push_back(models::ImsMarker{std::move(name), std::move(subject), std::move(at), json::Value(), std::nullopt, "{}"});
  };
  // Markers are added out of time order on purpose. Shutterstock gets upload, accept and note, and
  // the view has to turn them into note, accept and upload.
  add("upload", "Shutterstock", "2024-05-01T10:00:00Z");
  add("accept", "Shutterstock", "2024-05-01 09:00:00Z");  // a space in place of "T" reads too
  add("note", "Shutterstock", "yesterday");               // unreadable: before every readable time
  add("upload", "Adobe", "2024-05-01T12:00:00+02:00");
  add("not-uploaded", "Pond5", "2024-05-01T12:00:00Z");
  add("editorial", std::nullopt, "2024-05-02T00:00:00Z");
  add("b", std::nullopt, std::nullopt);
  add("a", std::nullopt, std::nullopt);
  // The flag and the two releases are what the computed statuses are derived from; no stored
  // marker stands for "release".
  models::CommonMetadata common;
  common.editorial = true;
  common.releases = {json::Value("r1"), json::Value("r2")};
  const models::AssetMetadata effective{"a", "T", "", {}};

  const models::AssetStatus status =
      build_asset_status(asset, stored, &common, effective, models::system_status_definitions());
  EXPECT_EQ(status.asset_id, "a");
  EXPECT_TRUE(status.has_external_conflict);
  // Three subjects give three destinations, sorted by subject and not by when their first marker
  // was stored.
  ASSERT_EQ(status.destinations.size(), 3u);
  EXPECT_EQ(status.destinations[0].subject, "Adobe");
  EXPECT_EQ(status.destinations[1].subject, "Pond5");
  EXPECT_FALSE(status.destinations[1].current);  // no pipeline marker
  EXPECT_EQ(status.destinations[2].subject, "Shutterstock");
  EXPECT_EQ(names_of(status.destinations[2].history), (std::vector<std::string>{"note", "accept", "upload"}));
  ASSERT_TRUE(status.destinations[2].current);
  // The current marker is the last of the history here: upload at 10:00 comes after accept at
  // 09:00.
  EXPECT_EQ(status.destinations[2].current->marker_name, "upload");
  EXPECT_EQ(status.destinations[2].current->source, "ims-props");
  // Markers without a time come first, ordered by name, and the dated one follows.
  EXPECT_EQ(names_of(status.general), (std::vector<std::string>{"a", "b", "editorial"}));

  // Definition order; a stored "editorial" does not merge with the computed one.
  ASSERT_EQ(names_of(status.computed), (std::vector<std::string>{"release", "editorial"}));
  // The source tells a computed marker from a stored one, which carries "ims-props". The number of
  // releases travels in the data.
  const StatusMarker expected_release{"release", std::nullopt, std::nullopt, models::release_count_data(2),
                                      std::nullopt, true, "computed"};
  EXPECT_EQ(status.computed[0], expected_release);
  // Absent values are written as null, not left out, so a reader of the JSON finds the same
  // members on each marker.
  EXPECT_EQ(json::to_json(status.computed[1]),
            R"({"markerName":"editorial","subject":null,"at":null,"data":null,"accountLabel":null,)"
            R"("computed":true,"source":"computed"})");

  // Without common metadata: no flags, no releases; the condition sees the file name.
  std::vector<models::StatusDefinition> by_name = models::system_status_definitions();
  // "photo.jpg" has 9 characters, so the condition holds. The definition is picked by its place at
  // the end of the list and is expected to be aiGenerated, so adding a system definition after it
  // would break this test.
  by_name.back().condition = "{len(meta.fileName) == 9}";
  // A null pointer stands for an asset without common metadata and is allowed here.
  const auto plain = build_asset_status(asset, {}, nullptr, effective, by_name);
  EXPECT_EQ(names_of(plain.computed), (std::vector<std::string>{"aiGenerated"}));
  EXPECT_TRUE(plain.destinations.empty());
}

TEST_F(AssetStatusesTest, ManyFollowTheGivenIdsAndUseDraftsOverCommittedText) {
  EXPECT_TRUE(ok(compute_asset_statuses(pool(), {})).empty());
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // Both assets start with the same committed title, so a difference between them in the "drafted"
  // status can only come from the draft below.
  ok(db::commit_file_metadata(pool(), revision_, {{kIdA, "Committed", "", {}}, {kIdB, "Committed", "", {}}}, {}));
  EXPECT_TRUE(ok(db::store_metadata_draft(pool(), {kIdB, "Draft title", "", {}})));
  markers(kIdA, {marker("upload", "S", "2024-01-01T00:00:00Z")});
  models::CommonMetadata c;
  c.releases = {json::Value("r")};
  common(kIdB, c);
  models::StatusDefinition drafted;
  drafted.name = "drafted";
  drafted.auto_binding = true;
  // "Draft title" has 11 characters and "Committed" has 9, so the condition holds for the second
  // asset through its draft and fails for the first.
  drafted.condition = "{len(meta.title) == 11}";
  drafted.position = 5;
  ok(db::upsert_status_definition(pool(), {drafted}));

  // Four ids give three views: the unknown id is left out without an error, while the repeated one
  // is answered again at its own place.
  const auto views = ok(compute_asset_statuses(pool(), {kIdB, "missing", kIdA, kIdB}));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].asset_id, kIdB);
  EXPECT_EQ(names_of(views[0].computed), (std::vector<std::string>{"release", "drafted"}));
  EXPECT_EQ(views[1].asset_id, kIdA);
  EXPECT_TRUE(views[1].computed.empty());
  ASSERT_EQ(views[1].destinations.size(), 1u);
  EXPECT_EQ(views[1].destinations[0].current->marker_name, "upload");
  EXPECT_EQ(views[2], views[0]);

  // The one-asset read gives the same view.
  EXPECT_EQ(ok(compute_asset_status(pool(), kIdB)), views[0]);
  // Asking for a single unknown asset is an error, unlike in the list read, which skips it.
  EXPECT_EQ(compute_asset_status(pool(), "missing").error(), "quillet:assetNotFound");
}

// Time, data, account label and the lone subject are left unset; tests that need them fill them in
// afterwards.
StatusMutationRequest request(std::vector<std::string> ids, std::string name,
                              std::vector<std::string> subjects = {}) {
  StatusMutationRequest r;
  r.asset_ids = std::move(ids);
  r.marker_name = std::move(name);
  r.subjects = std::move(subjects);
  return r;
}

TEST_F(AssetStatusesTest, SetRefusesBeforeWritingAnything) {
  add_file(kIdA, "a.jpg");
  models::StatusDefinition per_stock;
  per_stock.name = "planned";
  // This subject type makes a self-defined status need a destination, as the built-in "upload"
  // does.
  per_stock.subject_type = "destinations";
  ok(db::upsert_status_definition(pool(), {per_stock}));
  struct Case {
    StatusMutationRequest request;
    std::string error;  // empty: an empty result
  };
  // Neither the list nor the lone subject holds more than white space, so together they count as
  // no destination.
  StatusMutationRequest blank_subjects = request({kIdA}, "upload", {" ", ""});
  blank_subjects.subject = " \t";
  // The first two rows show that an empty list of assets ends the call with an empty result before
  // the name is looked at, even a blank or computed one. With an asset given, a blank name is
  // refused, and so is a missing destination.
  std::vector<Case> cases = {
      {request({}, ""), ""},
      {request({}, "release"), ""},
      {request({kIdA}, " \u00a0"), "quillet:statusNotSelected"},
      {request({kIdA}, "upload"), "quillet:statusNeedsDestination"},
      {blank_subjects, "quillet:statusNeedsDestination"},
      {request({kIdA}, "planned"), "quillet:statusNeedsDestination"},
  };
  // Statuses the program computes cannot be set by hand; a subject is given so that a missing
  // destination cannot be the reason.
  for (const char* computed : {"release", "editorial", "aiGenerated", "not-uploaded", "upload-await"})
    cases.push_back({request({kIdA}, computed, {"S"}), "quillet:statusComputed"});
  for (const Case& c : cases) {
    Result<StatusUpdateResult> r = set_markers(c.request);
    if (c.error.empty()) {
      EXPECT_EQ(ok(std::move(r)), StatusUpdateResult{}) << c.request.marker_name;
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.request.marker_name;
    }
  }
  // Neither the catalog nor the disk may show a trace of the refused requests, so both are
  // checked.
  EXPECT_TRUE(stored(kIdA).empty());
  EXPECT_FALSE(fs::exists(media_ / "a.quillet"));
}

TEST_F(AssetStatusesTest, SetStoresOneMarkerPerSubjectAndPublishesEachOccurrence) {
  add_file(kIdA, "a.jpg");
  // The name and subjects are trimmed, blank subjects are dropped and exact repeats merge, while
  // case is kept apart. That leaves "Shutterstock" and "shutterstock", so two markers. The asset
  // is listed twice and both occurrences are counted; the unknown id is neither counted nor
  // reported.
  StatusMutationRequest r = request({kIdA, "missing", kIdA}, " upload\n", {" Shutterstock", "Shutterstock", "", "shutterstock"});
  // The lone subject is used only when the list has nothing left, so this one must not show up in
  // the stored markers.
  r.subject = "Ignored";
  r.at = "2024-01-01T00:00:00.000Z";
  r.account_label = " acc ";
  r.data = *json::parse_json_value(R"({"x":1})");
  EXPECT_EQ(ok(set_markers(r)), (StatusUpdateResult{2, {}}));
  const std::vector<QuilletSidecarMarker> expected = {
      marker("upload", "Shutterstock", "2024-01-01T00:00:00.000Z", *r.data, "acc"),
      marker("upload", "shutterstock", "2024-01-01T00:00:00.000Z", *r.data, "acc")};
  EXPECT_EQ(stored(kIdA), expected);
  // The sidecar has to hold the same markers in the same order as the catalog.
  EXPECT_EQ(ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(media_ / "a.quillet")).markers, expected);

  // The lone subject when no subjects are left; a name without a definition is
  // stored without subject unless subjects are given.
  r = request({kIdA}, "upload", {" "});
  r.subject = " Pond5 ";
  ok(set_markers(r));
  // "mine" has no definition, so no destination is demanded, unlike for "upload".
  ok(set_markers(request({kIdA}, "mine")));
  ok(set_markers(request({kIdA}, "mine", {"X"})));
  const auto now = stored(kIdA);
  // Two markers from the first request, then Pond5 and the two called "mine" make five. New
  // markers go to the end, so the positions below are fixed.
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[2].subject, "Pond5");
  EXPECT_EQ(now[2].at->size(), 24u) << *now[2].at;  // now, with milliseconds and "Z"
  EXPECT_EQ(now[3].name, "mine");
  EXPECT_EQ(now[3].subject, std::nullopt);
  EXPECT_EQ(now[4].subject, "X");
}

TEST_F(AssetStatusesTest, SetUpdatesAStoredMarkerInPlaceKeepingWhatIsNotGiven) {
  add_file(kIdA, "a.jpg");
  const json::Value data = *json::parse_json_value(R"({"n":1})");
  // The second marker is there to show that neighbours keep their place and content, even a time
  // that is not a valid date.
  markers(kIdA, {marker("accept", "S", "2020-01-01T00:00:00Z", data, "L"), marker("custom", std::nullopt, "t")});
  StatusMutationRequest r = request({kIdA}, "accept", {"S"});
  r.at = "2024-01-01T00:00:00.000Z";
  r.data = json::Value();  // null counts as absent
  // A blank label counts as not given, so the stored "L" stays. Of the stored values only the time
  // changes in this round.
  r.account_label = "  ";
  ok(set_markers(r));
  EXPECT_EQ(stored(kIdA), (std::vector<QuilletSidecarMarker>{marker("accept", "S", "2024-01-01T00:00:00.000Z", data, "L"),
                                                             marker("custom", std::nullopt, "t")}));
  // Values that are given replace the stored ones. Name and subject are unchanged, so the same
  // marker is updated and no second one appears.
  r.data = json::Value("new");
  r.account_label = "M";
  ok(set_markers(r));
  EXPECT_EQ(stored(kIdA)[0], marker("accept", "S", "2024-01-01T00:00:00.000Z", json::Value("new"), "M"));
}

TEST_F(AssetStatusesTest, RemoveTouchesOnlyAssetsThatLoseAMarker) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // The same name with and without a subject, and one name with two subjects, show that a removal
  // matches on both.
  markers(kIdA, {marker("release", std::nullopt, std::nullopt), marker("release", "S", std::nullopt),
                 marker("upload", "S", std::nullopt), marker("upload", "T", std::nullopt)});
  // Computed statuses can be removed; without subjects only subject-less markers go.
  EXPECT_EQ(ok(remove_markers(request({kIdA, kIdB, "missing"}, " release"))),
            (StatusUpdateResult{1, {}}));
  // A sidecar appears for the asset that lost a marker and not for the one that had nothing to
  // lose.
  EXPECT_TRUE(fs::exists(media_ / "a.quillet"));
  EXPECT_FALSE(fs::exists(media_ / "b.quillet"));
  // Removing needs a destination for the same statuses as setting does, so nothing is removed
  // here.
  EXPECT_EQ(remove_markers(request({kIdA}, "upload")).error(), "quillet:statusNeedsDestination");
  // "U" matches no marker and is no error. The count is of assets, not of subjects.
  EXPECT_EQ(ok(remove_markers(request({kIdA}, "upload", {"S", "U"}))), (StatusUpdateResult{1, {}}));
  // The marker for "S" went in the step before, so neither asset changes and the result stays
  // empty.
  EXPECT_EQ(ok(remove_markers(request({kIdA, kIdB}, "upload", {"S"}))), StatusUpdateResult{});
  EXPECT_EQ(stored(kIdA), (std::vector<QuilletSidecarMarker>{marker("release", "S", std::nullopt),
                                                             marker("upload", "T", std::nullopt)}));
}

TEST_F(AssetStatusesTest, APublishFailureIsListedAndTheMarkerStays) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  // The version number makes the existing sidecar count as newer, so publishing to it is refused.
  test::write_text(media_ / "a.quillet", "{\"version\":2}");
  const StatusUpdateResult result = ok(set_markers(request({kIdA, kIdB}, "mine")));
  // The second asset is published although the first one failed, so one failure does not stop the
  // batch.
  EXPECT_EQ(result.updated_count, 1u);
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"a.jpg: quillet:profileNewer|" + (media_ / "a.quillet").string()});
  // The marker is kept in the catalog for both assets; a failed publish does not undo the stored
  // change.
  EXPECT_EQ(stored(kIdA).size(), 1u);
  EXPECT_EQ(stored(kIdB).size(), 1u);
  // No file name is supplied for the failed asset, so its message starts with the id. The entry
  // without an error is the one counted as updated.
  EXPECT_EQ(summarize_status_update({{"gone", "boom"}, {kIdB, std::nullopt}}, {}),
            (StatusUpdateResult{1, {"gone: boom"}}));
}

TEST_F(AssetStatusesTest, DefinitionChangesRepublishEveryOtherSidecarAndNameTheOfflineOne) {
  add_file(kIdA, "a.jpg");
  // The file has a folder of its own, so removing that folder takes just this asset offline.
  add_file(kIdB, "gone/b.jpg");
  add_file(kIdC, "c.jpg");
  fs::remove_all(media_ / "gone");  // offline: its folder is not there
  models::StatusDefinition mine;
  mine.name = " mine ";  // stored as received
  // Marks the definition as a system one, which is why deleting it is refused further down.
  mine.is_system = true;
  Result<models::StatusDefinition> saved = save_status_definition(services(), mine);
  // The save reports an error although the definition is stored and the reachable sidecars are
  // written. An error here does not mean that nothing has changed.
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind(std::string(kIdB) + ": ", 0), 0u) << saved.error();
  // The message starts with the id of the offline asset and contains no " | ", so no further entry
  // follows it.
  EXPECT_EQ(saved.error().find(" | "), std::string::npos) << saved.error();
  EXPECT_TRUE(fs::exists(media_ / "a.quillet"));
  EXPECT_TRUE(fs::exists(media_ / "c.quillet"));
  const auto definitions = ok(db::list_status_definitions(pool()));
  // The whole definition is compared, so the blanks around the name must have survived.
  EXPECT_NE(std::find(definitions.begin(), definitions.end(), mine), definitions.end());
  EXPECT_EQ(delete_status_definition(services(), " mine ").error(), "quillet:statusSystemDelete");

  // Unknown name: nothing deleted, every sidecar still republished.
  fs::remove(media_ / "c.quillet");
  // Deleting an unknown name is no error in itself; what is reported is the offline asset again.
  EXPECT_EQ(delete_status_definition(services(), "unknown").error().rfind(std::string(kIdB) + ": ", 0), 0u);
  EXPECT_TRUE(fs::exists(media_ / "c.quillet"));

  // A pending recovery: the definition is stored, no sidecar is written.
  fs::remove(media_ / "c.quillet");
  fs::create_directories(services().profile().compound_recovery_dir() / "t");
  // The file is cut-off JSON on purpose: a journal that cannot be read is still enough to block
  // file changes.
  test::write_text(services().profile().compound_recovery_dir() / "t" / "journal.json", "[");
  mine.name = "later";
  saved = save_status_definition(services(), mine);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("Filesystem mutation is blocked by ", 0), 0u) << saved.error();
  EXPECT_FALSE(fs::exists(media_ / "c.quillet"));
  // One definition more than before shows that the catalog change is committed although the
  // republish was blocked.
  EXPECT_EQ(ok(db::list_status_definitions(pool())).size(), definitions.size() + 1);
}

TEST_F(AssetStatusesTest, ChangesStayNotedForTheNextStartUntilTheirRepublishHasRun) {
  add_file(kIdA, "a.jpg");
  add_file(kIdB, "b.jpg");
  std::vector<sidecars::quillet_sidecar::RepublishJournalEntry> at_commit;
  // Runs right after the catalog commit and copies the journal as it is on disk at that moment.
  // This shows that the note was written before the commit and not after it. The list is captured
  // by reference, so it must outlive the calls below.
  ctx().journal.state.after_commit = [&] { at_commit = journal_on_disk(); };

  // The whole batch in one entry, written before its one commit.
  ok(set_markers(request({kIdB, kIdA}, "mine")));
  ASSERT_EQ(at_commit.size(), 1u);
  // The request names the second asset first, yet the entry lists them the other way round, so its
  // order is not that of the request.
  EXPECT_EQ(at_commit[0].asset_ids, (std::vector<std::string>{kIdA, kIdB}));
  // Once the republish has run the note is gone, so the next start has nothing to repeat.
  EXPECT_TRUE(journal_on_disk().empty());

  // A definition reaches every sidecar.
  at_commit.clear();
  models::StatusDefinition mine;
  mine.name = "mine";
  mine.is_system = true;
  ok(save_status_definition(services(), mine));
  ASSERT_EQ(at_commit.size(), 1u);
  // The entry marks all assets instead of listing ids, because any sidecar may be affected by a
  // definition.
  EXPECT_TRUE(at_commit[0].all_assets);
  EXPECT_TRUE(journal_on_disk().empty());

  // Refused by the catalog before anything changed: nothing stays noted.
  EXPECT_EQ(delete_status_definition(services(), "mine").error(), "quillet:statusSystemDelete");
  EXPECT_TRUE(journal_on_disk().empty());

  // Committed, then refused by a pending recovery: the next start republishes.
  fs::create_directories(services().profile().compound_recovery_dir() / "t");
  test::write_text(services().profile().compound_recovery_dir() / "t" / "journal.json", "[");
  mine.name = "later";
  EXPECT_FALSE(save_status_definition(services(), mine).ok());
  // The entry is still there because its republish never ran, and it still covers all assets.
  const auto left = journal_on_disk();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].all_assets);
}

}  // namespace
}  // namespace quillet::catalog::statuses
