// One request of a Motion Array or shortening run over each transport, against
// stand-ins of the other side: Gemini Web sessions of the fixture connector run by
// the automation runner, the fake Gemini service, and a fake local AI server. What
// the other side receives, what comes back, what the file's item and the run log
// show, and what is left on disk.

#include "ai/motion_array/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runner/automation_runner/quick_runner.h"
#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "ai/keyword_sources/web_requests.h"
#include "ai/local_ai/settings.h"
#include "ai/motion_array/request_builders.h"
#include "ai/run_slots/record_slot_support.h"
#include "connectors/web_connector_fixture.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The run in the slot, the plan, the lanes and the folder lookup share this id. The log lines and
// item states a request writes are read back through the slot, so a second id in one of those
// places would leave the tests looking at the wrong run or folder.
constexpr std::string_view kRequestRunId = "run-1";
constexpr std::string_view kAccountId = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kMediaSentence = "The attached media proxy is the primary evidence.";
constexpr std::string_view kMetadataSentence = "The supplied title and description are the primary evidence.";
constexpr std::string_view kNoMediaEnd =
    "Ignore template references to an attached proxy; do not infer unseen visual details.";

// Gemini Web sessions that log every job into `log` and answer by what the prompt
// asks: "[refuse]" fails the job, "[silent]" writes no answer text, "[flood]" writes
// more than the result bound, "[hang]" never answers, anything else gets a keyword
// answer behind a progress line.
connectors::test::WebScript request_web_script(const fs::path& log) {
  using connectors::test::gemini_response_line;
  using connectors::test::WebReply;
  WebReply refuse;
  refuse.response = R"({"ok":false,"message":"The chat refused."})";
  // The padding is 2 x 1024 x 1024 = 2,097,152 and comes on top of a valid answer line, so the
  // stream ends up larger than that figure and the request must fail even though an answer is in
  // it.
  WebReply flood = WebReply::answering(gemini_response_line("{}"));
  flood.padding = 2097152;
  connectors::test::WebScript script;
  // The silent script has a line that is not JSON, followed by a well-formed gemini_response with
  // just an empty keyword list. Finding the right type of line is therefore not enough: without
  // answer text the request has to end as "Gemini Web returned no answer."
  script.rules = {
      {"[hang]", "", WebReply::hanging()},
      {"[refuse]", "", refuse},
      {"[silent]", "", WebReply::answering("not json\n" R"({"type":"gemini_response","response":{"keywords":[]}})" "\n")},
      {"[flood]", "", flood},
  };
  // The answer has a space at both ends, and the first test compares it with them, so trimming on
  // the way back would show. The progress line in front must be skipped.
  script.otherwise = WebReply::answering("progress line\n" + gemini_response_line(R"( {"keywords":["sun"],"title":"T"} )"));
  script.log = log.string();
  return script;
}

const json::Value& object_schema() {
  // The static is built on the first call and lives on, so the returned reference stays valid
  // after the request that used it. One test sends from a second thread; the language makes this
  // initialisation happen once even then.
  static const json::Value schema(json::Object{{"type", json::Value("object")}});
  return schema;
}

MotionArrayItemContext request_item() { return {"a", "clip.mp4", "T", "A sunny beach.", {"Sun", "Beach", "Sea"}}; }

// The run as creation leaves it, holding the one file.
void place_request_run(Services& services) {
  MotionArrayRunSlot& slot = motionarray_run_slot(services);
  MotionArrayRun run;
  run.id = std::string(kRequestRunId);
  run.state = "running";
  MotionArrayRunItem item;
  item.asset_id = "a";
  item.file_name = "clip.mp4";
  item.state = "ai_queued";
  run.items.push_back(std::move(item));
  test::place_running_run(slot, std::move(run));
}

// The copy is made while the guard is still held, since a return value is built before the locals
// are destroyed. Callers can then read it while requests go on writing. Both dereferences need the
// run to be in the slot already.
MotionArrayRun current_run(Services& services) {
  MotionArrayRunSlot& slot = motionarray_run_slot(services);
  auto guard = slot.lock();
  return *slot.record(*guard);
}

