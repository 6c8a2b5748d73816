#include "delivery/delivery_jobs/kept_markers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::delivery::delivery_jobs {
namespace {

KeptDeliveryMarker kept_marker(const std::string& asset, const std::string& name, const std::string& job = "j") {
  return {job, asset, "shutterstock", name, json::Value(), "Main"};
}

std::vector<std::string> kept_of(const KeptDeliveryMarkers& kept) {
  std::vector<std::string> out;
  for (const KeptDeliveryMarker& m : kept.kept()) out.push_back(m.job_id + "/" + m.asset_id + "/" + m.name);
  return out;
}

// One writer at a time: the first marker kept while none is at work starts one,
// which ends only once nothing is kept; the next marker starts another, and the
// one it followed has nothing left to do.
TEST(KeptDeliveryMarkers, OneWriterAtATimeUntilNothingIsKept) {
  KeptDeliveryMarkers kept;
  EXPECT_EQ(kept.keep(kept_marker("a", "upload")), std::optional<std::uint64_t>(1));
  EXPECT_EQ(kept.keep(kept_marker("a", "upload")), std::nullopt);  // kept already
  EXPECT_EQ(kept.keep(kept_marker("a", "submit")), std::nullopt);  // writer 1 is at work
  EXPECT_EQ(kept.keep(kept_marker("a", "upload", "k")), std::nullopt);
  EXPECT_EQ(kept_of(kept), (std::vector<std::string>{"j/a/upload", "j/a/submit", "k/a/upload"}));
  kept.move_to_back("j", "a", "upload");
  EXPECT_EQ(kept_of(kept), (std::vector<std::string>{"j/a/submit", "k/a/upload", "j/a/upload"}));
  EXPECT_FALSE(kept.finish_if_empty(1));

  kept.forget("j", "a", "upload");
  kept.forget("k", "a", "upload");
  kept.forget("j", "a", "submit");
  EXPECT_TRUE(kept.finish_if_empty(1));
  EXPECT_EQ(kept.keep(kept_marker("b", "upload")), std::optional<std::uint64_t>(2));
  EXPECT_TRUE(kept.finish_if_empty(1));
  EXPECT_FALSE(kept.finish_if_empty(2));
  EXPECT_EQ(kept.keep(kept_marker("c", "upload")), std::nullopt);
}

// The asset's kept markers read as catalog markers of the destination.
TEST(KeptDeliveryMarkers, AnAssetsMarkersNameTheirDestination) {
  KeptDeliveryMarkers kept;
  kept.keep({"j", "a", "adobestock", "submit", json::Value(json::Object{{"mid", json::Value(std::int64_t{5})}}), "Main"});
  kept.keep(kept_marker("b", "upload"));
  const std::vector<models::ImsMarker> markers = kept.markers_of("a");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].name, "submit");
  EXPECT_EQ(markers[0].subject, std::optional<std::string>("adobestock"));
  EXPECT_EQ(markers[0].data, json::Value(json::Object{{"mid", json::Value(std::int64_t{5})}}));
  EXPECT_TRUE(kept.markers_of("c").empty());
}

// A writer's hold lives until the next writer's comes; one handed over by a writer
// that a newer one has followed goes at once.
TEST(KeptDeliveryMarkers, AWritersHoldLivesUntilTheNextOnesComes) {
  KeptDeliveryMarkers kept;
  int let_go = 0;
  auto hold = [&let_go] { return std::shared_ptr<const void>(&let_go, [&let_go](const void*) { ++let_go; }); };
  ASSERT_TRUE(kept.keep(kept_marker("a", "upload")));
  kept.hold(1, hold());
  EXPECT_EQ(let_go, 0);
  kept.forget("j", "a", "upload");
  ASSERT_TRUE(kept.finish_if_empty(1));
  ASSERT_TRUE(kept.keep(kept_marker("a", "upload")));
  kept.hold(1, hold());  // late: writer 2 is at work
  EXPECT_EQ(let_go, 1);
  kept.hold(2, hold());
  EXPECT_EQ(let_go, 2);  // writer 1's
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
