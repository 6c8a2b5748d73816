/*
 * Checks how a delivery job's item outcomes become telemetry counts, and how the marks those
 * counts depend on are read before a run. The first test is pure: it feeds items, an operation and
 * hand-made marks to the counting function. The fixture tests work against a real catalog, where
 * the marks come from asset markers stored earlier. The two halves meet in the marks map, which
 * says per asset whether upload and submit had already happened.
 */
#include "delivery/delivery_jobs/run_telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/telemetry_recorder.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "shell/service_parts.h"

namespace quillet::delivery::delivery_jobs {
namespace {

using db::testing::ok;

// A null postcondition leaves the field unset, while "" sets it to an empty text, so the cases can
// tell the two apart.
models::DestinationJobItem item(const std::string& asset, const std::string& state, const char* postcondition) {
  models::DestinationJobItem out;
  out.asset_id = asset;
  out.state = state;
  if (postcondition) out.postcondition = std::string(postcondition);
  return out;
}

struct Counts {
  // The table below fills these by position, so {0, 0, 1, 0} means one completed submit; changing
  // the order would silently change the meaning of each case.
  std::uint64_t upload_completed, upload_failed, submit_completed, submit_failed;
};

struct OutcomeCase {
  const char* name;
  std::string operation;
  std::vector<models::DestinationJobItem> items;
  Counts want;
};

// A completion counts only with a non-blank postcondition and marks showing the stage was still
// open. A failure needs neither: "x" and "y" have no marks and are counted all the same.
TEST(DestinationJobOutcomes, CountOnlyConfirmedNewStagesAndEveryFailure) {
  // "fresh" held nothing before the run, "held" was uploaded and "done" submitted.
  const DestinationRunAssetMarks marks{{"fresh", {false, false}}, {"held", {true, false}}, {"done", {true, true}}};
  // In the first case "fresh" goes straight to submitted, which completes both upload and submit,
  // because neither was marked. The plain "failed" of "x" is charged to the stage the operation
  // names, here submit, while "upload_failed" is an upload failure even in a submit job. That
  // gives {1, 1, 1, 1}.
  const std::vector<OutcomeCase> cases{
      {"submit job: one of each",
       "submit",
       {item("fresh", "submitted", "submitted"), item("x", "failed", nullptr), item("y", "upload_failed", nullptr)},
       {1, 1, 1, 1}},
      {"uploaded without a postcondition", "upload", {item("fresh", "uploaded", "")}, {0, 0, 0, 0}},
      {"blank postcondition", "upload", {item("fresh", "uploaded", " \t\u3000")}, {0, 0, 0, 0}},
      {"already uploaded before the run", "upload", {item("held", "uploaded", "ok")}, {0, 0, 0, 0}},
      {"submitted before: no stage counted twice", "submit", {item("done", "submitted", "ok")}, {0, 0, 0, 0}},
      {"uploaded before, submitted now", "submit", {item("held", "submitted", "ok")}, {0, 0, 1, 0}},
      {"an asset without marks", "upload", {item("unknown", "uploaded", "ok")}, {0, 0, 0, 0}},
      {"upload states that hold the file",
       "upload",
       {item("fresh", "upload_present", "ok"), item("fresh", "metadata_saved", "ok")},
       {2, 0, 0, 0}},
      {"a failed upload job item", "upload", {item("x", "failed", nullptr)}, {0, 1, 0, 0}},
      {"a failed prepare job item", "prepare", {item("x", "failed", nullptr)}, {0, 0, 0, 0}},
      {"an operation that sends nothing", "inspect", {item("fresh", "uploaded", "ok"), item("x", "upload_failed", nullptr)},
       {0, 0, 0, 0}},
  };
  for (const OutcomeCase& c : cases) {
    const cloud::UploadTelemetryCounts got = count_destination_job_outcomes(c.operation, c.items, marks);
    EXPECT_EQ(got.upload_completed, c.want.upload_completed) << c.name;
    EXPECT_EQ(got.upload_failed, c.want.upload_failed) << c.name;
    EXPECT_EQ(got.submit_completed, c.want.submit_completed) << c.name;
    EXPECT_EQ(got.submit_failed, c.want.submit_failed) << c.name;
  }
}

class DestinationRunMarksTest : public db::testing::RepositoryFixture {
 protected:
  test::TelemetryRecorder telemetry_;
  // The services are built around the recorder's sender, so what they send goes to telemetry_.
  ServiceOptions service_options() override {
    return ServiceOptions{.parts = shell::program_parts({.telemetry_sender = telemetry_.sender()})};
  }
};

TEST_F(DestinationRunMarksTest, TakenPerActiveItemAtTheJobsAgency) {
  for (const char* id : {"sent", "other", "skipped"}) add_asset(id);
  ok(db::record_asset_marker(pool(), "sent", "upload", {models::MarkerEntry{"Shutterstock", {}, {}}}, std::nullopt));
  ok(db::record_asset_marker(pool(), "other", "submit", {models::MarkerEntry{"Adobe Stock", {}, {}}}, std::nullopt));
  // The third item is already in a skipped state, so it gets no entry in the marks: three items,
  // two entries.
  models::DestinationJob job =
      db::testing::destination_job("j", {{"sent", "pending"}, {"other", "pending"}, {"skipped", "skipped_uploaded"}});
  ok(db::insert_destination_job_row(pool(), job));

  const DestinationRunAssetMarks marks = load_destination_run_asset_marks(services(), "j");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks.at("sent"), (DestinationMarkerStatus{true, false}));
  // The only marker of "other" belongs to a different agency than the job's, so both flags stay
  // false although a submit is on record.
  EXPECT_EQ(marks.at("other"), (DestinationMarkerStatus{false, false}));
  // An unknown job id is not an error: the marks come back empty and the record is null.
  EXPECT_TRUE(load_destination_run_asset_marks(services(), "missing").empty());
  EXPECT_EQ(load_destination_run_record(services(), "missing"), nullptr);
  EXPECT_EQ(load_destination_run_record(services(), "j")->connector_id, "host-transfer--p");
}

}  // namespace
}  // namespace quillet::delivery::delivery_jobs
