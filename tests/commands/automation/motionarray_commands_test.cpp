// The Motion Array run, the shortening prompts and the prompt previews as the front
// end calls them: arguments by key, results as JSON, errors as their text; whole
// local runs over the bridge against a stand-in local AI server.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/getty_source_fixture.h"
#include "ai/motion_array/run_service.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/record_slot_support.h"
#include "commands/command_test_support.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "models/automation/keyword_settings.h"
#include "models/catalog/metadata_set_draft.h"
#include "support/fake_http.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

using MotionArrayCommands = quillet::testing::CommandFixture<db::testing::RepositoryFixture>;

std::string code(ErrorCode c) { return coded_error_code_only(c); }

// A shortening preview request for a file with `keywords` keywords and a title of
// `title_chars` characters.
std::string preview_args(int keywords, int title_chars, std::string_view options, std::string_view transport) {
  // The keywords are k0, k1 and so on. They are distinct, so the number asked for is also the
  // number of different keywords.
  json::Array list;
  for (int i = 0; i < keywords; ++i) list.emplace_back("k" + std::to_string(i));
  json::Object source{{"assetId", "a"}, {"title", std::string(title_chars, 't')}, {"description", ""},
                      {"keywords", std::move(list)}};
  // The options go in as JSON text, while the transport is put between quotes, so callers pass an
  // object for the first and a bare word for the second.
  return R"({"request":{"source":)" + json::write_compact(json::Value(std::move(source))) +
         R"(,"fileName":"a.jpg","options":)" + std::string(options) + R"(,"transport":")" + std::string(transport) +
         R"("}})";
}

// The run is placed with a loop that does no work, so the test itself queues, completes and ends
// it. That makes it possible to look at a run that is still going without a race against its
// worker.
TEST_F(MotionArrayCommands, RunIsFollowedCancelledAndReviewedSynchronously) {
  for (std::string_view name : {"get_motionarray_run", "cancel_motionarray_run", "update_motionarray_run_item_keywords"})
    EXPECT_EQ(shell::find_command(name)->mode, shell::Mode::sync) << name;
  // With no run placed, reading answers null, while cancelling and reviewing are errors.
  EXPECT_EQ(*call_entry("get_motionarray_run"), "null");
  EXPECT_EQ(error_of(call_entry("cancel_motionarray_run", R"({"runId":"r"})")), code(err::automationNotRunning));
  EXPECT_EQ(error_of(call_entry("update_motionarray_run_item_keywords",
                                R"({"runId":"r","assetId":"a","finalKeywords":[],"removedKeywords":[]})")),
            code(err::automationNotRunning));
  // The missing argument is named in the error, which sets it apart from the refusal for a run
  // that is not there.
  EXPECT_TRUE(error_of(call_entry("cancel_motionarray_run", "{}")).find("runId") != std::string::npos);

  runner::automation_runner::AutomationRunnerService runner(services());
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.model = "m";
  MetadataShorteningOptions options;
  // The title limit stays unset on purpose: an unset limit is read back further down as
  // 1000000000, a number no real title reaches.
  options.keyword_limit = 1;
  // A loop that works until it is cancelled, and ends nothing.
  const MotionArrayRunLoop until_cancelled = [](Services&, MotionArrayRunStart start) {
    // The predicate is constantly false, so the wait can end by the stop request alone. It takes a
    // condition_variable_any because the plain condition_variable has no wait that accepts a stop
    // token.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, start.cancel, [] { return false; });
  };
  const MotionArrayRun run = db::testing::ok(
      create_motionarray_run(services(), runner, db::testing::assets_of({"a"}), "local", options, settings,
                             until_cancelled));

  const json::Value read = ok_value(call_entry("get_motionarray_run"));
  EXPECT_EQ(read.find("id")->as_string(), run.id);
  EXPECT_EQ(read.find("keywordLimit")->as_u64(), 1u);
  EXPECT_EQ(read.find("titleLimit")->as_u64(), 1000000000u);
  // Cancelling just asks the loop to stop. The answer still says "running", because the state
  // changes when the run is ended, not when the request is made.
  EXPECT_EQ(ok_value(call_entry("cancel_motionarray_run", R"({"runId":")" + run.id + R"("})")).find("state")->as_string(),
            "running");

  // These two calls stand in for the loop's work on the file. They leave "Red" kept and "car"
  // removed, which is the split the review below turns round.
  queue_motionarray_item_proxy(services(), run.id, "a", "T", {"Red", "car"});
  complete_motionarray_item(services(), run.id, "a", "T", {"Red"}, {"car"}, false, "");
  // The review writes both keywords in another case than the item holds. The answers further down
  // show the item's own spelling, "car" and "Red", so a review moves existing keywords between the
  // lists and does not bring in new text.
  const std::string review = R"({"runId":")" + run.id +
                             R"(","assetId":"a","finalKeywords":["CAR"],"removedKeywords":["red"]})";
  // The same review is sent twice: refused while the run is going, accepted once it has ended.
  // Nothing but the run's state differs between the two.
  EXPECT_EQ(error_of(call_entry("update_motionarray_run_item_keywords", review)), code(err::automationNotRunning));
  // Ending the run by hand is needed here, since the loop passed in above ends nothing even after
  // it is cancelled.
  quillet::test::end_placed_run(motionarray_run_slot(services()), "cancelled");
  const json::Value reviewed = ok_value(call_entry("update_motionarray_run_item_keywords", review));
  const json::Value& item = reviewed.find("items")->as_array().at(0);
  EXPECT_EQ(json::write_compact(*item.find("finalKeywords")), R"(["car"])");
  EXPECT_EQ(json::write_compact(*item.find("removedKeywords")), R"(["Red"])");
  // The note is rewritten by the review and counts one keyword kept out of the two the item had.
  EXPECT_EQ(item.find("note")->as_string(), "Kept 1 of 2 keywords after review.");
}

