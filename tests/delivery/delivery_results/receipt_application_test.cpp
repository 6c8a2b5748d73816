// Stored receipts checked against their job and applied to its item and the catalog.

#include "delivery/delivery_results/receipt_application.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/destination/destination_job_state.h"
#include "delivery/delivery_results/delivery_markers.h"
#include "delivery/delivery_results/delivery_results_test_support.h"
#include "delivery/delivery_results/receipt_store.h"
#include "lib/json/codec.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::delivery::delivery_results {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using sidecars::quillet_sidecar::testing::kIdC;
using test::confirming_remote;
using test::result_item;

// Follows a stored receipt through three stages: fitting it to a job, applying it to the catalog
// and reading it back from disk. The projection tests work on jobs held in memory. The fixture
// tests store a job, write a receipt into its receipts folder, apply it, and then compare the
// saved item, the delivery markers and the applied flag in the file. The reading tests share one
// stored job and put valid or damaged files beside each other, so a receipt must be built from the
// job that is current at that moment.
models::DestinationJob plain_job(const std::string& operation,
                                 const std::vector<std::pair<std::string, std::string>>& items) {
  models::DestinationJob job = db::testing::destination_job(test::kDeliveryJobId, items);
  job.operation = operation;
  job.state = "running";
  return job;
}

