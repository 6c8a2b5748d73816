// Gemini runs over the real program's standard streams whose writes the catalog
// refuses at known points: the job's "running" mark and a proxy's item state
// (refused by a trigger in the profile's catalog, the way the disk refuses them),
// and the answer's result (the program held to a file size of one byte, or its
// profile on a full disk, while the answer arrives). On the Gemini API (a fake
// service on loopback), a local AI server (a fake one) and Gemini Web (a stand-in
// connector run by real Node), the run goes on, tells the end it cannot store as
// the state it lands in, and lands it once there is room, every answer asked for
// once; and a job that an older run's end left failed with items at work is
// repaired by the next start so that a retry takes them. A preparation goes on
// through a refused item state alike.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ai/gemini_api/fake_gemini.h"
#include "ai/gemini_runs/one_attempt_settings.h"
#include "connectors/package_fixture.h"
#include "connectors/web_connector_fixture.h"
#include "db/db_test_support.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/reply_json.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace quillet::gemini_refused_writes_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::member_of;
using testing::TempDir;
using test::GeminiRoute;

// The identity tokens a request names, in order, once each.
std::vector<std::string> tokens_in(const std::string& body) {
  static const std::regex token("QL-AI-[0-9a-f]{32}");
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), token); it != std::sregex_iterator(); ++it)
    if (seen.insert(it->str()).second) tokens.push_back(it->str());
  return tokens;
}

constexpr const char* kTitle = "A calm lake at dawn";
constexpr const char* kDescription = "Mist over still water.";

// A valid row for every token.
std::string rows_for(const std::vector<std::string>& tokens) {
  json::Array rows;
  for (const std::string& token : tokens)
    rows.push_back(json::Object{{"filename", json::Value(token)},
                                {"title", json::Value(kTitle)},
                                {"description", json::Value(kDescription)},
                                {"keywords", json::Array{json::Value("lake"), json::Value("dawn"), json::Value("mist")}}});
  return json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}});
}

// One streamed chat answer of a local AI server.
std::string local_answer(const std::string& content) {
  json::Value delta = json::Object{{"content", json::Value(content)}};
  json::Value choice = json::Object{{"delta", delta}, {"finish_reason", json::Value("stop")}};
  return "data: " + json::write_compact(json::Object{{"choices", json::Array{choice}}}) + "\n\ndata: [DONE]\n\n";
}

// A refusal placed at one write of the catalog: a trigger that fails it, in place
// only while the program runs (its start refuses a catalog schema it does not know).
struct Refusal {
  std::string name;
  std::string when;  // the trigger's condition on NEW
  std::string table;
};
const Refusal kRunningMark{"refuse_running", "NEW.state = 'running'", "automation_jobs"};
const Refusal kProxyState{"refuse_proxy", "NEW.state = 'proxy_ready'", "automation_job_items"};
const Refusal kItemReady{"refuse_ready", "NEW.state = 'ready'", "automation_job_items"};
const Refusal kItemResult{"refuse_result", "NEW.state = 'validated' AND NEW.result_json IS NOT NULL",
                          "automation_job_items"};
const Refusal kItemProxying{"refuse_proxying", "NEW.state = 'proxying'", "automation_job_items"};
const Refusal kItemRunning{"refuse_item_running", "NEW.state = 'running'", "automation_job_items"};

