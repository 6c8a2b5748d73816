/*
 * Tests how answer rows are matched to a job's items by identity token, and how the outcome is
 * stored. The first half calls validate_automation_result on plain values, then
 * read_and_match_results on a file. The second half uses a database and a stream file in the job's
 * folder: validate_job_results reads the stream and writes item and job states, and
 * claim_automation_results takes a finished job back to "starting" for another run. Both halves
 * rest on the same split: prepared items must be answered, while unprepared ones only add their
 * errors and hold the job below "validated".
 */
#include "runner/automation_result/validation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "runner/automation_result/result_stream.h"
#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "lib/json/codec.h"
#include "support/temp_dir.h"

namespace quillet::runner::automation_result {
namespace {

using namespace quillet::db::testing;

// Item n: file "f<n>.jpg", token "QL-AI-<n>", prepared unless told otherwise.
AutomationJobItem item(int n, bool prepared = true, std::optional<std::string> error = std::nullopt) {
  AutomationJobItem out;
  out.id = fmt::format("item-{}", n);
  out.file_name = fmt::format("f{}.jpg", n);
  out.identity_token = fmt::format("QL-AI-{}", n);
  // The proxy path is what makes an item prepared; without one, its token is unknown to the
  // matching.
  if (prepared) out.proxy_path = fmt::format("/proxies/{}.jpg", n);
  out.error = std::move(error);
  return out;
}
GeminiRow row(std::string filename, std::string title = "Title", std::string description = "Description",
              std::vector<std::string> keywords = {"one", "two"}) {
  return GeminiRow{std::move(filename), std::move(title), std::move(description), std::move(keywords)};
}
// "result" or the error of each outcome.
std::vector<std::string> outcome_texts(const ResultValidation& v) {
  std::vector<std::string> out;
  for (const ItemValidationOutcome& o : v.outcomes) {
    // Exactly one of the two is set in each outcome: the test compares two booleans that must
    // differ.
    EXPECT_NE(o.result.has_value(), o.error.has_value());
    out.push_back(o.result ? "result" : *o.error);
  }
  return out;
}

TEST(AutomationResultMatching, RowsAreCheckedOneByOne) {
  struct Case {
    std::string name;
    GeminiRow row;
    std::string outcome;
  };
  // Control characters spoil a text, U+0085 included, but the no-break space U+00A0 does not.
  // Repeated words are compared without regard to case and only between neighbours: "Red red car"
  // fails, "red car red" passes. The error quotes the keyword trimmed.
  const std::vector<Case> cases = {
      {"clean", row("QL-AI-1"), "result"},
      {"blank title", row("QL-AI-1", "  "), "quillet:automationResultTitleInvalid"},
      {"line feed in title", row("QL-AI-1", "a\nb"), "quillet:automationResultTitleInvalid"},
      {"tab in title", row("QL-AI-1", "a\tb"), "quillet:automationResultTitleInvalid"},
      {"U+0085 in description", row("QL-AI-1", "T", "a\u0085b"), "quillet:automationResultDescriptionInvalid"},
      {"U+00A0 in description", row("QL-AI-1", "T", "a\u00a0b"), "result"},
      // The title is checked first.
      {"both bad", row("QL-AI-1", "", ""), "quillet:automationResultTitleInvalid"},
      {"blank keyword", row("QL-AI-1", "T", "D", {"ok", "  "}), "quillet:automationResultKeywordsInvalid"},
      {"repeated word", row("QL-AI-1", "T", "D", {"sky", " Red red car "}),
       "quillet:automationResultKeywordsInvalid|repeated word in keyword: Red red car"},
      {"word again later", row("QL-AI-1", "T", "D", {"red car red"}), "result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = validate_automation_result({item(1)}, {c.row});
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(outcome_texts(*v), std::vector<std::string>{c.outcome});
    // With a single prepared item, one bad row means that no row is valid, so the whole job fails
    // and its error list holds just that item's error.
    EXPECT_EQ(v->state, c.outcome == "result" ? "validated" : "validation_failed");
    EXPECT_EQ(v->errors, c.outcome == "result" ? std::vector<std::string>{} : std::vector<std::string>{c.outcome});
  }
}

TEST(AutomationResultMatching, KeptResultIsTrimmedAndDeduplicated) {
  // Keywords are compared trimmed, without case and with simple plurals folded, and the first
  // spelling stays: " cat" and "Cats" fall to "Cat", "news" falls to "new". Cutting every final s
  // would be too much, since "bus" and "bu" must both survive.
  auto v = validate_automation_result(
      {item(1)}, {row("QL-AI-1", "  Word  ", " Text ", {"Cat", " cat", "Cats", "dog", "new", "news", "bus", "bu"})});
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_TRUE(v->outcomes[0].result);
  EXPECT_EQ(*v->outcomes[0].result,
            (AutomationMetadataResult{"QL-AI-1", "Word", "Text", {"Cat", "dog", "new", "bus", "bu"}}));
  EXPECT_EQ(v->outcomes[0].item_id, "item-1");
  EXPECT_EQ(v->outcomes[0].file_name, "f1.jpg");
}

TEST(AutomationResultMatching, TokensMatchExactlyAndEveryItemIsAccountedFor) {
  // Items: 1 valid, 2 named twice, 3 never named, 4 unprepared with an error, 5 unprepared without.
  const std::vector<AutomationJobItem> items = {item(1), item(2), item(3), item(4, false, "proxy failed"),
                                                item(5, false)};
  // The wrong case in "qL-AI-1" and the leading space in " QL-AI-3" make unknown tokens, which
  // leaves item 3 without a row. Item 2 is reported as a duplicate although its second row also
  // has a blank title. Item 4 is unprepared, so its token is unknown too.
  auto v = validate_automation_result(items, {row("qL-AI-1"), row("QL-AI-2"), row("QL-AI-1"), row(" QL-AI-3"),
                                              row("QL-AI-2", ""), row("QL-AI-4"), row("qL-AI-1")});
  ASSERT_TRUE(v.ok()) << v.error();
  // Three outcomes for five items: the unprepared ones get none.
  EXPECT_EQ(outcome_texts(*v), (std::vector<std::string>{"result", "quillet:automationResultDuplicateToken|f2.jpg",
                                                         "quillet:automationResultMissingToken|f3.jpg"}));
  EXPECT_EQ(v->state, "validated_with_errors");
  // Unprepared items' errors first, then unknown tokens in row order (each once),
  // then item errors.
  EXPECT_EQ(v->errors, (std::vector<std::string>{
                           "proxy failed", "quillet:automationResultUnknownToken|qL-AI-1",
                           "quillet:automationResultUnknownToken| QL-AI-3",
                           "quillet:automationResultUnknownToken|QL-AI-4",
                           "quillet:automationResultDuplicateToken|f2.jpg",
                           "quillet:automationResultMissingToken|f3.jpg"}));
}

TEST(AutomationResultMatching, StateFollowsValidRowsErrorsAndUnpreparedItems) {
  struct Case {
    std::string name;
    std::vector<AutomationJobItem> items;
    std::vector<GeminiRow> rows;
    std::string state;
  };
  // The order of the rows does not matter. Anything beyond a full match lowers the state, even an
  // unprepared item that brings no error text, and a job without one valid row has failed.
  const std::vector<Case> cases = {
      {"all valid", {item(1), item(2)}, {row("QL-AI-2"), row("QL-AI-1")}, "validated"},
      {"plus an unknown row", {item(1)}, {row("QL-AI-1"), row("QL-AI-9")}, "validated_with_errors"},
      {"an unprepared item without error", {item(1), item(2, false)}, {row("QL-AI-1")}, "validated_with_errors"},
      {"none valid", {item(1), item(2)}, {row("QL-AI-1", ""), row("QL-AI-9")}, "validation_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = validate_automation_result(c.items, c.rows);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->state, c.state);
  }
  // With no prepared item there is nothing to match, so the call returns an error instead of a
  // state.
  EXPECT_EQ(error_of(validate_automation_result({item(1, false, "e")}, {row("QL-AI-1")})),
            "quillet:automationResultInvalid");
}

TEST(AutomationResultMatching, BatchReadsAndMatchesFromAFile) {
  test::TempDir dir;
  const std::filesystem::path path = dir / "result.ndjson";
  test::write_text(path, R"({"type":"gemini_response","response":"{\"rows\":[[\"QL-AI-2\",\"T\",\"D\",[\"k\"]]]}"})");
  auto outcomes = read_and_match_results({item(1), item(2)}, path);
  ASSERT_TRUE(outcomes.ok()) << outcomes.error();
  ASSERT_EQ(outcomes->size(), 2u);
  // Outcomes follow the order of the items, not of the rows: item 1 comes first although the only
  // row names item 2.
  EXPECT_EQ((*outcomes)[0].error, std::optional<std::string>("quillet:automationResultMissingToken|f1.jpg"));
  EXPECT_TRUE((*outcomes)[1].result);
  // A stream that cannot be read fails the call here; validate_job_results stores such an error in
  // the job instead.
  EXPECT_TRUE(read_and_match_results({item(1)}, dir / "absent").error().starts_with("quillet:automationResultRead|"));
}

// ----- Stored validation

constexpr std::string_view kJob = "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10";

// Sets up one stored job, its items and its stream file. put_job comes before put_item, which adds
// its row under that job's id, and write_answer must run before validate whenever an answer is to
// be found.
class AutomationJobValidationTest : public RepositoryFixture {
 protected:
  void put_job(const std::string& state) {
    add_automation_job(db_, std::string(kJob),
                       {.state = state, .connector = "gemini-web", .batch_size = 3, .created = "t0", .updated = "t0"});
  }
  // Item n of asset a<n>, token QL-AI-<n>; prepared items have a proxy path.
  void put_item(int n, bool prepared, const std::string& state,
                const std::optional<std::string>& error = std::nullopt) {
    add_asset(fmt::format("a{}", n));
    AutomationJobItemRow row = numbered_item(n);
    row.state = state;
    // Clearing the proxy makes the item unprepared; its state is stored just as the caller gives
    // it.
    if (!prepared) row.proxy.reset();
    row.error = error;
    add_automation_job_item(db_, std::string(kJob), fmt::format("item-{}", n), row);
  }
  // The job's id names its folder, which is why an id that is no UUID has to be refused.
  std::filesystem::path stream() { return services().profile().automation_inputs_dir() / kJob / "result.ndjson"; }
  void write_answer(const std::string& envelope_json) {
    test::write_text(stream(), R"({"type":"gemini_response","response":)" + json::to_json(envelope_json) + "}\n");
  }
  std::vector<std::string> items() {
    return rows_of(db_, "SELECT state, result_json, error FROM automation_job_items ORDER BY id");
  }
  std::string job_row() {
    // In SQL, joining text with NULL gives NULL, so a missing error is replaced before the bar is
    // added or the state would be lost as well.
    return text_of(db_, fmt::format("SELECT state || '|' || ifnull(error,'<null>') FROM automation_jobs WHERE id='{}'",
                                    kJob));
  }
  Result<AutomationJob> validate() { return validate_job_results(pool(), services().profile(), kJob); }
};

TEST_F(AutomationJobValidationTest, StoresEveryPreparedItemsOutcome) {
  put_job("awaiting_validation");
  put_item(1, true, "ready");
  put_item(2, true, "ready");
  put_item(3, false, "failed", "quillet:proxyFailed");
  write_answer(R"({"rows":[{"filename":"QL-AI-1","title":" Sunset ","description":"Sky","keywords":["sun","Sun","sea"]},
                           {"filename":"QL-AI-7","title":"T","description":"D","keywords":["k"]}]})");
  auto job = validate();
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(job->state, "validated_with_errors");
  ASSERT_EQ(job->items.size(), 3u);
  EXPECT_EQ(job->items[0].result,
            std::optional<AutomationMetadataResult>({"QL-AI-1", "Sunset", "Sky", {"sun", "sea"}}));
  // Item 3 is unprepared and keeps the state and error it had before. Item 1's stored keywords are
  // already reduced: "Sun" went as a repeat of "sun".
  EXPECT_EQ(items(), (std::vector<std::string>{
                         R"(validated|{"filename":"QL-AI-1","title":"Sunset","description":"Sky","keywords":["sun","sea"]}|<null>)",
                         "validation_failed|<null>|quillet:automationResultMissingToken|f2.jpg",
                         "failed|<null>|quillet:proxyFailed"}));
  // The job's error holds all messages, one to a line, in the order of the matching: unprepared
  // items, unknown tokens, then prepared items.
  EXPECT_EQ(job_row(), "validated_with_errors|quillet:proxyFailed\nquillet:automationResultUnknownToken|QL-AI-7\n"
                       "quillet:automationResultMissingToken|f2.jpg");

  // Validated again after a new answer: every prepared item's outcome is replaced.
  write_answer(R"({"rows":[["QL-AI-2","T2","D2",["x"]],["QL-AI-1","T1","D1",["y"]]]})");
  // The job now stands at "validated_with_errors", a state from which it may be validated again.
  job = validate();
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(items()[1], R"(validated|{"filename":"QL-AI-2","title":"T2","description":"D2","keywords":["x"]}|<null>)");
  // The job's error is built afresh, not added to: the unknown token and the missing one are gone.
  // Both prepared items are valid now, yet the failed proxy of item 3 still keeps the job from
  // plain "validated".
  EXPECT_EQ(job_row(), "validated_with_errors|quillet:proxyFailed");
}

TEST_F(AutomationJobValidationTest, AnUnreadableStreamFailsTheJobNotTheCall) {
  put_job("validated_with_errors");
  put_item(1, true, "validated");
  put_item(2, false, "failed", "e");
  // A connector that wrote one byte more than the stream may hold.
  test::write_text(stream(), std::string(kResultStreamMaxBytes + 1, '\n'));
  auto job = validate();
  // The call succeeds because it did its work: the failure is recorded in the job for its reader.
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(job->state, "validation_failed");
  EXPECT_EQ(job->error, std::optional<std::string>("quillet:automationResultTooLarge|2097153 bytes"));
  // The stream's error goes to every prepared item, even one that was "validated" before, while
  // the unprepared item keeps its own error.
  EXPECT_EQ(items(), (std::vector<std::string>{
                         "validation_failed|<null>|quillet:automationResultTooLarge|2097153 bytes", "failed|<null>|e"}));
}

TEST_F(AutomationJobValidationTest, RefusalsLeaveTheJobAlone) {
  EXPECT_EQ(error_of(validate()), fmt::format("automation.job_not_found: {}", kJob));
  put_job("validated");
  put_item(1, true, "validated");
  write_answer(R"({"rows":[["QL-AI-1","T","D",["k"]]]})");
  // The answer on disk is good, so the refusal comes from the state alone: a job that validated
  // without errors is not validated a second time.
  EXPECT_EQ(error_of(validate()), "quillet:automationJobNotRunnable");
  exec_ok(db_, "UPDATE automation_jobs SET state='running'");
  EXPECT_EQ(error_of(validate()), "quillet:automationJobNotRunnable");
  EXPECT_EQ(job_row(), "running|<null>");
  // A stored id that is no UUID never becomes a path.
  add_automation_job(db_, "../x", {.state = "awaiting_validation", .created = "t0", .updated = "t0"});
  // The stored state would allow validation, so it is the id that stops the call, before the job
  // is marked in any way.
  EXPECT_EQ(error_of(validate_job_results(pool(), services().profile(), "../x")), "quillet:automationResultInvalid");
  EXPECT_EQ(text_of(db_, "SELECT state FROM automation_jobs WHERE id='../x'"), "awaiting_validation");
  // The path function makes the same check by itself, with no job row involved.
  EXPECT_EQ(error_of(automation_result_path(services().profile(), "../../etc")), "quillet:automationResultInvalid");
}

TEST_F(AutomationJobValidationTest, AClaimReopensTheItemsAndEmptiesTheStreamOnlyOnceItHasLanded) {
  put_job("validation_failed");
  put_item(1, true, "validated");
  put_item(2, true, "validation_failed", "bad");
  put_item(3, false, "failed", "e");
  // Snapshot for the two refused claims below; neither may change an item.
  const auto before = items();
  // Starts as true to show that a refused claim sets the flag to false rather than leaving it as
  // it was.
  bool claimed = true;
  // Without the job's folder nothing is touched.
  EXPECT_TRUE(error_of(claim_automation_results(pool(), services().profile(), kJob, claimed))
                  .starts_with("quillet:automationResultRead|"));
  EXPECT_FALSE(claimed);
  EXPECT_EQ(items(), before);

  // The job's mark refused: its items, its answers and its state stay.
  write_answer(R"({"rows":[]})");
  const std::string answers = read_bytes(stream());
  // Makes the one update that marks the job as "starting" fail, as a full disk would, while other
  // writes to the database still work. It shows that the items cannot be reopened on their own.
  exec_ok(db_, "CREATE TRIGGER refuse_start BEFORE UPDATE ON automation_jobs WHEN NEW.state='starting' "
               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  EXPECT_EQ(error_of(claim_automation_results(pool(), services().profile(), kJob, claimed)),
            "database or disk is full");
  EXPECT_FALSE(claimed);
  EXPECT_EQ(items(), before);
  // The stream is outside the database and cannot be rolled back, so it must be emptied last.
  // Emptied earlier, a failed claim would lose the answers while the job kept its old state.
  EXPECT_EQ(read_bytes(stream()), answers);
  EXPECT_EQ(job_row(), "validation_failed|<null>");

  exec_ok(db_, "DROP TRIGGER refuse_start");
  // The same call goes through once the trigger is gone, so the refused claim left nothing behind
  // that blocks the next one.
  EXPECT_TRUE(claim_automation_results(pool(), services().profile(), kJob, claimed).ok());
  EXPECT_TRUE(claimed);
  // With the old answers gone, a new run cannot have them read as its own.
  EXPECT_EQ(read_bytes(stream()), "");
  // Prepared items return to "ready" whether they had passed or failed, and their errors are
  // cleared. The unprepared item stays failed with its error, as a new answer could not help it.
  EXPECT_EQ(items(), (std::vector<std::string>{"ready|<null>|<null>", "ready|<null>|<null>", "failed|<null>|e"}));
  EXPECT_EQ(job_row(), "starting|<null>");
}

}  // namespace
}  // namespace quillet::runner::automation_result