// "level kind: message" of every log line.
std::vector<std::string> run_log(Services& services) {
  std::vector<std::string> out;
  for (const KeywordRunEvent& event : current_run(services).events)
    out.push_back(event.level + " " + event.event_type + ": " + event.message);
  return out;
}

MotionArrayRunPlan request_start(std::string transport) {
  MotionArrayRunPlan start;
  start.run_id = std::string(kRequestRunId);
  start.transport = *parse_ai_transport(transport);
  start.settings = default_gemini_automation_settings();
  start.keyword_limit = 20;
  start.title_limit = 80;
  return start;
}

// Shortening mode: text-only requests unless the preview goes along.
void make_shortening(MotionArrayRunPlan& start, bool attach_preview) {
  MetadataShorteningOptions options;
  options.keyword_limit = 2;
  options.title_limit = 80;
  options.attach_preview = attach_preview;
  start.shortening = options;
}

// The request goes straight to send_motionarray_request, without the run loop and its retries, so
// one call is one attempt. Leaving out the proxy means there is no media to send. The prompt is a
// view, so its string must outlive the call; a temporary such as `prompt + "x"` does, as it lives
// until the end of the full expression.
Result<std::string> send_selection(const MotionArrayRunContext& context, const MotionArrayLaneContext& lane,
                                   std::string_view prompt, std::optional<std::string> proxy = std::nullopt) {
  MotionArrayWorkItem work;
  work.asset.id = "a";
  work.asset.file_name = "clip.mp4";
  work.item = request_item();
  const MotionArrayPreparedItem prepared{std::move(work), std::move(proxy)};
  return send_motionarray_request(context, prepared, lane,
                                  {"keywords", selection_system_instruction(), prompt, object_schema()});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given on platforms that translate line ends. The temporary
  // stream is destroyed at the end of the statement, which flushes and closes the file before a
  // request reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// For a browser test the order is web_lane(), then changes to start_, then context(). web_lane()
// replaces start_, and context() adds the runner to it and binds the cancel token, so a change
// made in between is carried into the request and one made before web_lane() is lost.
class MotionArrayRequestTest : public db::testing::RepositoryFixture {
 protected:
  ServiceOptions service_options() override { return quillet::test::quick_runner_services(); }
  void SetUp() override {
    RepositoryFixture::SetUp();
    recorder_.listen(services().events());
    place_request_run(services());
  }
  void TearDown() override {
    // The runner is stopped before the base fixture goes down, so that sessions launched by
    // web_lane() are not left working on its folders and database.
    runner().stop();
    RepositoryFixture::TearDown();
  }
  runner::automation_runner::AutomationRunnerService& runner() {
    return services().part<runner::automation_runner::AutomationRunnerService>();
  }

  MotionArrayRunContext context() {
    // The runner is set on each call because web_lane() and request_start() give start_ a fresh
    // value without it. Tests that send several numbered requests keep one context, since its
    // request_counter is what numbers the request folders.
    start_.runner = &runner();
    return MotionArrayRunContext{services(), MotionArrayRunStart(start_, cancel_.get_token()), send_motionarray_request};
  }

  // A browser run with one session of the fixture connector, signed in as "Work".
  MotionArrayLaneContext web_lane() {
    start_ = request_start("browser");
    const models::ResolvedConnector connector =
        connectors::test::web_connector_package(dir_ / "package", request_web_script(web_log_));
    start_.connector = connector;
    // In the job document these values come out as model "flash", extendedThinking false,
    // reasoningLevel "low" and temporaryChat true.
    start_.browser_mode = automation_jobs::ConnectorBrowserMode{"flash", false, "low", true};
    db::testing::ok(db::insert_gemini_account(pool(), GeminiAccount{std::string(kAccountId), "Work", 0, true,
                                                                    std::nullopt, std::nullopt,
                                                                    "2019-01-01T00:00:00+00:00",
                                                                    "2019-01-01T00:00:00+00:00"}));
    const std::string session = db::testing::ok(runner::automation_runner::launch_browser_session(
        runner(), std::string(kRequestRunId), connector, std::string(kAccountId)));
    // The lane carries the label beside the account id; the log entries of its requests show
    // "Work", not the id.
    return MotionArrayLaneContext{services(), std::string(kRequestRunId), std::string(kAccountId),
                                  {{std::string(kAccountId), "Work"}}, session};
  }
  // What the connector was handed: the folder name and the job document.
  std::vector<std::pair<std::string, json::Value>> web_jobs() {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const json::Value& entry : connectors::test::web_log(web_log_))
      out.emplace_back(entry.find("folder")->as_string(), *entry.find("job"));
    return out;
  }
  fs::path request_folder(std::uint64_t number) {
    return keyword_sources::gemini_web_request_files(services().profile().browser_runs_dir(), kRequestRunId, number)
        .folder;
  }
  std::vector<std::string> emitted_of(std::string_view name) {
    std::vector<std::string> out;
    for (auto& event : recorder_.events())
      if (event.name == name) out.push_back(std::move(event.payload));
    return out;
  }

  MotionArrayRunPlan start_ = request_start("browser");
  // A stop source cannot be reset, so a test that cancels stays cancelled for its remaining
  // requests; the next test gets a new fixture object and with it a new source.
  std::stop_source cancel_;
  fs::path web_log_ = dir_ / "web.ndjson";
  quillet::test::EventRecorder recorder_;
};

