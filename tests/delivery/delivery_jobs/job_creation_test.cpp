/*
 * Exercises how a delivery job for an agency comes into being, from cleaning the requested asset
 * ids to the stored row and its run folder. The request passes checks on its options first, then
 * on its assets, and a refusal at those stages leaves the job table as it was. A failure after the
 * row is stored is different: the row stays and is turned to failed. The fixture tests share one
 * catalog, so jobs and delivery marks written by one step decide what the next creation may do.
 * Some tests write rows or hook the clock directly, to reach states and timings that a plain
 * request would not produce.
 */
#include "delivery/delivery_jobs/job_creation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/destination/destination_jobs.h"
#include "db/repository/definitions.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "delivery/delivery_jobs/prerun_check.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "runner/automation_runner/runner_service.h"
#include "services/event_recorder.h"
#include "services/run_keeper.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// A success reads as "(ok)", so an expected refusal that did not happen shows up as a plain text
// mismatch instead of asking a successful result for its error.
template <class T>
std::string error_or_ok(const Result<T>& r) {
  return r.ok() ? "(ok)" : r.error();
}

// Batch name, title source and send group stay at their defaults here; a test that needs them sets
// them on the returned request.
models::DestinationJobRequest request_for(std::vector<std::string> ids, std::string account,
                                          std::string operation = "upload") {
  models::DestinationJobRequest r;
  r.asset_ids = std::move(ids);
  r.account_id = std::move(account);
  r.operation = std::move(operation);
  return r;
}

// numbered(3) gives id0, id1 and id2. The ids are distinct, so dropping repeats never shortens
// such a list and its length can be held against the batch limit.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
  return ids;
}

// Comparison happens after trimming, and the trimming knows Unicode blanks: a "b" between a
// no-break space and an ideographic space is the same id as a bare "b". Letter case does count, so
// "A" and "a" both stay.
TEST(ValidateDestinationSelection, TrimsDropsBlanksKeepsFirstOccurrences) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> selected;  // none: the error below
    const char* error;
  };
  // Holds 102 entries, but " id7 " trims to an id already present and id99 is there too. That
  // leaves 100 distinct ids, which is still accepted; a limit applied to the raw list would refuse
  // it.
  std::vector<std::string> hundred_and_repeats = numbered(100);
  hundred_and_repeats.push_back(" id7 ");
  hundred_and_repeats.push_back("id99");
  const std::vector<Row> rows{
      {"blanks around, repeats and empties", {" a ", "a", "", "b", "\u00a0b\u3000"}, {{"a", "b"}}, ""},
      {"case is kept apart", {"A", "a"}, {{"A", "a"}}, ""},
      {"only blanks", {"", " \t", "\u2003"}, std::nullopt, "quillet:destinationSelectionEmpty"},
      {"nothing", {}, std::nullopt, "quillet:destinationSelectionEmpty"},
      {"a hundred", numbered(100), numbered(100), ""},
      {"repeats do not count toward the limit", hundred_and_repeats, numbered(100), ""},
      {"a hundred and one", numbered(101), std::nullopt, "quillet:destinationBatchTooLarge"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Account and operation are left unset, so these results depend on the asset ids alone.
    models::DestinationJobRequest request;
    request.asset_ids = row.ids;
    Result<std::vector<std::string>> got = validate_destination_selection(request);
    if (row.selected) {
      // Must stop the test on a failure, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *row.selected);
    } else {
      EXPECT_EQ(error_or_ok(got), row.error);
    }
  }
}

