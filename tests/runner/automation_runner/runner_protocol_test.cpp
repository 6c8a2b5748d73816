#include "runner/automation_runner/runner_protocol.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runner/automation_runner/runner_protocol_support.h"
#include "ai/gemini_runs/browser_batch.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/job_rows.h"
#include "lib/errors.h"

namespace quillet::runner::automation_runner {
namespace {

using db::testing::exec_ok;
using db::testing::ok;
using db::testing::rows_of;
using db::testing::text_of;
using testing::kRequestId;

TEST(ClipConnectorText, FirstLineTrimmedAndCutByCharacters) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_line;
  for (int i = 0; i < 1500; ++i) long_line += e_acute;
  std::string cut;
  for (int i = 0; i < 1000; ++i) cut += e_acute;
  struct Case {
    std::string text;
    std::string clipped;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"  plain  ", "plain"},
           {"first \r\nsecond\nthird", "first"},
           {"\r\nonly later", ""},
           {"a\rb", "a\rb"},  // a lone CR is no line break
           {"\t\u00a0spaced\u3000\n", "spaced"},
           {long_line + "\nmore", cut},
           {"  " + long_line, cut},
       }) {
    EXPECT_EQ(clip_connector_text(c.text), c.clipped) << c.text.substr(0, 40);
  }
}

// An owner of unowned runs that notes each message as the keyword sources' and
// Motion Array's logs would take it.
class HeardBy final : public RunOwner {
 public:
  HeardBy(testing::ProtocolLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  void hear_message(const RunMessage& m) override {
    if (name_ == "parse")
      log_.add(fmt::format("parse {} {} {} {}", m.job_id, json::write_compact(m.message),
                           m.lane_label.value_or("<none>"), m.mode == RunMode::keyword_candidates));
    else
      log_.add(fmt::format("motionarray {} {} {} {} {}", m.job_id, m.level, m.type, m.text.value_or("<none>"),
                           m.lane_label.value_or("<none>")));
  }

 private:
  testing::ProtocolLog& log_;
  std::string name_;
};

// The delivery side's owner whose commits are noted and answered by the test.
class CommitNoting final : public RunOwner {
 public:
  CommitNoting(std::shared_ptr<RunOwner> rows, std::string job_id, testing::ProtocolLog& log,
               const Result<std::string>& answer)
      : rows_(std::move(rows)), job_id_(std::move(job_id)), log_(log), answer_(answer) {}
  void record_message(const AutomationRunnerStatus& status, std::string_view type,
                      const json::Value& message) override {
    rows_->record_message(status, type, message);
  }
  Result<std::string> commit_item(const json::Value& item) override {
    log_.add(fmt::format("apply {} {}", job_id_, json::write_compact(item)));
    return answer_;
  }

 private:
  std::shared_ptr<RunOwner> rows_;
  std::string job_id_;
  testing::ProtocolLog& log_;
  const Result<std::string>& answer_;
};

class RunnerProtocolTest : public testing::RunnerProtocolFixture {
 protected:
  void SetUp() override {
    RunnerProtocolFixture::SetUp();
    db::testing::add_automation_job(db_, "job-1",
                                    {.state = "queued", .connector = "fixture", .created = "t0", .updated = "t0"});
  }
  // The runs the AI side starts without an owner reach a keyword-run log and a
  // Motion Array log that note what they hear, then the Gemini runs' own.
  RunOwners unowned_run_owners() override {
    return {std::make_shared<HeardBy>(log, "parse"), std::make_shared<HeardBy>(log, "motionarray"),
            std::make_shared<ai::gemini_runs::GeminiWebConnectorRuns>(services())};
  }
  // A delivery run's items are committed by a stand-in that notes them and gives
  // `receipt_answer`; its rows are the delivery side's own.
  std::shared_ptr<RunOwner> owner_for(RunMode mode, const std::optional<std::string>& job_id) override {
    std::shared_ptr<RunOwner> real = RunnerProtocolFixture::owner_for(mode, job_id);
    if (mode != RunMode::destination_run || !real) return real;
    return std::make_shared<CommitNoting>(std::move(real), *job_id, log, receipt_answer);
  }
  std::string job_row() { return text_of(db_, "SELECT state FROM automation_jobs WHERE id='job-1'"); }
  // "<type>|<message or null>" of each forwarded payload.
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    for (const std::string& event : log.with("automation-runner-event ")) {
      const json::Value payload = *json::parse_json_value(event)->find("payload");
      const json::Value* type = payload.find("type");
      const json::Value* message = payload.find("message");
      out.push_back((type ? json::write_compact(*type) : "-") + "|" + (message ? json::write_compact(*message) : "-"));
    }
    return out;
  }

