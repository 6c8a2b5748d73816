// A metadata job whose connector (real Node) answered and exited 0 while the
// catalog refused the job's end (a trigger placed from outside), then the end of
// the program's input or a kill: the next start lands the job as its answers say,
// validated. A run killed before its connector exited is interrupted as before,
// though its answers are already written. The real program over its standard
// streams, started anew on the same profile.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/automation/automation_job_program_fixture.h"
#include "connectors/package_fixture.h"
#include "db/db_test_support.h"
#include "db/job_rows.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExitedJob = "7c9e1b3d-5f7a-4c9e-8b3d-5f7a9c1e3b5d";
constexpr const char* kInterrupted = "Automation run was interrupted when Quillet stopped.";

// Answers the tokens its job names to answer (all, unless it says), says so,
// then exits 0 once the test has left a file "go" beside the job file (or once
// its host is gone).
constexpr const char* kAnsweringConnector = R"JS(
import { readFile, writeFile, access } from 'node:fs/promises';
import { dirname, join } from 'node:path';
export async function run({ jobPath, emit }) {
  process.stdin.on('end', () => process.exit(0));
  const job = JSON.parse(await readFile(jobPath, 'utf8'));
  const rows = (job.answer ?? job.tokens).map((t) => [t, `Title ${t}`, `About ${t}`, ['sea', 'sky']]);
  await writeFile(join(dirname(jobPath), 'result.ndjson'),
                  JSON.stringify({ type: 'gemini_response', response: JSON.stringify({ rows }) }) + '\n');
  emit({ type: 'test_answered' });
  for (;;) {
    try { await access(join(dirname(jobPath), 'go')); break; } catch { await new Promise((r) => setTimeout(r, 20)); }
  }
}
)JS";

class ExitedRunStart : public quillet::testing::AutomationJobProgramFixture {
 protected:
  ExitedRunStart() : AutomationJobProgramFixture(kExitedJob, ResultShown::title) {}

  void SetUp() override {
    AutomationJobProgramFixture::SetUp();
    const std::map<std::string, std::string> files{{"main.mjs", kAnsweringConnector}};
    connectors::test::place_active_connector(
        services(), connectors::test::metadata_manifest("answering", "1.0.0", files), files);
    for (const char* asset : {"sea", "sky"}) add_asset(asset);
    let_go_of_profile();
  }

  // The job prepared to run, its folder as preparation leaves it: two items with
  // their proxies.
  void place_job() {
    fs::remove_all(job_folder_);
    write_job_file("");
    db::Connection c = catalog();
    db::testing::exec_ok(c, fmt::format("DELETE FROM automation_job_items WHERE job_id='{0}'; "
                                        "DELETE FROM automation_jobs WHERE id='{0}'",
                                        kExitedJob));
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(
        c, kExitedJob, {.connector = "answering", .connector_version = "1.0.0", .created = stamp, .updated = stamp});
    for (const auto& [asset, token] : {std::pair<std::string, std::string>{"sea", "QL-AI-SEA"}, {"sky", "QL-AI-SKY"}}) {
      const fs::path proxy = proxies_ / (asset + ".jpg");
      test::write_text(proxy, "jpeg");
      db::testing::add_automation_job_item(c, kExitedJob, asset + "-item",
                                           {.asset = asset, .file_name = asset + ".jpg", .token = token,
                                            .proxy = proxy.string(), .created = stamp, .updated = stamp});
    }
  }
  // job.json of the two tokens, with the members `extra`.
  void write_job_file(std::string_view extra) {
    test::write_text(job_folder_ / "job.json", fmt::format(R"({{"tokens":["QL-AI-SEA","QL-AI-SKY"]{}}})", extra));
  }
  // The next runner payload of `type`; none once the run has ended without one.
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
};

