// The rules that decide whether a result may stand for a run, and what it does to
// the job and its items.

#include "delivery/delivery_results/result_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::delivery::delivery_results {
namespace {

using models::ResultItem;
using models::ResultRemote;

// Builds an item whose error and warning lists are empty. Leaving out the remote means there is
// none at all, which differs from passing ResultRemote{}, a remote with each field absent; the
// cases below use both. The asset defaults to "a", so lists of two items name the same asset
// twice: the rules tested here do not look for duplicates.
ResultItem item(const std::string& state, std::optional<ResultRemote> remote = std::nullopt,
                const std::string& asset = "a") {
  return ResultItem{asset, state, {}, {}, std::move(remote)};
}
// A remote with a postcondition (and optionally an agency id).
ResultRemote confirmed(const std::string& postcondition = "verified",
                       std::optional<std::string> asset_id = std::nullopt) {
  // The fields are positional: agency asset id first, postcondition last. With the defaults the id
  // stays absent, which is enough to confirm an upload but not a submission.
  return ResultRemote{std::move(asset_id), std::nullopt, std::nullopt, postcondition};
}
// A submission needs both parts: the exact postcondition "submitted" and an id that is not blank.
// Passing "  " as the id breaks only the second.
ResultRemote submit_ok(const std::string& id = "77") { return confirmed("submitted", id); }

// A state is checked against the operation alone here, before any item is looked at. Matching is
// by exact letters, so "Uploaded" is refused where "uploaded" passes, and "interrupted", which a
// job can hold, is refused as a result's state under each operation.
TEST(ResultRules, StatesAllowedPerOperation) {
  struct Row {
    const char* state;
    // The expected answer for each operation, in the order the rows fill them in.
    bool upload, submit, prepare, inspect;
  };
  const Row rows[] = {
      {"uploaded", true, false, false, false},          {"submitted", false, true, false, false},
      {"ready_for_submit", false, true, true, false},   {"ready_for_walkthrough", false, false, false, true},
      {"partially_completed", true, true, true, false}, {"failed", true, true, true, true},
      {"blocked", true, true, true, true},              {"cancelled", true, true, true, true},
      {"Uploaded", false, false, false, false},         {"interrupted", false, false, false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(result_state_allowed_for_operation("upload", r.state), r.upload) << r.state;
    EXPECT_EQ(result_state_allowed_for_operation("submit", r.state), r.submit) << r.state;
    EXPECT_EQ(result_state_allowed_for_operation("prepare", r.state), r.prepare) << r.state;
    EXPECT_EQ(result_state_allowed_for_operation("inspect", r.state), r.inspect) << r.state;
    // An operation outside the four is refused for each row, even for "failed" and "cancelled",
    // which the four known ones all accept.
    EXPECT_FALSE(result_state_allowed_for_operation("download", r.state)) << r.state;
  }
}

// A result's state must be borne out by its items. Each case gives the operation, the claimed
// state and the items, and says whether the claim holds; the operation matters because the same
// items can be fine for one and refused for another.
TEST(ResultRules, ItemsSupportState) {
  struct Case {
    const char* name;
    const char* operation;
    const char* state;
    std::vector<ResultItem> items;
    bool valid;
  };
  // Two things decide most cases. A success state such as "uploaded" counts only with a remote
  // whose postcondition is not blank, so " \t" fails and "ok" passes. And "partially_completed"
  // needs a real mix: uploaded plus upload_failed holds, two uploaded do not. The same mix may
  // also be reported as "failed", since one failed item is enough for that. An item state foreign
  // to the operation sinks the whole result, as "metadata_saved" does under upload even beside a
  // failed item.
  const Case cases[] = {
      {"no items", "upload", "failed", {}, false},
      {"upload_present under uploaded", "upload", "uploaded", {item("upload_present", confirmed())}, false},
      {"uploaded and failed, partially", "upload", "partially_completed",
       {item("uploaded", confirmed()), item("upload_failed")}, true},
      {"uploaded and upload_failed, failed", "upload", "failed",
       {item("uploaded", confirmed()), item("upload_failed")}, true},
      {"all uploaded yet partially", "upload", "partially_completed",
       {item("uploaded", confirmed()), item("uploaded", confirmed())}, false},
      {"all uploaded", "upload", "uploaded", {item("uploaded", confirmed()), item("uploaded", confirmed())}, true},
      {"uploaded, unconfirmed", "upload", "uploaded", {item("uploaded", ResultRemote{})}, false},
      {"uploaded, no remote", "upload", "uploaded", {item("uploaded")}, false},
      {"two-letter postcondition confirms", "upload", "uploaded", {item("uploaded", confirmed("ok"))}, true},
      {"blank postcondition", "upload", "uploaded", {item("uploaded", confirmed(" \t"))}, false},
      {"submitted, blank remote id", "submit", "submitted", {item("submitted", submit_ok("  "))}, false},
      {"submitted, letter case of postcondition", "submit", "submitted",
       {item("submitted", confirmed("Submitted", "1"))}, false},
      {"submitted, trailing space", "submit", "submitted", {item("submitted", confirmed("submitted ", "1"))}, false},
      {"submitted", "submit", "submitted", {item("submitted", submit_ok())}, true},
      {"inspect, all ready_for_upload", "inspect", "ready_for_walkthrough",
       {item("ready_for_upload"), item("ready_for_upload")}, true},
      {"inspect, walkthrough unconfirmed", "inspect", "ready_for_walkthrough", {item("ready_for_walkthrough")}, false},
      {"inspect, walkthrough confirmed", "inspect", "ready_for_walkthrough",
       {item("ready_for_walkthrough", confirmed())}, true},
      {"inspect, mixed", "inspect", "ready_for_walkthrough",
       {item("ready_for_upload"), item("ready_for_walkthrough", confirmed())}, false},
      {"inspect, upload_failed", "inspect", "failed", {item("upload_failed")}, false},
      {"inspect, partially", "inspect", "partially_completed", {item("failed")}, false},
      {"prepare, all saved", "prepare", "ready_for_submit", {item("metadata_saved", confirmed())}, true},
      {"submit, all saved", "submit", "ready_for_submit", {item("metadata_saved", confirmed())}, true},
      {"prepare, submitted refused", "prepare", "partially_completed",
       {item("submitted", submit_ok()), item("failed")}, false},
      {"submit, partially with present", "submit", "partially_completed",
       {item("upload_present", confirmed()), item("failed")}, true},
      {"submit, partially all submitted", "submit", "partially_completed",
       {item("submitted", submit_ok()), item("submitted", submit_ok())}, false},
      {"prepare, partially all saved", "prepare", "partially_completed",
       {item("metadata_saved", confirmed()), item("metadata_saved", confirmed())}, false},
      {"prepare, partially saved and blocked", "prepare", "partially_completed",
       {item("metadata_saved", confirmed()), item("blocked")}, true},
      {"upload, metadata_saved refused", "upload", "failed", {item("metadata_saved", confirmed()), item("failed")}, false},
      {"unknown item state", "upload", "failed", {item("failed"), item("lost")}, false},
      {"blocked needs a blocked item", "upload", "blocked", {item("failed")}, false},
      {"blocked", "submit", "blocked", {item("blocked")}, true},
      {"cancelled", "prepare", "cancelled", {item("cancelled"), item("ready_for_upload")}, true},
      {"failed without failed item", "upload", "failed", {item("cancelled")}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_items_support_state(c.operation, c.state, c.items), c.valid) << c.name;
}

TEST(ResultRules, TextBoundsCountBytes) {
  // The longest text still accepted, in bytes; the cases below go one step past it.
  const std::string at_limit(2000, 'x');
  // 1,000 two-byte letters: 2,000 bytes, at the limit; one more is over.
  std::string cyrillic;
  for (int i = 0; i < 1000; ++i) cyrillic += "\xd0\x96";
  EXPECT_FALSE(result_remote_out_of_bounds(ResultRemote{at_limit, cyrillic, std::nullopt, std::nullopt}));
  // 1,001 letters are 2,002 bytes, so this is refused although a count of letters would be far
  // under 2,000.
  EXPECT_TRUE(result_remote_out_of_bounds(ResultRemote{std::nullopt, cyrillic + "\xd0\x96", std::nullopt, std::nullopt}));
  // Absent and empty differ: an empty string in a remote's field is out of bounds, while a remote
  // with no fields set, as on the next line, is within them.
  EXPECT_TRUE(result_remote_out_of_bounds(ResultRemote{std::nullopt, std::nullopt, "", std::nullopt}));
  EXPECT_FALSE(result_remote_out_of_bounds(ResultRemote{}));

  ResultItem ok = item("failed");
  // Both lists sit at their limit of 100 entries, with each error at 2,000 bytes. The item still
  // passes, so 200,000 bytes of errors are not too much in total.
  ok.errors.assign(100, at_limit);
  ok.warnings.assign(100, "w");
  EXPECT_FALSE(result_item_out_of_bounds(ok));
  // The copies start from the item at its limits, so a single change tips each one over: here a
  // 101st warning, below an empty entry among 100 errors.
  ResultItem too_many = ok;
  too_many.warnings.push_back("w");
  ResultItem empty_error = ok;
  empty_error.errors.back() = "";
  ResultItem long_state = item(at_limit + "x");
  ResultItem empty_state = item("");
  // The item's own fields are fine; its remote's empty postcondition alone puts it out of bounds,
  // so the item check includes the remote's.
  ResultItem bad_remote = item("failed", ResultRemote{std::nullopt, std::nullopt, std::nullopt, ""});
  for (const ResultItem& bad : {too_many, empty_error, long_state, empty_state, bad_remote})
    EXPECT_TRUE(result_item_out_of_bounds(bad));
}

// The state is worked out from the item states alone: these items carry no remote, yet "uploaded"
// still counts as done. Confirmation has to be checked separately.
TEST(ResultRules, RecomputedState) {
  EXPECT_EQ(recomputed_result_state("upload", {item("uploaded"), item("uploaded")}).value(), "uploaded");
  // An asset already present is not counted as uploaded, so one of each gives a partial result.
  EXPECT_EQ(recomputed_result_state("upload", {item("uploaded"), item("upload_present")}).value(),
            "partially_completed");
  EXPECT_EQ(recomputed_result_state("submit", {item("submitted")}).value(), "submitted");
  EXPECT_EQ(recomputed_result_state("prepare", {item("metadata_saved")}).value(), "ready_for_submit");
  EXPECT_EQ(recomputed_result_state("prepare", {item("metadata_saved"), item("failed")}).value(),
            "partially_completed");
  // An inspection has no recomputed state; asking for one gives the invalid-result error instead
  // of a guess.
  const Result<std::string> inspect = recomputed_result_state("inspect", {item("ready_for_upload")});
  // Stops the test here if a state came back, since the next line reads the error.
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error(), "quillet:destinationResultInvalid");
}

TEST(ResultRules, FinalJobStateAndError) {
  models::ResultDocument result;
  struct Case {
    const char* job_state;
    std::optional<std::string> job_error;
    const char* result_state;
    std::optional<std::string> result_error;
    FinalJobState expected;
  };
  // Only a job at "result_pending" takes the result's state. If that is "failed", the result's
  // error is used, or a fixed code when it has none; for a partial result both the job's "old" and
  // the result's "note" are dropped. A job that is cancelled, failed or interrupted keeps its own
  // state and error, even an absent one.
  const Case cases[] = {
      {"result_pending", std::nullopt, "failed", std::nullopt, {"failed", "destination.connector_reported_failure"}},
      {"result_pending", "old", "failed", "boom", {"failed", "boom"}},
      {"result_pending", "old", "partially_completed", "note", {"partially_completed", std::nullopt}},
      {"cancelled", "stopped", "uploaded", std::nullopt, {"cancelled", "stopped"}},
      {"failed", std::nullopt, "uploaded", std::nullopt, {"failed", std::nullopt}},
      {"interrupted", "x", "failed", "y", {"interrupted", "x"}},
  };
  for (const Case& c : cases) {
    // The document is shared by all cases, so both fields are set each time; otherwise "boom" from
    // one case would reach the next.
    result.state = c.result_state;
    result.error = c.result_error;
    EXPECT_EQ(final_job_state(c.job_state, c.job_error, result), c.expected) << c.job_state << "/" << c.result_state;
  }
}

// For a stopped job, an item that got further than the result says is kept, so a late result
// cannot undo progress.
TEST(ResultRules, ItemUpdateKeepsOnlyForStoppedJobs) {
  struct Case {
    const char* job_state;
    const char* job_item;
    const char* result_item;
    bool kept;
  };
  // The cases order progress as metadata_saved, then uploaded or upload_present on the upload
  // side, then submitted. A stopped job's "submitted" outlives "metadata_saved", but
  // "metadata_saved" gives way to "submitted", and an equal state is replaced, not kept. Under
  // "result_pending" even "submitted" gives way to "failed".
  const Case cases[] = {
      {"result_pending", "submitted", "failed", false},  {"result_pending", "metadata_saved", "uploaded", false},
      {"cancelled", "uploaded", "failed", true},         {"failed", "metadata_saved", "uploaded", true},
      {"failed", "metadata_saved", "upload_present", true}, {"interrupted", "submitted", "metadata_saved", true},
      {"interrupted", "submitted", "submitted", false},  {"cancelled", "metadata_saved", "submitted", false},
      {"cancelled", "queued", "uploaded", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_keeps_job_item(c.job_state, c.job_item, c.result_item), c.kept)
        << c.job_state << " " << c.job_item << " <- " << c.result_item;
}

TEST(ResultRules, ReplacementTakesResultFieldsAndKeepsUploadId) {
  // Each field starts with a value of its own, so a leftover from the old item shows up in the
  // comparison.
  models::DestinationJobItem job_item{"i1", "j", "a", "uploading", "old-remote", "up-1", "old-page", "old-post",
                                      {"e"}, {"w"}};
  ResultItem r = item("submitted", ResultRemote{"77", "uuid", "page", "submitted"});
  r.warnings = {"new"};
  const models::DestinationJobItem out = replacement_job_item(job_item, "j", r);
  // The old error "e" is gone because the result lists none, and the warning is replaced, not
  // added to. The upload id stays "up-1"; the remote's second field, "uuid", does not overwrite
  // it.
  EXPECT_EQ(out, (models::DestinationJobItem{"i1", "j", "a", "submitted", "77", "up-1", "page", "submitted", {},
                                             {"new"}}));
  // No remote: the remote fields are cleared.
  const models::DestinationJobItem bare = replacement_job_item(job_item, "j", item("failed"));
  EXPECT_EQ(bare.remote_asset_id, std::nullopt);
  EXPECT_EQ(bare.remote_page, std::nullopt);
  EXPECT_EQ(bare.postcondition, std::nullopt);
  // The upload id survives even when the result has no remote.
  EXPECT_EQ(bare.remote_upload_id, std::optional<std::string>("up-1"));
}

}  // namespace
}  // namespace quillet::delivery::delivery_results
