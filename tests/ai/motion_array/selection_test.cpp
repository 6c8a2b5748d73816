// One file's way through the AI: the answer checks that send it back with the
// reason, the budget shared by keyword attempts and title retries, the title-only
// shortening, and what ends up in the run item and the run log. The transport is a
// scripted sender that records every request it is handed.

#include "ai/motion_array/selection.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ai/motion_array/request_builders.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "services/services.h"

namespace quillet::ai::motion_array {
namespace {

// The one request error that counts as a rejected answer, and only over the local transport. The
// error test also sends the same text over the API, where it ends the file.
constexpr std::string_view kLocalInvalid = "quillet:localAiResponseInvalid|unexpected end of stream";

// Own copies of one request's parts. The tests read them after the sender has returned, when the
// request it was handed by reference may be gone.
struct SentSelection {
  std::string kind;
  std::string instruction;
  std::string prompt;
  json::Value schema;

  // The task data appended to the prompt.
  json::Value task_data() const {
    // Everything behind the separator goes to the parser, so this suits prompts that end with
    // their data. A keyword retry has the rejection sentence after it; the tests therefore read
    // task data from first requests and title requests, and compare the keyword retry's prompt as
    // a whole.
    const std::size_t at = prompt.find(kTaskDataSeparator);
    if (at == std::string::npos) return json::Value();
    auto parsed = json::parse_json_value(std::string_view(prompt).substr(at + kTaskDataSeparator.size()));
    // A missing separator and unparsable data both give a default value instead of stopping the
    // test here.
    return parsed.ok() ? std::move(*parsed) : json::Value();
  }
};

// Drives the selection without a network: a test adjusts start_ and item_, select() places a run,
// plays the scripted answers and returns when the file is through, and result(), log() and sent_
// show what happened. The members last for the whole test, so a second select() sees the earlier
// changes to the plan, the item, the hook and the stop source.
class MotionArraySelection : public db::testing::RepositoryFixture {
 protected:
  // With these defaults one good answer finishes the file: three candidates are below the limit of
  // 20, so the target is 3, and the title "T" is well within 80 characters.
  MotionArraySelection() {
    start_.run_id = "run-1";
    start_.transport = AiTransport::api;
    start_.settings.max_attempts = 3;
    start_.keyword_prompt = "Choose the keywords.";
    start_.title_prompt = "Shorten the title.";
    start_.keyword_limit = 20;
    start_.title_limit = 80;
    item_ = {"a", "clip.mp4", "T", "A sunny beach.", {"Sun", "Beach", "Sea"}};
  }

  // Writes the limits both into the options and into the plan, so the two agree whichever one is
  // read. The options stay set for later selections of the same test until start_.shortening is
  // reset.
  void shortening(std::uint64_t keyword_limit, std::uint64_t title_limit, bool attach_preview = true) {
    MetadataShorteningOptions options;
    options.keyword_limit = keyword_limit;
    options.title_limit = title_limit;
    options.attach_preview = attach_preview;
    start_.shortening = options;
    start_.keyword_limit = keyword_limit;
    start_.title_limit = title_limit;
  }

  // The run as creation leaves it, holding the one file.
  void start_run() {
    // Each call begins a new run with one item and an empty log, so result() and log() describe
    // the latest selection alone. The title and keywords are copied from item_ here; a test has to
    // change item_ before it calls select().
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    MotionArrayRun run;
    run.id = start_.run_id;
    run.state = "running";
    MotionArrayRunItem item;
    item.asset_id = item_.asset_id;
    item.file_name = item_.file_name;
    item.state = "proxy_queued";
    item.before_title = item_.title;
    item.before_keywords = item_.candidate_keywords;
    run.items.push_back(std::move(item));
    test::place_running_run(slot, std::move(run));
  }