// An empty selection and one that names the same asset twice are refused with the same code.
// Neither leaves a run behind, as the null read at the end shows.
TEST_F(MotionArrayCommands, StartChecksTheSelectionBeforeAnyCatalogRead) {
  for (const char* request : {R"({"request":{"assetIds":[],"transport":"local"}})",
                              R"({"request":{"assetIds":["a","a"],"transport":"local"}})"})
    EXPECT_EQ(error_of(call_entry("start_motionarray_run", request)), "automation.invalid_selection") << request;
  EXPECT_EQ(*call_entry("get_motionarray_run"), "null");
}

// Unlike the Getty and Gemini starts, this one takes an asset of no known media
// type: its file becomes an item of the run like any other.
TEST_F(MotionArrayCommands, AnAssetOfUnknownTypeStartsARunAsAnItem) {
  // The last value of the row is the media type. Type 0 is the one the item later reports as
  // "unknown", and the second asset, of type 1, shows that both kinds go into one run.
  add_asset("odd", db::testing::AssetRow{"/photos/odd.bin", std::nullopt, 0});
  add_asset("p1", db::testing::AssetRow{"/photos/p1.jpg", std::nullopt, 1});
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.model = "m";
  const auto started = call_entry(
      "start_motionarray_run",
      R"({"request":{"assetIds":["odd","p1"],"transport":"local","aiSettings":)" + json::to_json(settings) +
          R"(,"shortening":{"sourceSet":"","titleLimit":80,"keywordLimit":null,"attachPreview":false}}})");
  // The reply has to be checked before it is dereferenced on the next line, so a refused start
  // stops the test with its error text.
  ASSERT_TRUE(started.ok()) << started.error();
  const json::Value run = *json::parse_json_value(*started);
  const json::Array& items = run.find("items")->as_array();
  ASSERT_EQ(items.size(), 2u);
  // The items keep the order of the request, so the first one is the asset without a known type.
  EXPECT_EQ(items[0].find("assetId")->as_string(), "odd");
  EXPECT_EQ(items[0].find("assetType")->as_string(), "unknown");

  MotionArrayRunSlot& slot = motionarray_run_slot(services());
  // The start answers while the run may still be working in the background, so the test waits for
  // its end before the fixture is taken down. A lock that could not be had counts as not yet
  // finished, and the check is repeated.
  ASSERT_TRUE(quillet::test::wait_until([&] {
    auto guard = slot.lock();
    return guard && !slot.running(*guard);
  }, std::chrono::seconds(60)));
}