  Result<std::string> receipt_answer = std::string("a1");
};

TEST_F(RunnerProtocolTest, MessagesOfAGoneOrInactiveRunAreDropped) {
  feed("gone", R"({"type":"runner_ready","message":"hello"})");
  add_run("idle", "job", "job-1", [](RunnerProcess& p) { p.status.active = false; });
  feed("idle", R"({"type":"resumed","message":"hello"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(status_of("idle")->state, "starting");
  EXPECT_EQ(status_of("idle")->message, std::nullopt);
  EXPECT_EQ(job_row(), "queued");
}

TEST_F(RunnerProtocolTest, JobRunStatusFollowsEveryMessageButTheJobRowOnlyThree) {
  add_run("k", "job", "job-1");
  struct Step {
    std::string type;
    std::string status;
    std::string row;
  };
  for (const Step& s : std::vector<Step>{
           {"runner_ready", "running", "queued"},
           {"manual_action_required", "waiting_for_user", "queued"},
           {"resumed", "running", "running"},
           {"manual_action", "waiting_for_user", "waiting_for_user"},
           {"login_ready", "running", "running"},
           {"cancel_acknowledged", "cancelling", "running"},
           {"progress", "cancelling", "running"},
           {"resumed", "running", "running"},
           {"cancelled", "cancelling", "running"},
           {"connector_done", "finishing", "running"},
           {"connector_error", "finishing", "running"},
       }) {
    feed("k", fmt::format(R"({{"type":"{}"}})", s.type));
    EXPECT_EQ(status_of("k")->state, s.status) << s.type;
    EXPECT_EQ(job_row(), s.row) << s.type;
  }
  EXPECT_EQ(log.lines().size(), 11u);
  EXPECT_EQ(log.lines().front(),
            R"(automation-runner-event {"jobId":"job-1","connectorId":"fixture","connectorVersion":"1.0.0",)"
            R"("mode":"job","payload":{"type":"runner_ready"}})");
}

// The host's cancel can reach a run before the connector's first messages: those
// late messages leave it cancelling.
TEST_F(RunnerProtocolTest, AHostCancelIsNotUndoneByLateMessages) {
  add_run("k", "job", "job-1", [](RunnerProcess& p) {
    p.cancel_requested = true;
    p.status.state = "cancelling";
  });
  for (const std::string type : {"runner_ready", "manual_action_required", "resumed", "connector_done"}) {
    feed("k", fmt::format(R"({{"type":"{}"}})", type));
    EXPECT_EQ(status_of("k")->state, "cancelling") << type;
  }
}

TEST_F(RunnerProtocolTest, ConnectorTextIsClippedWhereverItIsKept) {
  add_run("k", "job", "job-1");
  feed("k", R"({"type":"log","message":"  first line  \r\nsecond\nthird","level":"warn","extra":[1]})");
  EXPECT_EQ(status_of("k")->message, "first line");
  feed("k", R"({"type":"connector_event"})");  // no text: the last one stays
  EXPECT_EQ(status_of("k")->message, "first line");
  feed("k", R"({"type":"connector_event","message":7})");
  EXPECT_EQ(status_of("k")->message, "first line");
  feed("k", R"({"type":"log","message":" \n"})");  // an empty text replaces it
  EXPECT_EQ(status_of("k")->message, "");
  feed("k", R"({"type":5,"message":"typed oddly"})");
  feed("k", R"(["not","an","object"])");
  EXPECT_EQ(status_of("k")->state, "starting");
  EXPECT_EQ(forwarded(), (std::vector<std::string>{R"("log"|"first line")", R"("connector_event"|-)",
                                                   R"("connector_event"|7)", R"("log"|"")",
                                                   R"(5|"typed oddly")", "-|-"}));
  EXPECT_NE(log.lines().front().find(R"("level":"warn","extra":[1])"), std::string::npos);
}

TEST_F(RunnerProtocolTest, DeliveryRunMovesItsJobAndItems) {
  const std::string a500(500, 'a');
  const std::string a501(501, 'b');
  ok(db::insert_destination_job_row(pool(),
                                    db::testing::destination_job("d1", {{a500, "queued"}, {a501, "queued"}})));
  exec_ok(db_, "UPDATE destination_job_items SET remote_upload_id='kept'");
  add_run("k", "destination_run", "d1");
  const std::string u100(100, 'u');
  auto item = [&](const std::string& asset) {
    return text_of(db_, "SELECT state || '|' || ifnull(remote_upload_id,'-') FROM destination_job_items WHERE "
                        "asset_id='" + asset + "'");
  };
  auto job = [&] { return text_of(db_, "SELECT state FROM destination_jobs WHERE id='d1'"); };
  struct Step {
    std::string line;
    std::string job;
    std::string item500;
  };
  for (const Step& s : std::vector<Step>{
           {R"({"type":"runner_ready"})", "running", "queued|kept"},
           {R"({"type":"manual_action_required"})", "waiting_for_user", "queued|kept"},
           {R"({"type":"manual_action"})", "waiting_for_user", "queued|kept"},
           {R"({"type":"resumed"})", "running", "queued|kept"},
           {R"({"type":"destination_upload_started","assetId":")" + a500 + R"(","uploadId":"u1"})", "running",
            "uploading|u1"},
           {R"({"type":"destination_upload_started","assetId":")" + a501 + R"(","uploadId":"u1"})", "running",
            "uploading|u1"},
           {R"({"type":"destination_upload_started","uploadId":"u9"})", "running", "uploading|u1"},
           {R"({"type":"destination_asset_submitted","assetId":")" + a500 + R"(","uploadId":"u2"})", "running",
            "submitted|u1"},
           {R"({"type":"destination_remote_asset_resolved","assetId":")" + a500 + R"(","uploadId":")" + u100 +
                R"("})",
            "running", "remote_resolved|" + u100},
           {R"({"type":"destination_remote_asset_wait","assetId":")" + a500 + R"(","uploadId":")" + u100 + R"(u"})",
            "running", "waiting_remote|" + u100},
           {R"({"type":"destination_asset_failed","assetId":")" + a500 + R"(","message":"Rejected"})", "running",
            "failed|" + u100},
           {R"({"type":"cancelled"})", "running", "failed|" + u100},
       }) {
    feed("k", s.line);
    EXPECT_EQ(job(), s.job) << s.line.substr(0, 60);
    EXPECT_EQ(item(a500), s.item500) << s.line.substr(0, 60);
  }
  EXPECT_EQ(item(a501), "queued|kept");
  EXPECT_EQ(log.with("automation-runner-event ").size(), 12u);  // every one forwarded
  EXPECT_EQ(status_of("k")->state, "cancelling");
}