TEST_F(ExitedRunStart, AJobWhoseConnectorExitedLandsAtTheNextStartAsItsAnswersSay) {
  struct Case {
    const char* name;
    bool connector_exits;  // before the program's end
    bool killed;           // else its input ends
    bool run_before;       // an earlier run of the job ended as it should, in the same program
  };
  const std::string validated = "\"validated\" null\n"
                                "\"validated\" \"Title QL-AI-SEA\" null\n"
                                "\"validated\" \"Title QL-AI-SKY\" null";
  const std::string interrupted = fmt::format("\"failed\" \"{0}\"\n\"failed\" null \"{0}\"\n\"failed\" null \"{0}\"",
                                              kInterrupted);
  const std::vector<Case> cases{
      {"its end refused, then the end of input", true, false, false},
      {"its end refused, then a kill", true, true, false},
      {"a kill before the connector exited, its answers written", false, true, false},
      {"a kill before the connector exited, after a run whose connector had", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place_job();
    {
      quillet::testing::Child q = program();
      ASSERT_TRUE(q.started());
      ASSERT_EQ(quillet::testing::member_of(ask(q, "initialize_app"), {"err"}), "<absent>");
      if (c.run_before) {
        // One answer of two: the job can run again.
        write_job_file(R"(,"answer":["QL-AI-SEA"])");
        test::write_text(job_folder_ / "go", "");
        ASSERT_EQ(quillet::testing::member_of(ask(q, "start_automation_job", job_args()), {"err"}), "<absent>");
        ASSERT_TRUE(test::wait_until([&] { return job_shown(q).starts_with(R"("validated_with_errors")"); }, 30s))
            << job_shown(q);
        fs::remove(job_folder_ / "go");
        write_job_file("");
      }
      {
        db::Connection db = catalog();
        db::testing::exec_ok(db,
                             "CREATE TRIGGER refuse_end BEFORE UPDATE ON automation_jobs "
                             "WHEN NEW.state='awaiting_validation' "
                             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      }
      const std::string started = ask(q, "start_automation_job", job_args());
      ASSERT_EQ(quillet::testing::member_of(started, {"err"}), "<absent>") << started;
      ASSERT_TRUE(runner_payload(q, "test_answered")) << "the connector never answered";
      if (c.connector_exits) {
        test::write_text(job_folder_ / "go", "");
        const std::optional<json::Value> told = runner_payload(q, "automation_job_end_not_saved");
        ASSERT_TRUE(told) << "no word of the end that was not stored";
        EXPECT_EQ(json::write_compact(*told->find("state")), R"("awaiting_validation")");
      }
      if (c.killed) {
        ::kill(q.pid(), SIGKILL);
        q.wait();
      } else {
        q.close_stdin();
        EXPECT_EQ(q.wait(5s), 0) << "the program did not leave within five seconds of the end of its input";
      }
    }
    {
      db::Connection db = catalog();
      db::testing::exec_ok(db, "DROP TRIGGER refuse_end");
    }
    quillet::testing::Child again = program();
    ASSERT_TRUE(again.started());
    EXPECT_EQ(quillet::testing::member_of(ask(again, "initialize_app"), {"err"}), "<absent>");
    EXPECT_EQ(job_shown(again), c.connector_exits ? validated : interrupted);
    again.close_stdin();
    EXPECT_EQ(again.wait(), 0);
  }
}

// A stop inside the validation that follows such an end (the end landed, the
// validation's write not): the next start validates the job as the run would have.
TEST_F(ExitedRunStart, AJobAStopLeftAwaitingItsValidationIsValidatedAtTheNextStart) {
  place_job();
  {
    db::Connection db = catalog();
    db::testing::exec_ok(db, fmt::format("UPDATE automation_jobs SET state='awaiting_validation' WHERE id='{}'",
                                         kExitedJob));
  }
  test::write_text(job_folder_ / "result.ndjson",
                   R"({"type":"gemini_response","response":"{\"rows\":[[\"QL-AI-SKY\",\"Title QL-AI-SKY\",)"
                   R"(\"About the sky\",[\"sky\"]]]}"})"
                   "\n");
  quillet::testing::Child q = program();
  ASSERT_TRUE(q.started());
  EXPECT_EQ(quillet::testing::member_of(ask(q, "initialize_app"), {"err"}), "<absent>");
  EXPECT_EQ(job_shown(q), "\"validated_with_errors\" \"quillet:automationResultMissingToken|sea.jpg\"\n"
                          "\"validation_failed\" null \"quillet:automationResultMissingToken|sea.jpg\"\n"
                          "\"validated\" \"Title QL-AI-SKY\" null");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