// Two requests sit on the two sides of the length limit: one of exactly the limit, which is
// answered, and one a single character longer, which is refused. The checks on folders, counter,
// job log and run log tell what the two left behind.
TEST_F(MotionArrayRequestTest, GeminiWebTextPromptsAreBoundedInCharactersAndLeaveNoFolderOnceAnswered) {
  const MotionArrayLaneContext lane = web_lane();
  make_shortening(start_, false);
  const MotionArrayRunContext run_context = context();

  // The combined prompt of exactly 200,000 characters, counted as characters: the
  // user prompt is made of two-byte ones.
  const std::size_t overhead = utf8_scalar_count(
      build_motionarray_ai_request("keywords", selection_system_instruction(), "", object_schema(), false, AiTransport::browser,
                                   std::nullopt)
          .user_text);
  std::string prompt;
  // The loop fills what the fixed text leaves free. If that text were 1,000 ASCII characters,
  // 199,000 copies of the two-byte character would follow: 200,000 characters but 399,000 bytes. A
  // limit that counted bytes would refuse this prompt.
  for (std::size_t i = overhead; i < keyword_sources::kGeminiWebPromptMaxChars; ++i) prompt += "\xc3\xa9";
  const Result<std::string> answer = send_selection(run_context, lane, prompt);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"( {"keywords":["sun"],"title":"T"} )");
  EXPECT_FALSE(fs::exists(request_folder(1)));

  const auto jobs = web_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& [folder, job] = jobs.front();
  EXPECT_EQ(folder, "request-0001");
  EXPECT_EQ(job.find("task")->as_string(), "text_prompt");
  EXPECT_EQ(job.find("newChat"), nullptr);
  EXPECT_EQ(job.find("mediaPath"), nullptr);
  EXPECT_EQ(json::write_compact(*job.find("browserMode")),
            R"({"model":"flash","extendedThinking":false,"reasoningLevel":"low","temporaryChat":true})");
  EXPECT_EQ(job.find("resultPath")->as_string(), (request_folder(1) / "result.ndjson").string());
  const std::string& sent = job.find("prompt")->as_string();
  EXPECT_EQ(utf8_scalar_count(sent), keyword_sources::kGeminiWebPromptMaxChars);
  EXPECT_NE(sent.find(kMetadataSentence), std::string::npos);
  EXPECT_EQ(sent.find("attached media"), std::string::npos);
  EXPECT_TRUE(sent.ends_with(std::string(kNoMediaEnd) + "\n\n" + prompt));

  // One character more is refused before anything is numbered or written.
  const Result<std::string> too_long = send_selection(run_context, lane, prompt + "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "The prompt is too long for one Gemini Web message.");
  EXPECT_FALSE(fs::exists(request_folder(2)));
  // The counter still stands at 1, so the refused prompt used up no number and the next accepted
  // request would be number 2.
  EXPECT_EQ(run_context.request_counter->load(), 1u);
  EXPECT_EQ(web_jobs().size(), 1u);

  // Each attempt announces itself on the lane's account; a web answer brings no tokens.
  const MotionArrayRun run = current_run(services());
  // Two attempts give two entries although one job reached the session: the waiting line is logged
  // even for the prompt that is refused for its length.
  ASSERT_EQ(run.events.size(), 2u);
  for (const KeywordRunEvent& event : run.events) {
    EXPECT_EQ(event.event_type, "ai_waiting");
    EXPECT_EQ(event.message, "clip.mp4: Sending Gemini Web request and waiting for response.");
    EXPECT_EQ(event.account, "Work");
  }
  EXPECT_EQ(run.items[0].state, "ai_waiting");
  EXPECT_EQ(run.input_tokens, 0u);
  EXPECT_EQ(run.output_tokens, 0u);
}

