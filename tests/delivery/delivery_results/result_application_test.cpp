// A delivery run's result document applied to its job, with the run's receipts.

#include "delivery/delivery_results/result_application.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cloud/telemetry.h"
#include "db/destination/destination_job_state.h"
#include "delivery/delivery_jobs/asset_evaluation.h"
#include "delivery/delivery_jobs/kept_markers.h"
#include "delivery/delivery_results/delivery_results_test_support.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_results/receipt_store.h"
#include "lib/json/codec.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::delivery::delivery_results {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;
using test::confirming_remote;
using test::result_item;

class ResultApplication : public test::DeliveryResultsFixture {
 protected:
  models::DestinationJob job(const std::string& operation, const std::string& state,
                             const std::vector<std::pair<std::string, std::string>>& items) {
    store_job(operation, state, items);
    ok(db::set_destination_job_paths(pool(), test::kDeliveryJobId, (dir_ / "run" / "run.json").string(),
                                     result_path().string(), (dir_ / "run" / "diag").string()));
    return stored_job();
  }
  fs::path result_path() { return dir_ / "run" / "result.json"; }
  models::ResultDocument document(const models::DestinationJob& j, const std::string& state,
                                  std::vector<models::ResultItem> items) {
    return {"quillet-destination-result", 2, j.id, j.destination_id, j.account_id, j.operation, state, std::nullopt,
            std::move(items)};
  }
  void write_result(const models::ResultDocument& doc) { test::write_text(result_path(), json::to_json(doc)); }
  void write_receipt_of(const models::DestinationJob& j, const models::ResultItem& item) {
    fs::create_directories(receipts_dir());
    ok(write_receipt(services().file_io(), receipt_path(item.asset_id), build_receipt(j, item).value()));
  }
  std::string apply_error() { return test::error_of(apply_destination_result(services(), test::kDeliveryJobId)); }
  std::size_t sidecar_markers(const std::string& file) {
    return ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(media_ / file)).markers.size();
  }
};

TEST_F(ResultApplication, ReceiptCompletesAPartialResult) {
  const models::DestinationJob j = job("upload", "result_pending", {{kIdA, "uploading"}, {kIdB, "uploading"}});
  write_result(document(j, "partially_completed",
                        {result_item(kIdA, "uploaded", confirming_remote()), result_item(kIdB, "upload_failed")}));
  write_receipt_of(j, result_item(kIdB, "uploaded", confirming_remote("verified", "remote-b")));

  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "uploaded");
  EXPECT_EQ(after.error, std::nullopt);
  EXPECT_EQ(item_of(after, kIdA).state, "uploaded");
  EXPECT_EQ(item_of(after, kIdB).state, "uploaded");
  EXPECT_EQ(item_of(after, kIdB).remote_asset_id, std::optional<std::string>("remote-b"));
  for (const char* id : {kIdA, kIdB})
    EXPECT_EQ(marker_names(id), std::vector<std::string>{"upload@shutterstock/Main"}) << id;
  EXPECT_EQ(sidecar_markers("a.quillet"), 1u);
  EXPECT_EQ(sidecar_markers("b.quillet"), 1u);

  // Applied again: the same state, no second marker.
  const models::DestinationJob again = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(again.state, "uploaded");
  for (const char* id : {kIdA, kIdB}) EXPECT_EQ(markers_of(id).size(), 1u) << id;
}

TEST_F(ResultApplication, FileSizeBoundAndFifo) {
  const models::DestinationJob j = job("upload", "result_pending", {{kIdA, "uploading"}});
  std::string text = json::to_json(document(j, "failed", {result_item(kIdA, "failed")}));
  text.resize(models::kResultFileMaxBytes + 1, ' ');
  test::write_text(result_path(), text);
  EXPECT_EQ(apply_error(), "quillet:destinationResultTooLarge|4194305 bytes");
  EXPECT_EQ(stored_job(), j);

  // A FIFO in the result's place fails at once instead of holding the lock, and
  // the next application goes through.
  fs::remove(result_path());
  ASSERT_EQ(::mkfifo(result_path().c_str(), 0600), 0);
  EXPECT_EQ(apply_error(), "quillet:destinationResultRead|not a regular file");
  fs::remove(result_path());
  text.pop_back();
  // Nor is a link in its place followed, even to a result that would apply.
  test::write_text(result_path().parent_path() / "elsewhere.json", text);
  fs::create_symlink(result_path().parent_path() / "elsewhere.json", result_path());
  EXPECT_EQ(apply_error(), "quillet:destinationResultRead|not a regular file");
  EXPECT_EQ(stored_job(), j);
  fs::remove(result_path());
  test::write_text(result_path(), text);
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.error, std::optional<std::string>("destination.connector_reported_failure"));
}

