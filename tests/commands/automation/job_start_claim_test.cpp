// A metadata job's start claims the job for its run: the items its last run
// answered go back to "ready", those answers go, and the job reads "starting".
// The real program over its standard streams, with that claim refused by the
// catalog or cut by a kill, on a job that holds a paid-for result: the job is left
// exactly as it stood (state, error, items, result, answers file), or it is
// claimed whole.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

constexpr const char* kClaimedJob = "2c4e6a8b-0d1f-4a3c-9e5b-7d9f1b3c5e7a";
constexpr const char* kPaidAsset = "3d5f7b9c-1e2a-4b4d-8f6c-8e0a2c4d6f8b";
constexpr const char* kMissedAsset = "4e6a8c0d-2f3b-4c5e-9a7d-9f1b3d5e7a9c";
// What the last run's answer gave: a result for the first item, none for the second.
constexpr const char* kPaidResult =
    R"({"filename":"QL-AI-PAID","title":"Paid title","description":"Paid description","keywords":["paid","answer"]})";
constexpr const char* kMissedError = "quillet:automationResultMissingToken|missed.jpg";
constexpr const char* kAnswers =
    R"({"type":"gemini_response","response":"{\"rows\":[[\"QL-AI-PAID\",\"Paid title\",)"
    R"(\"Paid description\",[\"paid\",\"answer\"]]]}"})"
    "\n";
constexpr const char* kInterrupted = "Automation run was interrupted when Quillet stopped.";

// Runs until its host is gone.
constexpr const char* kClaimedConnector = R"JS(
export async function run({ emit }) {
  process.stdin.on('end', () => process.exit(0));
  emit({ type: 'working' });
  await new Promise(() => setInterval(() => {}, 1000));
}
)JS";

class JobStartClaim : public quillet::testing::AutomationJobProgramFixture {
 protected:
  JobStartClaim() : AutomationJobProgramFixture(kClaimedJob, ResultShown::whole) {}

  void SetUp() override {
    AutomationJobProgramFixture::SetUp();
    const std::map<std::string, std::string> files{{"main.mjs", kClaimedConnector}};
    connectors::test::place_active_connector(services(), connectors::test::metadata_manifest("claimed", "1.0.0", files),
                                             files);
    add_asset(kPaidAsset);
    add_asset(kMissedAsset);
    test::write_text(job_folder_ / "job.json", R"({"tokens":[]})");
    place_job(db_);
  }

  // The job as its last run's validation left it, with the answers that run wrote.
  void place_job(db::Connection& c) {
    db::testing::exec_ok(c, fmt::format("DELETE FROM automation_job_items WHERE job_id='{0}'; "
                                        "DELETE FROM automation_jobs WHERE id='{0}'",
                                        kClaimedJob));
    const std::string stamp = "2025-01-01T00:00:00+00:00";
    db::testing::add_automation_job(c, kClaimedJob,
                                    {.state = "validated_with_errors", .connector = "claimed",
                                     .connector_version = "1.0.0", .error = kMissedError, .created = stamp,
                                     .updated = stamp});
    struct Item {
      const char* asset;
      const char* file;
      const char* token;
      const char* state;
      std::optional<std::string> result;
      std::optional<std::string> error;
    };
    for (const Item& item : {Item{kPaidAsset, "paid.jpg", "QL-AI-PAID", "validated", kPaidResult, std::nullopt},
                             Item{kMissedAsset, "missed.jpg", "QL-AI-MISSED", "validation_failed", std::nullopt,
                                  kMissedError}}) {
      const fs::path proxy = proxies_ / (std::string(item.asset) + ".jpg");
      test::write_text(proxy, "jpeg");
      db::testing::add_automation_job_item(c, kClaimedJob, std::string(item.asset) + "-item",
                                           {.state = item.state,
                                            .asset = item.asset,
                                            .file_name = item.file,
                                            .token = item.token,
                                            .proxy = proxy.string(),
                                            .result = item.result,
                                            .error = item.error,
                                            .created = stamp,
                                            .updated = stamp});
    }
    test::write_text(answers_path(), kAnswers);
  }
  fs::path answers_path() const { return job_folder_ / "result.ndjson"; }
};

