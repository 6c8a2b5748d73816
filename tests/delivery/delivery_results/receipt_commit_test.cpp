// Commits of single assets during a delivery run, and the replay that finishes
// whatever a stopped commit left on disk.

#include "delivery/delivery_results/receipt_commit.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "delivery/delivery_results/delivery_results_test_support.h"
#include "delivery/delivery_results/receipt_store.h"
#include "lib/json/codec.h"
#include "support/placed_file.h"
#include "support/recording_file_io.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::delivery::delivery_results {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;
using sidecars::quillet_sidecar::testing::kIdA;
using sidecars::quillet_sidecar::testing::kIdB;
using test::confirming_remote;
using test::result_item;

class ReceiptCommit : public test::DeliveryResultsFixture {
 protected:
  Result<std::string> commit(const models::ResultItem& item) {
    return receipt_apply(services(), test::kDeliveryJobId, json::to_value(item));
  }
  bool pending() { return fs::exists(receipts_dir() / ".pending"); }
  models::Receipt stored_receipt(const std::string& asset) {
    return models::read_receipt_document(test::read_text(receipt_path(asset))).value();
  }
};

TEST_F(ReceiptCommit, CommitStoresAppliesAndReplayDropsTheMarker) {
  const models::DestinationJob job = store_job("upload", "running", {{kIdA, "uploading"}, {kIdB, "uploading"}});
  const models::ResultItem item = result_item(kIdA, "uploaded", confirming_remote("ok", "r-1"));
  EXPECT_EQ(ok(commit(item)), kIdA);
  EXPECT_TRUE(pending());
  models::Receipt expected = build_receipt(job, item).value();
  expected.applied = true;
  EXPECT_EQ(stored_receipt(kIdA), expected);
  EXPECT_EQ(item_of(stored_job(), kIdA).state, "uploaded");
  EXPECT_EQ(marker_names(kIdA), std::vector<std::string>{"upload@shutterstock/Main"});

  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)), 0u);
  EXPECT_FALSE(pending());
  // Without receipts or marker, a replay is a no-op.
  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)), 0u);
}

// The connector writes in the job's folder: what it left at the pending marker's
// name is replaced by the regular file that start-up recovery looks for, and a
// replay removes it, a folder too.
TEST_F(ReceiptCommit, WhatWasLeftAtThePendingMarkersNameIsReplaced) {
  using quillet::test::PlacedKind;
  store_job("upload", "running", {{kIdA, "uploading"}, {kIdB, "uploading"}});
  const fs::path marker = receipts_dir() / ".pending";
  const fs::path elsewhere = receipts_dir().parent_path() / "notes.txt";
  fs::create_directories(receipts_dir());
  const std::pair<PlacedKind, const char*> cases[] = {{PlacedKind::folder, kIdA}, {PlacedKind::fifo, kIdB}};
  for (const auto& [kind, asset] : cases) {
    SCOPED_TRACE(quillet::test::placed_kind_name(kind));
    ASSERT_TRUE(quillet::test::place(kind, marker, elsewhere, "my notes"));
    EXPECT_EQ(ok(commit(result_item(asset, "uploaded", confirming_remote("ok", "r-1")))), asset);
    ASSERT_TRUE(quillet::test::is_own_regular_file(marker));
    EXPECT_EQ(quillet::test::read_text(marker), "1");
    EXPECT_EQ(quillet::test::read_text(elsewhere), "my notes");
  }
  ASSERT_TRUE(quillet::test::place(PlacedKind::folder, marker, elsewhere, "my notes"));
  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  EXPECT_EQ(quillet::test::read_text(elsewhere), "my notes");
}

TEST_F(ReceiptCommit, LaterCommitsOfOneAsset) {
  store_job("submit", "running", {{kIdA, "uploading"}});
  ok(commit(result_item(kIdA, "upload_present", confirming_remote())));
  // Higher: rewritten and applied.
  ok(commit(result_item(kIdA, "metadata_saved", confirming_remote())));
  EXPECT_EQ(stored_receipt(kIdA).result.items[0].state, "metadata_saved");
  EXPECT_EQ(item_of(stored_job(), kIdA).state, "metadata_saved");
  // Equal, adding the agency's id: replaces it.
  ok(commit(result_item(kIdA, "metadata_saved", confirming_remote("ok", "m-1"))));
  EXPECT_EQ(item_of(stored_job(), kIdA).remote_asset_id, std::optional<std::string>("m-1"));
  // Another agency id for the same asset is refused.
  EXPECT_EQ(test::error_of(commit(result_item(kIdA, "submitted", confirming_remote("submitted", "m-2")))),
            "quillet:destinationResultInvalid");
  ok(commit(result_item(kIdA, "submitted", confirming_remote("submitted", "m-1"))));
  const std::string after_submit = test::read_text(receipt_path(kIdA));
  // Lower after an applied submit: the asset id back, nothing changed.
  EXPECT_EQ(ok(commit(result_item(kIdA, "upload_present", confirming_remote()))), kIdA);
  EXPECT_EQ(test::read_text(receipt_path(kIdA)), after_submit);
  EXPECT_EQ(item_of(stored_job(), kIdA).state, "submitted");
}

