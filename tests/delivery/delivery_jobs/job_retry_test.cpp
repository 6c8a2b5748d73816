#include "delivery/delivery_jobs/job_retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using Assets = std::set<std::string>;

struct ItemSpec {
  std::string asset;
  std::string state;
  std::optional<std::string> upload_id = std::nullopt;
  std::optional<std::string> remote_id = std::nullopt;
  std::vector<std::string> errors = {};
};

models::DestinationJob job_of(std::string state, std::string operation, const std::vector<ItemSpec>& items,
                              std::string connector = "ss-up") {
  models::DestinationJob job;
  job.id = "j1";
  job.account_id = "acc";
  job.destination_id = "shutterstock";
  job.connector_id = std::move(connector);
  job.operation = std::move(operation);
  job.state = std::move(state);
  for (const ItemSpec& spec : items) {
    models::DestinationJobItem item;
    item.asset_id = spec.asset;
    item.state = spec.state;
    item.remote_upload_id = spec.upload_id;
    item.remote_asset_id = spec.remote_id;
    item.errors = spec.errors;
    job.items.push_back(item);
  }
  return job;
}

TEST(DestinationJobRetry, OnlyJobsEndedShortRetryTheirUnfinishedAssets) {
  for (const char* state : {"uploaded", "submitted", "ready_for_submit", "queued", "running"})
    EXPECT_EQ(test::error_of(retryable_destination_items(job_of(state, "upload", {{"a", "failed"}}))),
              "quillet:destinationRetryUnavailable")
        << state;
  EXPECT_EQ(test::error_of(retryable_destination_items(
                job_of("failed", "upload", {{"a", "uploaded"}, {"b", "skipped_stock_policy"}}))),
            "quillet:destinationRetryUnavailable");
  EXPECT_EQ(*retryable_destination_items(
                job_of("partially_completed", "upload", {{"a", "uploaded"}, {"b", "failed"}, {"c", "queued"}})),
            (std::vector<std::string>{"b", "c"}));
  // Each operation's own goal: an uploaded file is not yet a submitted one.
  EXPECT_EQ(*retryable_destination_items(job_of("failed", "submit", {{"a", "uploaded"}, {"b", "submitted"}})),
            (std::vector<std::string>{"a"}));
  EXPECT_TRUE(item_state_satisfies_operation("prepare", "metadata_saved"));
  EXPECT_TRUE(item_state_satisfies_operation("inspect", "ready_for_walkthrough"));
  EXPECT_FALSE(item_state_satisfies_operation("inspect", "uploaded"));
}

TEST(DestinationJobRetry, AssetsThatMayExistAtTheAgencyAreFoundNotSentAgain) {
  const std::vector<ItemSpec> items{
      {"queued", "queued"},
      {"blocked", "blocked"},
      {"ready", "ready_for_upload"},
      {"failed", "failed"},
      {"remote", "queued", std::nullopt, "R-1"},
      {"cancelled", "failed", std::nullopt, std::nullopt, {"connector_cancelled", "retry_remote_asset_not_found"}},
      {"done", "uploaded", "U-9"},
  };
  EXPECT_EQ(collect_existing_only_assets(job_of("failed", "upload", items)),
            (Assets{"failed", "remote", "cancelled"}));
  EXPECT_EQ(collect_existing_only_assets(job_of("failed", "upload", items, "adobe-stock-api")),
            (Assets{"failed", "remote"}));
  const auto ids = retry_upload_ids(job_of("failed", "upload", items));
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"remote", "R-1"}, {"done", "U-9"}}));
}

TEST(DestinationJobRetry, TheOldRunDocumentMustBeTheJobsOwn) {
  test::TempDir dir;
  const auto run = dir.path() / "run.json";
  models::DestinationJob job =
      job_of("failed", "upload", {{"a", "queued"}, {"b", "queued"}, {"s", "skipped_uploaded"}});
  job.run_path = run.string();
  auto with_assets = [](const std::string& assets, const std::string& tail = "") {
    return R"({"schema":"quillet-destination-run","version":2,"jobId":"j1","accountId":"acc",)"
           R"("destinationId":"shutterstock","operation":"upload","assets":[)" +
           assets + "]}" + tail;
  };
  struct Case {
    std::string name, text;
    std::optional<Assets> want;  // none: refused
  };
  const std::vector<Case> cases{
      {"existing-only entry", with_assets(R"({"assetId":"a","retryExistingOnly":true},{"assetId":"b"})", " \n"),
       Assets{"a"}},
      {"skipped item left out", with_assets(R"({"assetId":"a"},{"assetId":"b"})"), Assets{}},
      {"pending item left out", with_assets(R"({"assetId":"a"})"), std::nullopt},
      {"text after the value", with_assets(R"({"assetId":"a"},{"assetId":"b"})", " // note"), std::nullopt},
      {"repeated asset", with_assets(R"({"assetId":"a"},{"assetId":"a"},{"assetId":"b"})"), std::nullopt},
      {"unknown asset", with_assets(R"({"assetId":"a"},{"assetId":"b"},{"assetId":"x"})"), std::nullopt},
      {"flag not a boolean", with_assets(R"({"assetId":"a","retryExistingOnly":1},{"assetId":"b"})"), std::nullopt},
      {"another job's document",
       R"({"schema":"quillet-destination-run","version":2,"jobId":"j2","accountId":"acc",)"
       R"("destinationId":"shutterstock","operation":"upload","assets":[]})",
       std::nullopt},
      {"version 1",
       R"({"schema":"quillet-destination-run","version":1,"jobId":"j1","accountId":"acc",)"
       R"("destinationId":"shutterstock","operation":"upload","assets":[{"assetId":"a"},{"assetId":"b"}]})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    test::write_text(run, c.text);
    Result<Assets> got = load_retry_run_document(job);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(test::error_of(got), "quillet:destinationRetryUnavailable") << c.name;
    }
  }
  std::filesystem::remove(run);
  EXPECT_EQ(test::error_of(load_retry_run_document(job)), "quillet:destinationRetryUnavailable");
  // Inspect jobs ignore the document; jobs that never got one go by their items.
  job.operation = "inspect";
  EXPECT_EQ(*load_retry_run_document(job), Assets{});
  job.operation = "upload";
  job.run_path.reset();
  job.items[0].state = "failed";
  EXPECT_EQ(*load_retry_run_document(job), Assets{"a"});
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
