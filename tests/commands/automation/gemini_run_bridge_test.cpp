// Gemini Web runs over the real program's standard streams: a stand-in connector,
// installed through the bridge and run by real Node as the run's browser session,
// talks so much that the job's log passes its cap; the run can still be retried and
// regenerated from the settings it was started with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::member_of;
using testing::TempDir;

// The first session of the account reports 2100 progress lines, then answers
// nothing until the test has seen them all stored and writes "go" into the
// account's profile folder (a session's lines that are still unread when it ends
// are not stored). Every session answers each request with a row per file, an
// empty title (never valid) for files named "reject*".
constexpr const char* kChattyConnector = R"JS(
import fs from 'node:fs';
import path from 'node:path';
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export async function run({ mode, jobPath, profileDir, signal, emit }) {
  if (mode !== 'browser_session') return;
  const chatted = path.join(profileDir, 'chatted');
  if (!fs.existsSync(chatted)) {
    fs.writeFileSync(chatted, '');
    for (let i = 1; i <= 2100; ++i) emit({ type: 'progress', message: `Waiting for Gemini, step ${i}.` });
    while (!fs.existsSync(path.join(profileDir, 'go'))) {
      if (signal.aborted) return;
      await pause(20);
    }
  }
  const requests = path.join(jobPath, 'requests');
  const responses = path.join(jobPath, 'responses');
  const seen = new Set();
  for (;;) {
    for (const name of fs.readdirSync(requests).sort()) {
      if (name.startsWith('.') || seen.has(name)) continue;
      seen.add(name);
      const request = JSON.parse(fs.readFileSync(path.join(requests, name), 'utf8'));
      const manifest = JSON.parse(fs.readFileSync(request.jobPath, 'utf8'));
      const rows = manifest.job.items.map((i) => ({
        filename: i.identityToken,
        title: i.fileName.startsWith('reject') ? '' : 'A calm lake at dawn',
        description: 'Mist over still water.',
        keywords: ['lake', 'dawn', 'mist'],
      }));
      fs.writeFileSync(manifest.resultPath,
        JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) }) + '\n');
      const temporary = path.join(jobPath, 'answer-' + name);
      fs.writeFileSync(temporary, JSON.stringify({ ok: true }));
      fs.renameSync(temporary, path.join(responses, name));
    }
    if (signal.aborted || fs.existsSync(path.join(jobPath, 'finish'))) return;
    await pause(20);
  }
}
)JS";

void start_program(std::optional<Child>& child, const fs::path& profile) {
  child.emplace(QUILLET_BINARY, std::vector<std::string>{},
                std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile.string()},
                                                   {"QUILLET_DISABLE_TELEMETRY", "1"}});
}

class GeminiRunBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first start makes the profile and its catalog.
    std::optional<Child> first;
    start_program(first, profile_);
    ASSERT_TRUE(first->started());
    first->close_stdin();
    ASSERT_EQ(first->wait(), 0);
    {
      db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
      for (const char* name : {"sea", "reject"}) {
        const fs::path file = dir_.path() / "media" / (std::string(name) + ".jpg");
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(media::save_jpeg_image(media::test::filled(64, 48, {20, 90, 200}), file, 80).ok());
        db::testing::add_asset(c, name, {.path = file.string(), .size = static_cast<std::int64_t>(fs::file_size(file))});
      }
    }
    AutomationConnectorManifest manifest =
        connectors::test::metadata_manifest("gemini-web", "1.0.0", {{"main.mjs", kChattyConnector}});
    manifest.capabilities = {"browser-session-v1"};
    connectors::test::write_zip(package_, connectors::test::package_entries(manifest, {{"main.mjs", kChattyConnector}}));
    start_program(q_, profile_);
    ASSERT_TRUE(q_->started());
  }

  // Installs the fixture's connector through the bridge and adds one Gemini
  // account; the account's id, empty when either failed.
  std::string install_with_account() {
    const std::string installed = call("install_automation_connector",
                                       fmt::format(R"({{"request":{{"packagePath":{}}}}})",
                                                   json::write_compact(json::Value(package_.string()))));
    EXPECT_NE(installed.find(R"("active":true)"), std::string::npos) << installed;
    const std::string account = call("create_gemini_account", R"({"input":{"label":"Work"}})");
    const std::string account_id = member_of(account, {"ok", "id"});
    EXPECT_NE(account_id, "<absent>") << account;
    return installed.find(R"("active":true)") == std::string::npos || account_id == "<absent>" ? "" : account_id;
  }

  // Sends one request and returns its reply, counting the runs that end meanwhile.
  std::string call(std::string_view cmd, const std::string& args) {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id, [&](const std::string& line) { note(line); });
  }
  void note(const std::string& line) {
    if (member_of(line, {"event"}) != "gemini-run-event") return;
    const std::string type = member_of(line, {"payload", "type"});
    if (type == "finished") ++finished_;
    if (type == "browser_progress") ++progress_;
    if (type == "gemini_run_end_not_saved") end_not_saved_ = member_of(line, {"payload"});
  }
  // Reads on until the condition holds.
  void read_until(const std::function<bool()>& done) {
    while (!done()) {
      auto line = q_->line(std::chrono::seconds(120));
      ASSERT_TRUE(line) << "no line came";
      note(*line);
    }
  }
  void wait_for_finished(int runs) { read_until([&] { return finished_ >= runs; }); }

  TempDir dir_;
  fs::path profile_ = dir_.path() / "profile";
  fs::path package_ = dir_.path() / "gemini-web.zip";
  std::optional<Child> q_;
  int id_ = 0;
  int finished_ = 0;
  int progress_ = 0;
  std::optional<std::string> end_not_saved_;
};