// The built-in accounts; connectors "ss" (shutterstock), "getty-esp" (getty, takes
// batch names), "p5" (pond5), "dt" (dreamstime, takes the title source) and
// "vz-host" (vecteezy, files through the account's transfer host, which has no
// login).
class JobCreationTest : public test::DeliveryJobFixture {
 protected:
  // The sets of operations differ on purpose for the rows below: "p5" lists upload alone, so a
  // submit for pond5 finds no connector. The last argument, where given, names the optional
  // features a connector declares.
  void SetUp() override {
    DeliveryJobFixture::SetUp();
    place_connector("ss", "shutterstock", {"upload", "submit", "inspect", "prepare"});
    place_connector("getty-esp", "getty", {"upload"}, {"custom-batch-name-v1"});
    place_connector("p5", "pond5", {"upload"});
    place_connector("dt", "dreamstime", {"upload"}, {"destination-title-source-v1"});
    place_connector("vz-host", "vecteezy", {"upload"}, {"host-transfer-v1"});
  }
  Result<models::DestinationJob> create(const models::DestinationJobRequest& request) {
    return create_destination_job(services(), request);
  }
  // Taken before and after a refused creation to show that no row was left behind.
  std::int64_t job_count() { return count("SELECT COUNT(*) FROM destination_jobs"); }
  // A stored job of the agency in `state` holding the asset as an item in `item_state`.
  void stored_job(const std::string& destination, const std::string& state, const std::string& asset,
                  const std::string& item_state) {
    models::DestinationJob j;
    // A fresh id for each call lets several jobs hold the same asset. The row goes straight into
    // the table, past the checks of creation, so combinations such as a failed job with a queued
    // item can be set up.
    j.id = new_uuid_v4();
    j.destination_id = destination;
    j.account_id = seeded_account(destination);
    // Stays "ss" even when the job belongs to another agency, so a check that matched jobs by
    // connector instead of by agency would wrongly find them.
    j.connector_id = "ss";
    j.connector_version = "1.0.0";
    j.operation = "upload";
    j.submit_mode = "manual";
    j.state = state;
    j.created_at_utc = j.updated_at_utc = "2026-01-01T00:00:00.000Z";
    models::DestinationJobItem item;
    item.id = new_uuid_v4();
    item.job_id = j.id;
    item.asset_id = asset;
    item.state = item_state;
    j.items.push_back(item);
    ok(db::insert_destination_job_row(db_, j));
  }
};

