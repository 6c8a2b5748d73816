// The end of the program's input while work waits on the outside world, over the
// real program's standard streams: an AI request held by a loopback server, or a
// stand-in ffmpeg that never finishes. The program leaves within five seconds for
// every kind of run, and what the exit cut off is left for the next start's
// repair: the job reads as interrupted, never as cancelled by the user.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/category_ai/category_prompt.h"
#include "ai/gemini_api/client.h"
#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "models/automation/gemini_settings.h"
#include "models/catalog/metadata_set_draft.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet::run_exit_test {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::member_of;
using testing::ok_value;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kExitBound = 5s;

using HeldAnswers = test::HeldRequests;

bool is_chat(const httplib::Request& req) { return req.path.ends_with("/chat/completions"); }

// The keyword source of a Getty run: every file gets the same candidates.
constexpr const char* kSourceScript = R"JS(
import fs from 'node:fs';
const term = (termId, text) => ({ termId, text });
export async function run({ mode, jobPath }) {
  if (mode !== 'keyword_candidates') return;
  const job = JSON.parse(fs.readFileSync(jobPath, 'utf8'));
  const items = job.items.map((item) => ({ token: item.token, status: 'ok', groups: {
    validTerms: [term('1', 'Sky'), term('2', 'Blue')],
    textual: [term('3', 'Cloud')],
    perWord: [{ word: 'light', terms: [term('4', 'Sunlight')] }],
  } }));
  fs.writeFileSync(job.resultPath, JSON.stringify({
    schema: 'quillet-keyword-candidates-result', version: 1, jobId: job.jobId, items }));
}
)JS";

class RunExitBridge : public ::testing::Test {
 protected:
  RunExitBridge()
      : tls_(test::make_test_tls(dir_.path(), {std::string(ai::gemini_api::kGeminiApiHost),
                                                        std::string(ai::gemini_api::kGeminiUploadHost),
                                                        std::string(ai::gemini_api::kGeminiSecondApiHost)})),
        gemini_(tls_) {
    local_.on(held_.handler(is_chat));
    gemini_.on(held_.handler([](const httplib::Request&) { return true; }));
  }
  // The held requests go before the servers that hold them.
  ~RunExitBridge() override {
    q_.reset();
    held_.release();
  }

  void SetUp() override {
    // The first start makes the profile and its catalog.
    start();
    ASSERT_TRUE(q_->started());
    ASSERT_EQ(end_input_and_wait(), 0);
    fs::create_directories(media_);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars{{"QUILLET_DATA_DIR", profile_.string()},
                                            {"QUILLET_DISABLE_TELEMETRY", "1"},
                                            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                                            {"QUILLET_TEST_GEMINI_CA_FILE", tls_.ca_cert.string()},
                                            {"QUILLET_TEST_GEMINI_PORT", std::to_string(gemini_.port())}};
    for (const auto& [name, value] : extra_env_) vars[name] = value;
    return vars;
  }
  void start() { q_.emplace(QUILLET_BINARY, std::vector<std::string>{}, env()); }

  std::string call(std::string_view cmd, const std::string& args) {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id);
  }
  // Sends a request whose reply comes only once its work has ended.
  void send(std::string_view cmd, const std::string& args) {
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", ++id_, cmd, args));
  }

  // Reads the program's lines (so that it never waits on a full pipe) until `done`.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      static_cast<void>(q_->line(10ms));
    }
    return true;
  }

  // Ends the input and waits for the exit, reading on meanwhile; the exit code, or
  // nothing when the program still runs after the bound (it is then killed).
  std::optional<int> end_input_and_wait(std::chrono::milliseconds bound = kExitBound) {
    q_->close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
      while (q_->line(1ms)) {
      }
      if (const int status = q_->wait(10ms); status != -1) code = status;
    }
    q_.reset();
    return code;
  }

  // Starts the program, starts the work with `begin`, waits until `in_flight`, then
  // ends the input: the program must be gone within five seconds.
  void expect_prompt_exit(const std::function<void()>& begin, const std::function<bool()>& in_flight) {
    start();
    ASSERT_TRUE(q_->started());
    begin();
    ASSERT_TRUE(read_until(in_flight)) << "the work never reached its wait";
    const auto ended = std::chrono::steady_clock::now();
    const std::optional<int> code = end_input_and_wait();
    EXPECT_EQ(code, std::optional<int>(0))
        << "still running " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()
        << " ms after the end of input";
  }

  // After a start whose start-up call repaired what the last one left: the job as stored.
  json::Value job_after_restart(std::string_view read_cmd, const std::string& job_id) {
    start();
    const std::string initialized = call("initialize_app", "{}");
    EXPECT_EQ(member_of(initialized, {"ok"}), "null") << initialized;
    const json::Value view = ok_value(call(read_cmd, fmt::format(R"({{"jobId":"{}"}})", job_id)));
    EXPECT_EQ(end_input_and_wait(30s), std::optional<int>(0));
    return view;
  }

  void add_photo(const std::string& id) {
    const fs::path file = media_ / (id + ".jpg");
    ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), file, 80).ok());
    add_file(id, file, 1);
  }
  void add_file(const std::string& id, const fs::path& file, int type) {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    db::testing::add_asset(c, id, {.path = file.string(), .type = type,
                                   .size = static_cast<std::int64_t>(fs::file_size(file))});
  }

  // Settings of a request that asks the held local server, once.
  GeminiAutomationSettings local_settings() const {
    GeminiAutomationSettings settings = default_gemini_automation_settings();
    settings.api_key_ids = std::vector<std::string>{};
    settings.browser_account_ids = std::vector<std::string>{};
    settings.preferred_transport = "local";
    settings.local_ai.provider = "lmstudio";
    settings.local_ai.base_url = local_.base() + "/v1";
    settings.local_ai.model = "vision-model";
    settings.max_attempts = 1;
    settings.local_max_attempts = std::nullopt;
    return settings;
  }

  bool chat_held() { return held_.arrived() > 0; }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path media_ = dir_.path() / "media";
  HeldAnswers held_;
  test::TestTls tls_;
  test::FakeHttpServer local_;
  test::FakeHttpServer gemini_;
  std::map<std::string, std::string> extra_env_;
  std::optional<Child> q_;
  int id_ = 0;
};