TEST_F(GeminiRunBridge, ARunWhoseLogPassedItsCapIsRetriedAndRegeneratedFromItsSettings) {
  const std::string account_id = install_with_account();
  ASSERT_FALSE(account_id.empty());

  const std::string started =
      call("start_gemini_run", R"({"request":{"assetIds":["sea","reject"],"transport":"browser"}})");
  const std::string job_id = member_of(started, {"ok", "job", "id"});
  ASSERT_NE(job_id, "<absent>") << started;
  const std::string settings = member_of(started, {"ok", "aiSettings"});
  ASSERT_NE(settings, "null") << started;
  read_until([&] { return progress_ >= 2100; });
  test::write_text(ProfileLayout(profile_).automation_profiles_dir() / "gemini-web" / account_id / "go", "");
  wait_for_finished(1);

  const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", job_id);
  const std::string view = call("get_gemini_run", job_args);
  auto parsed = json::parse_json_value(view);
  ASSERT_TRUE(parsed.ok() && parsed->find("ok")) << view;
  const json::Array& events = parsed->find("ok")->find("events")->as_array();
  // The log is at its cap, and the settings the run started with are still in it.
  EXPECT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.front().find("eventType")->as_string(), "ai_run_settings_v1");
  EXPECT_TRUE(member_of(view, {"ok", "aiSettings"}) == settings) << member_of(view, {"ok", "aiSettings"}).substr(0, 80);
  EXPECT_NE(member_of(view, {"ok", "job", "items"}).find(R"("state":"validation_failed")"), std::string::npos);

  const std::string retried = call("retry_failed_gemini_run", job_args);
  ASSERT_EQ(member_of(retried, {"err"}), "<absent>");
  EXPECT_TRUE(member_of(retried, {"ok", "aiSettings"}) == settings);
  wait_for_finished(2);
  const std::string regenerated = call(
      "regenerate_gemini_items", fmt::format(R"({{"jobId":"{}","assetIds":["sea"],"hint":"warmer light"}})", job_id));
  ASSERT_EQ(member_of(regenerated, {"err"}), "<absent>");
  EXPECT_TRUE(member_of(regenerated, {"ok", "aiSettings"}) == settings);
  wait_for_finished(3);
  EXPECT_EQ(member_of(call("get_gemini_run", job_args), {"ok", "job", "state"}), "validated_with_errors");

  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

