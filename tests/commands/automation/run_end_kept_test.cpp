// Runs that end while the program cannot write its profile: the real program is
// held to a file size of one byte (as a full disk holds it) just before the run
// ends, then let go again, or left to end its input while still held; then started
// anew on the same profile; or one write that follows the end is refused for a
// moment (a trigger placed from outside while the program runs). What the front
// end is told and reads at each step.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/delivery_program_fixture.h"
#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "db/job_rows.h"
#include "delivery/delivery_jobs/delivery_job_fixture.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/image_codec.h"
#include "media/media_test_support.h"
#include "support/child.h"
#include "support/file_size_limit.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeptJob = "5a7c9e1b-3d5f-4a7c-9e1b-3d5f7a9c1e3b";
constexpr const char* kKeptAsset = "6b8d0f2c-4e6a-4b8d-8f2c-4e6a8b0d2f4c";

// Says it waits, then, once the test has left a file "go" beside its job file,
// fails.
constexpr const char* kHeldFailureConnector = R"JS(
import { access } from 'node:fs/promises';
import path from 'node:path';
export async function run({ jobPath, emit }) {
  emit({ type: 'test_waiting_to_end' });
  for (;;) {
    try { await access(path.join(path.dirname(jobPath), 'go')); break; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  emit({ type: 'log', level: 'error', message: 'the agency said no' });
  process.exit(3);
}
)JS";

// Once the test has left a file "go" beside its job file, answers every token of
// the job file and ends well.
constexpr const char* kHeldAnswerConnector = R"JS(
import { access, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
export async function run({ jobPath, emit }) {
  const job = JSON.parse(await readFile(jobPath, 'utf8'));
  emit({ type: 'test_waiting_to_end' });
  for (;;) {
    try { await access(path.join(path.dirname(jobPath), 'go')); break; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
  const rows = job.tokens.map((t) => [t, 'Harbour at dawn', 'Boats in the mist', ['harbour', 'dawn']]);
  await writeFile(path.join(path.dirname(jobPath), 'result.ndjson'),
                  JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) }) + '\n');
}
)JS";

class RunEndKept : public quillet::testing::DeliveryProgramFixture {
 protected:
  // A metadata job of a connector that fails once told to, prepared to run: one
  // item with its proxy.
  void prepare_metadata_job() {
    const std::map<std::string, std::string> files{{"main.mjs", kHeldFailureConnector}};
    connectors::test::place_active_connector(services(), connectors::test::metadata_manifest("held", "1.0.0", files),
                                             files);
    const fs::path proxy = services().profile().automation_proxies_dir() / "held.jpg";
    test::write_text(proxy, "jpeg");
    job_folder_ = services().profile().automation_inputs_dir() / kKeptJob;
    test::write_text(job_folder_ / "job.json", R"({"tokens":[]})");
    add_asset(kKeptAsset);
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(db_, kKeptJob,
                                    {.connector = "held", .connector_version = "1.0.0", .created = stamp, .updated = stamp});
    db::testing::add_automation_job_item(
        db_, kKeptJob, "held-item",
        {.asset = kKeptAsset, .file_name = "held.jpg", .token = "QL-AI-HELD", .proxy = proxy.string(),
         .created = stamp, .updated = stamp});
    let_go_of_profile();
  }


  // The next line whose runner payload is of `type`; none once the run has ended
  // without one.
  static std::optional<json::Value> runner_payload(quillet::testing::Child& q, std::string_view type) {
    while (const std::optional<std::string> line = q.line(60s)) {
      Result<json::Value> event = json::parse_json_value(*line);
      const json::Value* outer = event ? event->find("payload") : nullptr;
      const json::Value* payload = outer ? outer->find("payload") : nullptr;
      const json::Value* found = payload ? payload->find("type") : nullptr;
      if (!found || !found->is_string()) continue;
      if (found->as_string() == type) return *payload;
      if (found->as_string() == "process_exit") return std::nullopt;
    }
    return std::nullopt;
  }

