/*
 * Fixes the JSON written for asset status records and the order in which status markers are
 * ranked. Markers are compared by time as an instant, then by name, and the current pipeline
 * marker is the greatest one that qualifies. The JSON tests build records by hand and compare the
 * whole output, so key order and explicit nulls are part of what they check.
 */
#include "models/catalog/asset_status.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::models {
namespace {

// Builds a marker as if read from a stored file: the source is fixed, and computed, data and
// account label keep their defaults.
StatusMarker stored(std::string name, std::optional<std::string> at, std::string subject = "adobe") {
  StatusMarker m;
  m.marker_name = std::move(name);
  m.subject = std::move(subject);
  m.at = std::move(at);
  m.source = "ims-props";
  return m;
}

TEST(AssetStatusJson, EmptyAssetAndComputedReleaseMarker) {
  AssetStatus s;
  s.asset_id = "a1";
  EXPECT_EQ(json::to_json(s),
            R"({"assetId":"a1","destinations":[],"general":[],"computed":[],"hasExternalConflict":false})");
  StatusMarker release;
  release.marker_name = "release";
  // The count helper gives the marker's payload, written below as {"count":2}.
  release.data = release_count_data(2);
  release.computed = true;
  release.source = "computed";
  s.computed.push_back(release);
  DestinationStatus d;
  d.subject = "adobe";
  // Adding history does not set the current marker: the writer puts out null for it, as nothing
  // here assigned one.
  d.history = {stored("upload-await", std::nullopt)};
  s.destinations.push_back(d);
  EXPECT_EQ(json::to_json(s),
            R"({"assetId":"a1","destinations":[{"subject":"adobe","current":null,"history":[)"
            R"({"markerName":"upload-await","subject":"adobe","at":null,"data":null,"accountLabel":null,)"
            R"("computed":false,"source":"ims-props"}]}],"general":[],"computed":[{"markerName":"release",)"
            R"("subject":null,"at":null,"data":{"count":2},"accountLabel":null,"computed":true,)"
            R"("source":"computed"}],"hasExternalConflict":false})");
}

TEST(AssetStatusJson, SummaryCountAndFolderEntry) {
  // The marker count is a field of its own and is written as set. Here it is 3, though the subject
  // lists only two names.
  StatusSummary sum;
  sum.asset_id = "a";
  sum.current_by_subject = {{"adobe", "accept"}};
  sum.markers_by_subject = {{"adobe", {"accept", "upload"}}};
  sum.events_by_subject = {{"adobe", {{"upload", "2024-01-01T00:00:00Z", std::nullopt}}}};
  sum.marker_count = 3;
  EXPECT_EQ(json::to_json(sum),
            R"({"assetId":"a","currentBySubject":{"adobe":"accept"},"markersBySubject":{"adobe":)"
            R"(["accept","upload"]},"eventsBySubject":{"adobe":[{"markerName":"upload","at":)"
            R"("2024-01-01T00:00:00Z","accountLabel":null}]},"generalMarkers":[],"computed":[],)"
            R"("markerCount":3,"hasExternalConflict":false})");
  StatusCount c{"upload", std::nullopt, 2, std::nullopt, {{"main", 2}}};
  EXPECT_EQ(json::to_json(c),
            R"({"markerName":"upload","subject":null,"count":2,"newestAt":null,)"
            R"("accountLabels":[{"accountLabel":"main","count":2}]})");
  EXPECT_EQ(json::to_json(FolderEntry{"2024", "/p/2024", true}),
            R"({"name":"2024","fullPath":"/p/2024","hasSubfolders":true})");
}

TEST(MarkerOrder, CurrentPipelineMarker) {
  using Hist = std::vector<StatusMarker>;
  // A marker that is only awaiting upload does not count as a pipeline step, so a history with
  // nothing else has no current marker.
  EXPECT_EQ(current_pipeline_marker(Hist{stored("upload-await", "2024-01-01T00:00:00Z")}), std::nullopt);
  // The later time wins over both the greater name and the later place in the list: "accept" is
  // listed first and sorts before "upload", but is a day newer.
  Hist h = {stored("accept", "2024-01-02T00:00:00Z"), stored("upload", "2024-01-01T00:00:00Z")};
  EXPECT_EQ(current_pipeline_marker(h)->marker_name, "accept");
  // Without times the greater name wins.
  h = {stored("accept", std::nullopt), stored("upload", std::nullopt)};
  EXPECT_EQ(current_pipeline_marker(h)->marker_name, "upload");
  // Sub-second times order by instant: "...00.5Z" is after "...00Z".
  h = {stored("reject", "2024-01-01T10:00:00.5Z"), stored("submit", "2024-01-01T10:00:00Z")};
  // Comparing the time strings would get this wrong, since "." sorts before "Z". Falling back to
  // names would too, as "submit" is greater than "reject".
  EXPECT_EQ(current_pipeline_marker(h)->marker_name, "reject");
  // Equal markers: the last one.
  h = {stored("submit", "2024-01-01T10:00:00Z", "a"), stored("submit", "2024-01-01T10:00:00.000Z", "b")};
  // "10:00:00Z" and "10:00:00.000Z" are the same instant and the names match, so only position is
  // left to decide; the subject shows which one was taken.
  EXPECT_EQ(current_pipeline_marker(h)->subject, "b");

  // The offset has to be applied before comparing. 23:00 at -02:00 is 01:00 UTC the next day, an
  // hour after the upload, although its text carries the earlier date.
  Hist unsorted = {stored("upload", "2024-01-02T00:00:00Z"), stored("zeta", "not a time"),
                   stored("accept", "2024-01-01T23:00:00-02:00")};
  sort_in_marker_order(unsorted);
  EXPECT_EQ(unsorted[0].marker_name, "zeta");  // unreadable time first
  EXPECT_EQ(unsorted[1].marker_name, "upload");
  EXPECT_EQ(unsorted[2].marker_name, "accept");  // 2024-01-02T01:00:00Z
}

}  // namespace
}  // namespace quillet::models