TEST(ReceiptProjection, FitsTheJobOrIsRefused) {
  struct Case {
    const char* name;
    const char* operation;
    const char* job_item_state;
    models::ResultItem committed;
    std::optional<const char*> view_state;  // none: refused
  };
  const auto uploaded = result_item("x", "uploaded", confirming_remote());
  // The view never steps back: an uploaded commit over a metadata_saved item is accepted but
  // leaves metadata_saved. The operation matters as well, since the same uploaded commit that fits
  // an upload job is refused for submit and prepare jobs.
  const Case cases[] = {
      {"upload", "upload", "queued", uploaded, "uploaded"},
      {"present over uploaded", "upload", "uploaded", result_item("x", "upload_present", confirming_remote()),
       "upload_present"},
      {"uploaded keeps a saved item", "upload", "metadata_saved", uploaded, "metadata_saved"},
      {"saved keeps a submitted item", "submit", "submitted", result_item("x", "metadata_saved", confirming_remote()),
       "submitted"},
      {"submitted over submitted", "submit", "submitted",
       result_item("x", "submitted", confirming_remote("submitted", "9")), "submitted"},
      {"skipped item", "upload", "skipped_uploaded", uploaded, std::nullopt},
      {"no remote", "upload", "queued", result_item("x", "uploaded"), std::nullopt},
      {"unconfirmed", "upload", "queued", result_item("x", "uploaded", models::ResultRemote{}), std::nullopt},
      {"inspect takes no commits", "inspect", "queued", result_item("x", "upload_present", confirming_remote()),
       std::nullopt},
      {"uploaded commit of a submit job", "submit", "queued", uploaded, std::nullopt},
      {"uploaded commit of a prepare job", "prepare", "queued", uploaded, std::nullopt},
      {"submitted with letter case", "submit", "queued",
       result_item("x", "submitted", confirming_remote("Submitted", "9")), std::nullopt},
      {"submitted with a blank id", "submit", "queued",
       result_item("x", "submitted", confirming_remote("submitted", " ")), std::nullopt},
      {"not a committable state", "upload", "queued", result_item("x", "failed"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The second asset has no result in the receipt; it is there to show that the view is narrowed
    // to the committed item.
    const models::DestinationJob job = plain_job(c.operation, {{"x", c.job_item_state}, {"y", "queued"}});
    // Filled in by hand because build_receipt returns an error for states such as failed, and that
    // case has to reach the projection too.
    models::Receipt receipt;
    receipt.schema = std::string(models::kReceiptSchema);
    receipt.version = models::kReceiptVersion;
    // A state with no matching result state falls back to failed here, so the envelope can still
    // be filled in for the case that must be refused.
    receipt.result = {std::string(models::kResultDocumentSchema), 2, job.id, job.destination_id, job.account_id,
                      job.operation, receipt_result_state(c.committed.state).value_or("failed"), std::nullopt,
                      {c.committed}};
    const Result<models::DestinationJob> view = project_receipt_onto_job(job, receipt);
    if (!c.view_state) {
      // An unexpected success compares as an empty string, so error() is not called on a result
      // that holds a value.
      EXPECT_EQ(view.ok() ? "" : view.error(), "quillet:destinationResultInvalid") << c.name;
      continue;
    }
    ASSERT_TRUE(view.ok()) << c.name << ": " << view.error();
    // Two items went in and one comes out: y is gone from the view.
    ASSERT_EQ(view->items.size(), 1u) << c.name;
    EXPECT_EQ(view->items[0].state, *c.view_state) << c.name;
    // This is the id of the job's item row, which the view has to carry over so that a later save
    // hits the same row.
    EXPECT_EQ(view->items[0].id, job.items[0].id) << c.name;
  }
}

TEST(ReceiptProjection, ForeignJobAndBadEnvelopeAreRefused) {
  const models::DestinationJob job = plain_job("upload", {{"x", "queued"}});
  const models::Receipt good = build_receipt(job, result_item("x", "uploaded", confirming_remote())).value();
  // The unchanged receipt has to pass first; otherwise the refusals below would not show that the
  // single altered field caused them.
  ASSERT_TRUE(project_receipt_onto_job(job, good).ok());
  // Five copies, each spoiled in one place: another job's id, another envelope schema, result
  // version 3 instead of 2, the same item twice, and an error text of 2001 characters.
  std::vector<models::Receipt> bad(5, good);
  bad[0].result.job_id = "11111111-2222-4333-8444-555555555555";
  bad[1].schema = "quillet-destination-result";
  bad[2].result.version = 3;
  bad[3].result.items.push_back(bad[3].result.items[0]);
  bad[4].result.error = std::string(2001, 'e');
  for (const models::Receipt& r : bad)
    EXPECT_EQ(project_receipt_onto_job(job, r).error(), "quillet:destinationResultInvalid") << json::to_json(r);
}

class ReceiptApplication : public test::DeliveryResultsFixture {
 protected:
  // Takes the value without a check, so the item must be in a state build_receipt accepts; for a
  // failed item this helper cannot be used.
  models::Receipt receipt_for(const models::DestinationJob& job, models::ResultItem item) {
    return build_receipt(job, std::move(item)).value();
  }
  // Writes the receipt under its asset's name and applies it.
  Status store_and_apply(const models::DestinationJob& job, const models::Receipt& receipt) {
    // The receipt must hold an item, since at(0) throws on an empty list.
    const fs::path path = receipt_path(receipt.result.items.at(0).asset_id);
    fs::create_directories(path.parent_path());
    // Written before the apply because the applied flag is expected to change in this very file.
    // Storing a freshly built receipt again also puts the flag back to false, which makes a second
    // call a real second apply.
    ok(write_receipt(services().file_io(), path, receipt));
    return apply_receipt_to_catalog(services(), job, path, receipt);
  }
  // Looks at the file because the receipt handed to the apply is const and keeps its old flag.
  bool applied_on_disk(const std::string& asset) {
    return models::read_receipt_document(test::read_text(receipt_path(asset))).value().applied;
  }
};

TEST_F(ReceiptApplication, SavesTheItemRecordsMarkersAndMarksApplied) {
  const models::DestinationJob job = store_job("submit", "running", {{kIdA, "uploading"}, {kIdB, "queued"}});
  models::ResultItem item = result_item(kIdA, "submitted", models::ResultRemote{"12345", "u-1", "page", "submitted"});
  item.warnings = {"slow"};
  ok(store_and_apply(job, receipt_for(job, item)));

  // Read again from the database; the job passed to the apply is const and still shows uploading.
  const models::DestinationJob after = stored_job();
  const models::DestinationJobItem& a = item_of(after, kIdA);
  EXPECT_EQ(a.state, "submitted");
  EXPECT_EQ(a.remote_asset_id, std::optional<std::string>("12345"));
  EXPECT_EQ(a.remote_page, std::optional<std::string>("page"));
  EXPECT_EQ(a.warnings, std::vector<std::string>{"slow"});
  EXPECT_EQ(item_of(after, kIdB).state, "queued");
  EXPECT_EQ(after.state, "running");  // the job row is the result document's business
  // One submitted commit records both markers, the upload before the submit, although no separate
  // upload commit came first.
  EXPECT_EQ(marker_names(kIdA), (std::vector<std::string>{"upload@shutterstock/Main", "submit@shutterstock/Main"}));
  // Index 1 is the submit marker. The remote id arrives as the text "12345" and is stored as the
  // JSON number 12345.
  EXPECT_EQ(markers_of(kIdA)[1].data, json::parse_json_value(R"({"mid":12345,"muuid":"u-1"})").value());
  EXPECT_TRUE(applied_on_disk(kIdA));

  // Applied again: the same item values, no second marker.
  ok(store_and_apply(job, receipt_for(job, item)));
  // The second receipt was stored with applied false, so the apply ran in full and still left the
  // count at two.
  EXPECT_EQ(marker_names(kIdA).size(), 2u);
}

TEST_F(ReceiptApplication, AKeptItemStaysButStillGetsItsMarker) {
  models::DestinationJob job = store_job("upload", "running", {{kIdA, "metadata_saved"}});
  models::DestinationJobItem saved = job.items[0];
  saved.errors = {"e"};
  saved.warnings = {"w"};
  saved.remote_asset_id = "r";
  saved.postcondition = "saved";
  // Each saved field differs from what the coming commit carries, for example remote id r against
  // other, so an overwrite would show in the checks below.
  ok(db::save_destination_item_result(pool(), saved));
  // Loaded again so that the apply sees the errors, warnings and remote id just saved, which the
  // first copy lacks.
  job = stored_job();
  ok(store_and_apply(job, receipt_for(job, result_item(kIdA, "uploaded", confirming_remote("ok", "other")))));
  const models::DestinationJobItem after = stored_job().items[0];
  EXPECT_EQ(after.state, "metadata_saved");
  EXPECT_EQ(after.errors, std::vector<std::string>{"e"});
  EXPECT_EQ(after.warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(after.remote_asset_id, std::optional<std::string>("r"));
  // The lower commit changes nothing in the item, yet it does prove an upload, so that marker is
  // recorded.
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});
}

// A marker the catalog refuses leaves the warning, the error and an unapplied
// receipt; the next apply with the catalog working records it and drops the
// warning, and so does a stale warning the connector sent or an earlier try left.
TEST_F(ReceiptApplication, RefusedMarkerIsRecoveredByTheNextApply) {
  const models::DestinationJob job = store_job("submit", "running", {{kIdA, "uploading"}});
  models::ResultItem item = result_item(kIdA, "submitted", confirming_remote("submitted", "77"));
  // The first warning is stale: the upload marker is accepted in this test, so the warning must
  // disappear, while slow has to survive.
  item.warnings = {"local_upload_marker_not_saved", "slow"};
  const models::Receipt receipt = receipt_for(job, item);

  // Refuses the submit marker alone; the upload marker still goes through, which leaves the apply
  // half done.
  refuse_markers_named("submit");
  EXPECT_EQ(test::error_of(store_and_apply(job, receipt)), "quillet:destinationReceiptNotSaved");
  const models::DestinationJob failed_once = stored_job();
  // The error does not undo the item: its submitted state is already saved and only the marker is
  // outstanding.
  EXPECT_EQ(failed_once.items[0].state, "submitted");
  // The stale upload warning is gone, slow is kept, and the warning for the refused submit marker
  // comes after it.
  EXPECT_EQ(failed_once.items[0].warnings, (std::vector<std::string>{"slow", "local_submit_marker_not_saved"}));
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});
  EXPECT_FALSE(applied_on_disk(kIdA));
  // The warning on the saved item makes the next result application re-check.
  bool recheck = false;
  for (const std::string& w : failed_once.items[0].warnings) recheck = recheck || is_marker_not_saved_warning(w);
  EXPECT_TRUE(recheck);

  accept_markers_named("submit");
  // Works from the job as the failed try left it and from the file already on disk, which is not
  // written again.
  ok(apply_receipt_to_catalog(services(), failed_once, receipt_path(kIdA), receipt));
  EXPECT_EQ(stored_job().items[0].warnings, std::vector<std::string>{"slow"});
  // The upload marker from the first try is not repeated; only the missing submit marker is added.
  EXPECT_EQ(marker_names(kIdA).size(), 2u);
  EXPECT_TRUE(applied_on_disk(kIdA));
}