// Neither file has metadata of its own, so no title can exceed 80 characters and there is nothing
// to shorten. The settings name a model but the test sets up no server for it, and the run still
// completes with both files successful.
TEST_F(MotionArrayCommands, AShorteningRunWhoseFilesFitEndsCompletedWithoutTheAI) {
  add_asset("p1", db::testing::AssetRow{"/photos/p1.jpg", std::nullopt, 1});
  add_asset("p2", db::testing::AssetRow{"/photos/p2.jpg", std::nullopt, 1});
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.model = "m";
  // An empty source set reads the files' own metadata, which they do not have.
  const json::Value started = ok_value(call_entry(
      "start_motionarray_run",
      R"({"request":{"assetIds":["p1","p2"],"transport":"local","aiSettings":)" + json::to_json(settings) +
          R"(,"shortening":{"sourceSet":"","titleLimit":80,"keywordLimit":null,"attachPreview":false}}})"));
  EXPECT_EQ(started.find("items")->as_array().size(), 2u);
  // A keyword limit sent as null is read back as the same very large number as an unset one.
  EXPECT_EQ(started.find("keywordLimit")->as_u64(), 1000000000u);

  MotionArrayRunSlot& slot = motionarray_run_slot(services());
  ASSERT_TRUE(quillet::test::wait_until([&] {
    auto guard = slot.lock();
    return guard && !slot.running(*guard);
  }, std::chrono::seconds(60)));
  const json::Value run = ok_value(call_entry("get_motionarray_run"));
  EXPECT_EQ(run.find("state")->as_string(), "completed");
  // The summary is the last event of the run, so nothing may be recorded after it.
  const json::Array& events = run.find("events")->as_array();
  EXPECT_EQ(events.back().find("message")->as_string(), "Completed: 2 successful, 0 failed.");
  // A finished run can still be read, but it can no longer be cancelled.
  EXPECT_EQ(error_of(call_entry("cancel_motionarray_run", R"({"runId":")" + run.find("id")->as_string() + R"("})")),
            code(err::automationNotRunning));
}

// Covers how the two prompts are stored and which one a preview picks. A preview follows the
// limits: too many keywords gives the keyword prompt, a title that alone is too long gives the
// title prompt, and a file within both gives null.
TEST_F(MotionArrayCommands, ShorteningPromptsAndTheirPreview) {
  const MetadataShorteningPrompts defaults = get_metadata_shortening_prompt_defaults();
  EXPECT_EQ(*call("get_metadata_shortening_prompts"), shortening_prompts_to_json_string(defaults));
  // Spaces and line ends around a prompt are trimmed, so " K\r\n " is stored as "K". An empty
  // prompt does not stay empty: the default title prompt takes its place.
  EXPECT_EQ(*call("save_metadata_shortening_prompts", R"({"prompts":{"keywordPrompt":" K\r\n ","titlePrompt":""}})"),
            shortening_prompts_to_json_string({"K", defaults.title_prompt}));
  // The length limit is inclusive: 32000 characters are saved, and one more is refused with the
  // prompt error.
  EXPECT_TRUE(call("save_metadata_shortening_prompts",
                   R"({"prompts":{"keywordPrompt":")" + std::string(32000, 'k') + R"(","titlePrompt":""}})")
                  .ok());
  EXPECT_EQ(error_of(call("save_metadata_shortening_prompts",
                          R"({"prompts":{"keywordPrompt":")" + std::string(32001, 'k') + R"(","titlePrompt":""}})")),
            code(err::automationPromptInvalid));

  // 30 keywords against a limit of 25 call for the keyword prompt. The api transport gets its
  // system instruction as a separate text. The options leave out attachPreview, which then counts
  // as true.
  const json::Value keywords =
      ok_value(call("preview_metadata_shortening_prompt", preview_args(30, 10, R"({"sourceSet":"","keywordLimit":25})", "api")));
  EXPECT_EQ(keywords.find("kind")->as_string(), "keywords");
  EXPECT_TRUE(keywords.find("systemInstruction")->is_string());
  EXPECT_TRUE(keywords.find("attachPreview")->as_bool());

  // 25 keywords just fit the limit of 25, so the title decides: 81 characters against 80. For the
  // browser the system instruction is null, and the prompt itself opens with the engine's
  // instructions.
  const json::Value title = ok_value(call("preview_metadata_shortening_prompt",
                                          preview_args(25, 81, R"({"sourceSet":"","keywordLimit":25,"titleLimit":80})", "browser")));
  EXPECT_EQ(title.find("kind")->as_string(), "title");
  EXPECT_TRUE(title.find("systemInstruction")->is_null());
  EXPECT_TRUE(title.find("prompt")->as_string().starts_with("You are a deterministic title-shortening engine"));

  // Both values sit exactly on their limits, and a limit is itself allowed. There is nothing to
  // shorten and the preview is null, not an error.
  EXPECT_EQ(*call("preview_metadata_shortening_prompt", preview_args(25, 80, R"({"sourceSet":"","keywordLimit":25,"titleLimit":80})", "api")),
            "null");
  // A title limit of 10001 is out of range and is refused even though the one-character title
  // would fit it.
  EXPECT_EQ(error_of(call("preview_metadata_shortening_prompt", preview_args(1, 1, R"({"sourceSet":"","titleLimit":10001})", "api"))),
            "Invalid shortening limits");
  EXPECT_EQ(error_of(call("preview_metadata_shortening_prompt", preview_args(1, 1, R"({"sourceSet":"","titleLimit":10})", "web"))),
            code(err::automationTransportInvalid));
  // A request of the wrong shape fails while it is being read, and the error names the argument.
  EXPECT_NE(error_of(call("preview_metadata_shortening_prompt", R"({"request":{"source":null}})")).find("request"),
            std::string::npos);
}