  // The sender captures this fixture, so a context must not outlive it. The token comes from the
  // stop source held at this moment: replacing cancel_ later does not reach contexts that were
  // already built.
  MotionArrayRunContext context() {
    return MotionArrayRunContext{
        services(), MotionArrayRunStart(start_, cancel_.get_token()),
        [this](const MotionArrayRunContext&, const MotionArrayPreparedItem&, const MotionArrayLaneContext&,
               const MotionArrayRequest& request) -> Result<std::string> {
          // Recorded before anything else happens, so a request that then fails or finds no answer
          // is counted too, and on_send_ already finds the current request at the end of sent_.
          sent_.push_back({std::string(request.kind), std::string(request.system_instruction),
                           std::string(request.prompt), request.schema});
          // Runs while the request counts as out: a stop requested here takes effect before the
          // answer is handed back.
          if (on_send_) on_send_();
          // Taking the front of an empty deque would be undefined. With an error instead, one
          // request too many shows up as a failed file carrying this text.
          if (answers_.empty()) return fail("no answer scripted");
          Result<std::string> answer = std::move(answers_.front());
          answers_.pop_front();
          return answer;
        }};
  }

  // Runs the selection of the file over the scripted answers.
  void select(std::vector<Result<std::string>> answers) {
    // Replaces what an earlier selection left unused, so answers never leak from one case into the
    // next. sent_ is not cleared here; tests that count requests over several selections clear it
    // themselves.
    answers_.assign(answers.begin(), answers.end());
    // The run must be in the slot before the selection starts, because states and log lines are
    // written to the item found there.
    start_run();
    const MotionArrayRunContext run_context = context();
    MotionArrayWorkItem work;
    work.asset.id = item_.asset_id;
    work.asset.file_name = item_.file_name;
    work.item = item_;
    // The file goes in without a media proxy; the scripted sender looks only at the request.
    const MotionArrayPreparedItem prepared{std::move(work), std::nullopt};
    select_motionarray_metadata(run_context, prepared, run_context.plain_lane());
  }

  MotionArrayRun run() {
    // Returns a copy made under the slot's lock, so the caller can read it after the lock is
    // released. A run must have been placed before, as the record is dereferenced unchecked.
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    auto guard = slot.lock();
    return *slot.record(*guard);
  }
  // Each call copies the run again, so a value kept from before a second select() still shows the
  // earlier selection.
  MotionArrayRunItem result() { return run().items.at(0); }
  // "kind: message" of every log line.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const KeywordRunEvent& event : run().events) out.push_back(event.event_type + ": " + event.message);
    return out;
  }
  std::vector<std::string> log_of(std::string_view kind) {
    std::vector<std::string> out;
    for (const KeywordRunEvent& event : run().events)
      if (event.event_type == kind) out.push_back(event.message);
    return out;
  }

  MotionArrayRunPlan start_;
  MotionArrayItemContext item_;
  // A requested stop cannot be taken back. A test that goes on with a live run after cancelling
  // has to assign a new source.
  std::stop_source cancel_;
  std::deque<Result<std::string>> answers_;
  // Grows over all selections of a test, in the order sent.
  std::vector<SentSelection> sent_;
  std::function<void()> on_send_;
};

// The first answer repeats one candidate three times, which counts once, so it has 1 keyword of
// the 3 needed. In the second, " SEA " is trimmed and matched without regard to case, "x" is no
// candidate and is passed over, and the result keeps the answer's order with the candidates'
// spelling.
TEST_F(MotionArraySelection, ARejectedAnswerIsAskedAgainWithItsReasonAndTheAnswerKeepsTheCandidatesSpelling) {
  start_.transport = AiTransport::local;
  select({R"({"keywords":["sun","sun","sun"],"title":"T"})", R"({"keywords":[" SEA ","beach","Sun","x"],"title":"T"})"});

  const MotionArrayRunItem item = result();
  EXPECT_EQ(item.state, "done");
  EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Sea", "Beach", "Sun"}));
  EXPECT_TRUE(item.removed_keywords.empty());
  EXPECT_EQ(item.final_title, "T");
  EXPECT_FALSE(item.title_shortened);
  EXPECT_EQ(item.note, "Kept 3 of 3 keywords.");
  // The whole log is compared, so a missing, doubled or reordered line fails. Both attempts
  // announce themselves and the validation before their verdict.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "running: clip.mp4: Keyword selection: attempt 1/3 started.",
                       "validating: clip.mp4: Response received; validating keywords and title.",
                       "answer_rejected: clip.mp4: attempt 1/3: The model returned 1 exact keywords instead of 3.",
                       "running: clip.mp4: Keyword selection: attempt 2/3 started.",
                       "validating: clip.mp4: Response received; validating keywords and title.",
                       "item_done: clip.mp4: Kept 3 of 3 keywords.",
                   }));

  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].kind, "keywords");
  EXPECT_EQ(sent_[0].instruction, selection_system_instruction());
  EXPECT_EQ(sent_[0].prompt.find("The previous answer was rejected"), std::string::npos);
  // The target is the three distinct candidates, under a limit of 20.
  EXPECT_EQ(sent_[0].task_data().find("target_keywords")->as_u64(), 3u);
  // The retry is the first prompt unchanged with the reason appended. The reason is quoted whole,
  // with its own full stop, in front of the sentence's.
  EXPECT_EQ(sent_[1].prompt, sent_[0].prompt +
                                 "\n\nThe previous answer was rejected: The model returned 1 exact keywords instead "
                                 "of 3.. Return a complete corrected JSON response.");
}

