/*
 * Checks how a request for an automation job is read from JSON, validated and stored, and how much
 * free disk space its assets call for. The fixture keeps twelve catalog rows, a1 to a12, and
 * matching records in the same order, so a test can pass a prefix of the records as what a lookup
 * found. Refusals are judged by their error text and by the row count staying at zero. The space
 * check gets its figures from a probe set in the services, so the real disk plays no part.
 */
#include "ai/automation_jobs/job_creation.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ai/automation_jobs/jobs_test_support.h"
#include "db/repository/asset_test_support.h"
#include "lib/json/codec.h"

namespace quillet::ai::automation_jobs {
namespace {

namespace fs = std::filesystem;
using db::testing::int_of;
using db::testing::ok;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Builds a record only; no file is written at its path, so the estimates have to come from the
// size, type and duration given here.
models::Asset asset_of(const std::string& id, models::AssetType type, std::int64_t size,
                       std::optional<std::int64_t> duration_ms = std::nullopt) {
  models::Asset a = db::testing::asset_at(id, "/media", "/media/" + id + ".bin", type);
  a.file_size = size;
  a.duration_ms = duration_ms;
  return a;
}

// Both ends are included: ids(1, 3) gives a1, a2, a3.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int n = from; n <= to; ++n) out.push_back("a" + std::to_string(n));
  return out;
}

class AutomationJobCreation : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    // An override replaces the fixture's own set-up, so it has to be called, and before add_asset
    // uses the fixture.
    RepositoryFixture::SetUp();
    for (const std::string& id : ids(1, 12)) {
      add_asset(id);
      assets_.push_back(asset_of(id, models::AssetType::Image, 10));
    }
  }
  std::int64_t job_rows() { return int_of(db_, "SELECT count(*) FROM automation_jobs"); }
  std::vector<models::Asset> assets_;
};

TEST_F(AutomationJobCreation, RequestsThatAreRefusedStoreNothing) {
  struct Case {
    std::string name;
    AutomationJobRequest request;
    std::size_t found;  // how many of the assets the lookup found
    std::string error;
  };
  // Each case breaks one rule. The repeated id lies inside the batch of 3; the connector of two
  // spaces is empty once trimmed; the last case asks for a1 to a10 while the records stop at a9.
  const std::vector<Case> cases = {
      {"batch 0", {ids(1, 3), 0, "x"}, 12, "automation.batch_size_must_be_1_to_10"},
      {"batch 11", {ids(1, 12), 11, "x"}, 12, "automation.batch_size_must_be_1_to_10"},
      {"too few ids", {ids(1, 4), 5, "x"}, 12, "automation.not_enough_selected_assets"},
      {"repeated id", {{"a1", "a2", "a1"}, 3, "x"}, 12, "automation.duplicate_asset"},
      {"inner blank", {ids(1, 2), 2, "my connector"}, 12, "automation.invalid_connector_id"},
      {"empty connector", {ids(1, 2), 2, "  "}, 12, "automation.invalid_connector_id"},
      {"slash", {ids(1, 2), 2, "../x"}, 12, "automation.invalid_connector_id"},
      {"one missing", {ids(1, 10), 10, "x"}, 9, "automation.selection_changed: expected 10, found 9 indexed assets"},
  };
  for (const Case& c : cases) {
    const std::vector<models::Asset> found(assets_.begin(), assets_.begin() + static_cast<std::ptrdiff_t>(c.found));
    auto created = insert_validated_automation_job(services(), c.request, found);
    ASSERT_FALSE(created.ok()) << c.name;
    EXPECT_EQ(created.error(), c.error) << c.name;
  }
  // Counted once after the loop: a row left by any of the cases would show.
  EXPECT_EQ(job_rows(), 0);
}