TEST_F(MotionArrayCommands, LibraryPromptPreview) {
  EXPECT_EQ(*call("preview_library_prompt", R"({"request":{"slot":"people.detect","text":"x","transport":"browser"}})"),
            R"({"parts":[],"notes":["transportUnsupported"],"fileName":null})");
  // The request may also come as an array, its values in the order slot, text, transport, and a
  // fourth that may be null. The answer is the same as for the object form.
  EXPECT_EQ(*call("preview_library_prompt", R"({"request":["people.detect","x","browser",null]})"),
            R"({"parts":[],"notes":["transportUnsupported"],"fileName":null})");
  // An unknown transport name is an error. A known one that the slot does not support, as in the
  // two calls above, is a normal answer with a note and no parts.
  EXPECT_EQ(error_of(call("preview_library_prompt", R"({"request":{"slot":"people.detect","text":"x","transport":"API"}})")),
            code(err::automationTransportInvalid));
  const json::Value video =
      ok_value(call("preview_library_prompt", R"({"request":{"slot":"metadata.video","text":"x","transport":"local"}})"));
  // The comparison fixes the order of the notes as well as their presence. No sample file was
  // named, so the file name is null.
  EXPECT_EQ(json::write_compact(*video.find("notes")), R"(["previewToken","runContext","sampleFile","localContactSheet"])");
  EXPECT_TRUE(video.find("fileName")->is_null());
}


// One streamed chat answer: a reasoning chunk, then the answer text with its tokens.
std::string streamed_answer(const std::string& text) {
  // Reasoning travels in its own member of the delta and ahead of the content, so the app can pass
  // it on without mixing it into the answer.
  const json::Value reasoning = json::Object{
      {"choices", json::Array{json::Object{{"delta", json::Object{{"reasoning_content", json::Value("Looking.")}}}}}}};
  // The second chunk closes the answer and carries the token counts. One answer is worth 7 input
  // tokens, which the tests multiply by the number of requests.
  const json::Value answer = json::Object{
      {"choices", json::Array{json::Object{{"delta", json::Object{{"content", json::Value(text)}}},
                                           {"finish_reason", json::Value("stop")}}}},
      {"usage", json::Object{{"prompt_tokens", json::Value(7)}, {"completion_tokens", json::Value(2)}}}};
  // Server-sent events are separated by an empty line, hence the double line ends, and "[DONE]"
  // marks the end of the stream.
  return "data: " + json::write_compact(reasoning) + "\n\ndata: " + json::write_compact(answer) +
         "\n\ndata: [DONE]\n\n";
}