class GeminiRunRefusedWrites : public ::testing::Test {
 protected:
  GeminiRunRefusedWrites() : gemini_(dir_.path()) {
    gemini_.on(GeminiRoute::generate, [this](const httplib::Request& req, httplib::Response& res) {
      gate_.pass();
      if (const std::optional<int> status = scripted_status(); status) {
        res.status = *status;
        res.set_header("Retry-After", "0");
        res.set_content(R"({"error":{"message":"The model is overloaded."}})", "application/json");
        return;
      }
      res.set_content(test::FakeGeminiService::generation_answer(rows_for(tokens_in(req.body))), "application/json");
    });
    local_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      gate_.pass();
      test::reply_in_pieces(res, "text/event-stream", {local_answer(rows_for(tokens_in(req.body)))});
    });
  }
  // The answers held go before the servers that hold them.
  ~GeminiRunRefusedWrites() override {
    q_.reset();
    gate_.release();
  }

  // The first start makes the profile (on `profile`) and its catalog; two photos.
  void make_profile(const fs::path& profile) {
    profile_ = profile;
    start();
    ASSERT_TRUE(q_->started());
    q_->close_stdin();
    ASSERT_EQ(q_->wait(), 0);
    q_.reset();
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    for (const char* name : {"sea", "lake"}) {
      const fs::path file = dir_.path() / "media" / (std::string(name) + ".jpg");
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), file, 80).ok());
      db::testing::add_asset(c, name, {.path = file.string(), .size = static_cast<std::int64_t>(fs::file_size(file))});
    }
  }

  // More photos of the profile's catalog.
  void add_photos(std::initializer_list<const char*> names) {
    db::Connection c = catalog();
    for (const char* name : names) {
      const fs::path file = dir_.path() / "media" / (std::string(name) + ".jpg");
      ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {90, 20, 200}), file, 80).ok());
      db::testing::add_asset(c, name, {.path = file.string(), .size = static_cast<std::int64_t>(fs::file_size(file))});
    }
  }

  void start() {
    std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile_.string()},
                                           {"QUILLET_DISABLE_TELEMETRY", "1"},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
#if QUILLET_TEST_BUILD
    env["QUILLET_TEST_GEMINI_CA_FILE"] = gemini_.endpoint().test_ca_file;
    env["QUILLET_TEST_GEMINI_PORT"] = std::to_string(gemini_.endpoint().test_port);