TEST_F(ReceiptApplication, AForeignJobReceiptWritesNothing) {
  const models::DestinationJob job = store_job("upload", "running", {{kIdA, "queued"}});
  models::Receipt receipt = receipt_for(job, result_item(kIdA, "uploaded", confirming_remote()));
  // Changed after building, so the job id is the only thing that does not fit.
  receipt.result.job_id = "11111111-2222-4333-8444-555555555555";
  const fs::path path = receipt_path(kIdA);
  fs::create_directories(path.parent_path());
  ok(write_receipt(services().file_io(), path, receipt));
  EXPECT_EQ(test::error_of(apply_receipt_to_catalog(services(), job, path, receipt)), "quillet:destinationResultInvalid");
  // Compares the whole job, so a change to any field of the row or its items would fail.
  EXPECT_EQ(stored_job(), job);
  EXPECT_TRUE(markers_of(kIdA).empty());
  EXPECT_FALSE(applied_on_disk(kIdA));
}

class ReceiptReading : public ReceiptApplication {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as store_job below needs what it prepares.
    ReceiptApplication::SetUp();
    job_ = store_job("upload", "running", {{kIdA, "queued"}, {kIdB, "queued"}, {kIdC, "skipped_uploaded"}});
    fs::create_directories(receipts_dir());
  }
  // Yields the text of a valid receipt and leaves the file name to the test, which can then store
  // it under the wrong asset.
  std::string receipt_text(const std::string& asset) {
    return json::to_json(receipt_for(job_, result_item(asset, "uploaded", confirming_remote())));
  }
  // An empty string means the receipt was read, so acceptance and refusal can be checked with the
  // same comparison.
  std::string read_error(const fs::path& path) {
    const Result<models::Receipt> r = read_receipt(job_, path);
    return r.ok() ? "" : r.error();
  }
  // The job that receipts are built from and read against. A test that stores another job must
  // assign it here before calling receipt_text.
  models::DestinationJob job_;
};