// Whole runs started over the bridge on the local transport: a local AI server
// stand-in behind `baseUrl` that answers by the model asked for or else from a
// script in order, and the lines the app writes for the front end, read as they
// come so that the run never waits on a full pipe.
class MotionArrayBridgeRun : public MotionArrayCommands {
 protected:
  void SetUp() override {
    MotionArrayCommands::SetUp();
    // The handler runs on the server's own threads while the test thread fills the script and
    // reads the chats, so the shared members are touched under the mutex.
    server_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      const Result<json::Value> body = json::parse_json_value(req.body);
      // A body that does not parse, or that has no model, is recorded under an empty name instead
      // of failing inside the handler. It then falls through to the script, unless an answer is
      // set for the empty name.
      const std::string model = body.ok() && body->find("model") ? body->find("model")->as_string() : "";
      std::string answer;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before an answer is looked for, so one that finds no answer
        // still counts in the number of chats a test compares.
        chats_.push_back({model, req.body});
        // An answer set for the model wins over the script and can be given again and again, while
        // a scripted answer is used up.
        if (const auto fixed = by_model_.find(model); fixed != by_model_.end()) {
          answer = fixed->second;
        } else if (!script_.empty()) {
          answer = std::move(script_.front());
          script_.pop_front();
        } else {
          // A request beyond the end of the script gets a server error, so an unexpected extra
          // attempt shows up as a failure and not as a repeated answer.
          res.status = 500;
          return;
        }
      }
      res.set_content(streamed_answer(answer), "text/event-stream");
    });
    tap_ = std::jthread([this](std::stop_token stop) { read_app_lines(stop); });
  }
  // The order matters. The run has to end and the pool go idle while the tap still empties the
  // pipe, because a writer could otherwise block on a full one. The tap is joined before the base
  // class takes down what the thread reads from.
  void TearDown() override {
    EXPECT_TRUE(quillet::test::wait_until([&] { return !running(); }, std::chrono::seconds(60)));
    services().task_pool().wait_idle();
    tap_.request_stop();
    tap_.join();
    MotionArrayCommands::TearDown();
  }

  void read_app_lines(const std::stop_token& stop) {
    std::string buffer;
    while (!stop.stop_requested()) {
      pollfd ready{out_[0], POLLIN, 0};
      // The poll gives up after 20 ms so that the loop gets back to its stop check. A plain read
      // on a quiet pipe would block and the join in the teardown would wait with it.
      if (::poll(&ready, 1, 20) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      // Zero is the end of the stream and a negative count is an error; either ends the thread.
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read may bring several lines or end in the middle of one. Complete lines are taken off
      // the front, and a partial one stays in the buffer until the rest arrives.
      for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        // The line is parsed before it is erased because the view points into the buffer. Lines
        // that are not JSON are dropped below without failing the test.
        Result<json::Value> line = json::parse_json_value(std::string_view(buffer).substr(0, end));
        buffer.erase(0, end + 1);
        std::lock_guard lock(mu_);
        if (line.ok()) app_lines_.push_back(std::move(*line));
      }
    }
  }
  // The payloads of the app's `name` events so far.
  std::vector<json::Value> app_events(std::string_view name) {
    // The payloads are copied out under the lock, so the caller can go through them while the tap
    // thread adds more. Lines without an "event" member, such as replies to commands, are passed
    // over.
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const json::Value& line : app_lines_)
      if (const json::Value* event = line.find("event"); event && event->as_string() == name)
        out.push_back(*line.find("payload"));
    return out;
  }

  // The settings a request brings along: the stand-in server and three attempts.
  GeminiAutomationSettings local_settings(std::string model = "vision-model") const {
    GeminiAutomationSettings settings = default_gemini_automation_settings();
    settings.api_key_ids = std::vector<std::string>{};
    settings.browser_account_ids = std::vector<std::string>{};
    settings.preferred_transport = "local";
    settings.local_ai.provider = "lmstudio";
    settings.local_ai.base_url = server_.base() + "/v1";
    settings.local_ai.model = std::move(model);
    settings.max_attempts = 3;
    // With no separate number for local runs, the general three attempts apply, which is where the
    // "1/3" and "2/3" in the run's messages come from.
    settings.local_max_attempts = std::nullopt;
    return settings;
  }

  // A catalog file whose `motionarray` set holds these values, set as the front end does.
  void add_file(const std::string& name, int type, const std::string& title, std::vector<std::string> keywords) {
    // The file name doubles as the asset id, so names must differ within a test, and it is also
    // the name that the run's messages begin with.
    const std::filesystem::path file = dir_ / "media" / name;
    // Type 2 is a video and gets a real two-second clip from ffmpeg; other types get a photo. The
    // media is real because the model is shown an image of it.
    if (type == 2) {
      std::filesystem::create_directories(file.parent_path());
      media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-pix_fmt",
                                "yuv420p", file.string()});
    } else {
      quillet::test::write_photo(file);
    }
    add_asset(name, db::testing::AssetRow{file.string(), std::nullopt, type});
    models::MetadataSetDraft draft;
    draft.asset_id = name;
    draft.metadata_set = "motionarray";
    draft.title = {false, title};
    draft.description = {false, "A sunny beach."};
    draft.keywords = {false, std::move(keywords)};
    const shell::Reply saved = call("save_metadata_set_draft", R"({"draft":)" + json::to_json(draft) + "}");
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
    // the failure already recorded.
    ASSERT_TRUE(saved.ok()) << saved.error();
  }

  bool running() {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    // The guard lives until the function returns, so the slot is read while it is held.
    auto guard = slot.lock();
    return guard && slot.running(*guard);
  }
  // Starts a run of `asset` with the request's other members as JSON texts (none
  // left out) and answers the run as the front end reads it once it has ended.
  json::Value run_to_end(const std::string& asset, const std::map<std::string, std::string>& members) {
    // The request's object is left open here. The loop adds a comma and one member at a time, with
    // the values as ready JSON, and the two braces at the start call close the request and the
    // arguments around it.
    std::string request = R"({"assetIds":[")" + asset + R"("],"transport":"local")";
    for (const auto& [key, value] : members) request += ",\"" + key + "\":" + value;
    const json::Value started = ok_value(call_entry("start_motionarray_run", R"({"request":)" + request + "}}"));
    // The start answers before the work is done. The run is therefore read a second time after its
    // end, and the equal ids show that it is the same run.
    EXPECT_TRUE(quillet::test::wait_until([&] { return !running(); }, std::chrono::seconds(60)));
    json::Value run = ok_value(call_entry("get_motionarray_run"));
    EXPECT_EQ(run.find("id")->as_string(), started.find("id")->as_string());
    return run;
  }
  static std::vector<std::string> messages(const json::Value& run, std::string_view type) {
    // The messages keep the order in which the run recorded them, so tests can compare a whole
    // list at once.
    std::vector<std::string> out;
    for (const json::Value& event : run.find("events")->as_array())
      if (event.find("eventType")->as_string() == type) out.push_back(event.find("message")->as_string());
    return out;
  }
  struct Chat {
    std::string model;
    std::string body;
  };
  std::vector<Chat> chats() {
    // A copy is returned because a server thread may still append to the list.
    std::lock_guard lock(mu_);
    return chats_;
  }

  quillet::test::FakeHttpServer server_;
  std::mutex mu_;
  std::deque<std::string> script_;
  std::map<std::string, std::string> by_model_;
  std::vector<Chat> chats_;
  std::vector<json::Value> app_lines_;
  // Declared last, the thread is destroyed first. Its destructor requests a stop and joins, so it
  // is gone before the mutex and the lines it writes to.
  std::jthread tap_;
};

