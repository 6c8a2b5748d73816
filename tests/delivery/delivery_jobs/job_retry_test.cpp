/*
 * Checks how a job that ended short is tried again without sending an asset twice. The first tests
 * feed in-memory jobs to the functions that pick the unfinished assets, find those that may
 * already be at the agency, and read the flags of the old run document. The fixture tests then run
 * the whole retry on stored jobs and look at the new job and the run document written for it. Both
 * the old job's rows and its document matter: the items tell what is unfinished, and the document
 * tells which assets were already limited to a search for an existing copy.
 */
#include "delivery/delivery_jobs/job_retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/destination/destination_jobs.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "delivery/delivery_jobs/job_creation.h"
#include "lib/json/parse.h"
#include "lib/read_file.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using Assets = std::set<std::string>;

// The defaults let a row state only what matters to it: an item with no ids from the agency and no
// errors.
struct ItemSpec {
  std::string asset;
  std::string state;
  std::optional<std::string> upload_id = std::nullopt;
  std::optional<std::string> remote_id = std::nullopt;
  std::vector<std::string> errors = {};
};

// The ids are fixed because the run document test writes the same "j1", "acc" and "shutterstock"
// into its text, and the two must agree. The job is never stored, so item ids stay unset.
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

// Two conditions must hold: the job ended as failed or partially completed, and at least one item
// falls short of the operation's goal. Missing either gives the same error.
TEST(DestinationJobRetry, OnlyJobsEndedShortRetryTheirUnfinishedAssets) {
  for (const char* state : {"uploaded", "submitted", "ready_for_submit", "queued", "running"})
    EXPECT_EQ(test::error_of(retryable_destination_items(job_of(state, "upload", {{"a", "failed"}}))),
              "quillet:destinationRetryUnavailable")
        << state;
  // The job failed, but one item is uploaded and the other skipped, so nothing is left to retry.
  EXPECT_EQ(test::error_of(retryable_destination_items(
                job_of("failed", "upload", {{"a", "uploaded"}, {"b", "skipped_stock_policy"}}))),
            "quillet:destinationRetryUnavailable");
  // Both the failed item and the one never reached come back, in item order.
  EXPECT_EQ(*retryable_destination_items(
                job_of("partially_completed", "upload", {{"a", "uploaded"}, {"b", "failed"}, {"c", "queued"}})),
            (std::vector<std::string>{"b", "c"}));
  // Each operation's own goal: an uploaded file is not yet a submitted one.
  EXPECT_EQ(*retryable_destination_items(job_of("failed", "submit", {{"a", "uploaded"}, {"b", "submitted"}})),
            (std::vector<std::string>{"a"}));
  // What counts as done depends on the operation: saved metadata completes a prepare, while an
  // uploaded file does not complete an inspect.
  EXPECT_TRUE(item_state_satisfies_operation("prepare", "metadata_saved"));
  EXPECT_TRUE(item_state_satisfies_operation("inspect", "ready_for_walkthrough"));
  EXPECT_FALSE(item_state_satisfies_operation("inspect", "uploaded"));
}

TEST(DestinationJobRetry, AssetsThatMayExistAtTheAgencyAreFoundNotSentAgain) {
  // Queued, blocked and ready items had not started, so they can simply be sent. A failed one may
  // have reached the agency before it broke off, and a known remote id speaks for a copy there
  // even when the item still reads "queued".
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
  // Same items, other connector: here the two errors on "cancelled" take it out of the set, so it
  // may be sent again.
  EXPECT_EQ(collect_existing_only_assets(job_of("failed", "upload", items, "adobe-stock-api")),
            (Assets{"failed", "remote"}));
  // Either kind of remote id will do: "remote" has just the asset id and "done" just the upload
  // id. The map is not narrowed to unfinished items, as "done" is in it.
  const auto ids = retry_upload_ids(job_of("failed", "upload", items));
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"remote", "R-1"}, {"done", "U-9"}}));
}