TEST_F(ReceiptReading, RefusesWhatIsNotThisAssetsReceiptFile) {
  test::write_text(receipt_path(kIdA), receipt_text(kIdA));
  EXPECT_EQ(read_error(receipt_path(kIdA)), "");
  // Copied under another asset's name.
  test::write_text(receipt_path(kIdB), receipt_text(kIdA));
  EXPECT_EQ(read_error(receipt_path(kIdB)), "quillet:destinationResultInvalid");
  // For an asset whose only item is skipped.
  test::write_text(receipt_path(kIdC), receipt_text(kIdC));
  EXPECT_EQ(read_error(receipt_path(kIdC)), "quillet:destinationResultInvalid");

  const fs::path link = receipts_dir() / "link.json";
  // The link's target is the receipt that was accepted under its own name at the top of this test.
  fs::create_symlink(receipt_path(kIdA), link);
  EXPECT_EQ(read_error(link), "quillet:destinationResultInvalid");
  fs::create_directory(receipts_dir() / "dir.json");
  EXPECT_EQ(read_error(receipts_dir() / "dir.json"), "quillet:destinationResultInvalid");
  const fs::path fifo = receipts_dir() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_error(fifo), "quillet:destinationResultInvalid");  // at once, not waiting for a writer
  // Only the start of the message is compared; a missing file counts as a read error, not as an
  // invalid result.
  EXPECT_EQ(read_error(receipts_dir() / "missing.json").rfind("quillet:destinationResultRead|", 0), 0u);

  test::write_text(receipt_path(kIdB), "{\"schema\":");
  EXPECT_EQ(read_error(receipt_path(kIdB)), "quillet:destinationResultInvalid");
  // These bytes can't occur in UTF-8. That is reported as a read error, whereas the cut-off JSON
  // above is valid text and counts as an invalid result.
  test::write_text(receipt_path(kIdB), std::string("\xff\xfe"));
  EXPECT_EQ(read_error(receipt_path(kIdB)), "quillet:destinationResultRead|stream did not contain valid UTF-8");
}