// The file has three keywords, below the limit of 20, so the model has to return all three of them
// in its answer. The test follows one rejected answer and one accepted one through the item, the
// events and the token count.
TEST_F(MotionArrayBridgeRun, AVideoRunAsksAgainAfterTooFewExactKeywordsAndCompletes) {
  add_file("clip.mp4", 2, "T", {"Sun", "Beach", "Sea"});
  // The first answer repeats "sun" three times and counts as one keyword out of 3. In the second,
  // " SEA " is trimmed and matched without regard to case, and "x" is ignored because the file has
  // no such keyword.
  script_ = {R"({"keywords":["sun","sun","sun"],"title":"T"})",
             R"({"keywords":[" SEA ","beach","Sun","x"],"title":"T"})"};
  const json::Value run = run_to_end("clip.mp4", {{"aiSettings", json::to_json(local_settings())}});

  EXPECT_EQ(run.find("state")->as_string(), "completed") << json::write_compact(run);
  EXPECT_EQ(messages(run, "answer_rejected"),
            (std::vector<std::string>{"clip.mp4: attempt 1/3: The model returned 1 exact keywords instead of 3."}));
  const json::Value& item = run.find("items")->as_array().at(0);
  // The order is the model's, the spelling is the catalog's: " SEA ", "beach", "Sun" becomes
  // "Sea", "Beach", "Sun".
  EXPECT_EQ(json::write_compact(*item.find("finalKeywords")), R"(["Sea","Beach","Sun"])");
  EXPECT_EQ(json::write_compact(*item.find("removedKeywords")), "[]");
  EXPECT_EQ(item.find("note")->as_string(), "Kept 3 of 3 keywords.");
  EXPECT_FALSE(item.find("titleShortened")->as_bool());
  EXPECT_EQ(item.find("finalTitle")->as_string(), "T");
  EXPECT_EQ(messages(run, "run_completed"), (std::vector<std::string>{"Completed: 1 successful, 0 failed."}));
  // A rejected answer is paid for too: two requests with 7 input tokens make 14.
  EXPECT_EQ(run.find("inputTokens")->as_u64(), 14u);
  // Both attempts showed the model the video.
  const std::vector<Chat> sent = chats();
  // The count is asserted first, so that the loop below cannot pass on an empty list.
  ASSERT_EQ(sent.size(), 2u);
  for (const Chat& chat : sent) EXPECT_NE(chat.body.find("image_url"), std::string::npos);

  // The reasoning and the run's changes reach the front end.
  const std::string& id = run.find("id")->as_string();
  // The app's lines arrive through the tap thread and may lag behind the run's end, so the test
  // waits for the "finished" event before it looks at the others.
  ASSERT_TRUE(quillet::test::wait_until(
      [&] {
        for (const json::Value& event : app_events("motionarray-keywords-event"))
          if (event.find("type")->as_string() == "finished") return true;
        return false;
      },
      std::chrono::seconds(60)));
  const std::vector<json::Value> reasoning = app_events("local-ai-reasoning");
  ASSERT_FALSE(reasoning.empty());
  // A reasoning event has to say which task, run and files it belongs to, because the event name
  // itself does not tell the front end.
  for (const json::Value& event : reasoning) {
    EXPECT_EQ(event.find("task")->as_string(), "motionarray");
    EXPECT_EQ(event.find("runId")->as_string(), id);
    EXPECT_EQ(json::write_compact(*event.find("files")), R"(["clip.mp4"])");
  }
  for (const json::Value& event : app_events("motionarray-keywords-event"))
    EXPECT_EQ(event.find("runId")->as_string(), id);
}