// One context serves the whole table, so case i is request i + 1 and its folder can be looked up
// by that number. The answered case must leave no folder, while the three failures must leave
// job.json in place.
TEST_F(MotionArrayRequestTest, GeminiWebMediaRequestsOpenANewChatAndFailedOnesKeepTheirFolder) {
  const MotionArrayLaneContext lane = web_lane();
  const MotionArrayRunContext run_context = context();
  // No file is written at this path. The web request passes the path on as mediaPath and the
  // scripted connector answers by the prompt, so the name is enough.
  const std::string proxy = (dir_ / "proxies" / "clip.jpg").string();

  struct Case {
    std::string prompt;
    std::string error;  // empty: answered
  };
  // The expected errors are compared as prefixes, because the text for the oversized stream goes
  // on with a size that is not known yet.
  const std::vector<Case> cases{
      {"Choose.", ""},
      {"Choose. [refuse]", "The chat refused."},
      {"Choose. [silent]", "Gemini Web returned no answer."},
      {"Choose. [flood]", "quillet:automationResultTooLarge|"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.prompt);
    const Result<std::string> answer = send_selection(run_context, lane, c.prompt, proxy);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_FALSE(fs::exists(request_folder(i + 1)));
      continue;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    EXPECT_TRUE(fs::exists(request_folder(i + 1) / "job.json"));
  }
  // The flooded stream's size is told as it is on disk.
  const std::uintmax_t flood = fs::file_size(request_folder(4) / "result.ndjson");
  EXPECT_GT(flood, 2097152u);
  // The error text of the fourth case was not kept, so the same prompt is sent again. The script
  // writes the same stream, and the size measured in folder 4 must appear in the error of request
  // 5.
  EXPECT_EQ(send_selection(run_context, lane, "Choose. [flood]", proxy).error(),
            "quillet:automationResultTooLarge|" + std::to_string(flood) + " bytes");

  const auto jobs = web_jobs();
  ASSERT_EQ(jobs.size(), 5u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& [folder, job] = jobs[i];
    EXPECT_EQ(folder, keyword_sources::gemini_web_request_folder_name(i + 1));
    EXPECT_EQ(job.find("task")->as_string(), "conversation_prompt");
    EXPECT_TRUE(*job.find("newChat") == json::Value(true));
    EXPECT_EQ(job.find("mediaPath")->as_string(), proxy);
    // With media the instruction goes unchanged, the prompt after it.
    const std::string& sent = job.find("prompt")->as_string();
    EXPECT_TRUE(sent.starts_with(std::string(selection_system_instruction()) + "\n\n")) << folder;
    EXPECT_NE(sent.find(kMediaSentence), std::string::npos);
  }
}