TEST_F(ReceiptReading, SizeLimitIsExactlyFourMebibytes) {
  std::string text = receipt_text(kIdA);
  // JSON allows trailing spaces, so the padded text stays a valid receipt and its size is the only
  // thing under test. The file is exactly at the limit here, and one more space below tips it
  // over.
  text.resize(models::kResultFileMaxBytes, ' ');
  test::write_text(receipt_path(kIdA), text);
  EXPECT_EQ(read_error(receipt_path(kIdA)), "");
  test::write_text(receipt_path(kIdA), text + " ");
  EXPECT_EQ(read_error(receipt_path(kIdA)), "quillet:destinationResultInvalid");
}

TEST_F(ReceiptReading, ListingTakesAtMostAHundredJsonFiles) {
  EXPECT_TRUE(list_job_receipts(services().profile(), job_).value().empty());  // an empty folder
  // Works only because the folder is still empty; fs::remove throws on a folder with files in it.
  fs::remove(receipts_dir());
  EXPECT_TRUE(list_job_receipts(services().profile(), job_).value().empty());  // no folder

  // A job of 101 assets, 100 of them with receipts, and files that are not receipts.
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 101; ++i) items.emplace_back("asset-" + std::to_string(i), "queued");
  // The job from the set-up is cleared away because store_job runs a second time in this test.
  db::testing::exec_ok(db_, std::string("DELETE FROM destination_job_items; DELETE FROM destination_jobs;"));
  job_ = store_job("upload", "running", items);
  // The folder was removed above and has to exist again before files are written into it.
  fs::create_directories(receipts_dir());
  // Covers asset-0 to asset-99 and leaves asset-100 without a receipt for the last step.
  for (int i = 0; i < 100; ++i) test::write_text(receipt_path(items[i].first), receipt_text(items[i].first));
  test::write_text(receipts_dir() / ".pending", "1");
  test::write_text(receipts_dir() / "x.json.123.4.tmp", "junk");
  // The ending is matched with letter case, so .JSON is passed over like the marker and the
  // temporary file. Were one of the three taken as a receipt, the listing would not come to
  // exactly 100.
  test::write_text(receipts_dir() / "NOTE.JSON", "junk");
  const auto listed = list_job_receipts(services().profile(), job_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 100u);

  test::write_text(receipt_path(items[100].first), receipt_text(items[100].first));
  // The 101st receipt is valid in itself, but the listing then fails as a whole instead of
  // returning the first hundred.
  EXPECT_EQ(list_job_receipts(services().profile(), job_).error(), "quillet:destinationResultInvalid");
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
