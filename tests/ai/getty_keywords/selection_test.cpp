// One file's two-stage keyword selection over a stand-in conversation: both
// questions in one chat, the attempt loop with its feedback and limits, the
// stage results that go on, and the failures that stop the file.

#include "ai/getty_keywords/selection.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ai/getty_keywords/getty_run_fixture.h"
#include "lib/errors.h"

namespace quillet::ai::getty_keywords {
namespace {

// Answers from a script (an error text is given as "error:<text>"); the last
// answer repeats. Records every prompt and whether it was closed.
struct StandInLog {
  std::vector<std::string> prompts;
  // Counted by the fixture's opener, while closed is counted by the conversation itself. Comparing
  // the two shows whether a conversation was left open.
  int opened = 0;
  int closed = 0;
};

// Log and answers are references to the fixture's members, so all conversations of a test share
// one script, and none may outlive the fixture.
class StandInConversation final : public GettyConversationTarget {
 public:
  StandInConversation(StandInLog& log, std::deque<std::string>& answers, std::function<void()> on_drive)
      : log_(log), answers_(answers), on_drive_(std::move(on_drive)) {}
  // The prompt is logged before the callback runs, so a test can cancel the run in the middle of a
  // request and still see that request. At least one answer must be in the script, because front()
  // is read without a check.
  Result<std::string> drive(std::string_view prompt, const json::Value&) override {
    log_.prompts.emplace_back(prompt);
    if (on_drive_) on_drive_();
    std::string answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    // The marker "error:" has six characters, and what follows becomes the error text.
    if (answer.starts_with("error:")) return fail(answer.substr(6));
    return answer;
  }
  void close() override { ++log_.closed; }

 private:
  StandInLog& log_;
  std::deque<std::string>& answers_;
  std::function<void()> on_drive_;
};

class GettySelection : public test::GettyRunFixture {
 protected:
  void SetUp() override {
    GettyRunFixture::SetUp();
    place_run({"a", "b"});
  }
  // The returned function captures the fixture and reads on_drive_ when it is called, so a
  // callback set before the selection starts is picked up.
  GettyConversationOpener opener() {
    return [this](GettyRunContext&, const GettyRefineJob&, const std::optional<std::string>&)
               -> Result<std::unique_ptr<GettyConversationTarget>> {
      ++log_.opened;
      return std::unique_ptr<GettyConversationTarget>(new StandInConversation(log_, answers_, on_drive_));
    };
  }
  // The lists overlap on purpose. "red" was a keyword before the run and puts Red ahead of
  // Bicycle, and "bicycle" among the suggestions repeats a valid term and must not be offered
  // again. The headings hold three terms, so stage one numbers run from 1 to 3.
  static GettyRefineJob job(std::string id) {
    GettyRefineJob job;
    job.asset_id = id;
    job.file_name = id + ".jpg";
    job.title = "Red bicycle";
    job.before_keywords = {"red"};
    job.candidates.keywords_1 = {"Bicycle", "Red"};
    job.candidates.keywords_2 = {"Street", "bicycle", "Nobody"};
    job.candidates.right_column = {{"vintage", {"Vintage - Style", "Retro Style"}}, {"brick wall", {"Brick Wall"}}};
    job.proxy_path = "/proxies/" + id + ".jpg";
    return job;
  }
  // A pool whose only lane was retired: every waiter finds none.
  static gemini_runs::LanePool exhausted_pool() {
    gemini_runs::LanePool pool = gemini_runs::new_lane_pool({{"session-0", "acc-0", "Gone"}});
    gemini_runs::acquire_lane(pool, {})->retire();
    return pool;
  }
  // Runs one file with no browser lane. Answers and settings must be in place before this call.
  void select(const GettyRefineJob& job) { run_getty_selection(context(), {job}, std::nullopt, opener()); }