TEST_F(MotionArrayRequestTest, ACancelWhileTheSessionWorksEndsTheRequestAndKeepsItsFolder) {
  const MotionArrayLaneContext lane = web_lane();
  make_shortening(start_, false);
  const MotionArrayRunContext run_context = context();
  // The send blocks while the session works, and this session gives no answer, so it runs on its
  // own thread. `pending` is declared after the lane and the context that the lambda refers to and
  // so is destroyed first, and the destructor of a std::async future waits for its thread.
  std::future<Result<std::string>> pending =
      std::async(std::launch::async, [&] { return send_selection(run_context, lane, "Shorten. [hang]"); });
  // The cancel must come after the job has reached the connector. Sooner, the request could end
  // before it has a folder, as in the next test, and the folder check would not be about a session
  // at work.
  ASSERT_TRUE(test::wait_until([&] { return web_jobs().size() == 1; }, 30s));
  cancel_.request_stop();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "quillet:automationPreparationCancelled");
  EXPECT_TRUE(fs::exists(request_folder(1) / "job.json"));
}

TEST_F(MotionArrayRequestTest, ACancelledRunAsksNoTransportAndTouchesNothing) {
  const std::string proxy = (dir_ / "proxies" / "clip.jpg").string();
  for (const char* transport : {"browser", "api", "local"}) {
    SCOPED_TRACE(transport);
    // None of these plans gets a connector, session, key or server here, so the expected error
    // requires the cancel to be noticed before the transport looks for one.
    start_ = request_start(transport);
    // The first call stops the source for good and the repeats change nothing; the token is
    // already stopped when a context is built.
    cancel_.request_stop();
    const MotionArrayRunContext run_context = context();
    const Result<std::string> answer = send_selection(run_context, run_context.plain_lane(), "Choose.", proxy);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "quillet:automationPreparationCancelled");
    EXPECT_EQ(run_context.request_counter->load(), 0u);
  }
  // Not even the waiting line may be logged, so the cancel has to be checked before the step is
  // reported.
  EXPECT_TRUE(run_log(services()).empty());
  EXPECT_EQ(current_run(services()).items[0].state, "ai_queued");
  EXPECT_FALSE(fs::exists(services().profile().browser_runs_dir() / std::string(kRequestRunId)));
}

// A local AI server stand-in: every chat is answered after one reasoning chunk,
// unless its prompt asks for "[garbled]".
class MotionArrayLocalRequestTest : public MotionArrayRequestTest {
 protected:
  void SetUp() override {
    MotionArrayRequestTest::SetUp();
    server_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      {
        // The handler runs on a server thread while the test reads bodies(), hence the mutex. The
        // body is stored before the reply is chosen, so a garbled exchange counts as sent too.
        std::lock_guard lock(mu_);
        bodies_.push_back(*json::parse_json_value(req.body));
      }
      if (req.body.find("[garbled]") != std::string::npos) {
        // The content breaks off inside a key, and the stream ends with [DONE] but without usage
        // numbers. The HTTP exchange itself succeeds, so the failure has to come from reading the
        // answer, and there are no tokens to add.
        res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"keywo\"}}]}\n\ndata: [DONE]\n\n",
                        "text/event-stream");
        return;
      }
      // The first chunk holds reasoning and the second the answer with its usage, so a request
      // passes through "thinking" and then "answering", and adds 30 input and 4 output tokens to
      // the run.
      res.set_content(
          "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"Looking at the beach.\"}}]}\n\n"
          "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"title\\\":\\\"T\\\"}\"},\"finish_reason\":\"stop\"}],"
          "\"usage\":{\"prompt_tokens\":30,\"completion_tokens\":4}}\n\ndata: [DONE]\n\n",
          "text/event-stream");
    });
    start_ = request_start("local");
    LocalAiSettings settings;
    settings.provider = "lmstudio";
    settings.base_url = server_.base() + "/v1";
    settings.model = "vision-model";
    start_.local_ai = *local_ai::normalize_local_ai_settings(settings, true);
  }
  std::vector<json::Value> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  test::FakeHttpServer server_;
  std::mutex mu_;
  std::vector<json::Value> bodies_;
};