  // Lifts the program's file-size limit, reads on until the preparation's kept end
  // is told to have landed, and reads the job `job_args` names into `job`: the
  // state told is the one stored.
  void read_job_once_there_is_room(quillet::testing::Child& q, const std::string& job_args, json::Value& job) {
    ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
    std::optional<json::Value> saved;
    while (!saved) {
      const std::optional<std::string> line = q.line(60s);
      ASSERT_TRUE(line) << "no word of the kept end's landing";
      Result<json::Value> event = json::parse_json_value(*line);
      if (!event || member_text(*event, "event") != R"("automation-preparation-event")") continue;
      if (member_text(*event->find("payload"), "type") == R"("automation_job_end_saved")") saved = *event->find("payload");
    }
    const json::Value reply = ask(q, "get_automation_job", job_args);
    job = reply.find("ok") ? *reply.find("ok") : json::Value();
    EXPECT_EQ(member_text(*saved, "jobId"), member_text(job, "id"));
    EXPECT_EQ(member_text(*saved, "state"), member_text(job, "state"));
  }
  json::Value ask(quillet::testing::Child& q, std::string_view cmd, std::string_view args) {
    const int id = ++call_id_;
    q.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    Result<json::Value> reply = json::parse_json_value(q.reply_to(id));
    return reply ? *reply : json::Value();
  }
  json::Value job_now(quillet::testing::Child& q) {
    const json::Value reply = ask(q, "get_automation_job", fmt::format(R"({{"jobId":"{}"}})", kKeptJob));
    return reply.find("ok") ? *reply.find("ok") : json::Value();
  }
  static std::string member_text(const json::Value& value, std::string_view key) {
    const json::Value* found = value.find(key);
    return found ? json::write_compact(*found) : "<absent>";
  }

  // Starts the job and lets its connector fail while the program cannot write: the
  // end it is told of is not stored.
  void end_the_run_held(quillet::testing::Child& q) {
    const json::Value started = ask(q, "start_automation_job", fmt::format(R"({{"jobId":"{}"}})", kKeptJob));
    ASSERT_TRUE(started.find("ok")) << json::write_compact(started);
    ASSERT_TRUE(runner_payload(q, "test_waiting_to_end")) << "the run never got to its end";
    ASSERT_TRUE(test::limit_file_size(q.pid(), 1));
    test::write_text(job_folder_ / "go", "");
    const std::optional<json::Value> told = runner_payload(q, "automation_job_end_not_saved");
    ASSERT_TRUE(told) << "no word of the end that was not stored";
    EXPECT_EQ(member_text(*told, "jobId"), fmt::format("\"{}\"", kKeptJob));
    EXPECT_EQ(member_text(*told, "state"), R"("failed")");
    EXPECT_EQ(member_text(*told, "error"), R"("the agency said no")");
    ASSERT_TRUE(told->find("message") && told->find("message")->is_string()) << json::write_compact(*told);
    cause_ = told->find("message")->as_string();
    EXPECT_FALSE(cause_.empty());
    ASSERT_TRUE(runner_payload(q, "process_exit"));
    // The runner shows the run ended and why its end is not on the job yet; the job
    // still reads as its run left it.
    const json::Value status = *ask(q, "get_automation_runner_status", "{}").find("ok");
    EXPECT_EQ(member_text(status, "active"), "false");
    EXPECT_EQ(member_text(status, "state"), R"("failed")");
    EXPECT_EQ(member_text(status, "message"), json::write_compact(json::Value(cause_)));
    EXPECT_EQ(member_text(job_now(q), "state"), R"("running")");
  }