// A Gemini run stopped by the exit: failed by the next start as interrupted, with
// neither a cancel of the user nor its log line stored.
TEST_F(RunExitBridge, AGeminiRunCutOffByTheExitIsRepairedAsInterruptedOnEveryTransport) {
  add_photo("sea");
  add_photo("lake");
  for (const std::string transport : {"local", "api"}) {
    SCOPED_TRACE(transport);
    const std::size_t before = held_.arrived();
    std::string job_id;
    expect_prompt_exit(
        [&] {
          // An API run takes the stored settings, with every key.
          std::string settings;
          if (transport == "api") {
            const std::string added =
                call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaExitTestKey000000000000000000000000"}})");
            ASSERT_EQ(member_of(added, {"err"}), "<absent>") << added;
          } else {
            settings = R"(,"aiSettings":)" + json::to_json(local_settings());
          }
          const std::string started = call(
              "start_gemini_run",
              fmt::format(R"({{"request":{{"assetIds":["sea","lake"],"transport":"{}"{}}}}})", transport, settings));
          job_id = member_of(started, {"ok", "job", "id"});
          ASSERT_NE(job_id, "<absent>") << started;
        },
        [&] { return held_.arrived() > before; });

    const json::Value view = job_after_restart("get_gemini_run", job_id);
    const json::Value& job = *view.find("job");
    EXPECT_EQ(job.find("state")->as_string(), "failed");
    EXPECT_EQ(job.find("error")->as_string(), db::kAutomationInterruptedMessage);
    for (const json::Value& item : job.find("items")->as_array())
      EXPECT_EQ(item.find("error")->as_string(), db::kAutomationInterruptedMessage) << json::write_compact(item);
    for (const json::Value& event : view.find("events")->as_array()) {
      EXPECT_NE(event.find("eventType")->as_string(), "run_cancelled");
      EXPECT_NE(event.find("message")->as_string(), "Run cancelled by user.");
    }
  }
}

// A preparation whose video proxy is still being made: the stand-in ffmpeg never
// ends on its own.
TEST_F(RunExitBridge, APreparationCutOffByTheExitIsRepairedAsInterruptedNotCancelled) {
  const fs::path started_mark = dir_.path() / "ffmpeg-started";
  const fs::path ffmpeg = dir_.path() / "bin" / "ffmpeg";
  fs::create_directories(ffmpeg.parent_path());
  test::write_text(ffmpeg, fmt::format("#!/bin/sh\ntouch '{}'\nexec sleep 60\n", started_mark.string()));
  fs::permissions(ffmpeg, fs::perms::owner_all);
  extra_env_["QUILLET_FFMPEG_PATH"] = ffmpeg.string();
  const fs::path clip = media_ / "clip.mp4";
  test::write_text(clip, "not really a video");
  add_file("clip", clip, 2);

  std::string job_id;
  expect_prompt_exit(
      [&] {
        const std::string created =
            call("create_automation_job", R"({"request":{"assetIds":["clip"],"batchSize":1}})");
        ASSERT_EQ(member_of(created, {"ok", "state"}), "preparing") << created;
        job_id = member_of(created, {"ok", "id"});
      },
      [&] { return fs::exists(started_mark); });

  const json::Value job = job_after_restart("get_automation_job", job_id);
  EXPECT_EQ(job.find("state")->as_string(), "failed") << json::write_compact(job);
  EXPECT_EQ(job.find("error")->as_string(), db::kAutomationInterruptedMessage);
  for (const json::Value& item : job.find("items")->as_array())
    EXPECT_EQ(item.find("state")->as_string(), "failed") << json::write_compact(item);
}

