/*
 * Checks how an automation job is stored together with its items and optional settings event, how
 * it is read back, and how the job list is ordered, limited and counted. Insertion tests build a
 * job in memory, store it, and compare the loaded copy or the raw rows. Reading tests put rows in
 * directly, with odd column values among them, to fix which are converted and which are refused.
 * The last test needs no database and filters items in memory.
 */
#include "db/repository/automation_jobs/job_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "lib/json/codec.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::AssetType;

// One time serves as both the created and the updated time of a job, and the tests expect it again
// on the item rows and the settings event.
constexpr const char* kCreated = "2025-03-01T09:30:00.250Z";

// Ids and tokens are built from n without the job id, so they differ within one job but repeat
// between two jobs made this way.
AutomationJobItem make_item(const std::string& job_id, const std::string& n, AssetType type = AssetType::Image) {
  AutomationJobItem item;
  item.id = "item-" + n;
  item.job_id = job_id;
  item.asset_id = "asset-" + n;
  item.file_name = n + ".jpg";
  item.asset_type = type;
  item.state = "queued";
  item.identity_token = "token-" + n;
  return item;
}

AutomationJob make_job(const std::string& id, int items) {
  AutomationJob job;
  job.id = id;
  job.kind = "metadata";
  job.connector_id = "gemini-api";
  job.state = "queued";
  job.batch_size = 5;
  job.created_at_utc = kCreated;
  job.updated_at_utc = kCreated;
  for (int i = 1; i <= items; ++i) job.items.push_back(make_item(id, std::to_string(i)));
  return job;
}

class AutomationJobStoreTest : public RepositoryFixture {
 protected:
  // A job row straight into the file, for the reading rules.
  void put_job(const std::string& id, const std::string& updated) {
    add_automation_job(db_, id, {.updated = updated});
  }
  // The asset type is a raw integer, so a test can store numbers that the enum does not have.
  void put_item(const std::string& job, const std::string& id, const std::string& state,
                const std::optional<std::string>& proxy, const std::optional<std::string>& result,
                std::int64_t asset_type = 1) {
    add_automation_job_item(db_, job, id,
                            {.state = state,
                             .asset = "a-" + id,
                             .asset_type = asset_type,
                             .token = "tok-" + id,
                             .proxy = proxy,
                             .result = result});
  }
};

TEST_F(AutomationJobStoreTest, InsertLoadsBackInOrderWithTheJobTimesAndNoResult) {
  AutomationJob job = make_job("job-1", 3);
  job.items[1].result = AutomationMetadataResult{"f", "t", "d", {"k"}};  // never stored at insertion
  job.items[2].asset_type = AssetType::Vector;
  job.items[2].proxy_path = "/cache/p3.jpg";
  job.connector_version = "1.2.0";
  // No settings are passed, so no event may be written; the count of events further down checks
  // this.
  ok(insert_automation_job(pool(), job, std::nullopt));

  auto loaded = ok(load_automation_job(pool(), "job-1"));
  ASSERT_TRUE(loaded);
  // Insertion ignores the result set above, so it is removed from the expected job before the two
  // are compared whole.
  job.items[1].result.reset();
  EXPECT_EQ(*loaded, job);
  // The items were given no times of their own: both of their time columns must equal those of the
  // job.
  EXPECT_EQ(rows_of(db_, "SELECT id, created_at_utc, updated_at_utc, result_json FROM automation_job_items "
                         "ORDER BY rowid"),
            (std::vector<std::string>{
                std::string("item-1|") + kCreated + "|" + kCreated + "|<null>",
                std::string("item-2|") + kCreated + "|" + kCreated + "|<null>",
                std::string("item-3|") + kCreated + "|" + kCreated + "|<null>",
            }));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_events"), 0);
  EXPECT_EQ(ok(load_automation_job(pool(), "nope")), std::nullopt);
}

TEST_F(AutomationJobStoreTest, SettingsSnapshotIsTheFirstEvent) {
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  ok(insert_automation_job(pool(), make_job("job-1", 1), settings));
  // The event carries the job's creation time, so it does not depend on when the test runs.
  EXPECT_EQ(rows_of(db_, "SELECT job_id, at_utc, level, event_type, message FROM automation_events"),
            (std::vector<std::string>{std::string("job-1|") + kCreated +
                                      "|info|ai_run_settings_v1|AI run configuration saved."}));
  // Both sides use the same serializer, so this checks that the settings are stored whole and does
  // not fix the layout of the JSON.
  EXPECT_EQ(text_of(db_, "SELECT details_json FROM automation_events"), json::to_json(settings));
}

TEST_F(AutomationJobStoreTest, AFailingItemLeavesNothingOfTheJob) {
  AutomationJob job = make_job("job-1", 2);
  // The job and its first item are valid by themselves; only the repeated token of the second item
  // makes the insertion fail.
  job.items[1].identity_token = job.items[0].identity_token;
  const std::string error = error_of(insert_automation_job(pool(), job, default_gemini_automation_settings()));
  EXPECT_NE(error.find("UNIQUE constraint failed"), std::string::npos) << error;
  // The three counts are added up, so 0 means that the job, the first item and the event are all
  // absent.
  EXPECT_EQ(int_of(db_, "SELECT (SELECT count(*) FROM automation_jobs) + (SELECT count(*) FROM automation_job_items)"
                        " + (SELECT count(*) FROM automation_events)"),
            0);
}