TEST_F(MotionArrayLocalRequestTest, ATextOnlyRequestSendsTheCombinedPromptAndReportsItsSteps) {
  make_shortening(start_, false);
  const MotionArrayRunContext run_context = context();
  const Result<std::string> answer = send_selection(run_context, run_context.plain_lane(), "Choose.");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, R"({"title":"T"})");

  const std::vector<json::Value> sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const std::string body = json::write_compact(sent[0]);
  EXPECT_EQ(body.find("image_url"), std::string::npos);
  const json::Array& messages = *sent[0].find("messages")->if_array();
  // One message with one content part means that the instruction and the prompt travel as a single
  // text, with no system message beside it.
  ASSERT_EQ(messages.size(), 1u);
  const json::Array& content = *messages[0].find("content")->if_array();
  ASSERT_EQ(content.size(), 1u);
  const std::string& text = content[0].find("text")->as_string();
  EXPECT_NE(text.find(kMetadataSentence), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(kNoMediaEnd) + "\n\nChoose.")) << text;

  EXPECT_EQ(run_log(services()),
            (std::vector<std::string>{"info ai_waiting: clip.mp4: Waiting for local AI request slot and response.",
                                      "info thinking: clip.mp4: Local AI is reasoning.",
                                      "info answering: clip.mp4: Receiving local AI response."}));
  const MotionArrayRun run = current_run(services());
  EXPECT_EQ(run.input_tokens, 30u);
  EXPECT_EQ(run.output_tokens, 4u);
  EXPECT_EQ(run.items[0].state, "answering");
  // The reasoning shows under the Motion Array task, also in shortening mode.
  const std::vector<std::string> reasoning = emitted_of("local-ai-reasoning");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(reasoning.empty());
  for (const std::string& payload : reasoning) {
    const json::Value event = *json::parse_json_value(payload);
    EXPECT_EQ(event.find("task")->as_string(), "motionarray");
    EXPECT_EQ(event.find("runId")->as_string(), kRequestRunId);
    EXPECT_EQ(json::write_compact(*event.find("files")), R"(["clip.mp4"])");
  }
}

TEST_F(MotionArrayLocalRequestTest, AMediaRequestPreparesTheProxyAndAnUnreadableAnswerIsTheClientsError) {
  const std::string proxy = (dir_ / "proxies" / "clip.jpg").string();
  // Unlike in the web test, the file has to exist: the proxy is prepared on this side before the
  // request is sent, and a path to no file makes the request fail, as the end of this test shows.
  write_bytes(proxy, "\xff\xd8 jpeg bytes");
  const MotionArrayRunContext run_context = context();
  const MotionArrayLaneContext lane = run_context.plain_lane();
  ASSERT_TRUE(send_selection(run_context, lane, "Choose.", proxy).ok());
  EXPECT_EQ(run_log(services()).front(), "info media_preparing: clip.mp4: Preparing media for local AI.");
  ASSERT_EQ(bodies().size(), 1u);
  const std::string body = json::write_compact(bodies().front());
  EXPECT_NE(body.find("image_url"), std::string::npos);
  EXPECT_NE(body.find(kMediaSentence), std::string::npos);

  const Result<std::string> garbled = send_selection(run_context, lane, "Choose. [garbled]", proxy);
  ASSERT_FALSE(garbled.ok());
  EXPECT_TRUE(local_ai::is_local_ai_answer_error(garbled.error())) << garbled.error();
  // Only the answered request counted its tokens; both were numbered.
  EXPECT_EQ(current_run(services()).input_tokens, 30u);
  EXPECT_EQ(run_context.request_counter->load(), 2u);

  // A proxy that is gone fails while the media is prepared; nothing is sent.
  const Result<std::string> gone = send_selection(run_context, lane, "Choose.", (dir_ / "gone.jpg").string());
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(bodies().size(), 2u);
}