TEST_F(ReceiptCommit, RefusedCommits) {
  for (const char* state : {"queued", "starting", "result_pending", "uploaded", "failed"}) {
    db::testing::exec_ok(db_, "DELETE FROM destination_job_items; DELETE FROM destination_jobs;");
    store_job("upload", state, {{kIdA, "uploading"}});
    EXPECT_EQ(test::error_of(commit(result_item(kIdA, "uploaded", confirming_remote()))),
              "quillet:destinationResultInvalid")
        << state;
  }
  db::testing::exec_ok(db_, "UPDATE destination_jobs SET state = 'running'");
  EXPECT_EQ(test::error_of(receipt_apply(services(), test::kDeliveryJobId, json::Value("x"))),
            "quillet:destinationResultInvalid");
  EXPECT_EQ(test::error_of(commit(result_item(kIdA, "failed"))), "quillet:destinationResultInvalid");
  EXPECT_EQ(test::error_of(receipt_apply(services(), "11111111-2222-4333-8444-555555555555",
                                         json::to_value(result_item(kIdA, "uploaded", confirming_remote())))),
            "quillet:destinationJobNotFound");
  EXPECT_FALSE(fs::exists(receipts_dir()));
}

// A submit marker the catalog refuses: the commit ends with the warning and an
// unapplied receipt; a replay also applies the other receipts, reports the
// failure and keeps the marker; once the catalog works the replay finishes.
TEST_F(ReceiptCommit, ReplayRecoversARefusedMarker) {
  store_job("submit", "running", {{kIdA, "uploading"}, {kIdB, "uploading"}});
  refuse_markers_named("submit");
  EXPECT_EQ(test::error_of(commit(result_item(kIdA, "submitted", confirming_remote("submitted", "9")))),
            "quillet:destinationReceiptNotSaved");
  EXPECT_EQ(item_of(stored_job(), kIdA).warnings, std::vector<std::string>{"local_submit_marker_not_saved"});
  EXPECT_FALSE(stored_receipt(kIdA).applied);
  // B's receipt, stored but not applied (as if its commit had stopped).
  fs::create_directories(receipts_dir());
  ok(write_receipt(services().file_io(), receipt_path(kIdB),
                   build_receipt(stored_job(), result_item(kIdB, "upload_present", confirming_remote())).value()));

  EXPECT_EQ(test::error_of(reapply_destination_receipt(services(), test::kDeliveryJobId)),
            "quillet:destinationReceiptNotSaved");
  EXPECT_TRUE(stored_receipt(kIdB).applied);
  EXPECT_EQ(item_of(stored_job(), kIdB).state, "upload_present");
  EXPECT_TRUE(pending());

  accept_markers_named("submit");
  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)), 1u);
  EXPECT_TRUE(stored_receipt(kIdA).applied);
  EXPECT_TRUE(item_of(stored_job(), kIdA).warnings.empty());
  EXPECT_EQ(marker_names(kIdA), (std::vector<std::string>{"upload@shutterstock/Main", "submit@shutterstock/Main"}));
  EXPECT_FALSE(pending());
}

// Runs one commit in this (child) process over the profile named by the
// environment and dies by SIGKILL right after `step`.
[[noreturn]] void commit_and_die_after(ReceiptCommitStep step, const std::string& item_json) {
  const char* root = std::getenv("QUILLET_RECEIPT_KILL_PROFILE");
  if (!root) ::_exit(2);
  ServiceOptions options;
  options.parts = [](Services&) {};
  Services child{ProfileLayout(root), options};
  child.shared<ReceiptCommitProbe>().after_step = [step](ReceiptCommitStep reached) {
    if (reached == step) ::raise(SIGKILL);
  };
  (void)receipt_apply(child, test::kDeliveryJobId, json::parse_json_value(item_json).value());
  ::_exit(3);  // the commit ended without reaching the step
}

class ReceiptCommitKilled : public ReceiptCommit, public ::testing::WithParamInterface<ReceiptCommitStep> {};