TEST_F(MotionArraySelection, AnswersAreReadTolerantlyButMustNameExactlyTheTarget) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> keywords;  // accepted; empty: rejected with `reason`
    std::string reason;
  };
  // The target is 2 here. "More than the target" keeps the first two matches, Beach and Sun, and
  // drops the rest; "one repeated" has three spellings of Sun that count as one and falls short. A
  // fence or prose around the object does no harm, and a keywords value that is no array counts as
  // zero matches.
  const std::vector<Case> cases = {
      {"fenced", "```json\n{\"keywords\":[\"Palm\",\"sun\"],\"title\":\"T\"}\n```", {"Palm", "Sun"}, ""},
      {"prose around", "Here: {\"keywords\":[\"sea\",\"palm\"],\"title\":\"T\"} done", {"Sea", "Palm"}, ""},
      {"more than the target", R"({"keywords":["beach","sun","sea","palm","x"],"title":"T"})", {"Beach", "Sun"}, ""},
      {"non-texts passed over", R"({"keywords":[1,null,"sun",{"a":1},"sea"],"title":"T"})", {"Sun", "Sea"}, ""},
      {"one repeated", R"({"keywords":["sun","Sun"," SUN "],"title":"T"})", {},
       "The model returned 1 exact keywords instead of 2."},
      {"not an array", R"({"keywords":"sun, sea","title":"T"})", {},
       "The model returned 0 exact keywords instead of 2."},
      {"unknown only", R"({"keywords":["moon","stars"],"title":"T"})", {},
       "The model returned 0 exact keywords instead of 2."},
      {"no braces", "sun, sea", {}, "the model did not return JSON"},
      {"broken object", "[1] {\"a\" 1}", {}, ""},  // reason starts "invalid JSON: "
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // With a single attempt the rejection is also the file's final error, and exactly one request
    // goes out.
    start_.settings.max_attempts = 1;
    // The limit sets the target here, as it is lower than the four candidates.
    start_.keyword_limit = 2;
    item_.candidate_keywords = {"Sun", "Beach", "Sea", "Palm"};
    sent_.clear();
    select({test.answer});
    const MotionArrayRunItem item = result();
    ASSERT_EQ(sent_.size(), 1u);
    if (!test.keywords.empty()) {
      EXPECT_EQ(item.state, "done");
      EXPECT_EQ(item.final_keywords, test.keywords);
      continue;
    }
    EXPECT_EQ(item.state, "failed");
    // Stops the test if no error was stored, since the lines below dereference it.
    ASSERT_TRUE(item.error);
    if (!test.reason.empty())
      EXPECT_EQ(*item.error, test.reason);
    else
      EXPECT_TRUE(item.error->starts_with("invalid JSON: ")) << *item.error;
    // One rejection text ends up in three places: bare in the item's error, with the attempt count
    // in answer_rejected, and with the file name alone in item_failed.
    EXPECT_EQ(log_of("answer_rejected"), std::vector<std::string>{"clip.mp4: attempt 1/1: " + *item.error});
    EXPECT_EQ(log_of("item_failed"), std::vector<std::string>{"clip.mp4: " + *item.error});
  }
}