// The keyword request also returns a title, which is used if it fits. If it is too long, further
// requests ask for the title alone, and when the attempts run out the whole file fails, with its
// keywords already settled.
TEST_F(MotionArrayBridgeRun, ATitleOverTheLimitIsShortenedOrFailsTheFileAfterItsRetries) {
  // One character over the default limit of 80.
  add_file("beach.jpg", 1, std::string(81, 't'), {"Sun", "Beach", "Sea"});
  const std::string keywords = R"({"keywords":["sun","beach","sea"],"title":")";
  struct Case {
    std::string name;
    std::deque<std::string> answers;
    std::string state;
    std::string final_title;
    bool shortened;
    std::string note;
    std::optional<std::string> error;
    std::vector<std::string> retries;
  };
  // Runs of white space in a title shrink to one space and the ends are trimmed, the JSON tab
  // included, so the first answer becomes "Sunny beach at noon" with 19 characters. In the second
  // case the titles have 81, 90 and 85 characters, and the error quotes the final 85, not the
  // shortest. The keyword answer was attempt 1, so the retries are numbered 2 and 3.
  const std::vector<Case> cases = {
      {"a fitting answer title", {keywords + R"(  Sunny   beach\tat noon "})"}, "completed", "Sunny beach at noon",
       true, "Kept 3 of 3 keywords. Title shortened to 19 characters.", std::nullopt, {}},
      // The retries fail the file with the last one's length.
      {"too long every time",
       {keywords + std::string(81, 'a') + "\"}", R"({"title":")" + std::string(90, 'b') + "\"}",
        R"({"title":")" + std::string(85, 'c') + "\"}"},
       "failed", "", false, "", "the shortened title has 85 characters instead of at most 80.",
       {"beach.jpg: shortening title, attempt 2/3.", "beach.jpg: shortening title, attempt 3/3."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one server. Clearing the chats and replacing the script keeps the requests
      // and unused answers of one case out of the next.
      std::lock_guard lock(mu_);
      chats_.clear();
      script_ = c.answers;
    }
    const json::Value run = run_to_end("beach.jpg", {{"aiSettings", json::to_json(local_settings())}});

    // The request has no shortening options, so this limit comes from the stock's own default.
    EXPECT_EQ(run.find("titleLimit")->as_u64(), 80u);
    EXPECT_EQ(run.find("state")->as_string(), c.state);
    const json::Value& item = run.find("items")->as_array().at(0);
    // A failed file ends with an empty title and note; the text that was too long is not kept as a
    // result.
    EXPECT_EQ(item.find("finalTitle")->as_string(), c.final_title);
    EXPECT_EQ(item.find("titleShortened")->as_bool(), c.shortened);
    EXPECT_EQ(item.find("note")->as_string(), c.note);
    // A null error in the JSON becomes an empty optional, so one comparison serves the completed
    // and the failed case.
    EXPECT_EQ(item.find("error")->is_null() ? std::nullopt : std::optional(item.find("error")->as_string()), c.error);
    EXPECT_EQ(messages(run, "title_retry"), c.retries);
    if (c.error) {
      EXPECT_EQ(messages(run, "item_failed"), (std::vector<std::string>{"beach.jpg: " + *c.error}));
    }
    // As many requests as scripted answers means that the whole script was used and nothing more
    // was asked.
    EXPECT_EQ(chats().size(), c.answers.size());
  }
}