TEST_P(ReceiptCommitKilled, ReplayFinishesTheCommit) {
  // A fresh process for the child: connections of this one must not cross a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const models::DestinationJob job = store_job("submit", "running", {{kIdA, "uploading"}});
  const models::ResultItem item = result_item(kIdA, "submitted", models::ResultRemote{"42", "u-42", "p", "submitted"});
  // The child runs this body again up to the statement, over a profile of its
  // own: it keeps the parent's profile it inherits.
  ::setenv("QUILLET_RECEIPT_KILL_PROFILE", dir_.path().c_str(), 0);
  const ReceiptCommitStep step = GetParam();
  const std::string item_json = json::to_json(item);
  EXPECT_EXIT(commit_and_die_after(step, item_json), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("QUILLET_RECEIPT_KILL_PROFILE");
  EXPECT_TRUE(pending());
  EXPECT_EQ(fs::exists(receipt_path(kIdA)), step != ReceiptCommitStep::pending_marker_written);

  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)),
            step == ReceiptCommitStep::pending_marker_written ? 0u : 1u);
  EXPECT_FALSE(pending());
  if (step == ReceiptCommitStep::pending_marker_written) {
    EXPECT_EQ(stored_job(), job);
    EXPECT_TRUE(markers_of(kIdA).empty());
    return;
  }
  // As an uninterrupted commit leaves it.
  models::Receipt expected = build_receipt(job, item).value();
  expected.applied = true;
  EXPECT_EQ(stored_receipt(kIdA), expected);
  const models::DestinationJobItem row = item_of(stored_job(), kIdA);
  EXPECT_EQ(row.state, "submitted");
  EXPECT_EQ(row.remote_asset_id, std::optional<std::string>("42"));
  EXPECT_EQ(row.remote_page, std::optional<std::string>("p"));
  EXPECT_TRUE(row.warnings.empty());
  EXPECT_EQ(marker_names(kIdA), (std::vector<std::string>{"upload@shutterstock/Main", "submit@shutterstock/Main"}));
}

INSTANTIATE_TEST_SUITE_P(AfterEachStep, ReceiptCommitKilled,
                         ::testing::Values(ReceiptCommitStep::pending_marker_written,
                                           ReceiptCommitStep::receipt_written, ReceiptCommitStep::item_applied),
                         [](const ::testing::TestParamInfo<ReceiptCommitStep>& info) {
                           switch (info.param) {
                             case ReceiptCommitStep::pending_marker_written: return std::string("PendingMarker");
                             case ReceiptCommitStep::receipt_written: return std::string("Receipt");
                             case ReceiptCommitStep::item_applied: return std::string("ItemAndMarkers");
                           }
                           return std::string("Unknown");
                         });

// The context's seam sees every step a commit and its replay take in the receipts
// folder, in the order recovery relies on: the pending marker before the receipt,
// the receipt before the catalog commit that applies it, the receipt marked applied
// only after that commit; the replay's removal of the marker last.
class ReceiptCommitSeam : public db::testing::RecordingSeam<ReceiptCommit> {
 protected:
  // Steps as "<op> <name in the receipts folder> <grade>" ("<tmp>" for a temporary
  // file); the catalog's commits in between as one "commit".
  std::vector<std::string> receipt_steps() {
    const fs::path dir = receipts_dir();
    auto in_receipts = [&](const test::FileStep& step) {
      const fs::path relative = step.path.lexically_relative(dir);
      return !relative.empty() && *relative.begin() != "..";
    };
    std::vector<std::string> out;
    for (const test::FileStep& step : io_->file_steps(test::RecordingFileIo::Commits::as_one, in_receipts)) {
      if (step.op == "commit") {
        out.push_back("commit");
        continue;
      }
      const std::string relative = step.path.lexically_relative(dir).string();
      const std::string name = relative.ends_with(".tmp") ? "<tmp>" : relative;
      out.push_back(step.op + " " + name + (step.grade == Durability::journal ? " journal" : " replace"));
    }
    return out;
  }
};

TEST_F(ReceiptCommitSeam, CommitAndReplayStepsReachTheContextsSeamInOrder) {
  store_job("upload", "running", {{kIdA, "uploading"}});
  io_->clear();
  EXPECT_EQ(ok(commit(result_item(kIdA, "uploaded", confirming_remote("ok", "r-1")))), kIdA);
  const std::string receipt = receipt_file_name(kIdA);
  const std::vector<std::string> replaced = {"write <tmp> replace", "flush_file <tmp> replace"};
  std::vector<std::string> expected = {"create_folders . replace"};
  for (const std::string& target : {std::string(".pending"), receipt, std::string("commit"), receipt}) {
    if (target == "commit") {
      expected.push_back("commit");
      continue;
    }
    expected.insert(expected.end(), replaced.begin(), replaced.end());
    expected.insert(expected.end(), {"rename " + target + " replace", "flush_folder . replace"});
  }
  EXPECT_EQ(receipt_steps(), expected);

  io_->clear();
  EXPECT_EQ(ok(reapply_destination_receipt(services(), test::kDeliveryJobId)), 0u);
  EXPECT_EQ(receipt_steps(), std::vector<std::string>{"remove .pending replace"});
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