// The transport's own count wins over the general one, and the result is clamped. API with 9 gives
// 5 and ignores the 2s of the other transports; local with 2 and its own 4 gives 4; browser with
// its own 0 gives 1; local or browser without a count of its own falls back to the general one.
TEST_F(MotionArraySelection, TheBudgetFollowsTheTransportAndIsClampedToOneToFive) {
  struct Case {
    std::string transport;
    std::uint64_t max_attempts;
    // The order matters in the rows below: the local count comes first, then the browser's.
    std::optional<std::uint64_t> local, browser;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"api", 0, std::nullopt, std::nullopt, 1}, {"api", 9, 2, 2, 5},       {"api", 2, 4, 4, 2},
      {"local", 2, 4, std::nullopt, 4},         {"local", 4, std::nullopt, 1, 4}, {"browser", 3, 1, 0, 1},
      {"browser", 3, 5, std::nullopt, 3},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.transport + " " + std::to_string(test.max_attempts));
    start_.transport = *parse_ai_transport(test.transport);
    start_.settings.max_attempts = test.max_attempts;
    start_.settings.local_max_attempts = test.local;
    start_.settings.browser_max_attempts = test.browser;
    sent_.clear();
    // Eight answers are more than the highest budget of five, so the requests stop because the
    // budget is used up and not because the script ran out.
    select(std::vector<Result<std::string>>(8, Result<std::string>(std::string("no JSON here"))));
    EXPECT_EQ(sent_.size(), test.requests);
    EXPECT_EQ(result().error, "the model did not return JSON");
  }
}

TEST_F(MotionArraySelection, RequestErrorsEndTheFileExceptALocalAnswerThatCouldNotBeRead) {
  // A local server's unreadable answer is one more rejected answer.
  start_.transport = AiTransport::local;
  // The unreadable answer uses up attempt 1 of 3, and its text goes into the next prompt like any
  // other rejection.
  select({Error{std::string(kLocalInvalid)}, R"({"keywords":["sun","beach","sea"],"title":"T"})"});
  EXPECT_EQ(result().state, "done");
  EXPECT_EQ(log_of("answer_rejected"), std::vector<std::string>{"clip.mp4: attempt 1/3: " + std::string(kLocalInvalid)});
  EXPECT_NE(sent_[1].prompt.find("The previous answer was rejected: " + std::string(kLocalInvalid)), std::string::npos);

  // The same text over the API, and any other error over the local server, ends it.
  for (const std::string transport : {"api", "local"}) {
    SCOPED_TRACE(transport);
    start_.transport = *parse_ai_transport(transport);
    // Each transport gets an error that must end the file: the API the text that only the local
    // transport may retry, the local transport a different error of its own.
    const std::string error = transport == "api" ? std::string(kLocalInvalid) : "quillet:localAiRequestFailed|refused";
    sent_.clear();
    // The second answer would be accepted, so a single request proves that the error itself ended
    // the file.
    select({Error{error}, R"({"keywords":["sun","beach","sea"],"title":"T"})"});
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(result().state, "failed");
    EXPECT_EQ(result().error, error);
  }

  // A local answer that is never readable fails the file with that text.
  start_.transport = AiTransport::local;
  // As many unreadable answers as the budget of three allows; the last one becomes the file's
  // error.
  select(std::vector<Result<std::string>>(3, Result<std::string>(Error{std::string(kLocalInvalid)})));
  EXPECT_EQ(result().error, std::string(kLocalInvalid));
}

// The stop comes while the request is out, so the error that follows is not written to the item.
// It stays in the "running" state that the attempt gave it, with no error and no item_failed line.
TEST_F(MotionArraySelection, ACancelledRunLeavesTheFileForTheRunsEnd) {
  on_send_ = [this] { cancel_.request_stop(); };
  select({Error{std::string("quillet:automationPreparationCancelled")}});
  EXPECT_EQ(result().state, "running");
  EXPECT_FALSE(result().error);
  EXPECT_TRUE(log_of("item_failed").empty());
}