// The end of input while the run's session holds its answer: the program leaves
// within five seconds, and the next start fails the run as interrupted, never as
// cancelled by the user.
TEST_F(GeminiRunBridge, ABrowserRunCutOffByTheExitIsRepairedAsInterruptedNotCancelled) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(install_with_account().empty());
  const std::string started =
      call("start_gemini_run", R"({"request":{"assetIds":["sea","reject"],"transport":"browser"}})");
  const std::string job_id = member_of(started, {"ok", "job", "id"});
  ASSERT_NE(job_id, "<absent>") << started;

  // The session has said all it says (the exit below reads nothing, so no line may
  // still be on its way) and its request waits unanswered: no "go" is ever written.
  const fs::path runs = ProfileLayout(profile_).browser_runs_dir();
  const auto request_waits = [&] {
    std::error_code ec;
    for (const auto& owner : fs::directory_iterator(runs, ec)) {
      const fs::path requests = owner.path() / "session" / "requests";
      for (const auto& entry : fs::directory_iterator(requests, ec))
        if (!entry.path().filename().string().starts_with(".")) return true;
    }
    return false;
  };
  read_until([&] { return progress_ >= 2100 && request_waits(); });
  ASSERT_TRUE(request_waits());

  q_->close_stdin();
  EXPECT_EQ(q_->wait(5s), 0) << "the program still ran five seconds after the end of its input";
  // Its wind-down ended by itself, not by the bound past which the exit gives up on work.
  while (const auto line = q_->err_line(std::chrono::milliseconds(100)))
    EXPECT_EQ(line->find("work still running at exit"), std::string::npos) << *line;
  q_.reset();

  start_program(q_, profile_);
  ASSERT_TRUE(q_->started());
  const std::string initialized = call("initialize_app", "{}");
  EXPECT_EQ(member_of(initialized, {"ok"}), "null") << initialized;
  const std::string view = call("get_gemini_run", fmt::format(R"({{"jobId":"{}"}})", job_id));
  auto parsed = json::parse_json_value(view);
  ASSERT_TRUE(parsed.ok() && parsed->find("ok")) << view;
  const json::Value& job = *parsed->find("ok")->find("job");
  EXPECT_EQ(job.find("state")->as_string(), "failed") << json::write_compact(job);
  EXPECT_EQ(job.find("error")->as_string(), db::kAutomationInterruptedMessage);
  const json::Array& items = job.find("items")->as_array();
  EXPECT_EQ(items.size(), 2u);
  for (const json::Value& item : items) {
    EXPECT_EQ(item.find("state")->as_string(), "failed") << json::write_compact(item);
    EXPECT_EQ(item.find("error")->as_string(), db::kAutomationInterruptedMessage) << json::write_compact(item);
  }
  for (const json::Value& event : parsed->find("ok")->find("events")->as_array()) {
    EXPECT_NE(event.find("eventType")->as_string(), "run_cancelled");
    EXPECT_NE(event.find("message")->as_string(), "Run cancelled by user.");
  }
  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

// The run's answer comes while the program cannot write its profile (held to a
// file size of one byte, as a full disk holds it): the answer, already paid for,
// and the run's end are kept, and the front end is told at once why the end is not
// stored. With room again both land without a restart, the answer first; a run
// still kept when the program leaves is repaired by the next start.
TEST_F(GeminiRunBridge, AnAnswerAndAnEndThatCannotBeStoredAreKeptUntilThereIsRoom) {
  using namespace std::chrono_literals;
  const std::string account_id = install_with_account();
  ASSERT_FALSE(account_id.empty());
  const fs::path session_profile = ProfileLayout(profile_).automation_profiles_dir() / "gemini-web" / account_id;
  for (const bool room_again : {true, false}) {
    SCOPED_TRACE(room_again ? "room again" : "left while kept");
    // The session chats and waits for its "go" again.
    fs::remove(session_profile / "chatted");
    fs::remove(session_profile / "go");
    if (!q_) start_program(q_, profile_);
    const std::string started = call("start_gemini_run", R"({"request":{"assetIds":["sea"],"transport":"browser"}})");
    const std::string job_id = member_of(started, {"ok", "job", "id"});
    ASSERT_NE(job_id, "<absent>") << started;
    const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", job_id);
    progress_ = 0;
    end_not_saved_.reset();
    read_until([&] { return progress_ >= 2100; });

    ASSERT_TRUE(test::limit_file_size(q_->pid(), 1));
    test::write_text(session_profile / "go", "");
    read_until([&] { return end_not_saved_.has_value(); });
    ASSERT_TRUE(end_not_saved_) << "no word of the end that was not stored";
    EXPECT_EQ(member_of(*end_not_saved_, {"jobId"}), job_id);
    EXPECT_EQ(member_of(*end_not_saved_, {"level"}), "error");
    EXPECT_NE(member_of(*end_not_saved_, {"error"}), "<absent>");
    // Told as the state the job lands in: the answer kept counts as validated.
    EXPECT_EQ(member_of(*end_not_saved_, {"state"}), "validated") << *end_not_saved_;
    EXPECT_NE(member_of(*end_not_saved_, {"message"}).find("disk I/O error"), std::string::npos) << *end_not_saved_;
    EXPECT_EQ(member_of(call("get_gemini_run", job_args), {"ok", "job", "state"}), "running");

    if (room_again) {
      ASSERT_TRUE(test::limit_file_size(q_->pid(), RLIM_INFINITY));
      std::string view;
      ASSERT_TRUE(test::wait_until(
          [&] {
            view = call("get_gemini_run", job_args);
            return member_of(view, {"ok", "job", "state"}) != "running";
          },
          30s));
      EXPECT_EQ(member_of(view, {"ok", "job", "state"}), "validated") << view;
      EXPECT_NE(member_of(view, {"ok", "job", "items"}).find(R"("title":"A calm lake at dawn")"), std::string::npos)
          << view;
    }
    q_->close_stdin();
    EXPECT_EQ(q_->wait(5s), 0);
    q_.reset();

    start_program(q_, profile_);
    ASSERT_TRUE(q_->started());
    EXPECT_EQ(member_of(call("initialize_app", "{}"), {"ok"}), "null");
    const std::string view = call("get_gemini_run", job_args);
    if (room_again) {
      EXPECT_EQ(member_of(view, {"ok", "job", "state"}), "validated") << view;
    } else {
      EXPECT_EQ(member_of(view, {"ok", "job", "state"}), "failed") << view;
      EXPECT_EQ(member_of(view, {"ok", "job", "error"}), db::kAutomationInterruptedMessage) << view;
    }
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }
}