TEST_F(MotionArrayRequestTest, LocalProgressStepsAreReportedOncePerChangeAndEveryUpdateGoesOn) {
  std::vector<std::string> passed;
  std::mutex passed_mu;
  // This is the callback that the one under test wraps; it must receive repeats and unlogged
  // stages too. `passed` and its mutex are captured by reference and so are declared before the
  // callbacks that use them.
  auto inner = std::make_shared<const std::function<void(local_ai_stream::LocalAiProgressUpdate)>>(
      [&](local_ai_stream::LocalAiProgressUpdate update) {
        std::lock_guard lock(passed_mu);
        passed.push_back(update.state + "/" + update.delta);
      });
  const local_ai_stream::LocalAiProgressCallback report = report_motionarray_local_ai_progress(
      MotionArrayLaneContext{services(), std::string(kRequestRunId), std::nullopt, {}}, request_item(), inner);
  // Traced against the last reported step: the second "waiting" and the second "thinking" change
  // nothing, "uploading" and "completed" are not reported, and the closing "thinking" is logged
  // again because "answering" came in between. Eight updates are passed on and four log lines are
  // written.
  const std::vector<std::pair<std::string, std::string>> updates{
      {"waiting", ""}, {"waiting", ""},    {"thinking", "a"}, {"thinking", "b"}, {"uploading", ""},
      {"answering", ""}, {"completed", ""}, {"thinking", "c"},
  };
  for (const auto& [state, delta] : updates) (*report)(local_ai_stream::LocalAiProgressUpdate{"r1", state, delta, 0});

  EXPECT_EQ(passed, (std::vector<std::string>{"waiting/", "waiting/", "thinking/a", "thinking/b", "uploading/",
                                              "answering/", "completed/", "thinking/c"}));
  // A stage outside the three leaves the last step as it was.
  EXPECT_EQ(run_log(services()),
            (std::vector<std::string>{"info ai_waiting: clip.mp4: Waiting for local AI request slot and response.",
                                      "info thinking: clip.mp4: Local AI is reasoning.",
                                      "info answering: clip.mp4: Receiving local AI response.",
                                      "info thinking: clip.mp4: Local AI is reasoning."}));
  EXPECT_EQ(current_run(services()).items[0].state, "thinking");
}

// The API transport against the fake Gemini service, with two keys.
class MotionArrayApiRequestTest : public test::KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    services_->shared<gemini_api::GeminiEndpoint>() = endpoint_;
    place_request_run(*services_);
    add_key("k1", "one");
    add_key("k2", "two");
    start_ = request_start("api");
    // With both ids listed, k1 is asked first and k2 is there to take over when k1 is refused. The
    // log calls k1 by its label, "one".
    start_.settings.api_key_ids = std::vector<std::string>{"k1", "k2"};
  }
  MotionArrayRunContext context() {
    // No runner is put into the plan, since the API transport opens no browser session. The last
    // test builds a second context after changing start_, so that the new key list reaches its
    // request.
    return MotionArrayRunContext{*services_, MotionArrayRunStart(start_, cancel_.get_token()), send_motionarray_request};
  }
  // The generation requests as sent.
  std::vector<json::Value> generations() {
    std::vector<json::Value> out;
    for (const auto& request : requests_of("POST", "/v1beta/models/"))
      out.push_back(*json::parse_json_value(request.body));
    return out;
  }
  static std::string answer_with_tokens(const std::string& text, int input, int output) {
    json::Value part = json::Object{{"text", json::Value(text)}};
    json::Value content = json::Object{{"parts", json::Array{part}}};
    json::Value usage =
        json::Object{{"promptTokenCount", json::Value(input)}, {"candidatesTokenCount", json::Value(output)}};
    return json::write_compact(
        json::Object{{"candidates", json::Array{json::Object{{"content", content}}}}, {"usageMetadata", usage}});
  }

  MotionArrayRunPlan start_;
  std::stop_source cancel_;
};