TEST_F(MotionArraySelection, AnOverlongTitleIsReplacedByAFittingNormalisedAnswerTitle) {
  start_.title_limit = 20;
  // One character over the limit of 20, so the title has to be rewritten.
  item_.title = std::string(21, 'x');
  // The answer's title is trimmed and each run of blanks or tabs becomes one space, which leaves
  // 19 characters. The length in the note is that of the normalised title.
  select({R"({"keywords":["sun","beach","sea"],"title":"  Sunny   beach\tat noon "})"});
  const MotionArrayRunItem item = result();
  EXPECT_EQ(item.final_title, "Sunny beach at noon");
  EXPECT_TRUE(item.title_shortened);
  EXPECT_EQ(item.note, "Kept 3 of 3 keywords. Title shortened to 19 characters.");
  EXPECT_EQ(log_of("item_done"),
            std::vector<std::string>{"clip.mp4: Kept 3 of 3 keywords. Title shortened to 19 characters."});
  EXPECT_TRUE(sent_[0].task_data().find("title_requires_rewrite")->as_bool());

  // A title of exactly the limit (counted in characters, not bytes) stays,
  // whatever the answer says.
  item_.title = "Straße am Meer, früh";  // 20 characters, 22 bytes
  // A fourth candidate raises the target to 4, so the expected note cannot be one left over from
  // the selection before.
  item_.candidate_keywords = {"Sun", "Beach", "Sea", "Palm"};
  select({R"({"keywords":["sun","beach","sea","palm"],"title":"Another title"})"});
  EXPECT_EQ(result().final_title, item_.title);
  EXPECT_FALSE(result().title_shortened);
  EXPECT_EQ(result().note, "Kept 4 of 4 keywords.");
}

// The first answer's keywords are accepted but its title has 22 characters, so attempts 2 and 3
// ask for the title alone. No attempts are added for the title: the three of the plan cover both.
TEST_F(MotionArraySelection, TitleRetriesShareTheBudgetAndAlwaysShowTheSelectionsTitle) {
  start_.title_limit = 10;
  item_.title = "A title that is far too long";
  const std::string selection_title = "Still a title too long";
  select({R"({"keywords":["sun","beach","sea"],"title":")" + selection_title + R"("})",
          R"({"title":"Retry title too long"})", R"({"title":"   "})"});
  const MotionArrayRunItem item = result();
  EXPECT_EQ(item.state, "failed");
  // The last rejection is reported, not the overlong title of the attempt before.
  EXPECT_EQ(item.error, "the model returned an empty shortened title.");
  EXPECT_EQ(log_of("title_retry"), (std::vector<std::string>{"clip.mp4: shortening title, attempt 2/3.",
                                                             "clip.mp4: shortening title, attempt 3/3."}));
  ASSERT_EQ(sent_.size(), 3u);
  // Both retries show the title from the selection answer, even the third, which follows "Retry
  // title too long". They also carry no rejection sentence, unlike a keyword retry.
  for (std::size_t i = 1; i < sent_.size(); ++i) {
    EXPECT_EQ(sent_[i].kind, "title");
    EXPECT_EQ(sent_[i].instruction, title_system_instruction());
    EXPECT_EQ(sent_[i].task_data().find("rejected_title")->as_string(), selection_title);
    EXPECT_EQ(sent_[i].prompt.find("The previous answer was rejected"), std::string::npos);
  }

  // A retry that fits ends the file with the accepted keywords and that title.
  sent_.clear();
  // An answer without a title can still have its keywords accepted. The retry then has nothing to
  // show as rejected, hence the empty rejected_title below; "Beach sun" fits with 9 characters.
  select({R"({"keywords":["sun","beach"," sea"]})", R"({"title":"Beach sun"})"});
  EXPECT_EQ(result().state, "done");
  EXPECT_EQ(result().final_title, "Beach sun");
  EXPECT_EQ(result().final_keywords, (std::vector<std::string>{"Sun", "Beach", "Sea"}));
  EXPECT_EQ(sent_.at(1).task_data().find("rejected_title")->as_string(), "");

  // Keywords accepted on the last attempt leave no retry for the title.
  start_.settings.max_attempts = 1;
  sent_.clear();
  // Eleven characters against a limit of 10, on the only attempt there is.
  select({R"({"keywords":["sun","beach","sea"],"title":"Eleven char"})"});
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(result().error, "the shortened title has 11 characters instead of at most 10.");
  EXPECT_TRUE(log_of("title_retry").empty());
}

TEST_F(MotionArraySelection, ATitleRetryThatFailsOrIsCancelledEndsTheFile) {
  start_.title_limit = 10;
  item_.title = "A title that is far too long";
  // Good keywords with a title of 14 characters, so both selections below go on to a title retry.
  const std::string keywords = R"({"keywords":["sun","beach","sea"],"title":"Too long again"})";
  // A request error during a title retry ends the file at once, although one attempt is left.
  select({keywords, Error{std::string("quillet:geminiRequestFailed|503")}});
  EXPECT_EQ(result().state, "failed");
  EXPECT_EQ(result().error, "quillet:geminiRequestFailed|503");

  // Cancelled while the retry was out: a title that came back is dropped too.
  sent_.clear();
  on_send_ = [this] {
    // The current request is already in sent_ when the hook runs, so size 2 means the title retry
    // is out. This relies on sent_ having been cleared.
    if (sent_.size() == 2) cancel_.request_stop();
  };
  select({keywords, R"({"title":"Short one"})"});
  // The state is still the one set when the selection answer arrived. "Short one" would fit with 9
  // characters, so it is the cancellation that keeps it out of the item.
  EXPECT_EQ(result().state, "validating");
  EXPECT_TRUE(result().final_title.empty());
}