#endif
    q_.emplace(QUILLET_BINARY, std::vector<std::string>{}, env);
  }

  std::string call(std::string_view cmd, const std::string& args) {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id, [&](const std::string& line) { note(line); });
  }
  void note(const std::string& line) {
    if (member_of(line, {"event"}) == "automation-preparation-event" &&
        member_of(line, {"payload", "type"}) == "<absent>")
      prepared_ = member_of(line, {"payload"});
    if (member_of(line, {"event"}) != "gemini-run-event") return;
    const std::string type = member_of(line, {"payload", "type"});
    if (type == "finished") ++finished_;
    if (type == "browser_progress" && member_of(line, {"payload", "message"}) == "answer held") ++browser_held_;
    if (type == "gemini_run_end_not_saved") end_not_saved_ = member_of(line, {"payload"});
    if (type == "gemini_run_end_saved") end_saved_ = member_of(line, {"payload"});
  }
  // Reads on until `done` (at most a minute); false when a run finishes first.
  bool read_until(const std::function<bool()>& done) {
    const int finished = finished_;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (finished_ > finished || std::chrono::steady_clock::now() >= deadline) return false;
      if (const std::optional<std::string> line = q_->line(20ms)) note(*line);
    }
    return true;
  }
  // Reads on until `done`, whatever ends meanwhile (at most a minute).
  bool read_on_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (const std::optional<std::string> line = q_->line(20ms)) note(*line);
    }
    return true;
  }
  // Reads on until `runs` runs have finished since the program started.
  bool wait_for_finished(int runs) {
    while (finished_ < runs) {
      const std::optional<std::string> line = q_->line(60s);
      if (!line) return false;
      note(*line);
    }
    return true;
  }

  void refuse(const Refusal& r) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, fmt::format("CREATE TRIGGER {} BEFORE UPDATE ON {} WHEN {} "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                        r.name, r.table, r.when));
  }
  void allow(const Refusal& r) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, "DROP TRIGGER " + r.name);
  }
  db::Connection catalog() {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    EXPECT_TRUE(c.set_busy_timeout(10000).ok());
    return c;
  }

  // Installs the stand-in Gemini Web connector, which holds each answer until the
  // test lets it go and then answers a valid row per file, and adds an account.
  void install_gemini_web() {
    connectors::test::WebScript script;
    script.otherwise.rows = {{"", kTitle, kDescription, {"lake", "dawn", "mist"}}};
    script.hold_answers = true;
    const std::map<std::string, std::string> files{{"main.mjs", connectors::test::web_connector_source(script)}};
    AutomationConnectorManifest manifest = connectors::test::metadata_manifest("gemini-web", "1.0.0", files);
    manifest.capabilities = {"browser-session-v1"};
    const fs::path package = dir_.path() / "gemini-web.zip";
    connectors::test::write_zip(package, connectors::test::package_entries(manifest, files));
    const std::string installed = call("install_automation_connector",
                                       fmt::format(R"({{"request":{{"packagePath":{}}}}})",
                                                   json::write_compact(json::Value(package.string()))));
    ASSERT_NE(installed.find(R"("active":true)"), std::string::npos) << installed;
    const std::string account = call("create_gemini_account", R"({"input":{"label":"Work"}})");
    account_id_ = member_of(account, {"ok", "id"});
    ASSERT_NE(account_id_, "<absent>") << account;
  }
  void add_api_key() {
    const std::string added =
        call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaRefusedWriteKey0000000000000000000"}})");
    ASSERT_EQ(member_of(added, {"err"}), "<absent>") << added;
    key_ids_.clear();
    const json::Value keys = testing::ok_value(added);
    for (const json::Value& key : keys.as_array()) key_ids_.push_back(key.find("id")->as_string());
  }

  // The run's settings: both photos in one batch (or one per batch), one attempt.
  std::string settings_json(std::string_view transport, std::uint64_t batch_size) const {
    return test::one_attempt_run_settings(
        transport, batch_size, local_.base(), key_ids_,
        account_id_.empty() ? std::vector<std::string>{} : std::vector<std::string>{account_id_});
  }
  // Starts a run of `assets` ("sea", "lake" or more); the job's id.
  std::string start_run(std::string_view transport, const std::string& assets, std::uint64_t batch_size) {
    const std::string started = call(
        "start_gemini_run", fmt::format(R"({{"request":{{"assetIds":{},"transport":"{}","aiSettings":{}}}}})", assets,
                                        transport, settings_json(transport, batch_size)));
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    EXPECT_NE(job_id, "<absent>") << started;
    return job_id;
  }
  // Whether the answer to the run's (next) request is being held.
  bool answer_held(std::string_view transport, std::size_t before) {
    if (transport == "browser") return browser_held_ > static_cast<int>(before);
    return gate_.arrived() > before;
  }
  std::size_t held_so_far(std::string_view transport) const {
    return transport == "browser" ? static_cast<std::size_t>(browser_held_) : gate_.arrived();
  }
  void let_answer_go(std::string_view transport) {
    if (transport == "browser")
      test::write_text(ProfileLayout(profile_).automation_profiles_dir() / "gemini-web" / account_id_ / "go", "");
    else
      gate_.release();
  }

  json::Value run_view(const std::string& job_id) {
    Result<json::Value> view = json::parse_json_value(call("get_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id)));
    const json::Value* ok = view ? view->find("ok") : nullptr;
    return ok ? *ok->find("job") : json::Value();
  }
  static std::string text_of(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return !found ? "<absent>" : found->is_string() ? found->as_string() : json::write_compact(*found);
  }
  // "state|title or error" of each item of the job.
  static std::vector<std::string> item_lines(const json::Value& job) {
    std::vector<std::string> lines;
    const json::Value* items = job.find("items");
    if (!items || !items->is_array()) return lines;
    for (const json::Value& item : items->as_array()) {
      const json::Value* result = item.find("result");
      const std::string detail = result && result->is_object() ? text_of(*result, "title") : text_of(item, "error");
      lines.push_back(text_of(item, "state") + "|" + detail);
    }
    return lines;
  }
  // The job once its state is no longer `now`.
  json::Value job_after(const std::string& job_id, std::string_view now) {
    json::Value job;
    EXPECT_TRUE(test::wait_until(
        [&] {
          job = run_view(job_id);
          return text_of(job, "state") != now;
        },
        30s))
        << json::write_compact(job);
    return job;
  }

  // The answers asked of the API or of the local server so far.
  std::size_t answers_asked(std::string_view transport) const {
    if (transport == "api") return gemini_.requests(GeminiRoute::generate).size();
    std::size_t chats = 0;
    for (const test::RecordedRequest& r : local_.requests()) chats += r.path == "/v1/chat/completions" ? 1 : 0;
    return chats;
  }

  std::optional<int> scripted_status() {
    std::lock_guard lock(script_mu_);
    if (statuses_.empty()) return std::nullopt;
    const std::optional<int> status = statuses_.front();
    statuses_.erase(statuses_.begin());
    return status;
  }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  test::HeldRequests gate_;  // every answer waits here until released
  test::FakeGeminiService gemini_;
  test::FakeHttpServer local_;
  std::mutex script_mu_;
  std::vector<std::optional<int>> statuses_;  // of the API's next answers; none: a valid one
  std::optional<Child> q_;
  std::string account_id_;
  std::vector<std::string> key_ids_;
  int id_ = 0;
  int finished_ = 0;
  int browser_held_ = 0;
  std::optional<std::string> end_not_saved_;
  std::optional<std::string> end_saved_;
  std::optional<std::string> prepared_;  // the last preparation's end, as told
  std::map<std::string, std::string> extra_env_;
};

// Over each transport: the job's "running" mark is refused for the whole run, and
// the state of each item's proxy until its answer is asked for; the answer comes
// while the program is held to a file size of one byte. The run goes on, the end
// it cannot store is told as "validated", and once there is room the job lands
// validated with every answer, each asked for once.
TEST_F(GeminiRunRefusedWrites, ARunGoesOnThroughRefusedWritesAndLandsEveryAnswerOnEveryTransport) {
  ASSERT_NO_FATAL_FAILURE(make_profile(profile_));
  for (const std::string transport : {"api", "local", "browser"}) {
    SCOPED_TRACE(transport);
    gate_.hold_again();
    end_not_saved_.reset();
    start();
    ASSERT_TRUE(q_->started());
    // The program has opened its catalog before the triggers go in: it refuses to
    // open one whose schema holds what it does not know.
    EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
    if (transport == "api") {
      ASSERT_NO_FATAL_FAILURE(add_api_key());
    } else if (transport == "browser") {
      ASSERT_NO_FATAL_FAILURE(install_gemini_web());
    }
    refuse(kRunningMark);
    refuse(kProxyState);
    const std::size_t before = held_so_far(transport);
    const std::size_t asked_before = answers_asked(transport);
    const std::string job_id = start_run(transport, R"(["sea","lake"])", 2);
    ASSERT_FALSE(job_id.empty());

    ASSERT_TRUE(read_until([&] { return answer_held(transport, before); })) << "the run ended before it asked";
    // Both refusals have come: the answer is asked for after the proxies' states,
    // and the job still reads as before its "running" mark.
    json::Value job = run_view(job_id);
    EXPECT_EQ(text_of(job, "state"), "preparing");
    EXPECT_EQ(item_lines(job), (std::vector<std::string>{"proxying|null", "proxying|null"}));
    allow(kProxyState);
    ASSERT_TRUE(test::limit_file_size(q_->pid(), 1));
    let_answer_go(transport);
    ASSERT_TRUE(read_until([&] { return end_not_saved_.has_value(); })) << "no word of the end that was not stored";
    EXPECT_EQ(member_of(*end_not_saved_, {"state"}), "validated") << *end_not_saved_;
    EXPECT_NE(member_of(*end_not_saved_, {"message"}).find("disk I/O error"), std::string::npos) << *end_not_saved_;

    ASSERT_TRUE(test::limit_file_size(q_->pid(), RLIM_INFINITY));
    job = job_after(job_id, "preparing");
    EXPECT_EQ(text_of(job, "state"), "validated") << json::write_compact(job);
    EXPECT_EQ(item_lines(job), (std::vector<std::string>{std::string("validated|") + kTitle,
                                                         std::string("validated|") + kTitle}));
    if (transport != "browser") {
      EXPECT_EQ(answers_asked(transport), asked_before + 1);
    }
    allow(kRunningMark);
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }
}

// Four photos in batches of two, one item write of each refused by a trigger (its
// answer's result, its "proxying" state, its local "running" state) while the
// item's failure could be written, from before the run until after its end has
// come: the run's own answers, or those of a retry or a regeneration. The end
// waits for the answers rather than failing the items: it is told kept as
// "validated", and once the refusal passes it lands validated with every answer,
// each batch asked for once, and is told landed. An end whose row moved on
// meanwhile is dropped, its answers landed all the same, and told as the row reads.
TEST_F(GeminiRunRefusedWrites, AnItemWriteRefusedForAMomentIsKeptThroughTheEndAndLands) {
  enum class Start { run, retry, regenerate };
  struct Case {
    const char* name;
    const char* transport;
    Refusal refusal;
    Start start = Start::run;
    bool moved_on = false;
  };
  const std::vector<Case> cases{
      {"api-result", "api", kItemResult},
      {"local-result", "local", kItemResult},
      {"api-proxying", "api", kItemProxying},
      {"local-proxying", "local", kItemProxying},
      {"local-running", "local", kItemRunning},
      {"api-retry", "api", kItemResult, Start::retry},
      {"api-regenerate", "api", kItemResult, Start::regenerate},
      {"api-moved-on", "api", kItemResult, Start::run, true},
  };
  const std::string assets = R"(["sea","lake","reed","dune"])";
  const std::string validated = std::string("validated|") + kTitle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make_profile(dir_.path() / c.name));
    ASSERT_NO_FATAL_FAILURE(add_photos({"reed", "dune"}));
    gate_.release();
    end_not_saved_.reset();
    end_saved_.reset();
    start();
    ASSERT_TRUE(q_->started());
    EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
    if (std::string_view(c.transport) == "api") {
      ASSERT_NO_FATAL_FAILURE(add_api_key());
    }
    std::string job_id;
    int runs = 1;
    if (c.start != Start::run) {
      // A first run that leaves the job to take up again: every answer a 500 for a
      // retry, a valid one for a regeneration.
      if (c.start == Start::retry) {
        std::lock_guard lock(script_mu_);
        statuses_.assign(32, 500);
      }
      job_id = start_run(c.transport, assets, 2);
      ASSERT_TRUE(wait_for_finished(1));
      {
        std::lock_guard lock(script_mu_);
        statuses_.clear();
      }
      const json::Value first = run_view(job_id);
      ASSERT_EQ(text_of(first, "state"), c.start == Start::retry ? "failed" : "validated") << json::write_compact(first);
      runs = 2;
    }
    refuse(c.refusal);
    const std::size_t asked_before = answers_asked(c.transport);
    if (c.start == Start::run) {
      job_id = start_run(c.transport, assets, 2);
    } else {
      const std::string again =
          c.start == Start::retry
              ? call("retry_failed_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id))
              : call("regenerate_gemini_items",
                     fmt::format(R"({{"jobId":"{}","assetIds":{},"hint":"warmer light"}})", job_id, assets));
      ASSERT_EQ(member_of(again, {"err"}), "<absent>") << again;
    }
    ASSERT_FALSE(job_id.empty());
    ASSERT_TRUE(read_until([&] { return end_not_saved_.has_value(); }))
        << "the run ended without keeping its end for the refused item writes: "
        << json::write_compact(run_view(job_id));
    EXPECT_EQ(member_of(*end_not_saved_, {"state"}), "validated") << *end_not_saved_;
    EXPECT_EQ(member_of(*end_not_saved_, {"jobId"}), job_id);
    EXPECT_EQ(answers_asked(c.transport), asked_before + 2);
    if (c.moved_on) {
      db::Connection moved = catalog();
      db::testing::exec_ok(moved, fmt::format("UPDATE automation_jobs SET state='failed', error='moved on' "
                                              "WHERE id='{}'", job_id));
    }
    allow(c.refusal);
    ASSERT_TRUE(read_on_until([&] { return end_saved_.has_value(); })) << "no word of the kept end's landing";
    const std::string ends_as = c.moved_on ? "failed" : "validated";
    EXPECT_EQ(member_of(*end_saved_, {"state"}), ends_as) << *end_saved_;
    EXPECT_EQ(member_of(*end_saved_, {"jobId"}), job_id);
    const json::Value job = run_view(job_id);
    EXPECT_EQ(text_of(job, "state"), ends_as) << json::write_compact(job);
    EXPECT_EQ(item_lines(job), std::vector<std::string>(4, validated));
    EXPECT_EQ(answers_asked(c.transport), asked_before + 2);
    ASSERT_TRUE(wait_for_finished(runs));
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
    finished_ = 0;
  }
}

