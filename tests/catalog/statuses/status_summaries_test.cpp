// Status views folded per stock agency.

#include "catalog/statuses/status_summaries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/statuses/asset_statuses.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "models/catalog/stock_definition.h"

namespace quillet::catalog::statuses {
namespace {

using db::testing::exec_ok;
using db::testing::ok;
using models::StatusEvent;
using models::StatusMarker;
using Names = std::vector<std::string>;

// Builds a marker without a subject: the second field stays empty because destination() fills it
// in, while markers put straight into the general or computed lists have to stay without one. The
// time is kept as raw text, so a test can pass an unreadable one such as "never".
StatusMarker stored(std::string name, std::optional<std::string> at, std::optional<std::string> label = std::nullopt) {
  return StatusMarker{std::move(name), std::nullopt, std::move(at), json::Value(), std::move(label), false, "ims-props"};
}

// Builds the view of one raw subject. Its current marker is worked out from the history instead of
// being passed in, so a test cannot state a current marker that its own history contradicts.
models::DestinationStatus destination(std::string subject, std::vector<StatusMarker> history) {
  models::DestinationStatus d;
  d.subject = std::move(subject);
  for (auto& m : history) m.subject = d.subject;
  d.history = std::move(history);
  // Reads d.history and not the parameter, which the line above has moved from; swapping the two
  // lines would derive the current marker from an empty history.
  d.current = models::current_pipeline_marker(d.history);
  return d;
}

// Two stocks reached in different ways: pond5 by name, current subject and a padded alias,
// shutterstock by its name alone. The padding in " P5 " matters, since the test below expects the
// bare subject "P5" to land on pond5. Nothing here matches "unknown", which leaves that subject
// unfolded.
models::StockAliasMap aliases() {
  models::StockDefinition pond;
  pond.name = "pond5";
  pond.current_subject = "Pond5";
  pond.aliases = {" P5 "};
  models::StockDefinition shutter;
  shutter.name = "shutterstock";
  return models::build_stock_alias_map({pond, shutter});
}

// Folds a hand-built view without a database. Six raw subjects become four keys: P5 and Pond5 join
// under pond5, both spellings of Shutterstock under shutterstock, while Unknown and unknown stay
// apart because a subject that matches no stock keeps its exact spelling.
TEST(StatusSummary, FoldsDestinationsByStock) {
  models::AssetStatus status;
  status.asset_id = "a";
  status.has_external_conflict = true;
  // Destinations come ordered by raw subject, as the status view gives them.
  status.destinations = {
      destination("P5", {stored("upload", "2024-05-01T10:00:00Z", "first")}),
      destination("Pond5", {stored("upload", "2024-05-01T10:00:00Z", "second")}),
      destination("Shutterstock", {stored("upload", "2024-05-01T10:00:00Z")}),
      destination("Unknown", {stored("not-uploaded", "2024-05-01T10:00:00Z")}),
      destination("shutterstock", {stored("note", "never"), stored("accept", "2024-05-01T12:00:00Z")}),
      destination("unknown", {stored("submit", std::nullopt)}),
  };
  // One name stands here twice and again among the computed ones, to show that general names are
  // made distinct and sorted, while computed names keep their given order and are not merged with
  // the general ones.
  status.general = {stored("editorial", std::nullopt), stored("custom", std::nullopt), stored("editorial", "x")};
  status.computed = {stored("release", std::nullopt), stored("editorial", std::nullopt)};

  const models::StatusSummary s = summarize_asset_status(status, aliases());
  EXPECT_EQ(s.asset_id, "a");
  EXPECT_TRUE(s.has_external_conflict);
  // The capitalised "Unknown" has no entry because "not-uploaded" does not count as a current
  // stage. For shutterstock the accept at 12:00 from one spelling beats the upload at 10:00 from
  // the other, so the choice is made over the joined history. "submit" shows that a marker without
  // a time can still be current.
  const std::map<std::string, std::string> current{
      {"pond5", "upload"}, {"shutterstock", "accept"}, {"unknown", "submit"}};
  EXPECT_EQ(s.current_by_subject, current);
  // Names are distinct and sorted within a key: the two pond5 uploads give a single "upload",
  // although both stay in the events. Names that are no current stage, such as "note" and
  // "not-uploaded", are listed too.
  const std::map<std::string, Names> names{{"pond5", {"upload"}},
                                           {"shutterstock", {"accept", "note", "upload"}},
                                           {"Unknown", {"not-uploaded"}},
                                           {"unknown", {"submit"}}};
  EXPECT_EQ(s.markers_by_subject, names);
  // Untimed first, then by time; of two equal times the first seen stays first.
  EXPECT_EQ(s.events_by_subject.at("shutterstock"),
            (std::vector<StatusEvent>{{"note", "never", std::nullopt},
                                      {"upload", "2024-05-01T10:00:00Z", std::nullopt},
                                      {"accept", "2024-05-01T12:00:00Z", std::nullopt}}));
  // Both uploads carry the same time, so the order of the destinations decides: "P5" comes before
  // "Pond5", which puts the label "first" ahead of "second".
  EXPECT_EQ(s.events_by_subject.at("pond5"),
            (std::vector<StatusEvent>{{"upload", "2024-05-01T10:00:00Z", "first"},
                                      {"upload", "2024-05-01T10:00:00Z", "second"}}));
  EXPECT_EQ(s.general_markers, (Names{"custom", "editorial"}));
  EXPECT_EQ(s.computed, (Names{"release", "editorial"}));
  // Seven markers from the destinations plus three general ones. Repeated names count each time,
  // so the two "editorial" entries add two.
  EXPECT_EQ(s.marker_count, 10u);  // computed ones never count
}

class StatusSummariesTest : public db::testing::RepositoryFixture {};

// Runs the whole path from stored rows to JSON. The two spellings of Shutterstock must join under
// the stock's name, which needs the stock definitions the catalog itself holds, as no alias map is
// passed in.
TEST_F(StatusSummariesTest, ReadsTheCatalogsStocksAndSkipsUnknownIds) {
  EXPECT_TRUE(ok(compute_status_summaries(pool(), {})).empty());
  add_asset("a");
  ok(db::replace_asset_markers(
      pool(), {db::AssetMarkerUpdate{"a",
                                     {{"upload", "Shutterstock", "2024-05-01T10:00:00Z", json::Value(), std::nullopt},
                                      {"accept", "shutterstock", "2024-05-01T12:00:00Z", json::Value(), "acc"}}}}));
  // The answer follows the requested ids one by one: an id without an asset yields no entry, and a
  // repeated id yields one entry per occurrence, hence two from three. Callers therefore cannot
  // match results to ids by index.
  const auto summaries = ok(compute_status_summaries(pool(), {"a", "none", "a"}));
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(json::to_json(summaries[0]),
            R"({"assetId":"a","currentBySubject":{"shutterstock":"accept"},)"
            R"("markersBySubject":{"shutterstock":["accept","upload"]},)"
            R"("eventsBySubject":{"shutterstock":[{"markerName":"upload","at":"2024-05-01T10:00:00Z","accountLabel":null},)"
            R"({"markerName":"accept","at":"2024-05-01T12:00:00Z","accountLabel":"acc"}]},)"
            R"("generalMarkers":[],"computed":[],"markerCount":2,"hasExternalConflict":false})");
  EXPECT_EQ(summaries[1], summaries[0]);
}

// The summaries fold the stored markers straight from their rows; each must equal
// the summary of the asset's status view, whose destinations come one per raw
// subject, each in marker order.
TEST_F(StatusSummariesTest, FoldStoredRowsAsTheStatusViewsFoldThem) {
  // "b" gets no markers below, which covers an asset that exists but has nothing to fold.
  for (const char* id : {"a", "b", "c"}) add_asset(id);
  using M = models::QuilletSidecarMarker;
  const json::Value none;
  ok(db::replace_asset_markers(
      pool(), {db::AssetMarkerUpdate{
                   "a",
                   {
                       // The instant of the accept below: the name puts it after
                       // the accept, so it is current.
                       M{"upload", "shutterstock", "2024-05-01T12:00:00+00:00", none, std::nullopt},
                       M{"upload", "Shutterstock", "2024-05-01T10:00:00Z", none, "b"},
                       // The same instant as the one above, written otherwise; its
                       // subject sorts first byte for byte.
                       M{"upload", " SHUTTERSTOCK ", "2024-05-01T10:00:00.000Z", none, "a"},
                       M{"accept", "shutterstock", "2024-05-01T12:00:00Z", none, "late"},
                       // Unreadable times come first, equal to each other: as stored.
                       M{"note", "shutterstock", "never", none, std::nullopt},
                       M{"note", "shutterstock", "later", none, std::nullopt},
                       M{"favourite", std::nullopt, std::nullopt, none, std::nullopt},
                       M{"favourite", std::nullopt, "2024-01-01T00:00:00Z", none, std::nullopt},
                       M{"upload", std::nullopt, "2024-06-01T00:00:00Z", none, std::nullopt},  // no stock's
                       M{"Upload", "Pond5", "2024-05-02T00:00:00Z", none, std::nullopt},  // not the pipeline's
                       M{"submit", "pond5", std::nullopt, none, std::nullopt},
                       M{"reject", "Unknown", "2024-01-01T00:00:00Z", none, std::nullopt},
                       M{"x", "", std::nullopt, none, std::nullopt},  // an empty subject is still one
                   }},
               db::AssetMarkerUpdate{"c", {M{"b", std::nullopt, std::nullopt, none, std::nullopt},
                                           M{"a", std::nullopt, std::nullopt, none, std::nullopt}}}}));
  // The computed "editorial" of "c" comes from this common flag and not from a stored marker, so
  // the summaries must read the metadata besides the marker rows.
  models::CommonMetadata common;
  common.editorial = true;
  ok(db::upsert_common_metadata_row(pool(), "c", common));

  // "a" stands first and last with others between, so its rows have to serve two entries that are
  // not neighbours.
  const std::vector<std::string> ids{"a", "b", "c", "a"};
  const auto summaries = ok(compute_status_summaries(pool(), ids));
  ASSERT_EQ(summaries.size(), 4u);
  const models::StatusSummary& a = summaries[0];
  // For shutterstock, accept and upload fall on the same instant written in two ways, and the name
  // breaks the tie in favour of upload. For pond5 the untimed submit wins over the timed "Upload",
  // whose capital keeps it from being a pipeline name. The empty subject has only "x" and so gets
  // no entry.
  EXPECT_EQ(a.current_by_subject,
            (std::map<std::string, std::string>{{"Unknown", "reject"}, {"pond5", "submit"}, {"shutterstock", "upload"}}));
  // Sorting is byte by byte, which puts "Upload" before "submit". The empty subject keeps a key of
  // its own and does not slip into the general markers.
  EXPECT_EQ(a.markers_by_subject, (std::map<std::string, Names>{{"", {"x"}},
                                                                {"Unknown", {"reject"}},
                                                                {"pond5", {"Upload", "submit"}},
                                                                {"shutterstock", {"accept", "note", "upload"}}}));
  // "never" stays ahead of "later" because unreadable times keep their stored order and are not
  // compared as text. At 10:00 the subject with the leading space sorts first, so label "a"
  // precedes "b" although it was stored after it. At 12:00 the marker name decides.
  EXPECT_EQ(a.events_by_subject.at("shutterstock"),
            (std::vector<StatusEvent>{{"note", "never", std::nullopt},
                                      {"note", "later", std::nullopt},
                                      {"upload", "2024-05-01T10:00:00.000Z", "a"},
                                      {"upload", "2024-05-01T10:00:00Z", "b"},
                                      {"accept", "2024-05-01T12:00:00Z", "late"},
                                      {"upload", "2024-05-01T12:00:00+00:00", std::nullopt}}));
  EXPECT_EQ(a.events_by_subject.at("pond5"), (std::vector<StatusEvent>{{"submit", std::nullopt, std::nullopt},
                                                                      {"Upload", "2024-05-02T00:00:00Z", std::nullopt}}));
  // A marker without a subject is general even when its name is a pipeline one, so this "upload"
  // sets no current stage. The two "favourite" rows give one name.
  EXPECT_EQ(a.general_markers, (Names{"favourite", "upload"}));
  // Counts rows, not names: six for shutterstock, two for pond5, one each for "Unknown" and the
  // empty subject, and three general.
  EXPECT_EQ(a.marker_count, 13u);
  EXPECT_EQ(summaries[3], a);  // a repeat copies what the last occurrence takes over
  // An asset without markers still gets a summary with empty collections; it is not dropped like
  // an unknown id.
  EXPECT_EQ(json::to_json(summaries[1]),
            R"({"assetId":"b","currentBySubject":{},"markersBySubject":{},"eventsBySubject":{},)"
            R"("generalMarkers":[],"computed":[],"markerCount":0,"hasExternalConflict":false})");
  EXPECT_EQ(summaries[2].general_markers, (Names{"a", "b"}));
  EXPECT_EQ(summaries[2].computed, Names{"editorial"});

  // The view route needs the alias map handed to it, so it is built from the same stored
  // definitions. With another map the two routes could group subjects differently and the
  // comparison would prove nothing.
  const models::StockAliasMap stocks = models::build_stock_alias_map(ok(db::get_stock_definitions(pool())));
  const auto views = ok(compute_asset_statuses(pool(), ids));
  // Has to stop the test on a mismatch, as the loop below indexes both vectors with one counter.
  ASSERT_EQ(views.size(), summaries.size());
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(summarize_asset_status(views[i], stocks), summaries[i]) << i;

  // Also for an id repeated after a few hundred others, where the markers are
  // read in another chunk of ids.
  std::vector<std::string> far{"a"};
  // These ids have no assets, so they drop out of the results and serve only as distance between
  // the two occurrences of "a".
  for (int i = 0; i < 600; ++i) far.push_back("none" + std::to_string(i));
  far.push_back("a");
  const auto far_summaries = ok(compute_status_summaries(pool(), far));
  const auto far_views = ok(compute_asset_statuses(pool(), far));
  ASSERT_EQ(far_summaries.size(), 2u);
  ASSERT_EQ(far_views.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(summarize_asset_status(far_views[i], stocks), far_summaries[i]) << i;
}

// The reads behind the summaries run side by side; a catalog that fails several of
// them still reports the failure of the read that comes first: the definitions,
// the assets, the markers, and the stocks last.
TEST_F(StatusSummariesTest, OfSeveralFailingReadsTheFirstIsReported) {
  // The asset and its marker must exist before the updates below: an UPDATE that matches no row
  // would damage nothing, and the read would succeed.
  add_asset("a");
  ok(db::replace_asset_markers(pool(), {db::AssetMarkerUpdate{"a", {{"upload", "Shutterstock", std::nullopt,
                                                                     json::Value(), std::nullopt}}}}));
  const std::vector<std::string> ids{"a"};
  // The expected text is taken from the single read that fails, so the test fixes which failure is
  // reported and not its wording. An ASSERT in here leaves just the lambda; the steps after the
  // call still run.
  auto expect_failure = [&](const std::string& error) {
    const auto summaries = compute_status_summaries(pool(), ids);
    ASSERT_FALSE(summaries.ok());
    EXPECT_EQ(summaries.error(), error);
  };
  // The damage is done from the last read to the first and is not undone, so each step adds a
  // failure that must take over from those already present. X'41' stores a blob where the read
  // expects text.
  exec_ok(db_, "UPDATE stock_definitions SET title=X'41'");
  expect_failure(db::get_stock_definitions(pool()).error());
  exec_ok(db_, "UPDATE asset_ims_markers SET raw_json=X'41'");
  expect_failure(db::list_ims_markers_many(pool(), ids).error());
  // The status views must pick the same failure as the summaries while the stock definitions are
  // damaged as well.
  EXPECT_EQ(compute_asset_statuses(pool(), ids).error(), db::list_ims_markers_many(pool(), ids).error());
  exec_ok(db_, "UPDATE assets SET asset_type='x'");
  expect_failure(db::load_assets_by_ids(pool(), ids).error());
  EXPECT_EQ(compute_asset_statuses(pool(), ids).error(), db::load_assets_by_ids(pool(), ids).error());
  exec_ok(db_, "UPDATE status_definitions SET icon=X'41'");
  expect_failure(get_status_definitions(pool()).error());
}

}  // namespace
}  // namespace quillet::catalog::statuses