TEST_F(ResultApplication, RefusalsWriteNothing) {
  const models::DestinationJob j =
      job("upload", "result_pending", {{kIdA, "uploading"}, {kIdB, "uploading"}, {kIdC, "skipped_uploaded"}});
  const auto up = [](const std::string& id) { return result_item(id, "uploaded", confirming_remote()); };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  models::ResultDocument foreign = document(j, "uploaded", {up(kIdA), up(kIdB)});
  foreign.job_id = "11111111-2222-4333-8444-555555555555";
  const Case cases[] = {
      {"another job's result", json::to_json(foreign), "quillet:destinationResultInvalid"},
      {"same asset twice", json::to_json(document(j, "uploaded", {up(kIdA), up(kIdA)})),
       "quillet:destinationResultInvalid"},
      {"skipped asset instead of an active one", json::to_json(document(j, "uploaded", {up(kIdA), up(kIdC)})),
       "quillet:destinationResultInvalid"},
      {"one entry for two items", json::to_json(document(j, "uploaded", {up(kIdA)})),
       "quillet:destinationResultInvalid"},
      {"state the items do not show",
       json::to_json(document(j, "uploaded", {up(kIdA), result_item(kIdB, "upload_failed")})),
       "quillet:destinationResultInvalid"},
      {"trailing value", json::to_json(document(j, "uploaded", {up(kIdA), up(kIdB)})) + "[]",
       "quillet:destinationResultInvalid|trailing characters at line 1 column "},
  };
  for (const Case& c : cases) {
    test::write_text(result_path(), c.text);
    EXPECT_EQ(apply_error().substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(stored_job(), j) << c.name;
  }
  for (const char* id : {kIdA, kIdB}) EXPECT_TRUE(markers_of(id).empty());

  // Invalid as written, even though a receipt would complete it.
  write_result(document(j, "uploaded", {up(kIdA), result_item(kIdB, "upload_failed")}));
  write_receipt_of(j, up(kIdB));
  EXPECT_EQ(apply_error(), "quillet:destinationResultInvalid");
  // A receipt naming another agency id than the result.
  write_result(document(j, "uploaded", {up(kIdA), result_item(kIdB, "uploaded", confirming_remote("ok", "1"))}));
  write_receipt_of(j, result_item(kIdB, "uploaded", confirming_remote("ok", "2")));
  EXPECT_EQ(apply_error(), "quillet:destinationResultInvalid");
  EXPECT_EQ(stored_job(), j);

  fs::remove(result_path());
  EXPECT_EQ(apply_error().rfind("quillet:destinationResultRead|No such file or directory", 0), 0u);
}

TEST_F(ResultApplication, JobRunningAgainIsLeftAlone) {
  const models::DestinationJob j = job("upload", "running", {{kIdA, "uploading"}});
  write_result(document(j, "uploaded", {result_item(kIdA, "uploaded", confirming_remote())}));
  EXPECT_EQ(ok(apply_destination_result(services(), test::kDeliveryJobId)), j);
  EXPECT_TRUE(markers_of(kIdA).empty());
}

TEST_F(ResultApplication, StoppedJobKeepsStateAndDeliveredItems) {
  const models::DestinationJob j = job("upload", "cancelled", {{kIdA, "uploaded"}, {kIdB, "uploading"}});
  ok(db::set_destination_job_state(pool(), test::kDeliveryJobId, "cancelled", std::string("stopped by user")));
  write_result(document(j, "failed", {result_item(kIdA, "failed"), result_item(kIdB, "uploaded", confirming_remote())}));
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "cancelled");
  EXPECT_EQ(after.error, std::optional<std::string>("stopped by user"));
  EXPECT_EQ(item_of(after, kIdA).state, "uploaded");
  EXPECT_EQ(item_of(after, kIdB).state, "uploaded");
  EXPECT_TRUE(markers_of(kIdA).empty());
  EXPECT_EQ(markers_of(kIdB).size(), 1u);
}