// Three stored keywords are within the limit of 5 and the title's 90 characters are over 80, so
// only the title is asked for. Keywords pass through untouched, including the leading blank and
// the near duplicate that a selection would fold together.
TEST_F(MotionArraySelection, TitleOnlyShorteningKeepsTheKeywordsAsStoredAndFeedsBackTheRejection) {
  shortening(5, 80);
  item_.title = std::string(90, 't');
  item_.candidate_keywords = {" Sun", "sun", "Sea"};  // within the limit as stored
  const std::string too_long = std::string(95, 'w');
  select({R"({"title":")" + too_long + R"("})", R"({"title":"Sunny sea"})"});

  const MotionArrayRunItem item = result();
  EXPECT_EQ(item.state, "done");
  EXPECT_EQ(item.final_title, "Sunny sea");
  EXPECT_TRUE(item.title_shortened);
  EXPECT_EQ(item.final_keywords, item_.candidate_keywords);
  EXPECT_TRUE(item.removed_keywords.empty());
  // No keywords were chosen, so there is no "Kept" note, and this path writes no item_done or
  // running lines.
  EXPECT_TRUE(item.note.empty());
  EXPECT_TRUE(log_of("item_done").empty());
  EXPECT_TRUE(log_of("running").empty());
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].kind, "title");
  // On this path rejected_title carries the reason for the last rejection, not the title that was
  // refused, and is empty in the first request.
  EXPECT_EQ(sent_[0].task_data().find("rejected_title")->as_string(), "");
  EXPECT_EQ(sent_[1].task_data().find("rejected_title")->as_string(),
            "the shortened title has 95 characters instead of at most 80.");

  // Too many keywords, or a title that fits, take the selection path instead.
  for (std::uint64_t keyword_limit : {2u, 5u}) {
    SCOPED_TRACE(keyword_limit);
    shortening(keyword_limit, keyword_limit == 2 ? 80 : 100);
    sent_.clear();
    select({R"({"keywords":["sun","sea"],"title":"x"})"});
    EXPECT_EQ(sent_.at(0).kind, "keywords");
  }
}

// Unlike a selection, which leaves a cancelled file as it is, the title-only path writes the
// request error to the item even though the run was stopped while the request was out.
TEST_F(MotionArraySelection, TitleOnlyShorteningFailsOnARequestErrorEvenWhenCancelled) {
  shortening(5, 10);
  item_.title = "A title that is far too long";
  on_send_ = [this] { cancel_.request_stop(); };
  select({Error{std::string("quillet:automationPreparationCancelled")}});
  EXPECT_EQ(result().state, "failed");
  EXPECT_EQ(result().error, "quillet:automationPreparationCancelled");

  // Rejections until the budget ends fail the file with the last one.
  on_send_ = nullptr;
  // The old source stays stopped for good, so the second half needs a new one.
  cancel_ = std::stop_source();
  start_.settings.max_attempts = 2;
  sent_.clear();
  // "Still too long" has 14 characters against 10 and is rejected for its length, then the second
  // answer for having no JSON. The later reason is the one kept.
  select({R"({"title":"Still too long"})", "no JSON"});
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(result().error, "the model did not return JSON");
}