// The claim's catalog write refused for a moment, at the job's "starting" mark or
// at its items' reset: the start answers the refusal and the job is left as it
// stood, its answers file too, so that validating it again once the refusal has
// passed finds the paid-for result where it was and turns nothing
// "validation_failed".
TEST_F(JobStartClaim, AClaimTheCatalogRefusesLeavesTheJobAndItsAnswersAsTheyStood) {
  struct Case {
    const char* name;
    const char* table;
    const char* when;
  };
  const std::vector<Case> cases{
      {"the job's starting mark", "automation_jobs", "NEW.state='starting'"},
      {"the items' reset", "automation_job_items", "NEW.state='ready'"},
  };
  let_go_of_profile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      db::Connection db = catalog();
      place_job(db);
    }
    quillet::testing::Child q = program();
    ASSERT_TRUE(q.started());
    const std::string before = job_shown(q);
    {
      db::Connection db = catalog();
      db::testing::exec_ok(db, fmt::format("CREATE TRIGGER refuse_claim BEFORE UPDATE ON {} WHEN {} "
                                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                           c.table, c.when));
    }
    const std::string started = ask(q, "start_automation_job", job_args());
    EXPECT_NE(quillet::testing::member_of(started, {"err"}).find("database or disk is full"), std::string::npos)
        << started;
    EXPECT_EQ(job_shown(q), before);
    EXPECT_EQ(test::read_text(answers_path()), kAnswers);
    {
      db::Connection db = catalog();
      db::testing::exec_ok(db, "DROP TRIGGER refuse_claim");
    }
    EXPECT_NE(quillet::testing::member_of(ask(q, "validate_automation_job", job_args()), {"ok"}), "<absent>");
    EXPECT_EQ(job_shown(q), before);
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }
}

// The program killed at moments of a start, from its check of Node to its
// connector's launch, the claim's write made slow so that kills land inside it
// too; then started again. The job is either as it stood, answers file included,
// or claimed: its run failed as interrupted, no item holding a result. Never its
// items reset under its old state.
TEST_F(JobStartClaim, AStartKilledAnywhereLeavesTheJobAsItStoodOrClaimedWhole) {
  // About a second of work in the job's "starting" write: a sum over 200^3 rows.
  const std::string rows = "json_each('[' || substr(replace(hex(zeroblob(200)), '00', '0,'), 1, 399) || ']')";
  const std::string slow_claim = fmt::format(
      "CREATE TRIGGER slow_claim BEFORE UPDATE ON automation_jobs WHEN NEW.state='starting' "
      "BEGIN SELECT sum(a.key + b.key + c.key) FROM {0} a, {0} b, {0} c; END",
      rows);
  const fs::path checked = files_.path() / "node-checked";
  const fs::path node = media::test::write_script(
      files_.path() / "marking-node",
      fmt::format("[ \"$1\" = --version ] && touch '{}'\nexec '{}' \"$@\"", checked.string(),
                  media::test::tool_path("node").string()));
  let_go_of_profile();

  int untouched = 0;
  int claimed = 0;
  for (const auto delay : {0ms, 5ms, 15ms, 40ms, 100ms, 250ms, 600ms, 1200ms}) {
    SCOPED_TRACE(fmt::format("killed {} ms after the check of Node", delay.count()));
    fs::remove(checked);
    std::string before;
    {
      quillet::testing::Child q = program({{"QUILLET_NODE_PATH", node.string()}});
      ASSERT_TRUE(q.started());
      before = job_shown(q);
      {
        db::Connection db = catalog();
        db::testing::exec_ok(db, slow_claim);
      }
      q.send(fmt::format(R"({{"id":{},"cmd":"start_automation_job","args":{}}})", ++call_id_, job_args()));
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(checked); }, 30s)) << "the start never checked Node";
      std::this_thread::sleep_for(delay);
      ::kill(q.pid(), SIGKILL);
      q.wait();
    }
    {
      db::Connection db = catalog();
      db::testing::exec_ok(db, "DROP TRIGGER slow_claim");
    }

    quillet::testing::Child again = program();
    ASSERT_TRUE(again.started());
    EXPECT_EQ(quillet::testing::member_of(ask(again, "initialize_app", "{}"), {"err"}), "<absent>");
    const std::string after = job_shown(again);
    if (after.starts_with(R"("validated_with_errors")")) {
      ++untouched;
      EXPECT_EQ(after, before);
      EXPECT_EQ(test::read_text(answers_path()), kAnswers);
    } else {
      ++claimed;
      const std::string failed = fmt::format(R"("failed" "{}")", kInterrupted);
      const std::string failed_item = fmt::format(R"("failed" null "{}")", kInterrupted);
      EXPECT_EQ(after, failed + "\n" + failed_item + "\n" + failed_item);
    }
    again.close_stdin();
    EXPECT_EQ(again.wait(), 0);
    db::Connection db = catalog();
    place_job(db);
  }
  // Which kills fell before the claim and which after it is the machine's; the
  // record tells.
  RecordProperty("untouched", untouched);
  RecordProperty("claimed", claimed);
}

}  // namespace
}  // namespace quillet