// An API answer, already paid for, that arrives while the profile cannot be
// written (a file-size limit of one byte, or a full disk) lands once there is room,
// without a restart and without asking again.
TEST_F(GeminiRunRefusedWrites, AnApiAnswerThatCannotBeStoredLandsOnceThereIsRoom) {
  for (const bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "full disk" : "file-size limit");
    std::optional<test::SmallDisk> disk;
    if (full_disk) {
      disk.emplace(dir_.path() / "disk", 32 << 20);
      if (!disk->ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk->error());
    }
    ASSERT_NO_FATAL_FAILURE(make_profile(full_disk ? disk->folder() / "profile" : dir_.path() / "limited"));
    gate_.hold_again();
    end_not_saved_.reset();
    start();
    ASSERT_TRUE(q_->started());
    ASSERT_NO_FATAL_FAILURE(add_api_key());
    const std::size_t before = gate_.arrived();
    const std::size_t asked_before = gemini_.requests(GeminiRoute::generate).size();
    const std::string job_id = start_run("api", R"(["sea","lake"])", 2);
    ASSERT_TRUE(read_until([&] { return gate_.arrived() > before; })) << "the run ended before it asked";
    if (full_disk)
      ASSERT_TRUE(disk->fill());
    else
      ASSERT_TRUE(test::limit_file_size(q_->pid(), 1));
    gate_.release();
    ASSERT_TRUE(read_until([&] { return end_not_saved_.has_value(); })) << "no word of the end that was not stored";
    EXPECT_EQ(member_of(*end_not_saved_, {"state"}), "validated") << *end_not_saved_;
    EXPECT_EQ(text_of(run_view(job_id), "state"), "running");

    if (full_disk)
      disk->free_space();
    else
      ASSERT_TRUE(test::limit_file_size(q_->pid(), RLIM_INFINITY));
    const json::Value job = job_after(job_id, "running");
    EXPECT_EQ(text_of(job, "state"), "validated") << json::write_compact(job);
    EXPECT_EQ(item_lines(job), (std::vector<std::string>{std::string("validated|") + kTitle,
                                                         std::string("validated|") + kTitle}));
    EXPECT_EQ(gemini_.requests(GeminiRoute::generate).size(), asked_before + 1);
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }
}