TEST_F(AutomationJobCreation, TheJobTakesTheFirstBatchWithAFreshTokenPerItem) {
  // A repeated id after the batch does not matter.
  std::vector<std::string> requested = ids(1, 11);
  requested.push_back("a1");
  // Of the twelve ids the first ten are taken; a11 and the second a1 fall outside the batch. The
  // connector id is stored without its outer spaces, and a dot, an underscore and digits are
  // allowed in it.
  const CreatedJob created = ok(insert_validated_automation_job(services(), {requested, 10, " my.connector_1 "}, assets_));
  const AutomationJob stored = quillet::test::stored_job(pool(), created.job.id);
  // The returned job and the one read back have to agree in full, since preparation goes on with
  // the returned one.
  EXPECT_EQ(stored, created.job);
  EXPECT_EQ(stored.connector_id, "my.connector_1");
  EXPECT_FALSE(stored.connector_version);
  EXPECT_EQ(stored.state, "preparing");
  EXPECT_EQ(stored.kind, "metadata");
  EXPECT_TRUE(std::regex_match(stored.created_at_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << stored.created_at_utc;
  // Both sizes are asserted before the loop indexes the two lists side by side.
  ASSERT_EQ(stored.items.size(), 10u);
  ASSERT_EQ(created.assets.size(), 10u);
  std::set<std::string> tokens;
  for (std::size_t n = 0; n < 10; ++n) {
    const AutomationJobItem& item = stored.items[n];
    EXPECT_EQ(item.asset_id, "a" + std::to_string(n + 1));
    EXPECT_EQ(created.assets[n].id, item.asset_id);
    EXPECT_EQ(item.state, "queued");
    EXPECT_TRUE(std::regex_match(item.identity_token, std::regex("QL-AI-[0-9a-f]{32}"))) << item.identity_token;
    tokens.insert(item.identity_token);
  }
  // A set drops duplicates, so ten entries mean that no two items share a token.
  EXPECT_EQ(tokens.size(), 10u);
}

TEST(AutomationJobRequestJson, ConnectorDefaultsInBothForms) {
  // The unknown key is ignored, and the absent connector takes the default.
  const auto object = json::from_text<AutomationJobRequest>(R"({"assetIds":["a"],"batchSize":1,"extra":true})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->connector_id, "gemini-web");
  // The array form goes by position: ids, batch size, then the connector, which may be left out.
  const auto array = json::from_text<AutomationJobRequest>(R"([["a","b"],2])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, (AutomationJobRequest{{"a", "b"}, 2, "gemini-web"}));
  // A connector of the wrong type is an error and does not fall back to the default; a negative
  // batch size is refused while reading.
  EXPECT_FALSE(json::from_text<AutomationJobRequest>(R"({"assetIds":["a"],"batchSize":1,"connectorId":5})").ok());
  EXPECT_FALSE(json::from_text<AutomationJobRequest>(R"({"assetIds":["a"],"batchSize":-1})").ok());
}

TEST(AutomationDiskEstimate, RequiredBytes) {
  using models::AssetType;
  struct Case {
    std::string name;
    std::vector<models::Asset> assets;
    std::uint64_t required;
  };
  std::vector<models::Asset> ten_videos;
  for (int n = 0; n < 10; ++n) ten_videos.push_back(asset_of("v", AssetType::Video, 200 * kMiB));
  // The figures fit a sum over the items plus a reserve of one fifth, at least 256 MiB. The 5 MiB
  // photo counts as 32 MiB, giving 288 MiB; the 2000 MiB photo gives 2000 + 400. Ten videos
  // without a duration count 256 MiB each: 2560 + 512 = 3072 MiB. The 60 s video adds 19,350,000
  // bytes to the 288 MiB, and a negative duration adds nothing. Two INT64_MAX sizes still fit in
  // 64 unsigned bits, the third does not, so the sum stops at the maximum.
  const std::vector<Case> cases = {
      {"5 MiB photo", {asset_of("p", AssetType::Image, 5 * kMiB)}, 301989888},
      {"60 s video", {asset_of("v", AssetType::Video, 10 * kMiB, 60000)}, 321339888},
      {"negative duration", {asset_of("v", AssetType::Video, 1, -5)}, 32 * kMiB + 256 * kMiB},
      {"large photo", {asset_of("p", AssetType::Image, 2000 * kMiB)}, 2400 * kMiB},
      {"ten videos without duration", ten_videos, 3221225472},
      {"vector and unknown", {asset_of("s", AssetType::Vector, 900 * kMiB), asset_of("u", AssetType::Unknown, 9)},
       256 * kMiB},
      {"huge sizes saturate", {asset_of("p", AssetType::Image, INT64_MAX), asset_of("q", AssetType::Image, INT64_MAX),
                               asset_of("r", AssetType::Image, INT64_MAX)},
       UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(required_free_bytes(c.assets), c.required) << c.name;
}

TEST_F(AutomationJobCreation, FreeSpaceIsCheckedOnTheNearestExistingFolder) {
  const std::vector<models::Asset> photo = {asset_of("p", models::AssetType::Image, 5 * kMiB)};
  fs::path asked;
  // One byte less than the 288 MiB the photo needs. The probe refers to this variable, so changing
  // it later changes the answer.
  std::uint64_t free = 301989887;
  services().shared<FreeSpaceProbe>().set([&](const fs::path& folder) -> Result<std::uint64_t> {
    asked = folder;
    return free;
  });
  const Status refused = check_free_disk_space(services(), photo);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "quillet:automationInsufficientSpace|available=301989887; required=301989888");
  // Neither the inputs folder nor its "cache" parent exists yet: the data root answers.
  EXPECT_EQ(asked, dir_.path());
  // Exactly the required amount is enough.
  free = 301989888;
  EXPECT_TRUE(check_free_disk_space(services(), photo).ok());

  // With the inputs folder in place it is the one asked, so the error names it and not the data
  // root. A probe that fails refuses the job; its own message is not passed on.
  fs::create_directories(services().profile().automation_inputs_dir());
  services().shared<FreeSpaceProbe>().set([](const fs::path&) -> Result<std::uint64_t> { return fail("no"); });
  const Status unreadable = check_free_disk_space(services(), photo);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            "quillet:automationDiskSpaceRead|" + services().profile().automation_inputs_dir().string());
}

}  // namespace
}  // namespace quillet::ai::automation_jobs