TEST_F(ResultApplication, RefusedMarkerBecomesAnItemWarning) {
  const models::DestinationJob j = job("submit", "result_pending", {{kIdA, "uploading"}});
  write_result(document(j, "submitted", {result_item(kIdA, "submitted", confirming_remote("submitted", "5"))}));
  refuse_markers_named("submit");
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "submitted");
  EXPECT_EQ(after.items[0].warnings, std::vector<std::string>{"local_submit_marker_not_saved"});
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});
}

// A marker the catalog keeps refusing is kept: the job lands as its result says,
// the asset counts as delivered meanwhile, and the keeper's timer writes the
// marker once the catalog takes it and drops the item's warning. A kept marker
// whose asset has left the catalog is given up, and holds no other up.
TEST_F(ResultApplication, ARefusedMarkerIsKeptUntilItLands) {
  const models::DestinationJob j =
      job("upload", "result_pending", {{kIdA, "uploading"}, {kIdB, "uploading"}, {kIdC, "uploading"}});
  write_result(document(j, "uploaded",
                        {result_item(kIdA, "uploaded", confirming_remote()),
                         result_item(kIdB, "uploaded", confirming_remote()),
                         result_item(kIdC, "uploaded", confirming_remote())}));
  refuse_markers_named("upload");
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "uploaded");
  const std::vector<std::string> warned{"local_upload_marker_not_saved"};
  for (const char* id : {kIdA, kIdB, kIdC}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(item_of(after, id).warnings, warned);
    EXPECT_TRUE(markers_of(id).empty());
    EXPECT_EQ(ok(delivery_jobs::destination_marker_status(services(), id, "shutterstock")),
              (delivery_jobs::DestinationMarkerStatus{true, false}));
  }

  db::testing::exec_ok(db_, std::string("DELETE FROM assets WHERE id='") + kIdA + "'");
  accept_markers_named("upload");
  const auto landed = [&](const char* id) {
    return markers_of(id).size() == 1 && item_of(stored_job(), id).warnings.empty();
  };
  EXPECT_TRUE(test::wait_until([&] { return landed(kIdB) && landed(kIdC); }));
  EXPECT_TRUE(test::wait_until(
      [&] { return services().shared<delivery_jobs::KeptDeliveryMarkers>().kept().empty(); }));
  EXPECT_EQ(item_of(stored_job(), kIdA).warnings, warned);
  EXPECT_EQ(ok(delivery_jobs::destination_marker_status(services(), kIdA, "shutterstock")),
            delivery_jobs::DestinationMarkerStatus{});
  EXPECT_EQ(marker_names(kIdB), std::vector<std::string>{"upload@shutterstock/Main"});
}

// More kept markers than one try of the keeper lands: the tries go on until every
// one is in.
TEST_F(ResultApplication, KeptMarkersLandOverAsManyTriesAsTheyTake) {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<models::ResultItem> delivered;
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("7a000000-0000-4000-8000-{:012}", i);
    add_file(id, fmt::format("many-{}.jpg", i));
    items.emplace_back(id, "uploading");
    delivered.push_back(result_item(id, "uploaded", confirming_remote()));
  }
  write_result(document(job("upload", "result_pending", items), "uploaded", delivered));
  refuse_markers_named("upload");
  EXPECT_EQ(ok(apply_destination_result(services(), test::kDeliveryJobId)).state, "uploaded");
  accept_markers_named("upload");
  EXPECT_TRUE(test::wait_until(
      [&] { return services().shared<delivery_jobs::KeptDeliveryMarkers>().kept().empty(); }));
  for (const auto& [id, state] : items) {
    EXPECT_EQ(markers_of(id).size(), 1u) << id;
    EXPECT_TRUE(item_of(stored_job(), id).warnings.empty()) << id;
  }
}

