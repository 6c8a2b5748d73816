// Receipt files, their names and folder, and which commit of an asset wins.

#include "delivery/delivery_results/receipt_store.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/data_root.h"

namespace quillet::delivery::delivery_results {
namespace {

// Checks the rules for receipts on values built in memory: how a file is named, where its folder
// lies, which of two commits for an asset wins, and how an item's state becomes the state of the
// whole result. The items come from one helper that varies the state, the remote id and whether
// there is a remote at all, because the choice between two commits depends on these.
models::ResultItem committed(const std::string& state, std::optional<std::string> remote_id = std::nullopt,
                        bool with_remote = true) {
  models::ResultItem i{"a", state, {}, {}, std::nullopt};
  if (with_remote) i.remote = models::ResultRemote{std::move(remote_id), std::nullopt, std::nullopt, "ok"};
  return i;
}

TEST(ReceiptStore, FileNameDependsOnTheAssetAlone) {
  // The full name is pinned because stored receipts are found by it; with another derivation,
  // files already on disk would no longer match their asset.
  EXPECT_EQ(receipt_file_name("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  EXPECT_NE(receipt_file_name("asset-1"), receipt_file_name("asset-2"));
}

TEST(ReceiptStore, Supersedes) {
  struct Case {
    const char* name;
    models::ResultItem new_item, stored;
    bool wins;
  };
  // Rank decides first: uploaded with an id still loses to submitted without one. At equal rank
  // the new item wins only if it brings a remote id the stored one lacks, so id 1 does not replace
  // id 2. Failed and weird tie at rank 0, and the id settles it.
  const Case cases[] = {
      {"uploaded over present", committed("uploaded"), committed("upload_present"), true},
      {"uploaded under submitted", committed("uploaded", "9"), committed("submitted"), false},
      {"submitted over saved", committed("submitted"), committed("metadata_saved"), true},
      {"equal, adds the remote id", committed("uploaded", "9"), committed("uploaded"), true},
      {"equal, stored has no remote at all", committed("uploaded", "9"), committed("uploaded", std::nullopt, false), true},
      {"equal, both without id", committed("uploaded"), committed("uploaded"), false},
      {"equal, both with ids", committed("uploaded", "1"), committed("uploaded", "2"), false},
      {"equal, only stored has id", committed("uploaded"), committed("uploaded", "2"), false},
      {"unknown states rank 0", committed("failed", "1"), committed("weird"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(receipt_supersedes(c.new_item, c.stored), c.wins) << c.name;
  // States are matched with letter case, so this one ranks as unknown.
  EXPECT_EQ(receipt_state_rank("Submitted"), 0);
}

TEST(ReceiptStore, ReceiptsFolderNeedsAUuidJobId) {
  const ProfileLayout profile("/p");
  EXPECT_EQ(destination_receipts_dir(profile, "0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a").value(),
            std::filesystem::path("/p/destination/jobs/0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a/receipts"));
  // The id becomes part of a path, so the whole string has to be a UUID: a valid one followed by
  // /.. or preceded by a space is refused too.
  for (const char* bad : {"../x", "", "job", "0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a/..", " 0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a"})
    EXPECT_EQ(destination_receipts_dir(profile, bad).error(), "quillet:destinationResultInvalid") << bad;
}

TEST(ReceiptStore, BuiltReceiptMapsTheItemState) {
  models::DestinationJob job;
  job.id = "j";
  job.destination_id = "d";
  job.account_id = "a";
  job.operation = "submit";
  struct Case {
    const char* item_state;
    const char* result_state;
  };
  // Uploaded is accepted here although the job's operation is submit. Building checks only the
  // item's state; whether the commit suits the operation is decided when the receipt is projected
  // onto the job.
  for (const Case& c : {Case{"uploaded", "uploaded"}, Case{"metadata_saved", "ready_for_submit"},
                        Case{"upload_present", "partially_completed"}, Case{"submitted", "submitted"}}) {
    const models::Receipt r = build_receipt(job, committed(c.item_state)).value();
    EXPECT_EQ(r.result.state, c.result_state);
    // A new receipt starts unapplied; the flag turns true only once the catalog has taken it.
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.result.job_id, "j");
    EXPECT_EQ(r.result.items, std::vector<models::ResultItem>{committed(c.item_state)});
  }
  for (const char* refused : {"failed", "ready_for_upload", "Uploaded"})
    EXPECT_EQ(build_receipt(job, committed(refused)).error(), "quillet:destinationResultInvalid") << refused;
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