// Six files in batches of two; the second batch's answer is a 500, and the job's
// "running" mark is refused meanwhile. The run works every batch it sent and ends
// with none of its items at work; a retry takes the failed ones.
TEST_F(GeminiRunRefusedWrites, ARunThatA500FailsMidRunEndsWithNoItemAtWork) {
  ASSERT_NO_FATAL_FAILURE(make_profile(profile_));
  ASSERT_NO_FATAL_FAILURE(add_photos({"reed", "dune", "cove", "bay"}));
  {
    std::lock_guard lock(script_mu_);
    statuses_ = {std::nullopt, 500, 500, 500};
  }
  gate_.release();
  start();
  ASSERT_TRUE(q_->started());
  ASSERT_NO_FATAL_FAILURE(add_api_key());
  refuse(kRunningMark);
  const std::string job_id = start_run("api", R"(["sea","lake","reed","dune","cove","bay"])", 2);
  ASSERT_TRUE(wait_for_finished(1));
  json::Value job = run_view(job_id);
  EXPECT_EQ(text_of(job, "state"), "validated_with_errors") << json::write_compact(job);
  const std::string validated = std::string("validated|") + kTitle;
  const std::vector<std::string> lines = item_lines(job);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i : {0, 1, 4, 5}) EXPECT_EQ(lines[i], validated) << i;
  for (std::size_t i : {2, 3}) EXPECT_TRUE(lines[i].starts_with("failed|")) << lines[i];

  allow(kRunningMark);
  const std::string retried = call("retry_failed_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id));
  ASSERT_EQ(member_of(retried, {"err"}), "<absent>") << retried;
  ASSERT_TRUE(wait_for_finished(2));
  job = run_view(job_id);
  EXPECT_EQ(text_of(job, "state"), "validated") << json::write_compact(job);
  EXPECT_EQ(item_lines(job), std::vector<std::string>(6, validated));
  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

// A job whose run's end landed "failed" while items of it were still at work (as
// the end of an older run did when a write was refused), then killed: the next
// start ends those items as interrupted, and a retry takes them and validates.
TEST_F(GeminiRunRefusedWrites, AJobLeftFailedWithItemsAtWorkIsRepairedSoThatARetryValidatesIt) {
  ASSERT_NO_FATAL_FAILURE(make_profile(profile_));
  start();
  ASSERT_TRUE(q_->started());
  ASSERT_NO_FATAL_FAILURE(add_api_key());
  const std::string job_id = start_run("api", R"(["sea","lake"])", 2);
  ASSERT_TRUE(read_until([&] { return gate_.arrived() > 0; })) << "the run ended before it asked";
  {
    db::Connection c = catalog();
    db::testing::exec_ok(c, fmt::format("UPDATE automation_jobs SET state='failed', "
                                        "error='disk I/O error: File too large (os error 27)' WHERE id='{}'",
                                        job_id));
  }
  ::kill(q_->pid(), SIGKILL);
  q_->wait();
  q_.reset();
  gate_.release();

  start();
  ASSERT_TRUE(q_->started());
  EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
  json::Value job = run_view(job_id);
  EXPECT_EQ(text_of(job, "state"), "failed");
  const std::string interrupted = std::string("failed|") + std::string(db::kAutomationInterruptedMessage);
  EXPECT_EQ(item_lines(job), (std::vector<std::string>{interrupted, interrupted}));

  const std::string retried = call("retry_failed_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id));
  ASSERT_EQ(member_of(retried, {"err"}), "<absent>") << retried;
  ASSERT_TRUE(wait_for_finished(1));
  job = run_view(job_id);
  EXPECT_EQ(text_of(job, "state"), "validated") << json::write_compact(job);
  EXPECT_EQ(item_lines(job), (std::vector<std::string>(2, std::string("validated|") + kTitle)));
  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

// A preparation of a photo and a video whose photo's "ready" state is refused: the
// preparation goes on to the video (its stand-in ffmpeg waits for the test), and
// once the state can land the job ends ready with both proxies.
TEST_F(GeminiRunRefusedWrites, APreparationGoesOnThroughARefusedItemState) {
  ASSERT_NO_FATAL_FAILURE(make_profile(profile_));
  const fs::path clip = dir_.path() / "media" / "clip.mp4";
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=0.3", "-pix_fmt", "yuv420p",
                            clip.string()});
  {
    db::Connection c = catalog();
    db::testing::add_asset(c, "clip", {.path = clip.string(), .type = 2,
                                       .size = static_cast<std::int64_t>(fs::file_size(clip))});
  }
  const fs::path started = dir_.path() / "ffmpeg-started";
  const fs::path go = dir_.path() / "ffmpeg-go";
  extra_env_["QUILLET_FFMPEG_PATH"] =
      media::test::write_script(dir_.path() / "bin" / "ffmpeg",
                                fmt::format("touch '{}'\nwhile [ ! -e '{}' ]; do sleep 0.02; done\n"
                                            "for last; do :; done\ncp '{}' \"$last\"",
                                            started.string(), go.string(), clip.string()))
          .string();
  start();
  ASSERT_TRUE(q_->started());
  EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
  refuse(kItemReady);
  const std::string created = call("create_automation_job", R"({"request":{"assetIds":["sea","clip"],"batchSize":2}})");
  ASSERT_EQ(member_of(created, {"ok", "state"}), "preparing") << created;
  const std::string job_id = member_of(created, {"ok", "id"});

  ASSERT_TRUE(read_until([&] { return fs::exists(started) || prepared_.has_value(); }));
  ASSERT_FALSE(prepared_) << "the preparation ended before the video: " << *prepared_;
  const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", job_id);
  EXPECT_EQ(member_of(call("get_automation_job", job_args), {"ok", "items"}).find(R"("state":"ready")"),
            std::string::npos);
  allow(kItemReady);
  test::write_text(go, "");
  ASSERT_TRUE(read_until([&] { return prepared_.has_value(); }));
  EXPECT_EQ(member_of(*prepared_, {"state"}), "ready") << *prepared_;
  const std::string job = call("get_automation_job", job_args);
  EXPECT_EQ(member_of(job, {"ok", "state"}), "ready") << job;
  Result<json::Value> parsed = json::parse_json_value(job);
  ASSERT_TRUE(parsed.ok() && parsed->find("ok")) << job;
  for (const json::Value& item : parsed->find("ok")->find("items")->as_array()) {
    EXPECT_EQ(text_of(item, "state"), "ready") << json::write_compact(item);
    const json::Value* proxy = item.find("proxyPath");
    ASSERT_TRUE(proxy && proxy->is_string()) << json::write_compact(item);
    EXPECT_TRUE(fs::exists(proxy->as_string()));
  }
  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

}  // namespace
}  // namespace quillet::gemini_refused_writes_test