TEST_F(RunnerProtocolTest, LaneMessagesCarryTheLaneAccountAndReachTheRunLogs) {
  add_run("lane", "browser_session", "job-1");
  {
    auto guard = runner().cell().lock.lock();
    runner().cell().state.lane_accounts["lane"] = LaneAccount{"g1", "Lane One"};
  }
  feed("lane", R"({"type":"progress","message":"Half\nway","level":"warn","account":"spoofed"})");
  const std::string message = R"({"type":"progress","message":"Half","level":"warn","account":"Lane One"})";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "parse job-1 " + message + " Lane One false",
                "motionarray job-1 warn progress Half Lane One",
                R"(gemini-run-event {"jobId":"job-1","level":"warn","type":"browser_progress","message":"Half",)"
                R"("details":)" + message + "}",
                R"(automation-runner-event {"jobId":"job-1","connectorId":"fixture","connectorVersion":"1.0.0",)"
                R"("mode":"browser_session","payload":)" + message + "}",
            }));
  log.clear();
  feed("lane", R"({"type":"tick"})");  // no text: the type stands in for it in the run log
  EXPECT_EQ(log.with("motionarray "), std::vector<std::string>{"job-1 info tick <none> Lane One"});
  EXPECT_EQ(rows_of(db_, "SELECT level, event_type, message, details_json FROM automation_events ORDER BY id"),
            (std::vector<std::string>{"warn|browser_progress|Half|" + message,
                                      R"(info|browser_tick|tick|{"type":"tick","account":"Lane One"})"}));

  // A keyword run: the keyword consumers only, told it is one.
  log.clear();
  add_run("kw", "keyword_candidates", "job-1");
  feed("kw", R"({"type":"getty_item_done","message":"x"})");
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[0], R"(parse job-1 {"type":"getty_item_done","message":"x"} <none> true)");
  EXPECT_EQ(log.with("gemini-run-event ").size(), 0u);
  // Without a job id nobody but the front end hears of it.
  log.clear();
  add_run("nojob", "browser_batch", std::nullopt);
  feed("nojob", R"({"type":"progress"})");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RunnerProtocolTest, OnlyTheHostAnnouncesACommittedItem) {
  add_run("k", "destination_run", "d1");
  feed("k", R"({"type":"destination_item_committed","assetId":"a1","message":"fake"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(status_of("k")->message, std::nullopt);
}

TEST_F(RunnerProtocolTest, QuotaExhaustionSuspendsOnlyTheLanesAccount) {
  for (const std::string id : {"g1", "g2"})
    ok(db::insert_gemini_account(pool(), GeminiAccount{id, "L-" + id, 0, true, std::nullopt, std::nullopt,
                                                       "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  add_run("plain", "browser_batch", "job-1");
  feed("plain", R"({"type":"account_quota_exhausted"})");
  add_run("lane", "browser_session", "job-1");
  {
    auto guard = runner().cell().lock.lock();
    runner().cell().state.lane_accounts["lane"] = LaneAccount{"g2", "Two"};
  }
  feed("lane", R"({"type":"account_quota_exhausted"})");
  EXPECT_EQ(rows_of(db_, "SELECT id, ifnull(suspended_reason,'-') FROM gemini_accounts ORDER BY id"),
            (std::vector<std::string>{"g1|-", "g2|flashLiteFallback"}));
  EXPECT_EQ(log.with("automation-runner-event ").size(), 2u);
}

class IdentityCheckTest : public RunnerProtocolTest {
 protected:
  void SetUp() override {
    RunnerProtocolTest::SetUp();
    exec_ok(db_, "DELETE FROM stock_account_integrations");
    models::StockAccount account;
    account.id = "acc";
    account.destination_id = "shutterstock";
    account.label = "Main";
    account.created_at_utc = account.updated_at_utc = "t0";
    ok(db::insert_stock_account(pool(), account));
  }
  std::string ask(const std::string& key, const std::string& fields) {
    log.clear();
    feed(key, fmt::format(R"({{"type":"identity_verify_request","requestId":"{}"{}}})", kRequestId, fields));
    const std::vector<std::string> sent = log.with("send ");
    EXPECT_EQ(log.lines().size(), sent.size()) << "nothing is forwarded";
    if (sent.empty()) return "<none>";
    const std::string prefix = fmt::format(R"({{"type":"identity_verify_result","requestId":"{}",)", kRequestId);
    EXPECT_TRUE(sent.front().starts_with(prefix)) << sent.front();
    return sent.front().substr(prefix.size());
  }
  std::string stored_key() {
    const auto identity = ok(db::load_account_identity(pool(), "acc"));
    return identity ? identity->remote_account_key : "<none>";
  }
};

TEST_F(IdentityCheckTest, FirstKeyRecordedThenOnlyThatKeyMatches) {
  add_run("k", "destination_run", "d1", [](RunnerProcess& p) { p.account_id = "acc"; });
  const std::string invalid = R"("ok":false,"error":"quillet:automationIdentityCheckInvalid"})";
  struct Step {
    std::string fields;
    std::string answer;
    std::string stored;
  };
  for (const Step& s : std::vector<Step>{
           {R"(,"remoteAccountKey":")" + std::string(501, 'k') + "\"", invalid, "<none>"},
           {R"(,"remoteAccountKey":"")", invalid, "<none>"},
           {R"(,"remoteAccountKey":42)", invalid, "<none>"},
           // A blank first key cannot be recorded, so it must not pass either.
           {R"(,"remoteAccountKey":"   ")", R"("ok":false,"error":"quillet:destinationAccountIdentityInvalid"})",
            "<none>"},
           {R"(,"remoteAccountKey":" user-1 ","remoteAccountLabel":"Jane")", R"("ok":true,"result":{"matches":true}})",
            "user-1"},
           {R"(,"remoteAccountKey":"user-1")", R"("ok":true,"result":{"matches":true}})", "user-1"},
           {R"(,"remoteAccountKey":"\tuser-1  ")", R"("ok":true,"result":{"matches":true}})", "user-1"},
           {R"(,"remoteAccountKey":"user-2")", R"("ok":true,"result":{"matches":false}})", "user-1"},
           {R"(,"remoteAccountKey":"USER-1")", R"("ok":true,"result":{"matches":false}})", "user-1"},
       }) {
    EXPECT_EQ(ask("k", s.fields), s.answer) << s.fields.substr(0, 40);
    EXPECT_EQ(stored_key(), s.stored) << s.fields.substr(0, 40);
  }
  EXPECT_EQ(text_of(db_, "SELECT connector_id || '|' || remote_account_label FROM stock_account_integrations"),
            "fixture|Jane");

  log.clear();
  feed("k", R"({"type":"identity_verify_request","requestId":"req-1","remoteAccountKey":"user-1"})");
  feed("k", R"({"type":"identity_verify_request","remoteAccountKey":"user-1"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(IdentityCheckTest, RunsThatCannotRecordAnIdentityAreRefused) {
  add_run("no-account", "destination_run", "d1");
  EXPECT_EQ(ask("no-account", R"(,"remoteAccountKey":"user-1")"),
            R"("ok":false,"error":"quillet:automationIdentityCheckInvalid"})");
  // An account deleted meanwhile: recording fails, so the first key is no match.
  add_run("gone", "destination_run", "d1", [](RunnerProcess& p) { p.account_id = "gone"; });
  EXPECT_EQ(ask("gone", R"(,"remoteAccountKey":"user-1")"),
            R"("ok":false,"error":"quillet:destinationAccountNotFound"})");
  EXPECT_EQ(stored_key(), "<none>");
}

TEST_F(IdentityCheckTest, ObservedIdentityIsStoredWithTheRunsConnector) {
  add_run("no-connector", "login", std::nullopt, [](RunnerProcess& p) {
    p.account_id = "acc";
    p.status.connector_id.reset();
  });
  feed("no-connector", R"({"type":"account_identity_observed","remoteAccountKey":"seen-0"})");
  EXPECT_EQ(stored_key(), "<none>");
  add_run("k", "login", std::nullopt, [](RunnerProcess& p) { p.account_id = "acc"; });
  feed("k", R"({"type":"account_identity_observed","remoteAccountKey":7})");
  EXPECT_EQ(stored_key(), "<none>");
  feed("k", R"({"type":"account_identity_observed","remoteAccountKey":" seen-1 ","remoteAccountLabel":" Jo "})");
  feed("k", R"({"type":"account_identity_observed","remoteAccountKey":"seen-2","remoteAccountLabel":3})");
  EXPECT_EQ(rows_of(db_, "SELECT connector_id, remote_account_key, remote_account_label "
                         "FROM stock_account_integrations"),
            std::vector<std::string>{"fixture|seen-2|"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{});  // never forwarded, never answered

  // A delivery run signed in elsewhere does not rebind the account; its own key refreshes.
  add_run("d", "destination_run", "d1", [](RunnerProcess& p) { p.account_id = "acc"; });
  feed("d", R"({"type":"account_identity_observed","remoteAccountKey":"someone-else"})");
  EXPECT_EQ(stored_key(), "seen-2");
  feed("d", R"({"type":"account_identity_observed","remoteAccountKey":"seen-2","remoteAccountLabel":"Jo"})");
  EXPECT_EQ(rows_of(db_, "SELECT remote_account_key, remote_account_label FROM stock_account_integrations"),
            std::vector<std::string>{"seen-2|Jo"});
}

TEST_F(RunnerProtocolTest, CommitIsAnsweredAfterTheReceiptAndItsEvent) {
  add_run("k", "destination_run", "d1");
  feed("k", R"({"type":"destination_commit_request","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21",)"
            R"("item":{"assetId":"a1","state":"uploaded"}})");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(apply d1 {"assetId":"a1","state":"uploaded"})",
                R"(automation-runner-event {"jobId":"d1","connectorId":"fixture","connectorVersion":"1.0.0",)"
                R"("mode":"destination_run","payload":{"type":"destination_item_committed","assetId":"a1"}})",
                R"(send {"type":"destination_commit_result","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21",)"
                R"("ok":true,"result":{"assetId":"a1"}})",
            }));

  // A refused receipt: its clipped text, and no event.
  log.clear();
  receipt_answer = Error{"quillet:destinationResultInvalid|state\nsecond line"};
  feed("k", R"({"type":"destination_commit_request","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21"})");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "apply d1 null",
                R"(send {"type":"destination_commit_result","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21",)"
                R"("ok":false,"error":"quillet:destinationResultInvalid|state"})",
            }));
}

TEST_F(RunnerProtocolTest, CommitOutsideAnActiveDeliveryRunIsRefused) {
  add_run("login", "login", "d1");
  add_run("no-job", "destination_run", std::nullopt);
  const std::string refused =
      R"(send {"type":"destination_commit_result","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21",)"
      R"("ok":false,"error":"quillet:destinationResultInvalid"})";
  for (const std::string key : {"login", "no-job"}) {
    log.clear();
    feed(key, R"({"type":"destination_commit_request","requestId":"0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21",)"
              R"("item":{"assetId":"a1"}})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{refused}) << key;
  }
  log.clear();
  add_run("k", "destination_run", "d1");
  feed("k", R"({"type":"destination_commit_request","requestId":"nope","item":{"assetId":"a1"}})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillet::runner::automation_runner