// Opens its session, says so, and then answers nothing; it ends with its input.
constexpr const char* kSilentSessionConnector = R"JS(
export async function run({ mode, emit }) {
  process.stdin.on('end', () => process.exit(0));
  if (mode !== 'browser_session') return;
  emit({ type: 'progress', message: 'Session open.' });
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS";

// The program is killed while a browser session serves its run. The next start
// sweeps what the kill left open: the session's folder and a temporary file of a
// write cut short go; the run's batch folder, a failed Getty run's folder and
// files that only look alike stay.
TEST_F(GeminiRunBridge, AKillLeavesNoSessionFolderOrTemporaryFileForTheNextStart) {
  const fs::path package = dir_.path() / "silent.zip";
  AutomationConnectorManifest manifest =
      connectors::test::metadata_manifest("gemini-web", "1.0.0", {{"main.mjs", kSilentSessionConnector}});
  manifest.capabilities = {"browser-session-v1"};
  connectors::test::write_zip(package,
                              connectors::test::package_entries(manifest, {{"main.mjs", kSilentSessionConnector}}));
  const std::string installed = call("install_automation_connector",
                                     fmt::format(R"({{"request":{{"packagePath":{}}}}})",
                                                 json::write_compact(json::Value(package.string()))));
  ASSERT_NE(installed.find(R"("active":true)"), std::string::npos) << installed;
  const std::string account = call("create_gemini_account", R"({"input":{"label":"Work"}})");
  const std::string account_id = member_of(account, {"ok", "id"});
  ASSERT_NE(account_id, "<absent>") << account;
  const std::string started = call("start_gemini_run", R"({"request":{"assetIds":["sea"],"transport":"browser"}})");
  const std::string job_id = member_of(started, {"ok", "job", "id"});
  ASSERT_NE(job_id, "<absent>") << started;
  read_until([&] { return progress_ >= 1; });

  const ProfileLayout layout(profile_);
  const fs::path batch = layout.browser_runs_dir() / job_id / "batch-0001";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(batch); }));
  std::vector<fs::path> sessions;
  for (const auto& entry : fs::directory_iterator(layout.browser_runs_dir()))
    if (fs::is_directory(entry.path() / "session")) sessions.push_back(entry.path());
  ASSERT_EQ(sessions.size(), 1u);
  const pid_t killed = q_->pid();
  ::kill(killed, SIGKILL);
  q_->wait();
  q_.reset();

  // What the killed program may have left half-written, and look-alikes of it.
  const fs::path settings_temp = profile_ / fmt::format("settings.json.{}.3.tmp", killed);
  const fs::path receipt_temp = layout.destination_jobs_dir() / "j" / "receipts" / fmt::format("a.json.{}.12.tmp", killed);
  const fs::path not_a_temp = profile_ / "notes.tmp";
  const fs::path browser_temp =
      layout.automation_profiles_dir() / "gemini-web" / account_id / fmt::format("Local State.{}.1.tmp", killed);
  const fs::path getty_run = layout.automation_inputs_dir() / "getty-keywords" / "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (const fs::path& file : {settings_temp, receipt_temp, not_a_temp, browser_temp, getty_run / "source-0001" / "job.json"})
    test::write_text(file, "left");

  start_program(q_, profile_);
  ASSERT_TRUE(q_->started());
  // Answered once the start-up is done.
  EXPECT_NE(member_of(call("get_automation_runner_status", "{}"), {"ok", "active"}), "<absent>");
  EXPECT_FALSE(fs::exists(sessions[0]));
  EXPECT_FALSE(fs::exists(settings_temp));
  EXPECT_FALSE(fs::exists(receipt_temp));
  EXPECT_TRUE(fs::exists(batch));
  EXPECT_TRUE(fs::exists(getty_run / "source-0001" / "job.json"));
  EXPECT_TRUE(fs::exists(not_a_temp));
  EXPECT_TRUE(fs::exists(browser_temp));
  q_->close_stdin();
  EXPECT_EQ(q_->wait(), 0);
}

}  // namespace
}  // namespace quillet