// Where an application stops tells whose fault it is: a result that cannot be read
// or fails its checks stops again whenever it is applied, while a catalog that
// refuses the job's rows (a trigger's refusal reads as a constraint error, not as
// a full disk) leaves a result that applies as it said once the catalog takes it.
TEST_F(ResultApplication, AStopIsTheResultsOrTheCatalogsByWhereItCame) {
  const models::DestinationJob j = job("upload", "result_pending", {{kIdA, "uploading"}, {kIdB, "uploading"}});
  const models::ResultDocument delivered = document(
      j, "uploaded", {result_item(kIdA, "uploaded", confirming_remote()), result_item(kIdB, "uploaded", confirming_remote())});
  models::ResultDocument foreign = delivered;
  foreign.job_id = "11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    std::optional<models::ResultDocument> result;
    const char* refused_table;  // none: nothing refused
    ResultFault fault;
    std::string error;  // its start
    std::optional<FinalJobState> lands_as;
  };
  const FinalJobState uploaded{"uploaded", std::nullopt};
  const Case cases[] = {
      {"no result", std::nullopt, nullptr, ResultFault::result, "quillet:destinationResultRead|", std::nullopt},
      {"another job's result", foreign, nullptr, ResultFault::result, "quillet:destinationResultInvalid", std::nullopt},
      {"the job's row refused", delivered, "destination_jobs", ResultFault::catalog, "refused by test", uploaded},
      {"the items refused", delivered, "destination_job_items", ResultFault::catalog, "refused by test", uploaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(result_path());
    if (c.result) write_result(*c.result);
    if (c.refused_table)
      db::testing::exec_ok(db_, std::string("CREATE TRIGGER refuse_rows BEFORE UPDATE ON ") + c.refused_table +
                                    " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    Result<models::DestinationJob, ResultApplicationError> settled =
        settle_destination_result(services(), test::kDeliveryJobId);
    ASSERT_FALSE(settled.ok());
    const ResultApplicationError error = settled.take_error();
    EXPECT_EQ(error.fault, c.fault);
    EXPECT_TRUE(error.text.starts_with(c.error)) << error.text;
    EXPECT_EQ(error.lands_as, c.lands_as);
    EXPECT_EQ(stored_job(), j);
    if (!c.refused_table) continue;
    db::testing::exec_ok(db_, "DROP TRIGGER refuse_rows");
  }
  // Once the catalog takes it, the same result lands, each asset marked once.
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "uploaded");
  for (const char* id : {kIdA, kIdB}) EXPECT_EQ(markers_of(id).size(), 1u) << id;
}

// What a result would make of a job whose end is not stored yet: read and checked
// as if the row showed that end, with nothing written.
TEST_F(ResultApplication, AForesightWritesNothing) {
  const models::DestinationJob j = job("upload", "running", {{kIdA, "uploading"}});
  write_result(document(j, "failed", {result_item(kIdA, "upload_failed")}));
  Result<FinalJobState, ResultApplicationError> foreseen =
      foresee_destination_result(services(), test::kDeliveryJobId, "result_pending");
  ASSERT_TRUE(foreseen.ok()) << foreseen.error().text;
  EXPECT_EQ(*foreseen, (FinalJobState{"failed", std::string("destination.connector_reported_failure")}));
  // A stopped run keeps its end whatever its result says.
  foreseen = foresee_destination_result(services(), test::kDeliveryJobId, "cancelled");
  ASSERT_TRUE(foreseen.ok());
  EXPECT_EQ(foreseen->state, "cancelled");
  EXPECT_EQ(stored_job(), j);
  EXPECT_TRUE(markers_of(kIdA).empty());

  write_result(document(j, "uploaded", {result_item(kIdA, "uploaded")}));  // done without a remote
  foreseen = foresee_destination_result(services(), test::kDeliveryJobId, "result_pending");
  ASSERT_FALSE(foreseen.ok());
  EXPECT_EQ(foreseen.error().fault, ResultFault::result);
  EXPECT_EQ(foreseen.error().text, "quillet:destinationResultInvalid");
}

// A marker the catalog refused while it refused writes, and takes once the job's
// rows are written, is recorded by the same application and leaves no warning.
TEST_F(ResultApplication, AMarkerRefusedForAMomentIsTriedOnceMore) {
  const models::DestinationJob j = job("upload", "result_pending", {{kIdA, "uploading"}});
  write_result(document(j, "uploaded", {result_item(kIdA, "uploaded", confirming_remote())}));
  db::testing::exec_ok(db_, std::string("CREATE TRIGGER refuse_while_pending BEFORE INSERT ON asset_ims_markers "
                                        "WHEN (SELECT state FROM destination_jobs WHERE id='") +
                                test::kDeliveryJobId + "') = 'result_pending' "
                                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.state, "uploaded");
  EXPECT_EQ(item_of(after, kIdA).warnings, std::vector<std::string>{});
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});
}