TEST_F(MotionArrayApiRequestTest, AMediaRequestUploadsTheProxyWithTheInstructionApartAndAddsItsTokens) {
  const std::string proxy = (dir_ / "proxies" / "clip.jpg").string();
  write_bytes(proxy, "\xff\xd8 jpeg bytes");
  // The answer ends in a line break, and the test expects it back with it, so the sender must not
  // trim. The counts 1200 and 80 must turn up in the run's totals.
  script("k1", {test::ScriptedReply(200, answer_with_tokens("{\"title\":\"T\"}\n", 1200, 80))});
  const MotionArrayRunContext run_context = context();
  const Result<std::string> answer = send_selection(run_context, run_context.plain_lane(), "Choose.", proxy);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "{\"title\":\"T\"}\n");

  EXPECT_EQ(requests_of("POST", "/upload/v1beta/files").size(), 1u);
  const std::vector<json::Value> sent = generations();
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& body = sent[0];
  const std::string instruction = json::write_compact(*body.find("systemInstruction"));
  EXPECT_NE(instruction.find(kMediaSentence), std::string::npos);
  const std::string contents = json::write_compact(*body.find("contents"));
  // Matching the whole part shows that the prompt stands alone; the instruction is not put in
  // front of it, as it is in a text-only request.
  EXPECT_NE(contents.find(R"({"text":"Choose."})"), std::string::npos) << contents;
  EXPECT_NE(contents.find("file_data"), std::string::npos) << contents;

  const MotionArrayRun run = current_run(*services_);
  EXPECT_EQ(run.input_tokens, 1200u);
  EXPECT_EQ(run.output_tokens, 80u);
  EXPECT_EQ(run_log(*services_),
            (std::vector<std::string>{"info ai_waiting: clip.mp4: Waiting for Gemini API response."}));
}

TEST_F(MotionArrayApiRequestTest, ATextOnlyRequestSendsOneCombinedPromptAndKeyNoticesReachTheLog) {
  make_shortening(start_, false);
  // The one reply scripted for k1 is a 429, so the dispatcher turns to k2, which has no script and
  // gives the fixture's own "answer from" text.
  script("k1", {test::ScriptedReply(429, R"({"error":{"message":"slow down"}})")});
  const MotionArrayRunContext run_context = context();
  const Result<std::string> answer = send_selection(run_context, run_context.plain_lane(), "Choose.");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "answer from " + key_text("k2"));

  EXPECT_TRUE(requests_of("POST", "/upload/v1beta/files").empty());
  const std::vector<json::Value> sent = generations();
  // The refused call and the repeated one both count. The second, at index 1, is the one that was
  // answered, and its body is examined.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].find("systemInstruction"), nullptr);
  const json::Array& parts = *sent[1].find("contents")->if_array()->at(0).find("parts")->if_array();
  ASSERT_EQ(parts.size(), 1u);
  const std::string& text = parts[0].find("text")->as_string();
  EXPECT_NE(text.find(kMetadataSentence), std::string::npos);
  EXPECT_EQ(text.find("attached media"), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(kNoMediaEnd) + "\n\nChoose.")) << text;

  EXPECT_EQ(run_log(*services_),
            (std::vector<std::string>{"info ai_waiting: clip.mp4: Waiting for Gemini API response.",
                                      "warning api_notice: clip.mp4: one is rate-limited; trying another key."}));

  // No usable key at all is the dispatcher's error, unchanged.
  start_.settings.api_key_ids = std::vector<std::string>{};
  const MotionArrayRunContext keyless = context();
  EXPECT_EQ(send_selection(keyless, keyless.plain_lane(), "Choose.").error(), "quillet:automationApiKeyMissing");
}

}  // namespace
}  // namespace quillet::ai::motion_array