  // A job of the answering connector, prepared to run: two photos, each item with
  // its proxy and token. Its folder.
  fs::path prepare_answered_job(const std::string& job_id) {
    const std::map<std::string, std::string> files{{"main.mjs", kHeldAnswerConnector}};
    connectors::test::place_active_connector(
        services(), connectors::test::metadata_manifest("answering", "1.0.0", files), files);
    const fs::path folder = services().profile().automation_inputs_dir() / job_id;
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(
        db_, job_id, {.connector = "answering", .connector_version = "1.0.0", .created = stamp, .updated = stamp});
    std::vector<std::string> tokens;
    for (const char* name : {"harbour", "boats"}) {
      const std::string asset = job_id.substr(0, 8) + "-" + name;
      const std::string token = "QL-AI-" + job_id.substr(0, 8) + std::string(name);
      const fs::path proxy = services().profile().automation_proxies_dir() / (asset + ".jpg");
      test::write_text(proxy, "jpeg");
      add_asset(asset);
      db::testing::add_automation_job_item(db_, job_id, asset + "-item",
                                           {.asset = asset, .file_name = std::string(name) + ".jpg", .token = token,
                                            .proxy = proxy.string(), .created = stamp, .updated = stamp});
      tokens.push_back(json::write_compact(json::Value(token)));
    }
    test::write_text(folder / "job.json", fmt::format(R"({{"tokens":[{}]}})", fmt::join(tokens, ",")));
    return folder;
  }

  fs::path job_folder_;
  std::string cause_;
  int call_id_ = 0;
};

// Runner payloads of one job, by type, as the program sends them.
struct ToldOfJob {
  std::string job_id;
  std::map<std::string, std::vector<json::Value>> by_type;

  void note(const std::string& line) {
    Result<json::Value> event = json::parse_json_value(line);
    const json::Value* outer = event ? event->find("payload") : nullptr;
    const json::Value* payload = outer ? outer->find("payload") : nullptr;
    const json::Value* type = payload ? payload->find("type") : nullptr;
    const json::Value* job = outer ? outer->find("jobId") : nullptr;
    if (!type || !type->is_string() || !job || !job->is_string() || job->as_string() != job_id) return;
    by_type[type->as_string()].push_back(*payload);
  }
  std::size_t count(const std::string& type) const {
    const auto found = by_type.find(type);
    return found == by_type.end() ? 0 : found->second.size();
  }
};

TEST_F(RunEndKept, AMetadataJobsEndThatCannotBeStoredIsToldAndLandsOnceThereIsRoom) {
  prepare_metadata_job();
  quillet::testing::Child first = program();
  ASSERT_TRUE(first.started());
  end_the_run_held(first);
  ASSERT_FALSE(HasFatalFailure());

  // Room again: the kept end lands without a restart, is told on the runner's
  // event, and the runner shows it.
  ASSERT_TRUE(test::limit_file_size(first.pid(), RLIM_INFINITY));
  const std::optional<json::Value> saved = runner_payload(first, "automation_job_end_saved");
  ASSERT_TRUE(saved) << "no word of the kept end's landing";
  EXPECT_EQ(member_text(*saved, "jobId"), fmt::format("\"{}\"", kKeptJob));
  EXPECT_EQ(member_text(*saved, "state"), R"("failed")");
  json::Value job = job_now(first);
  EXPECT_EQ(member_text(job, "state"), R"("failed")");
  EXPECT_EQ(member_text(job, "error"), R"("the agency said no")");
  // The runner's status follows the row once the end has landed, just after it.
  std::string message;
  EXPECT_TRUE(test::wait_until(
      [&] {
        message = member_text(*ask(first, "get_automation_runner_status", "{}").find("ok"), "message");
        return message == R"("the agency said no")";
      },
      10s))
      << message;
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);

  // The next start leaves the stored end as it is.
  quillet::testing::Child second = program();
  ASSERT_TRUE(second.started());
  ASSERT_FALSE(ask(second, "initialize_app", "{}").find("err"));
  job = job_now(second);
  EXPECT_EQ(member_text(job, "state"), R"("failed")");
  EXPECT_EQ(member_text(job, "error"), R"("the agency said no")");
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
}