TEST_F(MotionArraySelection, AWebLaneLendsItsAccountToTheFilesLogAndComesBack) {
  start_.transport = AiTransport::browser;
  // Done by hand because select() always uses the plain lane.
  start_run();
  answers_ = {R"({"keywords":["sun","beach","sea"],"title":"T"})"};
  MotionArrayWorkItem work;
  work.asset.id = item_.asset_id;
  work.asset.file_name = item_.file_name;
  work.item = item_;
  const MotionArrayPreparedItem prepared{work, std::nullopt};
  // A pool with a single lane: its session key is what the sender should see, its label what the
  // log lines should show.
  const gemini_runs::LanePool lanes = gemini_runs::new_lane_pool({{"session-1", "acc-1", "Work"}});
  std::optional<std::string> session;
  const MotionArrayRunContext run_context = context();
  // Notes the lane's session and then hands over to the scripted sender of run_context, which has
  // to stay alive as long as spy is used. Both share one run start and so one cancellation.
  MotionArrayRunContext spy{services(), run_context.run,
                            [&](const MotionArrayRunContext& c, const MotionArrayPreparedItem& p,
                                const MotionArrayLaneContext& lane, const MotionArrayRequest& request) {
                              session = lane.session_key;
                              return run_context.send(c, p, lane, request);
                            }};
  select_motionarray_metadata_on_lane(spy, prepared, lanes);
  EXPECT_EQ(result().state, "done");
  EXPECT_EQ(session, "session-1");
  const std::vector<KeywordRunEvent> events = run().events;
  // Without this an empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(events.empty());
  for (const KeywordRunEvent& event : events) EXPECT_EQ(event.account, "Work") << event.message;
  // The pool has just this one lane, so it can be acquired again only because the selection gave
  // it back.
  EXPECT_TRUE(gemini_runs::acquire_lane(lanes, cancel_.get_token()));

  // A pool whose last lane was retired fails the file, unless the run was cancelled.
  const gemini_runs::LanePool empty = gemini_runs::new_lane_pool({{"session-2", "acc-2", "Home"}});
  // Retiring the only lane leaves nothing that a file could wait for.
  gemini_runs::acquire_lane(empty, cancel_.get_token())->retire();
  start_run();
  select_motionarray_metadata_on_lane(spy, prepared, empty);
  EXPECT_EQ(result().error, "No usable Gemini browser accounts remain in this run.");
  // No lane was obtained, so the closing log line has no account to name.
  EXPECT_FALSE(run().events.back().account);

  start_run();
  // Stopped before the selection starts: the item keeps the state it was created with and nothing
  // is logged, although this pool still has its account.
  cancel_.request_stop();
  const MotionArrayRunContext cancelled = context();
  select_motionarray_metadata_on_lane(cancelled, prepared, lanes);
  EXPECT_EQ(result().state, "proxy_queued");
  EXPECT_TRUE(log().empty());
}

TEST_F(MotionArraySelection, MediaPreparationSkipsTheProxyForTextOnlyRequestsAndRespectsCancellation) {
  start_run();
  MotionArrayWorkItem work;
  work.asset.id = item_.asset_id;
  work.asset.file_name = item_.file_name;
  work.item = item_;

  // Without an attached preview the request needs no media, so the item goes straight to
  // "ai_queued" and no proxy path is set.
  shortening(5, 10, /*attach_preview=*/false);
  std::optional<MotionArrayPreparedItem> prepared = prepare_motionarray_proxy(context(), work);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->proxy_path);
  EXPECT_EQ(result().state, "ai_queued");
  EXPECT_EQ(log(), std::vector<std::string>{"ai_queued: clip.mp4: Text-only request ready; media proxy skipped."});

  // Media is used, but the source is missing: the file fails with the proxy's error.
  start_run();
  // Removing the shortening options makes the file need media again, which leads to the missing
  // source below.
  start_.shortening.reset();
  work.asset.full_path = (std::filesystem::temp_directory_path() / "quillet-missing-clip.mp4").string();
  work.asset.asset_type = models::AssetType::Video;
  EXPECT_FALSE(prepare_motionarray_proxy(context(), work));
  EXPECT_EQ(result().state, "failed");
  ASSERT_TRUE(result().error);
  EXPECT_FALSE(result().error->empty());
  // The preparing line is written before the source is tried, so it is there for a file that fails
  // too.
  EXPECT_EQ(log_of("proxy_preparing"), std::vector<std::string>{"clip.mp4: Preparing AI media proxy."});

  // A cancelled run prepares nothing and leaves the item alone.
  start_run();
  // The same work item would fail if it were tried, as its source is missing. The untouched
  // "proxy_queued" state therefore shows that preparation stopped before it looked at the file.
  cancel_.request_stop();
  EXPECT_FALSE(prepare_motionarray_proxy(context(), work));
  EXPECT_EQ(result().state, "proxy_queued");
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace quillet::ai::motion_array