// A Motion Array run and a shortening run, each waiting on its AI request.
TEST_F(RunExitBridge, AMotionArrayOrShorteningRunWaitingOnItsAiRequestDoesNotHoldTheExit) {
  add_photo("beach");
  struct Case {
    std::string name;
    std::string shortening;  // JSON, or empty for a Motion Array run
  };
  const std::vector<Case> cases{
      {"motion array", ""},
      {"shortening", R"({"sourceSet":"motionarray","titleLimit":10,"keywordLimit":1,"attachPreview":false})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = held_.arrived();
    expect_prompt_exit(
        [&] {
          models::MetadataSetDraft draft;
          draft.asset_id = "beach";
          draft.metadata_set = "motionarray";
          draft.title = {false, "A long title about a sunny beach"};
          draft.description = {false, "A sunny beach."};
          draft.keywords = {false, {"Sun", "Beach", "Sea"}};
          const std::string saved = call("save_metadata_set_draft", R"({"draft":)" + json::to_json(draft) + "}");
          ASSERT_EQ(member_of(saved, {"err"}), "<absent>") << saved;
          std::string request = R"({"assetIds":["beach"],"transport":"local","aiSettings":)" +
                                json::to_json(local_settings());
          if (!c.shortening.empty()) request += R"(,"shortening":)" + c.shortening;
          const std::string started = call("start_motionarray_run", R"({"request":)" + request + "}}");
          ASSERT_EQ(member_of(started, {"ok", "state"}), "running") << started;
        },
        [&] { return held_.arrived() > before; });
  }
}

TEST_F(RunExitBridge, AGettyRunWaitingOnItsAiRequestDoesNotHoldTheExit) {
  add_photo("sky");
  const std::map<std::string, std::string> files{{"main.mjs", kSourceScript}};
  AutomationConnectorManifest manifest = connectors::test::metadata_manifest("didazuze-darurede", "1.0.0", files);
  manifest.kind = "keyword-source";
  manifest.manifest_version = 4;
  const fs::path package = dir_.path() / "source.zip";
  connectors::test::write_zip(package, connectors::test::package_entries(manifest, files));

  expect_prompt_exit(
      [&] {
        const std::string installed = call(
            "install_automation_connector",
            fmt::format(R"({{"request":{{"packagePath":{}}}}})", json::write_compact(json::Value(package.string()))));
        ASSERT_NE(installed.find(R"("active":true)"), std::string::npos) << installed;
        const std::string started =
            call("start_getty_keyword_run", R"({"request":{"assetIds":["sky"],"transport":"local","aiSettings":)" +
                                                json::to_json(local_settings()) + "}}");
        ASSERT_EQ(member_of(started, {"ok", "state"}), "preparing") << started;
      },
      [&] { return chat_held(); });
}

// A classification is an awaited request: the exit does not wait for its answer.
TEST_F(RunExitBridge, AClassificationWaitingOnItsAnswerDoesNotHoldTheExit) {
  add_photo("field");
  struct Case {
    std::string command;
    std::function<json::Value(json::Value settings)> request;
  };
  const std::vector<Case> cases{
      {"classify_asset_categories",
       [](json::Value settings) {
         return json::Value(json::Object{{"aiSettings", std::move(settings)},
                                         {"assetId", json::Value("field")},
                                         {"title", json::Value("Blue sky")},
                                         {"description", json::Value("Clouds over a field")},
                                         {"keywords", json::Array{json::Value("sky")}},
                                         {"transport", json::Value("local")},
                                         {"includeImage", json::Value(false)},
                                         {"categories", *json::parse_json_value(
                                                            ai::category_ai::builtin_category_taxonomy_json())}});
       }},
      {"classify_asset_people", [](json::Value settings) {
         return json::Value(json::Object{{"aiSettings", std::move(settings)},
                                         {"assetIds", json::Array{json::Value("field")}},
                                         {"transport", json::Value("local")},
                                         {"requestId", json::Value("6f1c2d3e-4a5b-4c6d-8e7f-001122334455")}});
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t before = held_.arrived();
    expect_prompt_exit(
        [&] {
          const std::string scope = c.command == "classify_asset_people" ? "people" : "categories";
          json::Value settings = ok_value(call("get_ai_task_settings", R"({"scope":")" + scope + R"("})"));
          json::Value local = *json::parse_json_value(json::to_json(local_settings()));
          settings.as_object().insert("localAi", *local.find("localAi"));
          settings.as_object().insert("maxAttempts", json::Value(1));
          settings.as_object().insert("localMaxAttempts", json::Value());
          send(c.command, json::write_compact(json::Object{{"request", c.request(std::move(settings))}}));
        },
        [&] { return held_.arrived() > before; });
  }
}

}  // namespace
}  // namespace quillet::run_exit_test