TEST_F(AutomationJobStoreTest, ColumnReadingRules) {
  put_job("j", "t");
  // The count is unsigned once loaded: a negative number has to become 0 and not wrap round to a
  // huge one.
  exec_ok(db_, "UPDATE automation_jobs SET batch_size=-3");
  // Small numbers that match no asset type, 7 here and -1 in the next row, load as Unknown without
  // an error.
  put_item("j", "i1", "ready", std::nullopt, std::nullopt, 7);
  put_item("j", "i2", "ready", std::nullopt, std::nullopt, -1);
  // The JSON ends with a space inside the quotes, so trailing white space has to be accepted.
  put_item("j", "i3", "validated", "/p", R"({"filename":"a.jpg","title":"T","description":"D","keywords":["x","y"]} )");
  auto job = ok(load_automation_job(pool(), "j"));
  ASSERT_TRUE(job && job->items.size() == 3u);
  EXPECT_EQ(job->connector_version, std::nullopt);
  EXPECT_EQ(job->batch_size, 0u);
  EXPECT_EQ(job->items[0].asset_type, AssetType::Unknown);
  EXPECT_EQ(job->items[1].asset_type, AssetType::Unknown);
  EXPECT_EQ(job->items[2].result, (AutomationMetadataResult{"a.jpg", "T", "D", {"x", "y"}}));

  // 5000000000 does not fit in 32 bits, whose unsigned maximum is 4294967295. It is an error and
  // not Unknown, and one such item stops the load of the whole job.
  exec_ok(db_, "UPDATE automation_job_items SET asset_type=5000000000 WHERE id='i1'");
  EXPECT_EQ(error_of(load_automation_job(pool(), "j")), "Integer 5000000000 out of range at index 4");
  // The type is put right again so that the next failure can only come from the result column.
  exec_ok(db_, "UPDATE automation_job_items SET asset_type=1 WHERE id='i1'");

  exec_ok(db_, "UPDATE automation_job_items SET result_json='plain words' WHERE id='i3'");
  // Searching backwards from position 0 is a test for a prefix; the text after it is left open.
  EXPECT_EQ(error_of(load_automation_job(pool(), "j")).rfind("automation.result_json_invalid: ", 0), 0u);

  // The error column is read before the result, so it is the one reported.
  exec_ok(db_, "UPDATE automation_job_items SET error=X'33' WHERE id='i3'");
  // The result of this item is still "plain words", so two columns are bad and the message shows
  // which one is reached first.
  EXPECT_EQ(error_of(load_automation_job(pool(), "j")), "Invalid column type Blob at index: 9, name: error");
}

TEST_F(AutomationJobStoreTest, ListIsNewestChangeFirstAndClamped) {
  // Seconds repeat every 50 rows, so "j049" and "j099" share the latest time, 49, and "j098" has
  // 48. This gives the order checked below.
  for (int i = 0; i < 105; ++i) put_job(fmt::format("j{:03}", i), fmt::format("2025-01-01T00:00:{:02}Z", i % 50));
  auto all = ok(list_automation_jobs(pool(), 250));
  // 105 jobs are stored and 250 are asked for, but a list holds at most 100.
  ASSERT_EQ(all.size(), 100u);
  // Newest time first; among equal times the later insertion first.
  EXPECT_EQ(all[0].id, "j099");
  EXPECT_EQ(all[1].id, "j049");
  EXPECT_EQ(all[2].id, "j098");
  // A limit of 0 is raised to 1 and does not give an empty list.
  EXPECT_EQ(ok(list_automation_jobs(pool(), 0)).size(), 1u);
  EXPECT_EQ(ok(list_automation_jobs(pool(), 7)).size(), 7u);
}

TEST_F(AutomationJobStoreTest, ListCountsItemsByKind) {
  // Times are compared as text, so "t" sorts as newer than "s" and this job comes first in the
  // list.
  put_job("j", "t");
  put_job("empty", "s");
  put_item("j", "1", "ready", "/p1", std::nullopt);
  // A result whose fields are empty still counts as a result. Item 3 has the same state but none,
  // which is why only one validated item is counted.
  put_item("j", "2", "validated", std::nullopt, R"({"filename":"","title":"","description":"","keywords":[]})");
  put_item("j", "3", "validated", std::nullopt, std::nullopt);
  put_item("j", "4", "failed", std::nullopt, std::nullopt);
  put_item("j", "5", "validation_failed", std::nullopt, std::nullopt);
  put_item("j", "6", "cancelled", std::nullopt, std::nullopt);
  auto list = ok(list_automation_jobs(pool(), 10));
  ASSERT_EQ(list.size(), 2u);
  const AutomationJobSummary& s = list[0];
  EXPECT_EQ(s.id, "j");
  // The kinds overlap and need not add up to the total: items 1 to 3 count as ready, item 2 as
  // validated, 4 and 5 as failed, and item 1 as cached. The cancelled item is only in the total.
  EXPECT_EQ((std::vector<uint64_t>{s.item_count, s.ready_item_count, s.validated_item_count, s.failed_item_count,
                                   s.cached_item_count}),
            (std::vector<uint64_t>{6, 3, 1, 2, 1}));
  // A job without items must still be listed, with zeros for its counts.
  EXPECT_EQ((std::vector<uint64_t>{list[1].item_count, list[1].ready_item_count, list[1].failed_item_count}),
            (std::vector<uint64_t>{0, 0, 0}));
}

TEST(AutomationFailedItems, CollectsFailedAssetIdsInOrder) {
  std::vector<AutomationJobItem> items;
  for (const char* state : {"failed", "validated", "validation_failed", "cancelled", "failed"}) {
    AutomationJobItem item;
    item.asset_id = std::string("a-") + state;
    item.state = state;
    items.push_back(item);
  }
  // The asset "a-failed" comes from two items and is listed twice: repeats are kept, and so is the
  // order of the input.
  EXPECT_EQ(collect_failed_items(items),
            (std::vector<std::string>{"a-failed", "a-validation_failed", "a-failed"}));
  EXPECT_TRUE(collect_failed_items({}).empty());
}

}  // namespace
}  // namespace quillet::db
