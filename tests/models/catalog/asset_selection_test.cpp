/*
 * Exercises the small decisions made about catalog assets: which ids to work on, which member
 * record stands for a group, how preparation progress is reported, and when a destination job's
 * result may be applied again. The catalog query and the progress sink are passed in as callables,
 * so the tests use lambdas that count calls or fail on purpose.
 */
#include "models/catalog/asset_selection.h"

#include <gtest/gtest.h>

#include "lib/errors.h"
#include "lib/path_keys.h"

namespace quillet::models {
namespace {

TEST(SidecarAssetSelection, GivenIdsOrWholeCatalogSorted) {
  int queries = 0;
  auto catalog = [&]() -> Result<std::unordered_set<std::string>> {
    ++queries;
    return std::unordered_set<std::string>{"b", "a", "c", "ab"};
  };
  // A given list is returned as it is, with its order and its repeated "b". Sorting applies only
  // to ids taken from the catalog, whose set has no stable order.
  auto given = select_sidecar_asset_ids({"b", "a", "b"}, catalog);
  EXPECT_EQ(*given, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(queries, 0);  // the catalog is not asked
  EXPECT_EQ(*select_sidecar_asset_ids({}, catalog), (std::vector<std::string>{"a", "ab", "b", "c"}));

  auto empty = [] { return Result<std::unordered_set<std::string>>(std::unordered_set<std::string>{}); };
  EXPECT_TRUE(select_sidecar_asset_ids({}, empty)->empty());
  auto broken = []() -> Result<std::unordered_set<std::string>> { return fail_coded(err::dbOpen, "locked"); };
  auto failed = select_sidecar_asset_ids({}, broken);
  ASSERT_FALSE(failed.ok());
  // The query's failure is passed on with its code and message intact, not turned into an empty
  // selection.
  EXPECT_EQ(failed.error(), "quillet:dbOpen|locked");
}

// Fills in just the fields needed for grouping and ranking. The path must contain a slash for the
// file name to be cut after the last one.
Asset selection_member(std::string id, std::string path) {
  Asset a;
  a.id = std::move(id);
  a.full_path = path;
  a.file_name = path.substr(path.rfind('/') + 1);
  a.asset_type = AssetType::Image;
  a.basename_key = basename_key_of_str(path);
  return a;
}

TEST(ChooseGroupRecord, LogicalIdentityMatchedExactly) {
  std::vector<Asset> group = {selection_member("a", "/p/a/IMG.jpg"), selection_member("b", "/p/b/IMG.jpg")};
  // Without identity the ranking picks the id (the greater path).
  EXPECT_EQ(choose_group_record({}, "/p/IMG", group)->id, "b");
  EXPECT_EQ(choose_group_record({{"/p/IMG", "a"}}, "/p/IMG", group)->id, "a");
  EXPECT_EQ(choose_group_record({{"/p/img", "a"}}, "/p/IMG", group)->id, "b");  // case counts
  // An identity pointing at an id outside the group is ignored, and the ranking decides as if
  // there were none.
  EXPECT_EQ(choose_group_record({{"/p/IMG", "zzz"}}, "/p/IMG", group)->id, "b");
  // An empty group has no record to choose, so the result is empty.
  EXPECT_FALSE(choose_group_record({}, "k", {}));
}

TEST(StripPreparingProgress, EveryCallEmitsAndFailuresAreDropped) {
  struct Event {
    std::string phase;
    std::uint64_t completed, total;
    std::optional<std::string> file;
  };
  std::vector<Event> events;
  StripPreparingProgress progress([&](std::string_view phase, std::uint64_t completed,
                                      std::uint64_t total, const std::optional<std::string>& file) -> Status {
    events.push_back({std::string(phase), completed, total, file});
    // The sink fails on every call, yet three events are still expected: an error from one report
    // must not stop the next.
    return fail_coded(err::toolFailed, "window closed");
  });
  progress(0, 2, std::nullopt);
  progress(1, 2, "a.jpg");
  progress(2, 2, "b.eps");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].phase, "preparing");
  EXPECT_EQ(events[0].file, std::nullopt);
  EXPECT_EQ(events[2].completed, 2u);
  EXPECT_EQ(events[2].file, "b.eps");
  // Without a sink the object can still be called and does nothing.
  StripPreparingProgress silent(nullptr);
  silent(0, 0, std::nullopt);
}

// A finished-with-trouble state is not enough if the operation does not qualify, and the reverse.
// Both strings are compared case-sensitively, so "Failed" and "Upload" are refused.
TEST(DestinationJobReapply, OperationAndStateBothCount) {
  EXPECT_FALSE(destination_job_allows_result_reapply("inspect", "failed"));
  EXPECT_TRUE(destination_job_allows_result_reapply("submit", "ready_for_submit"));
  EXPECT_TRUE(destination_job_allows_result_reapply("prepare", "partially_completed"));
  EXPECT_FALSE(destination_job_allows_result_reapply("upload", "Failed"));
  EXPECT_FALSE(destination_job_allows_result_reapply("upload", "running"));
  EXPECT_FALSE(destination_job_allows_result_reapply("Upload", "failed"));
}

}  // namespace
}  // namespace quillet::models