TEST_F(RunEndKept, AMetadataJobsEndStillKeptWhenTheProgramLeavesIsRepairedByTheNextStart) {
  prepare_metadata_job();
  {
    quillet::testing::Child first = program();
    ASSERT_TRUE(first.started());
    end_the_run_held(first);
    ASSERT_FALSE(HasFatalFailure());
    first.close_stdin();
    EXPECT_EQ(first.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
  }
  quillet::testing::Child second = program();
  ASSERT_TRUE(second.started());
  ASSERT_FALSE(ask(second, "initialize_app", "{}").find("err"));
  const json::Value job = job_now(second);
  EXPECT_EQ(member_text(job, "state"), R"("failed")");
  EXPECT_EQ(member_text(job, "error"), R"("Automation run was interrupted when Quillet stopped.")");
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
}

// A preparation whose end comes while the program cannot write: its proxy cannot be
// written, and nor can the failure that follows. The front end is told of the end
// and of why it is not stored; the end lands once there is room.
TEST_F(RunEndKept, APreparationsEndThatCannotBeStoredIsToldAndLandsOnceThereIsRoom) {
  // Large enough that its proxy is still being made when the limit comes.
  const fs::path sea = files_.path() / "sea.jpg";
  ASSERT_TRUE(media::save_jpeg_image(media::test::filled(6000, 4000, {20, 90, 200}), sea, 90).ok());
  add_asset("sea", {.path = sea.string(), .type = 1, .size = static_cast<std::int64_t>(fs::file_size(sea))});
  let_go_of_profile();
  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  const json::Value created =
      ask(q, "create_automation_job", R"({"request":{"assetIds":["sea"],"batchSize":1}})");
  ASSERT_TRUE(test::limit_file_size(q.pid(), 1));
  ASSERT_EQ(member_text(created.find("ok") ? *created.find("ok") : created, "state"), R"("preparing")");
  const std::string job_id = created.find("ok")->find("id")->as_string();

  std::optional<json::Value> told;
  std::optional<json::Value> ended;
  while (!told || !ended) {
    const std::optional<std::string> line = q.line(60s);
    ASSERT_TRUE(line) << "the preparation's end was not told";
    Result<json::Value> event = json::parse_json_value(*line);
    if (!event || member_text(*event, "event") != R"("automation-preparation-event")") continue;
    const json::Value& payload = *event->find("payload");
    (payload.find("type") ? told : ended) = payload;
  }
  EXPECT_EQ(member_text(*told, "type"), R"("automation_job_end_not_saved")");
  EXPECT_EQ(member_text(*told, "jobId"), json::write_compact(json::Value(job_id)));
  EXPECT_EQ(member_text(*told, "state"), R"("failed")");
  EXPECT_EQ(member_text(*told, "error"), member_text(*ended, "message"));
  EXPECT_NE(member_text(*told, "message").find("disk I/O error"), std::string::npos) << json::write_compact(*told);
  EXPECT_EQ(member_text(*ended, "state"), R"("failed")");
  const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", job_id);
  EXPECT_EQ(member_text(*ask(q, "get_automation_job", job_args).find("ok"), "state"), R"("preparing")");

  json::Value job;
  ASSERT_NO_FATAL_FAILURE(read_job_once_there_is_room(q, job_args, job));
  EXPECT_EQ(member_text(job, "state"), R"("failed")");
  EXPECT_EQ(member_text(job, "error"), member_text(*told, "error"));
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A create that finds too little room, on a disk that then refuses the job's end
// too: the program is held to a file size that the new job's row fits in and its
// end does not (the catalog's log grows by what an unbroken create of the same
// kind made it grow). The command answers the job as its end leaves it, the front
// end is told why the end is not stored, and it lands once there is room.
TEST_F(RunEndKept, ACreateThatFindsTooLittleRoomAnswersTheEndItCouldNotStore) {
  // Its catalog size asks for more room than the disk has.
  add_asset("huge", {.type = 1, .size = 1'000'000'000'000'000});
  let_go_of_profile();
  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  ASSERT_FALSE(ask(q, "initialize_app", "{}").find("err"));
  const std::string request = R"({"request":{"assetIds":["huge"],"batchSize":1}})";
  const fs::path log = path_.string() + "-wal";
  // Unbroken creates of the same kind: the second tells how far one makes the log grow.
  std::uintmax_t grown = 0;
  for (int round = 0; round < 2; ++round) {
    const std::uintmax_t before = fs::file_size(log);
    const json::Value unbroken = ask(q, "create_automation_job", request);
    ASSERT_EQ(member_text(unbroken.find("ok") ? *unbroken.find("ok") : unbroken, "state"), R"("insufficient_space")");
    grown = fs::file_size(log) - before;
  }
  ASSERT_GT(grown, 0u);
  ASSERT_TRUE(test::limit_file_size(q.pid(), fs::file_size(log) + grown - 1));

  std::vector<json::Value> events;
  q.send(fmt::format(R"({{"id":{},"cmd":"create_automation_job","args":{}}})", ++call_id_, request));
  const std::string reply = q.reply_to(call_id_, [&](const std::string& line) {
    Result<json::Value> event = json::parse_json_value(line);
    if (event && member_text(*event, "event") == R"("automation-preparation-event")")
      events.push_back(*event->find("payload"));
  });
  Result<json::Value> answered = json::parse_json_value(reply);
  ASSERT_TRUE(answered && answered->find("ok")) << reply;
  const json::Value& job = *answered->find("ok");
  EXPECT_EQ(member_text(job, "state"), R"("insufficient_space")");
  const std::string error = member_text(job, "error");
  EXPECT_TRUE(error.starts_with(R"("quillet:automationInsufficientSpace|available=)")) << error;
  ASSERT_EQ(events.size(), 2u);
  const json::Value& told = events[0];
  EXPECT_EQ(member_text(told, "type"), R"("automation_job_end_not_saved")");
  EXPECT_EQ(member_text(told, "jobId"), member_text(job, "id"));
  EXPECT_EQ(member_text(told, "state"), R"("insufficient_space")");
  EXPECT_EQ(member_text(told, "error"), error);
  EXPECT_NE(member_text(told, "message").find("File too large"), std::string::npos) << json::write_compact(told);
  EXPECT_EQ(json::write_compact(events[1]),
            fmt::format(R"({{"jobId":{},"state":"insufficient_space","message":{}}})", member_text(job, "id"), error));
  const std::string job_args = fmt::format(R"({{"jobId":{}}})", member_text(job, "id"));
  EXPECT_EQ(member_text(*ask(q, "get_automation_job", job_args).find("ok"), "state"), R"("preparing")");

  json::Value stored;
  ASSERT_NO_FATAL_FAILURE(read_job_once_there_is_room(q, job_args, stored));
  EXPECT_EQ(member_text(stored, "state"), R"("insufficient_space")");
  EXPECT_EQ(member_text(stored, "error"), error);
  // Nothing was left registered: the next create is taken at once.
  EXPECT_EQ(member_text(*ask(q, "create_automation_job", request).find("ok"), "state"), R"("insufficient_space")");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A metadata job whose connector answered both items, while the catalog refuses a
// write of the validation that follows the run's end for a moment (the job's
// "validated" state, or the items' validated rows): a refusal is no verdict on the
// answers. The end is kept at "awaiting_validation" and told so, the items wait
// "ready"; once the refusal has passed, the validation lands with the end, without
// a restart: the job reads as its answers say, each item with its answer, told
// once as not saved and once as saved.
TEST_F(RunEndKept, AValidationTheCatalogRefusesForAMomentLandsAsTheAnswersSay) {
  struct Case {
    const char* name;
    const char* job_id;
    const char* refusal;  // the trigger's event and condition
  };
  const std::vector<Case> cases{
      {"the job's validated state", "8e0a2c4d-6f8b-4e0a-9c4d-6f8b0a2c4e6a",
       "BEFORE UPDATE OF state ON automation_jobs WHEN NEW.state = 'validated'"},
      {"the items' validated rows", "9f1b3d5e-7a9c-4f1b-8d5e-7a9c1b3d5f7b",
       "BEFORE UPDATE ON automation_job_items WHEN NEW.state = 'validated'"},
  };
  std::map<std::string, fs::path> folders;
  for (const Case& c : cases) folders[c.job_id] = prepare_answered_job(c.job_id);
  const fs::path catalog_path = services().profile().catalog_path();
  let_go_of_profile();
  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToldOfJob told{c.job_id, {}};
    const auto collect = [&](const std::string& line) { told.note(line); };
    const auto call = [&](std::string_view cmd, const std::string& args) {
      const int id = ++call_id_;
      q.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
      Result<json::Value> reply = json::parse_json_value(q.reply_to(id, collect));
      const json::Value* ok = reply ? reply->find("ok") : nullptr;
      return ok ? *ok : json::Value();
    };
    // Reads on until `done` (a minute at most).
    const auto read_until = [&](const std::function<bool()>& done) {
      while (!done())
        if (const std::optional<std::string> line = q.line(60s)) collect(*line);
        else return false;
      return true;
    };
    const std::string job_args = fmt::format(R"({{"jobId":"{}"}})", c.job_id);
    // The job's state, and each item's state and answered title.
    const auto shown = [&] {
      const json::Value job = call("get_automation_job", job_args);
      std::string out = member_text(job, "state");
      if (const json::Value* items = job.find("items"); items && items->is_array())
        for (const json::Value& item : items->as_array()) {
          const json::Value* result = item.find("result");
          out += " " + member_text(item, "state") + ":" +
                 (result && result->is_object() ? member_text(*result, "title") : "none");
        }
      return out;
    };

    ASSERT_TRUE(call("start_automation_job", job_args).find("active"));
    ASSERT_TRUE(read_until([&] { return told.count("test_waiting_to_end") > 0; })) << "the run never got to its end";
    {
      db::Connection db = db::testing::open_db(catalog_path);
      db::testing::exec_ok(db, fmt::format("CREATE TRIGGER refuse_validation {} "
                                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                           c.refusal));
    }
    test::write_text(folders[c.job_id] / "go", "");
    ASSERT_TRUE(read_until([&] { return told.count("process_exit") > 0; })) << "the run never ended";
    ASSERT_EQ(told.count("automation_job_end_not_saved"), 1u) << shown();
    const json::Value& unsaved = told.by_type["automation_job_end_not_saved"].front();
    EXPECT_EQ(member_text(unsaved, "state"), R"("awaiting_validation")");
    EXPECT_EQ(member_text(unsaved, "error"), "null");
    EXPECT_NE(member_text(unsaved, "message").find("database or disk is full"), std::string::npos)
        << json::write_compact(unsaved);
    EXPECT_EQ(shown(), R"("awaiting_validation" "ready":none "ready":none)");
    EXPECT_EQ(told.count("automation_job_end_saved"), 0u);

    {
      db::Connection db = db::testing::open_db(catalog_path);
      db::testing::exec_ok(db, "DROP TRIGGER refuse_validation");
    }
    ASSERT_TRUE(read_until([&] { return told.count("automation_job_end_saved") > 0; }))
        << "no word of the kept end's landing";
    EXPECT_EQ(member_text(told.by_type["automation_job_end_saved"].front(), "state"), R"("validated")");
    EXPECT_EQ(shown(), R"("validated" "validated":"Harbour at dawn" "validated":"Harbour at dawn")");
    std::string status;
    EXPECT_TRUE(test::wait_until(
        [&] {
          status = member_text(call("get_automation_runner_status", "{}"), "state");
          return status == R"("validated")";
        },
        10s))
        << status;
    EXPECT_EQ(told.count("automation_job_end_not_saved"), 1u);
    EXPECT_EQ(told.count("automation_job_end_saved"), 1u);
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