// A commit whose submit marker was refused leaves its warning on the item; the
// run's result application then re-checks the asset's sidecar for the upload
// marker it finds already recorded.
TEST_F(ResultApplication, ReceiptMarkerWarningMakesTheResultRecheckTheSidecar) {
  const models::DestinationJob j = job("submit", "running", {{kIdA, "uploading"}});
  const models::ResultItem submitted = result_item(kIdA, "submitted", confirming_remote("submitted", "5"));
  refuse_markers_named("submit");
  EXPECT_EQ(test::error_of(receipt_apply(services(), test::kDeliveryJobId, json::to_value(submitted))),
            "quillet:destinationReceiptNotSaved");
  ok(db::set_destination_job_state(pool(), test::kDeliveryJobId, "result_pending", std::nullopt));
  fs::remove(media_ / "a.quillet");
  write_result(document(j, "submitted", {submitted}));

  const models::DestinationJob after = ok(apply_destination_result(services(), test::kDeliveryJobId));
  EXPECT_EQ(after.items[0].warnings, std::vector<std::string>{"local_submit_marker_not_saved"});
  EXPECT_EQ(sidecar_markers("a.quillet"), 1u);  // republished by the re-check of "upload"
}

// Applies the job's result in this (child) process over the profile named by the
// environment, and dies by SIGKILL once a marker is committed and before its
// sidecar is republished.
[[noreturn]] void apply_and_die_before_the_sidecar() {
  const char* root = std::getenv("QUILLET_MARKER_KILL_PROFILE");
  if (!root) ::_exit(2);
  ServiceOptions options;
  options.parts = [](Services&) {};
  Services child{ProfileLayout(root), options};
  child.shared<sidecars::quillet_sidecar::RepublishJournalState>().after_commit = [] { ::raise(SIGKILL); };
  (void)apply_destination_result(child, test::kDeliveryJobId);
  ::_exit(3);  // no marker was committed
}

// The marker is in the catalog, the job's results are not: a result applied again
// finds the marker and, with no warning on the item, writes nothing. The next start
// of the program still brings the sidecar up to the catalog.
TEST_F(ResultApplication, AStopBetweenAMarkerAndItsSidecarIsMendedAtTheNextStart) {
  // A fresh process for the child: connections of this one must not cross a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const models::DestinationJob j = job("upload", "result_pending", {{kIdA, "uploading"}});
  write_result(document(j, "uploaded", {result_item(kIdA, "uploaded", confirming_remote())}));
  ok(sidecars::quillet_sidecar::publish_and_record_quillet_sidecar(ctx(), kIdA));
  // The child runs this body again up to the statement, over a profile of its
  // own: it keeps the parent's profile it inherits.
  ::setenv("QUILLET_MARKER_KILL_PROFILE", dir_.path().c_str(), 0);
  EXPECT_EXIT(apply_and_die_before_the_sidecar(), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("QUILLET_MARKER_KILL_PROFILE");
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});
  EXPECT_EQ(item_of(stored_job(), kIdA).state, "uploading");
  EXPECT_EQ(sidecar_markers("a.quillet"), 0u);

  // The profile is left to the program.
  const fs::path sidecar = media_ / "a.quillet";
  const fs::path journal = services().profile().sidecar_republish_journal_path();
  db_.close();
  services_.reset();
  quillet::testing::Child program(QUILLET_BINARY, {},
                                  {{"QUILLET_DATA_DIR", dir_.path().string()},
                                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                   {cloud::kTelemetryOptOutVariable, "1"}});
  ASSERT_TRUE(program.started());
  ASSERT_NE(program.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  const models::QuilletSidecarDocument doc = ok(sidecars::quillet_sidecar::load_quillet_sidecar_document(sidecar));
  ASSERT_EQ(doc.markers.size(), 1u);
  EXPECT_EQ(doc.markers[0].name, "upload");
  EXPECT_EQ(doc.markers[0].subject, std::optional<std::string>("shutterstock"));
  // The start's re-apply of the job's result may note and settle an entry of its
  // own meanwhile: what counts is that nothing stays pending.
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(journal) == R"({"version":1,"pending":[]})"; }))
      << test::read_text(journal);
  program.close_stdin();
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