  StandInLog log_;
  std::deque<std::string> answers_;
  std::function<void()> on_drive_;
};

TEST_F(GettySelection, BothStagesAskInOneConversationAndTheItemKeepsTheMergedList) {
  // The first answer picks 2, Retro Style, and Brick Wall by its text; 7 is past the three terms
  // and is ignored beside the usable ones. In the second, "+2" picks Nobody, the second
  // suggestion.
  answers_ = {R"(```json
{"ids": [2, "Brick Wall", 7]}
```)",
              R"({"ids": ["+2"]})"};
  select(job("a"));

  ASSERT_EQ(log_.prompts.size(), 2u);
  EXPECT_EQ(log_.opened, 1);
  EXPECT_EQ(log_.closed, 1);
  EXPECT_TRUE(log_.prompts[0].starts_with("Pick the fitting terms.\n\nTitle: Red bicycle\nDescription: (none)"));
  EXPECT_NE(log_.prompts[0].find("vintage: 1 = Vintage - Style; 2 = Retro Style\nbrick wall: 3 = Brick Wall"),
            std::string::npos);
  EXPECT_TRUE(log_.prompts[1].starts_with("Fill the list."));
  // Kept: Red (a keyword before the run) first, Bicycle, then the two chosen terms.
  EXPECT_NE(log_.prompts[1].find("Suggested keywords:\n1 = Street\n2 = Nobody"), std::string::npos);
  // Two valid and two selected terms are kept, so 49 - 4 leaves 45 places.
  EXPECT_NE(log_.prompts[1].find("Choose at most 45 numbers"), std::string::npos);

  const GettyKeywordRunItem a = item("a");
  EXPECT_EQ(a.state, "done");
  EXPECT_EQ(a.valid_keywords, (std::vector<std::string>{"Red", "Bicycle"}));
  EXPECT_EQ(a.selected_keywords, (std::vector<std::string>{"Retro Style", "Brick Wall"}));
  // The final list joins the valid terms, the selected terms and the added suggestion, in that
  // order. Street was offered but not chosen, so it ends up among the removed ones.
  EXPECT_EQ(a.final_keywords, (std::vector<std::string>{"Red", "Bicycle", "Retro Style", "Brick Wall", "Nobody"}));
  EXPECT_EQ(a.removed_keywords, (std::vector<std::string>{"Street"}));
  // The source gave three suggestions, but bicycle repeats a valid term and is not counted.
  EXPECT_EQ(a.keywords2_count, 2u);
  EXPECT_EQ(a.candidate_count, 6u);
  EXPECT_EQ(messages("candidates_merged"),
            (std::vector<std::string>{"a.jpg: 2 valid terms kept, 2 AI-selected terms; 2 suggestions for 45 free places."}));
  EXPECT_EQ(messages("item_done"), (std::vector<std::string>{"a.jpg: 5 keywords (2 valid, 2 selected, 1 added)."}));
  EXPECT_EQ(messages("ai_stage_completed"),
            (std::vector<std::string>{"a.jpg: controlled-term selection: response validated.",
                                      "a.jpg: suggestions: response validated."}));
  // The other file of the run must not be touched by this selection.
  EXPECT_EQ(item("b").state, "ai_queued");
}

TEST_F(GettySelection, ARejectedAnswerIsAskedAgainWithItsReasonUpToFiveAttempts) {
  // A setting of 9 is cut to five attempts, and the counter in the messages shows the cut value,
  // as in "attempt 1/5".
  launch_.ai_settings.max_attempts = 9;
  // A single answer repeats, so every attempt is rejected for the same reason.
  answers_ = {"no json"};
  select(job("a"));

  ASSERT_EQ(log_.prompts.size(), 5u);
  // The first prompt carries no feedback. The later ones get the reason for the rejection.
  EXPECT_EQ(log_.prompts[0].find("REJECTED"), std::string::npos);
  EXPECT_NE(log_.prompts[4].find("YOUR PREVIOUS ANSWER WAS REJECTED. Fix this:\n- the model did not return JSON\n\n"),
            std::string::npos);
  const std::vector<std::string> started = messages("ai_request_started");
  ASSERT_EQ(started.size(), 5u);
  EXPECT_EQ(started.front(), "a.jpg: controlled-term selection: attempt 1/5 started.");
  EXPECT_EQ(started.back(), "a.jpg: controlled-term selection: attempt 5/5 started.");
  EXPECT_EQ(messages("answer_rejected").back(),
            "a.jpg: controlled-term selection: answer rejected (attempt 5/5): the model did not return JSON");
  const GettyKeywordRunItem a = item("a");
  EXPECT_EQ(a.state, "failed");
  // The stage name in front tells which of the two questions stopped the file.
  EXPECT_EQ(a.error, "Controlled terms: the answer failed validation: the model did not return JSON");
  EXPECT_EQ(log_.closed, 1);
}

TEST(GettySelectionAttempts, FollowTheTransportsOwnSetting) {
  struct Case {
    std::string transport;
    std::uint64_t max;
    std::optional<std::uint64_t> local;
    std::optional<std::uint64_t> browser;
    std::uint64_t expected;
  };
  // The api transport reads max_attempts and ignores the other two fields. local and browser use
  // their own value where one is set and max_attempts where not. The result is held between 1 and
  // 5: 0 becomes 1, and 9 or 7 becomes 5.
  for (const Case& c : std::vector<Case>{{"api", 0, 4, 4, 1},
                                         {"api", 9, 1, 1, 5},
                                         {"local", 3, 2, std::nullopt, 2},
                                         {"local", 3, std::nullopt, 1, 3},
                                         {"browser", 3, 5, 0, 1},
                                         {"browser", 2, std::nullopt, 7, 5}}) {
    GeminiAutomationSettings settings;
    settings.max_attempts = c.max;
    settings.local_max_attempts = c.local;
    settings.browser_max_attempts = c.browser;
    EXPECT_EQ(getty_stage_attempts(settings, *parse_ai_transport(c.transport)), c.expected)
        << c.transport << " " << c.max;
  }
}

TEST_F(GettySelection, NumbersOutsideTheListCountAsNoChoiceOnlyOnTheLastAttempt) {
  launch_.ai_settings.max_attempts = 2;
  // Both attempts of stage one name nothing from the list; "Brick" is not the exact term Brick
  // Wall. After the second, the file goes on with no selected terms, and the third answer belongs
  // to the suggestion stage. That makes three prompts.
  answers_ = {R"({"ids": [99, "Brick"]})", R"({"ids": [99]})", R"({"ids": []})"};
  select(job("a"));

  ASSERT_EQ(log_.prompts.size(), 3u);
  EXPECT_NE(log_.prompts[1].find("- these answers are not numbers from the list: 99, \"Brick\". Use only the numbers "
                                 "shown (1 to 3)"),
            std::string::npos);
  const GettyKeywordRunItem a = item("a");
  EXPECT_EQ(a.state, "done");
  EXPECT_TRUE(a.selected_keywords.empty());
  EXPECT_EQ(a.final_keywords, (std::vector<std::string>{"Red", "Bicycle"}));
  // The last rejection is logged too, although it did not stop the file.
  EXPECT_EQ(messages("answer_rejected").size(), 2u);
}

TEST_F(GettySelection, AFullListSkipsBothQuestionsAndKeepsFortyNine) {
  GettyRefineJob full = job("a");
  // Without headings there is nothing to ask in stage one. The fifty valid terms then fill all 49
  // places, so stage two has nothing to ask either.
  full.candidates.right_column.clear();
  full.candidates.keywords_1.clear();
  for (int i = 1; i <= 50; ++i) full.candidates.keywords_1.push_back("term " + std::to_string(i));
  // This answer would be rejected if a question were asked, so the state "done" also shows that
  // none was.
  answers_ = {"no json"};
  select(full);

  EXPECT_TRUE(log_.prompts.empty());
  EXPECT_EQ(messages("selection_skipped"),
            (std::vector<std::string>{"a.jpg: no open per-word headings; controlled-term selection skipped."}));
  EXPECT_EQ(messages("fill_skipped"),
            (std::vector<std::string>{"a.jpg: the keyword list is already full; suggestion stage skipped."}));
  const GettyKeywordRunItem a = item("a");
  EXPECT_EQ(a.state, "done");
  ASSERT_EQ(a.final_keywords.size(), 49u);
  EXPECT_EQ(a.final_keywords.back(), "term 49");
  // Term 50 falls past the limit. The suggestions follow, and bicycle is now among them because
  // the valid terms it repeated were replaced.
  EXPECT_EQ(a.removed_keywords, (std::vector<std::string>{"term 50", "Street", "bicycle", "Nobody"}));
  EXPECT_EQ(messages("item_done"), (std::vector<std::string>{"a.jpg: 49 keywords (49 valid, 0 selected, 0 added)."}));
}

TEST_F(GettySelection, FailuresOfTheFile) {
  struct Case {
    std::string name;
    // Changes the standard job before the run. An empty function leaves it as it is.
    std::function<void(GettyRefineJob&)> change;
    std::string transport;
    std::vector<std::string> answers;
    std::string error;
  };
  // The kind of error decides whether a question is repeated. A failed request ends the file at
  // once. An unreadable local answer counts as a rejected one and is asked again until the
  // attempts run out, which is why its error says that validation failed.
  const std::vector<Case> cases{
      {"nothing from the source",
       [](GettyRefineJob& j) { j.candidates = {}; },
       "api",
       {"no json"},
       "The keyword source returned no candidates for this file."},
      {"the AI fails at once",
       {},
       "api",
       {"error:quillet:geminiRequestFailed|HTTP 500"},
       "Controlled terms: quillet:geminiRequestFailed|HTTP 500"},
      {"a local answer that cannot be read is asked again",
       {},
       "local",
       {"error:quillet:localAiResponseInvalid|not JSON"},
       "Controlled terms: the answer failed validation: quillet:localAiResponseInvalid|not JSON"},
      {"the suggestion stage fails",
       {},
       "api",
       {R"({"ids":[1]})", "error:quillet:geminiRequestFailed|HTTP 503"},
       "Suggestions: quillet:geminiRequestFailed|HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place_run({"a"}, c.transport);
    // The context belongs to the run of the case before. It is dropped so that the next call of
    // context() does not carry that run on.
    context_.reset();
    log_ = {};
    answers_ = {c.answers.begin(), c.answers.end()};
    GettyRefineJob j = job("a");
    // Calling an empty std::function throws, so cases without a change skip the call.
    if (c.change) c.change(j);
    select(j);
    EXPECT_EQ(item("a").state, "failed");
    EXPECT_EQ(item("a").error, c.error);
    EXPECT_EQ(messages("item_failed").back(), "a.jpg: " + c.error);
    // This holds for the file without candidates as well: its conversation was opened and has to
    // be closed like the others.
    EXPECT_EQ(log_.closed, 1);
  }
  // Only the run of the last case is in the slot now. One failure at "attempt 1/3" shows that the
  // request was not repeated although attempts were left.
  EXPECT_EQ(messages("ai_request_failed"),
            (std::vector<std::string>{"a.jpg: suggestions: attempt 1/3 failed: quillet:geminiRequestFailed|HTTP 503"}));
}

TEST_F(GettySelection, TwoFilesInOneConversationOrNoConversationFailBeforeAnyPrompt) {
  // Both files get the error, and the opener is not called, so opened stays 0.
  run_getty_selection(context(), {job("a"), job("b")}, std::nullopt, opener());
  for (const char* id : {"a", "b"})
    EXPECT_EQ(item(id).error, "Getty refinement expects exactly one file per conversation.");
  EXPECT_EQ(log_.opened, 0);

  place_run({"a"}, "browser");
  context_.reset();
  run_getty_selection(context(), {job("a")}, std::nullopt, getty_conversation_target);
  EXPECT_EQ(item("a").error, "Gemini Web conversation has no browser lane.");
}

TEST_F(GettySelection, ACancelledRunLeavesItsFilesToTheRunsEnd) {
  answers_ = {"error:" + coded_error_code_only(err::automationPreparationCancelled)};
  // The stop is requested while the first question is under way, and the scripted answer then
  // carries the cancellation code. The item keeps its state "selecting" with no error and no
  // failure event, but the conversation is still closed.
  on_drive_ = [this] { cancel_.request_stop(); };
  select(job("a"));
  EXPECT_EQ(item("a").state, "selecting");
  EXPECT_FALSE(item("a").error);
  EXPECT_TRUE(messages("item_failed").empty());
  EXPECT_TRUE(messages("ai_request_failed").empty());
  EXPECT_EQ(log_.closed, 1);

  // Once cancelled, neither task starts a selection.
  auto permits = std::make_shared<CancellableSemaphore>(1);
  refine_getty_file(context(), job("b"), *try_permit(permits), opener());
  // The pool has no usable lane, which would normally fail the file. Since b stays queued, the
  // cancellation is checked before the missing lane is reported.
  refine_getty_lane_conversation(context(), {job("b")}, exhausted_pool(), opener());
  EXPECT_EQ(item("b").state, "ai_queued");
  // The one opening is that of the first selection. Neither of the two calls above added another.
  EXPECT_EQ(log_.opened, 1);
}

TEST_F(GettySelection, LanesAndPermitsStartTheSelection) {
  // The same answer serves both stages of file b: 1 is first a heading term and then the first
  // suggestion.
  answers_ = {R"({"ids":[1]})"};
  // With no lane to be had, the file fails before a conversation is opened.
  refine_getty_lane_conversation(context(), {job("a")}, exhausted_pool(), opener());
  EXPECT_EQ(item("a").error, "No usable Gemini browser accounts remain in this run.");
  EXPECT_EQ(log_.opened, 0);

  // The account of an event is found in two steps: the lane "session-1" leads to the account id
  // "acc-1", and that id to the label "Work account".
  context().lane_accounts["session-1"] = "acc-1";
  context().log.account_labels["acc-1"] = "Work account";
  const gemini_runs::LanePool lanes = gemini_runs::new_lane_pool({{"session-1", "acc-1", "Work account"}});
  std::optional<std::string> lane_seen;
  auto opener_with_lane = [&](GettyRunContext& c, const GettyRefineJob& j, const std::optional<std::string>& lane) {
    lane_seen = lane;
    return opener()(c, j, lane);
  };
  refine_getty_lane_conversation(context(), {job("b")}, lanes, opener_with_lane);
  EXPECT_EQ(lane_seen, "session-1");
  EXPECT_EQ(item("b").state, "done");
  // File a failed earlier, so the item_done event checked here comes from file b.
  for (const GettyKeywordRunEvent& event : run().events) {
    if (event.event_type == "item_done") {
      EXPECT_EQ(event.account, "Work account");
    }
  }
  // The lane went back to the pool.
  EXPECT_TRUE(gemini_runs::acquire_lane(lanes, {}));
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