TEST_F(MotionArrayBridgeRun, TheStartShortensExactlyWhenAskedToWhetherAISettingsAreLeftOutOrNull) {
  add_file("clip.jpg", 1, "T", {"Sun", "Beach", "Sea"});
  // Each mode has its own stored settings; the model tells which ones a run used.
  for (const auto& [scope, model] : {std::pair{"motionArray", "ma-model"}, std::pair{"metadataShortening", "short-model"}})
    ASSERT_TRUE(call("save_ai_task_settings", R"({"scope":")" + std::string(scope) + R"(","settings":)" +
                                                  json::to_json(local_settings(model)) + "}")
                    .ok());
  // The two models answer with different numbers of keywords, each fitting its mode's limit: three
  // under the limit of 20, two under the limit of 2. A run that took the wrong settings would end
  // with the wrong keywords.
  by_model_ = {{"ma-model", R"({"keywords":["sun","beach","sea"],"title":"T"})"},
               {"short-model", R"({"keywords":["sea","sun"],"title":"T"})"}};
  const std::string shortening =
      R"({"sourceSet":"motionarray","titleLimit":80,"keywordLimit":2,"attachPreview":false})";

  struct Case {
    std::string name;
    std::map<std::string, std::string> members;
    std::string model;
    std::uint64_t keyword_limit;
    std::string final_keywords;
  };
  // A member sent as null must behave like one left out, so the four cases form two pairs with
  // equal results. Whether shortening is present decides both the limit and which stored settings
  // are used.
  const std::vector<Case> cases = {
      {"no shortening, no aiSettings", {}, "ma-model", 20, R"(["Sun","Beach","Sea"])"},
      {"shortening null, aiSettings null", {{"shortening", "null"}, {"aiSettings", "null"}}, "ma-model", 20,
       R"(["Sun","Beach","Sea"])"},
      {"shortening, no aiSettings", {{"shortening", shortening}}, "short-model", 2, R"(["Sea","Sun"])"},
      {"shortening, aiSettings null", {{"shortening", shortening}, {"aiSettings", "null"}}, "short-model", 2,
       R"(["Sea","Sun"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The chats are cleared for each case, but the answers by model stay, since they are not
      // used up.
      std::lock_guard lock(mu_);
      chats_.clear();
    }
    const json::Value run = run_to_end("clip.jpg", c.members);
    EXPECT_EQ(run.find("state")->as_string(), "completed") << json::write_compact(run);
    EXPECT_EQ(run.find("keywordLimit")->as_u64(), c.keyword_limit);
    EXPECT_EQ(json::write_compact(*run.find("items")->as_array().at(0).find("finalKeywords")), c.final_keywords);
    const std::vector<Chat> sent = chats();
    // One request is enough when the first answer fits. The assertion also guards the index on the
    // next line.
    ASSERT_EQ(sent.size(), 1u);
    // The model in the request that was really sent shows which stored settings the run picked up.
    EXPECT_EQ(sent[0].model, c.model);
  }
}

}  // namespace
}  // namespace quillet::ai::motion_array