TEST_F(JobCreationTest, RequestOptionsAreCheckedAgainstAccountAndConnector) {
  struct Row {
    const char* name;
    const char* destination;
    const char* operation;
    std::optional<std::string> batch_name;
    // Three cases matter: not stated, false and true. A stated false is still checked against the
    // agency, while an unstated value passes.
    std::optional<bool> description_as_title;
    std::optional<std::string> send_group;
    std::string error;  // empty: created with the values below
    std::optional<std::string> stored_batch_name = std::nullopt;
    std::optional<std::string> stored_group = std::nullopt;
  };
  // The group id is normalised, not validated: 32 upper-case digits between blanks are trimmed,
  // lowered and split 8-4-4-4-12 into the hyphenated form. Text that is no UUID, such as "spring
  // batch", is dropped and the job is created without a group. A batch name is stricter: one the
  // connector cannot take refuses the request, and only a blank one counts as none.
  const std::vector<Row> rows{
      {"a capitalised operation", "shutterstock", "Upload", {}, {}, {}, "quillet:destinationOperationUnsupported"},
      {"an unknown operation", "shutterstock", "publish", {}, {}, {}, "quillet:destinationOperationUnsupported"},
      {"a blank operation", "shutterstock", " ", {}, {}, {}, "quillet:destinationOperationUnsupported"},
      {"batch name for a connector without it", "shutterstock", "upload", "Spring", {}, {},
       "quillet:destinationBatchNameInvalid"},
      {"a blank batch name is none", "shutterstock", "upload", " \t", {}, {}, ""},
      {"batch name for getty-esp, trimmed", "getty", "upload", " Spring ", {}, {}, "", "Spring"},
      {"a stated false title source for an agency without it", "pond5", "upload", {}, false, {},
       "quillet:destinationOperationUnsupported"},
      {"not stated is not checked", "pond5", "upload", {}, {}, {}, ""},
      {"shutterstock takes the title source", "shutterstock", "upload", {}, true, {}, ""},
      {"a connector may declare the title source", "dreamstime", "upload", {}, false, {}, ""},
      {"an operation no connector of the agency lists", "pond5", "submit", {}, {}, {},
       "quillet:destinationAccountIntegrationMissing"},
      {"a group id of 32 upper-case digits", "shutterstock", "upload", {}, {}, " 0F8FAD5BD9CB469FA16570867728950E ",
       "", {}, "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"a group id that is no UUID", "shutterstock", "upload", {}, {}, "spring batch", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own asset. A job created by an earlier row is still queued and would
    // otherwise hold the asset, refusing the later row for the wrong reason.
    const std::string asset = "asset" + std::to_string(n++);
    photo(asset, asset + ".jpg");
    models::DestinationJobRequest request = request_for({asset}, seeded_account(row.destination), row.operation);
    request.batch_name = row.batch_name;
    request.use_description_as_title = row.description_as_title;
    request.send_group_id = row.send_group;
    const std::int64_t jobs_before = job_count();
    Result<models::DestinationJob> got = create(request);
    if (!row.error.empty()) {
      EXPECT_EQ(error_or_ok(got), row.error);
      EXPECT_EQ(job_count(), jobs_before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->state, "queued");
    EXPECT_EQ(got->operation, trim_unicode_whitespace(row.operation));
    // Compares the cleaned value: " Spring " is stored as "Spring", and " \t" as no name at all.
    EXPECT_EQ(got->batch_name, row.stored_batch_name);
    EXPECT_EQ(got->use_description_as_title, row.description_as_title);
    EXPECT_EQ(got->send_group_id, row.stored_group);
  }
}

TEST_F(JobCreationTest, EverySkippedAssetRefusesTheJobForTheStrongestReason) {
  // Each picture is named after the one reason it stands for. The shutterstock rows then drop the
  // strongest reason one at a time: submitted outranks uploaded, and uploaded outranks the stock
  // policy.
  photo("submitted", "submitted.jpg");
  mark("submitted", "submit", "shutterstock");
  photo("uploaded", "uploaded.jpg");
  mark("uploaded", "upload", "shutterstock");
  photo("ai", "ai.jpg");  // shutterstock takes no AI-made pictures
  db::testing::exec_ok(db_, "INSERT INTO asset_common_metadata(asset_id, ai_generated) VALUES('ai', 1)");
  photo("tiny", "tiny.jpg");  // too small a JPEG for vecteezy
  // Lowers the size in the catalog row, and the policy refusal for "tiny" rests on that number.
  db::testing::exec_ok(db_, "UPDATE assets SET file_size=2000 WHERE id='tiny'");
  photo("fresh", "fresh.jpg");
  struct Row {
    const char* destination;
    std::vector<std::string> assets;
    const char* error;
  };
  // For vecteezy, "fresh" beside "tiny" turns the answer into the missing transfer login; with
  // "tiny" alone the stock policy is the reason given.
  const std::vector<Row> rows{
      {"shutterstock", {"ai", "uploaded", "submitted"}, "quillet:destinationAlreadySubmitted"},
      {"shutterstock", {"ai", "uploaded"}, "quillet:destinationAlreadyUploaded"},
      {"shutterstock", {"ai"}, "quillet:destinationStockPolicyBlocked"},
      // The vecteezy files go through a host whose profile has no login.
      {"vecteezy", {"tiny", "fresh"}, "quillet:destinationTransferNotConfigured"},
      {"vecteezy", {"tiny"}, "quillet:destinationStockPolicyBlocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(error_or_ok(create(request_for(row.assets, seeded_account(row.destination)))), row.error);
  }
  // Five refusals, no row and not even the jobs folder: the assets are judged before anything is
  // written to the table or the disk.
  EXPECT_EQ(job_count(), 0);
  EXPECT_FALSE(std::filesystem::exists(services().profile().destination_jobs_dir()));
}

TEST_F(JobCreationTest, ReadyAssetsCarryTheSkippedOnesAlong) {
  for (const char* id : {"s1", "s2", "ready"}) photo(id, std::string(id) + ".jpg");
  mark("s1", "submit", "shutterstock");
  // An accepted asset counts as submitted too, and the agency's name is matched without regard to
  // case, so this mark has the same effect as the one for "s1".
  mark("s2", "accept", "Shutterstock");
  Result<models::DestinationJob> got = create(request_for({"s1", "s2", "ready"}, seeded_account("shutterstock"), "submit"));
  ASSERT_TRUE(got.ok()) << got.error();
  std::vector<std::string> states;
  for (const models::DestinationJobItem& item : got->items) states.push_back(item.asset_id + ":" + item.state);
  // Items keep the order of the request. One asset left to do is enough for the job to be created,
  // and the others are stored as skipped instead of being dropped.
  EXPECT_EQ(states, (std::vector<std::string>{"s1:skipped_submitted", "s2:skipped_submitted", "ready:queued"}));
  EXPECT_TRUE(is_uuid_text(got->id));
  EXPECT_EQ(got->created_at_utc.size(), 24u) << got->created_at_utc;  // 2026-01-02T03:04:05.678Z
  EXPECT_EQ(got->created_at_utc.back(), 'Z');
  // One event is sent for the creation, although three items were stored.
  EXPECT_EQ(telemetry_sent(), (std::vector<cloud::TelemetryEvent>{{"destination_job_created", 1, std::nullopt}}));
}

TEST_F(JobCreationTest, AnAssetOfAnActiveJobOfTheAgencyIsNotQueuedTwice) {
  for (const char* id : {"held", "other"}) photo(id, std::string(id) + ".jpg");
  const std::string account = seeded_account("shutterstock");
  // Jobs of another agency and finished jobs do not hold their assets.
  stored_job("adobestock", "running", "held", "queued");
  // The item still reads "queued", but its job has ended. The state of the job decides whether an
  // asset is held, not that of the item.
  stored_job("shutterstock", "failed", "held", "queued");
  stored_job("shutterstock", "uploaded", "held", "uploaded");
  // This creation is the one that holds the asset from here on, being queued for the same agency.
  ASSERT_TRUE(create(request_for({"held"}, account)).ok());
  const std::int64_t jobs = job_count();
  // One held asset refuses the whole request; "other" is not queued by itself.
  EXPECT_EQ(error_or_ok(create(request_for({"other", "held"}, account))), "quillet:destinationAssetAlreadyQueued");

  // Even a skipped item of a running job holds its asset.
  photo("skipped", "skipped.jpg");
  stored_job("shutterstock", "running", "skipped", "skipped_stock_policy");
  EXPECT_EQ(error_or_ok(create(request_for({"skipped"}, account))), "quillet:destinationAssetAlreadyQueued");
  // The extra row is the running job stored just above. With three stored jobs and one created,
  // the count goes from 4 to 5, so neither refused creation added any.
  EXPECT_EQ(job_count(), jobs + 1);
}

// A creation for the same asset that is stored while this one judges its assets
// (which takes no write lock) is seen by the check inside the insertion.
TEST_F(JobCreationTest, AJobQueuedDuringTheEvaluationsStillRefusesTheInsert) {
  photo("raced", "raced.jpg");
  const std::string account = seeded_account("shutterstock");
  // Does by hand the preparation that insert_destination_job expects, so that the clock can be
  // hooked after the assets are loaded and before the insertion begins.
  const DestinationContext context = ok(resolve_connector_destination(services(), account, "upload"));
  const std::vector<models::StockDefinition> definitions = ok(db::get_stock_definitions(pool()));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  NewDestinationJob spec;
  spec.operation = "upload";
  spec.asset_ids = {"raced"};
  const std::vector<models::Asset> assets = ok(load_assets_for_jobs(services(), spec.asset_ids));

  // The job's time is read after the first check and before the evaluations.
  bool raced = false;
  // Reading the clock serves as the hook into the middle of the insertion. The flag is raised
  // before the rival job is stored, so further readings add no second rival and the final count
  // stays at 1.
  services().clock().set([&] {
    if (!raced) {
      raced = true;
      stored_job("shutterstock", "queued", "raced", "queued");
    }
    return std::chrono::system_clock::now();
  });
  Result<models::DestinationJob> got =
      insert_destination_job(services(), StockDefinitionsView{definitions, aliases}, context, spec, assets);
  // The hook refers to a local variable, so it is removed before the test body ends and no later
  // reading of the clock can reach it.
  services().clock().set(nullptr);
  // Without this the refusal would prove nothing, since the rival might never have been stored.
  ASSERT_TRUE(raced);
  EXPECT_EQ(error_or_ok(got), "quillet:destinationAssetAlreadyQueued");
  // The single row is the rival's own; the refused job left none.
  EXPECT_EQ(job_count(), 1);
}

TEST_F(JobCreationTest, ARunFolderThatCannotBeBuiltLeavesTheJobFailed) {
  // Names a path where no file is written. The size here and the 5000 by 4000 pixels below let the
  // asset through the checks, so creation gets as far as building the run folder and fails there.
  add_asset("gone", {.path = (files_.path() / "gone.jpg").string(), .size = 8000000});
  db::testing::exec_ok(db_, "UPDATE assets SET width=5000, height=4000 WHERE id='gone'");
  EXPECT_EQ(error_or_ok(create(request_for({"gone"}, seeded_account("shutterstock")))),
            "quillet:destinationAssetFileMissing|gone.jpg");
  // The caller gets an error, yet the row is kept as a record of the failure. It carries the same
  // text the caller saw, a code and the file's name without its folder, and no run path.
  db::Statement st = *db_.prepare("SELECT state, error, run_path FROM destination_jobs");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), "failed");
  EXPECT_EQ(st.column_text(1), "quillet:destinationAssetFileMissing|gone.jpg");
  EXPECT_TRUE(st.column_is_null(2));
}

// The same while the catalog refuses the failure: it is kept and told at once on
// the runner's event, and lands once the catalog takes it.
TEST_F(JobCreationTest, AFailureOfARunFolderThatCannotBeStoredIsToldAndLandsLater) {
  constexpr const char* kFull = "database or disk is full";
  add_asset("gone", {.path = (files_.path() / "gone.jpg").string(), .size = 8000000});
  db::testing::exec_ok(db_, "UPDATE assets SET width=5000, height=4000 WHERE id='gone'");
  // Hits only updates that set the state to failed. The insertion of the queued row passes, and
  // the abort makes just the later change of state fail, with kFull as its message.
  db::testing::exec_ok(db_, std::string("CREATE TRIGGER refuse_failed BEFORE UPDATE OF state ON destination_jobs "
                                        "WHEN NEW.state = 'failed' BEGIN SELECT RAISE(ABORT, '") +
                                kFull + "'); END");
  // Has to listen before the creation, because the event is sent while create runs.
  test::EventRecorder events(services().events(), {std::string(runner::automation_runner::kRunnerEvent)});
  // The caller still learns the original cause, not the database error that came on top of it.
  EXPECT_EQ(error_or_ok(create(request_for({"gone"}, seeded_account("shutterstock")))),
            "quillet:destinationAssetFileMissing|gone.jpg");
  auto row = [&] {
    // Joining text with NULL gives NULL in SQL, so ifnull is needed to read a row without an
    // error.
    return db::testing::text_of(db_, "SELECT state || '|' || ifnull(error, '<null>') FROM destination_jobs");
  };
  // The catalog still shows the job as waiting although it has failed, which is why the event
  // below must carry the true state.
  EXPECT_EQ(row(), "queued|<null>");
  const std::vector<json::Value> told = events.values();
  ASSERT_EQ(told.size(), 1u);
  const json::Value& payload = *told[0].find("payload");
  EXPECT_EQ(payload.find("type")->as_string(), "destination_job_end_not_saved");
  EXPECT_EQ(payload.find("state")->as_string(), "failed");
  EXPECT_EQ(payload.find("error")->as_string(), "quillet:destinationAssetFileMissing|gone.jpg");
  EXPECT_NE(payload.find("message")->as_string().find(kFull), std::string::npos);

  // The order matters: settle tries the kept failure again, and the trigger would refuse it once
  // more.
  db::testing::exec_ok(db_, "DROP TRIGGER refuse_failed");
  services().run_keeper().settle();
  EXPECT_EQ(row(), "failed|quillet:destinationAssetFileMissing|gone.jpg");
  // The landing is told on the same channel, with what the row reads now.
  ASSERT_EQ(events.size(), 2u);
  // A copy, not a reference, so it does not depend on how long the list returned by values()
  // lives.
  const json::Value landed = *events.values()[1].find("payload");
  EXPECT_EQ(landed.find("type")->as_string(), "destination_job_end_saved");
  EXPECT_EQ(landed.find("state")->as_string(), "failed");
}

// What was judged at creation is judged again before the run: the agency may have
// the asset by then.
TEST_F(JobCreationTest, TheRunnersCheckSeesDeliveriesMadeAfterCreation) {
  photo("later", "later.jpg");
  photo("known", "known.jpg");
  mark("known", "submit", "shutterstock");
  const std::string account = seeded_account("shutterstock");
  // Both jobs must exist before the second mark is made, since the upload would otherwise be
  // refused at creation and never reach the runner's check.
  const models::DestinationJob upload = ok(create(request_for({"later"}, account)));
  const models::DestinationJob inspect = ok(create(request_for({"known"}, account, "inspect")));
  EXPECT_TRUE(check_destination_job_runnable(services(), upload).ok());
  mark("later", "submit", "Shutterstock");
  const Status refused = check_destination_job_runnable(services(), upload);
  EXPECT_EQ(refused.ok() ? "(ok)" : refused.error(), "quillet:destinationAlreadySubmitted");
  // An inspect job stays runnable for an asset the agency already has; a past submission blocks
  // the upload, not the look at it.
  const Status looked_at = check_destination_job_runnable(services(), inspect);
  EXPECT_TRUE(looked_at.ok()) << looked_at.error();
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