TEST(DestinationJobRetry, TheOldRunDocumentMustBeTheJobsOwn) {
  test::TempDir dir;
  const auto run = dir.path() / "run.json";
  models::DestinationJob job =
      job_of("failed", "upload", {{"a", "queued"}, {"b", "queued"}, {"s", "skipped_uploaded"}});
  // The job has two pending items, "a" and "b", and a skipped one, "s". The cases below turn on
  // which of them the document must list.
  job.run_path = run.string();
  // Its header agrees with job_of, so a case built with it can fail only through its assets or the
  // tail. The tail lands after the closing brace, to test what may follow the document.
  auto with_assets = [](const std::string& assets, const std::string& tail = "") {
    return R"({"schema":"quillet-destination-run","version":2,"jobId":"j1","accountId":"acc",)"
           R"("destinationId":"shutterstock","operation":"upload","assets":[)" +
           assets + "]}" + tail;
  };
  struct Case {
    std::string name, text;
    // An empty set and no set differ: the first is an accepted document without flagged assets,
    // the second a refusal.
    std::optional<Assets> want;  // none: refused
  };
  // Pending items must each be listed once and strangers not at all, but the skipped "s" may be
  // absent. Blanks after the document are accepted, other text is not. A flag of 1 is refused, not
  // read as true.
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
    // Each case overwrites the same file, so the job and its run path stay the same throughout.
    test::write_text(run, c.text);
    Result<Assets> got = load_retry_run_document(job);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(test::error_of(got), "quillet:destinationRetryUnavailable") << c.name;
    }
  }
  // Also clears the path for the link below, which could not be created over an existing file.
  std::filesystem::remove(run);
  EXPECT_EQ(test::error_of(load_retry_run_document(job)), "quillet:destinationRetryUnavailable");
  // The run folder is the connector's too: a link in the document's place, even to
  // a good document, is not followed.
  test::write_text(dir.path() / "elsewhere.json", with_assets(R"({"assetId":"a"},{"assetId":"b"})"));
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", run);
  EXPECT_EQ(test::error_of(load_retry_run_document(job)), "quillet:destinationRetryUnavailable");
  // Removes the link, not its target. From here the run path points at nothing, so the inspect
  // case succeeds only because the document is not looked at.
  std::filesystem::remove(run);
  // Inspect jobs ignore the document; jobs that never got one go by their items.
  job.operation = "inspect";
  EXPECT_EQ(*load_retry_run_document(job), Assets{});
  job.operation = "upload";
  job.run_path.reset();
  // With no run path the item states decide alone: the failed "a" may exist at the agency, the
  // queued "b" has not been sent.
  job.items[0].state = "failed";
  EXPECT_EQ(*load_retry_run_document(job), Assets{"a"});
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs

namespace quillet::delivery::delivery_jobs {
namespace {

// Shutterstock connector "ss-safe" retries safely; the catalog's own built-in
// host-transfer connector does not.
class RetryDestinationJobTest : public test::DeliveryJobFixture {
 protected:
  void SetUp() override {
    DeliveryJobFixture::SetUp();
    place_connector("ss-safe", "shutterstock", {"upload"}, {"destination-safe-retry-v1"});
    for (const char* id : {"a", "b", "c"}) photo(id, std::string(id) + ".jpg");
  }
  // Uses the real creation, so the job gets the run folder and document that a retry reads later.
  models::DestinationJob created(const std::vector<std::string>& ids) {
    models::DestinationJobRequest request;
    request.asset_ids = ids;
    request.account_id = seeded_account("shutterstock");
    request.operation = "upload";
    return db::testing::ok(create_destination_job(services(), request));
  }
  Result<models::DestinationJob> retry(const std::string& job_id) {
    // The two callbacks only note their name and the job id, which lets a test check that both
    // were called and in which order.
    return retry_destination_job(
        services(), [this](const std::string& id) { settled_.push_back("receipts " + id); },
        [this](const std::string& id) { settled_.push_back("result " + id); }, job_id);
  }
  // The run ended: a uploaded, b failed after its upload started, c never reached.
  void partially_completed(const std::string& job_id) {
    // Changes the rows alone; the run document stays as creation wrote it. Only "b" gets an upload
    // id, the trace of an upload that had started.
    db::testing::exec_ok(db_, "UPDATE destination_jobs SET state='partially_completed' WHERE id='" + job_id + "'");
    db::testing::exec_ok(db_, "UPDATE destination_job_items SET state=CASE asset_id WHEN 'a' THEN 'uploaded' "
                              "WHEN 'b' THEN 'failed' ELSE 'queued' END, remote_upload_id=CASE asset_id "
                              "WHEN 'b' THEN 'up-b' ELSE NULL END WHERE job_id='" + job_id + "'");
  }
  // Calls in the order they came, from both callbacks.
  std::vector<std::string> settled_;
};

TEST_F(RetryDestinationJobTest, ANewJobResendsOnlyWhatIsMissingAndAsksAfterWhatMayExist) {
  const models::DestinationJob old = created({"a", "b", "c"});
  partially_completed(old.id);

  const models::DestinationJob again = db::testing::ok(retry(old.id));
  EXPECT_NE(again.id, old.id);
  EXPECT_EQ(again.state, "queued");
  EXPECT_EQ(again.connector_id, "ss-safe");
  ASSERT_EQ(again.items.size(), 2u);
  EXPECT_EQ(again.items[0].asset_id, "b");
  // "b" waits for word from the agency because its upload may have arrived, while "c" was never
  // sent and is queued like a new asset. The finished "a" is not carried over.
  EXPECT_EQ(again.items[0].state, "waiting_remote");
  EXPECT_EQ(again.items[1].asset_id, "c");
  EXPECT_EQ(again.items[1].state, "queued");
  // Receipts are settled before the result, and both for the old job, whose outcome decides what
  // is left to do.
  EXPECT_EQ(settled_, (std::vector<std::string>{"receipts " + old.id, "result " + old.id}));

  std::string text;
  // Zero means the file was read.
  ASSERT_EQ(read_whole_file(*again.run_path, text), 0);
  const json::Value run = *json::parse_json_value(text);
  const json::Array& assets = run.find("assets")->as_array();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_TRUE(assets[0].find("retryExistingOnly")->as_bool());
  // The old upload id travels into the new document, so that the connector can ask after that very
  // upload.
  EXPECT_EQ(assets[0].find("retryUploadId")->as_string(), "up-b");
  const json::Value* c_flag = assets[1].find("retryExistingOnly");
  // A missing flag and a false one mean the same, so either is accepted.
  EXPECT_TRUE(!c_flag || !c_flag->as_bool());

  // The old job is only read; its assets are now queued again, so a second retry is refused.
  EXPECT_EQ(db::testing::ok(db::load_destination_job(pool(), old.id))->state, "partially_completed");
  EXPECT_EQ(test::error_of(retry(old.id)), "quillet:destinationAssetAlreadyQueued");
}

TEST_F(RetryDestinationJobTest, RefusedForFinishedJobsUnsafeConnectorsAndUnknownIds) {
  const models::DestinationJob done = created({"a"});
  // The item is still queued; the state of the job alone is enough to refuse the retry.
  db::testing::exec_ok(db_, "UPDATE destination_jobs SET state='uploaded' WHERE id='" + done.id + "'");
  EXPECT_EQ(test::error_of(retry(done.id)), "quillet:destinationRetryUnavailable");
  EXPECT_EQ(test::error_of(retry("nope")), "quillet:destinationJobNotFound");

  const std::string profile = seeded_profile_with_login("shutterstock");
  // Created through the ordinary connector and then moved to the host transfer by the update
  // below. The job is failed with "b" unfinished, so it would qualify for a retry, and the refusal
  // comes from the connector alone.
  models::DestinationJob hosted = created({"b"});
  db::testing::exec_ok(db_, "UPDATE destination_jobs SET state='failed', connector_id='host-transfer--" + profile +
                                "' WHERE id='" + hosted.id + "'");
  EXPECT_EQ(test::error_of(retry(hosted.id)), "quillet:destinationSafeRetryUnsupported");
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
