#include "runner/automation_runner/browser_sessions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "runner/automation_runner/quick_runner.h"
#include "runner/automation_runner/runner_service.h"
#include "connectors/web_connector_fixture.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/placed_file.h"
#include "support/result_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::ok;
using db::testing::text_of;
using test::error_of;

// A Gemini web connector as the host sees it: in a session it does what each
// batch's job document asks (answer, hang, crash, report the quota used up, answer
// only once another file exists, or leave in its response's place a link to a file
// elsewhere), keeping each request in the batch's diagnostics folder; it ends once
// the finish marker exists (or on cancel), unless its profile folder holds
// "stubborn", when only a kill ends it. Run as a one-shot batch it writes its run
// mode beside the job document, then ends, fails or waits for its cancel as the job
// document asks.
connectors::test::WebScript directed_script() {
  connectors::test::WebScript script;
  script.job_directs = true;
  script.keep_requests = true;
  script.announce = true;
  return script;
}

class BrowserSessionTest : public db::testing::RepositoryFixture {
 protected:
  test::TempDir work_;

  ServiceOptions service_options() override {
    auto options = quillet::test::quick_runner_options();
    options.watch.stream_end_wait = 500ms;
    return quillet::test::quick_runner_services(std::move(options));
  }

  void TearDown() override {
    runner().stop();
    RepositoryFixture::TearDown();
  }

  AutomationRunnerService& runner() { return services().part<AutomationRunnerService>(); }
  const ProfileLayout& profile() { return services().profile(); }

  models::ResolvedConnector connector(std::string id = "gemini-web",
                                      std::vector<std::string> capabilities = {"browser-session-v1",
                                                                               "manual-login-v1"}) {
    return connectors::test::web_connector_package(work_ / "package", directed_script(), std::move(id),
                                                   std::move(capabilities));
  }

  void add_account(const std::string& id, const std::string& label, bool suspended = false) {
    std::optional<std::string> at;
    if (suspended) at = "2019-01-02T00:00:00+00:00";
    ok(db::insert_gemini_account(pool(), GeminiAccount{id, label, 0, true, at, std::nullopt,
                                                       "2019-01-01T00:00:00+00:00", "2019-01-01T00:00:00+00:00"}));
  }

  std::string launch(const std::string& account, const std::string& job = "run-1") {
    auto key = launch_browser_session(runner(), job, connector(), account);
    EXPECT_TRUE(key.ok()) << key.error();
    return key.ok() ? *key : std::string();
  }

  // A batch whose job document tells the fixture what to do.
  BrowserBatch batch(const std::string& name, const std::string& job_document, std::uint64_t index = 0,
                     std::optional<std::string> key = std::nullopt, const std::string& job = "run-1") {
    const fs::path dir = work_ / "batches" / name;
    fs::create_directories(dir / "diagnostics");
    std::ofstream(dir / "job.json") << job_document;
    return BrowserBatch{job, dir / "job.json", dir / "diagnostics", index, std::move(key)};
  }
  static std::string answering(const std::string& response) {
    return json::write_compact(json::Object{{"response", json::Value(response)}});
  }

  fs::path session_dir(const std::string& key) { return ok(browser_session_dir(profile(), key)); }
  std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool idle() {
    auto s = runner_status_snapshot(runner());
    return s.ok() && !s->active;
  }
  bool kept_status(const std::string& key) {
    auto guard = runner().cell().lock.lock();
    return runner().cell().state.finished_statuses.contains(key);
  }
};

TEST(BrowserSessionNames, SessionFoldersNeedAUuidAndStemsNeverRepeat) {
  const ProfileLayout profile("/data");
  struct Case {
    std::string id;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"0123456789abcdef0123456789ABCDEF", true},
                                         {"01234567-89ab-cdef-0123-456789abcdef", true},
                                         {"{01234567-89ab-cdef-0123-456789abcdef}", true},
                                         {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
                                         {"", false},
                                         {"../../etc", false},
                                         {"01234567-89ab-cdef-0123-456789abcdef/..", false},
                                         {" 01234567-89ab-cdef-0123-456789abcdef", false}}) {
    auto dir = browser_session_dir(profile, c.id);
    if (c.accepted) {
      ASSERT_TRUE(dir.ok()) << c.id;
      EXPECT_EQ(*dir, fs::path("/data/automation/browser-runs") / c.id / "session");
    } else {
      EXPECT_EQ(error_of(dir), "quillet:automationJobNotRunnable") << c.id;
    }
  }

  const std::regex stem("batch-([0-9]+)-[0-9a-f]{32}");
  for (const auto& [index, number] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0001"}, {998, "0999"}, {9999, "10000"}, {12344, "12345"},
           {UINT64_MAX, "18446744073709551616"}}) {
    const std::string a = browser_batch_stem(index), b = browser_batch_stem(index);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, stem)) << a;
    EXPECT_EQ(m[1].str(), number);
    EXPECT_NE(a, b);
  }
}

TEST_F(BrowserSessionTest, TwoLanesOfOneRunServeBatchesSideBySideAndFinishRemovesTheirFolders) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  add_account("22222222-2222-4222-8222-222222222222", "Second");
  const std::string one = launch("11111111-1111-4111-8111-111111111111");
  const std::string two = launch("22222222-2222-4222-8222-222222222222");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());

  auto lanes = ok(list_runner_lanes(runner()));
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[0].id, one);
  EXPECT_EQ(lanes[0].account_label, "First");
  EXPECT_EQ(lanes[1].id, two);
  EXPECT_EQ(lanes[1].account_label, "Second");
  for (const std::string& key : {one, two}) {
    EXPECT_EQ(files_in(session_dir(key)), (std::vector<std::string>{"diagnostics", "requests", "responses"}));
    EXPECT_TRUE(files_in(session_dir(key) / "requests").empty());
  }

  // Both lanes work at once: each batch holds its lane until the other one has
  // its request too.
  auto awaiting = [](const fs::path& other) {
    return json::write_compact(json::Object{{"response", json::Value(R"({"ok":true})")},
                                            {"awaits", json::Value((other / "request.json").string())}});
  };
  const fs::path a_diagnostics = work_ / "batches" / "a" / "diagnostics";
  const fs::path b_diagnostics = work_ / "batches" / "b" / "diagnostics";
  const BrowserBatch a = batch("a", awaiting(b_diagnostics), 0, one);
  const BrowserBatch b = batch("b", awaiting(a_diagnostics), 0, two);
  std::stop_source never;
  auto first = std::async(std::launch::async, [&] { return exchange_batch_files(runner(), a, never.get_token()); });
  auto second = std::async(std::launch::async, [&] { return exchange_batch_files(runner(), b, never.get_token()); });
  EXPECT_EQ(error_of(first.get()), "<ok>");
  EXPECT_EQ(error_of(second.get()), "<ok>");

  // The request carries the stem as its id and the caller's two paths, compact.
  const std::vector<std::string> requests = files_in(session_dir(one) / "requests");
  ASSERT_EQ(requests.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(requests[0], m, std::regex("(batch-0001-[0-9a-f]{32})\\.json"))) << requests[0];
  std::ifstream sent(session_dir(one) / "requests" / requests[0]);
  const std::string body((std::istreambuf_iterator<char>(sent)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, json::write_compact(json::Object{{"id", json::Value(m[1].str())},
                                                   {"jobPath", json::Value(a.job_path.string())},
                                                   {"diagnosticsDir", json::Value(a.diagnostics_dir.string())}}));
  EXPECT_EQ(files_in(session_dir(one) / "responses"), requests);
  EXPECT_NE(files_in(session_dir(two) / "requests"), requests);

  // A second batch with the same index gets a name of its own.
  EXPECT_EQ(error_of(exchange_batch_files(runner(), batch("a2", answering(R"({"ok":true})"), 0, one),
                                          never.get_token())),
            "<ok>");
  EXPECT_EQ(files_in(session_dir(one) / "requests").size(), 2u);

  finish_browser_session(runner(), {one, two}, never.get_token());
  for (const std::string& key : {one, two}) {
    EXPECT_FALSE(fs::exists(session_dir(key))) << key;
    EXPECT_TRUE(fs::exists(session_dir(key).parent_path().parent_path()));
    EXPECT_FALSE(kept_status(key));
  }
  EXPECT_TRUE(idle());
}

TEST_F(BrowserSessionTest, OnlyABooleanTrueOkIsASuccess) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  const std::string key = launch("11111111-1111-4111-8111-111111111111");
  struct Case {
    std::string response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true})", "<ok>"},
      {R"({"ok":true,"message":"ignored"})", "<ok>"},
      {R"({"ok":"true"})", "Gemini browser batch failed."},
      {R"({"ok":1})", "Gemini browser batch failed."},
      {R"({"ok":false})", "Gemini browser batch failed."},
      {R"({"ok":false,"message":"  quota page shown  \nstack line"})", "quota page shown"},
      {R"({"ok":false,"message":""})", ""},
      {R"({"ok":false,"message":42})", "Gemini browser batch failed."},
      {R"([true])", "Gemini browser batch failed."},
  };
  std::stop_source never;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(error_of(exchange_batch_files(runner(), batch(fmt::format("c{}", i), answering(cases[i].response), i, key),
                                            never.get_token())),
              cases[i].expected)
        << cases[i].response;

  // A response that is not JSON at all is the host's failure, with the parser's text.
  const std::string broken = error_of(exchange_batch_files(runner(), batch("broken", answering("{ok"), 99, key),
                                                           never.get_token()));
  EXPECT_EQ(broken.rfind("quillet:automationRunnerStart|", 0), 0u) << broken;
  EXPECT_GT(broken.size(), std::string("quillet:automationRunnerStart|").size());

  // Never a request half written under its final name: the fixture answers one it
  // could not read with "unreadable". No temporary file stays behind.
  for (const std::string& name : files_in(session_dir(key) / "requests")) EXPECT_NE(name[0], '.') << name;
  finish_browser_session(runner(), {key}, never.get_token());
  EXPECT_FALSE(fs::exists(session_dir(key)));
}

// A response that the connector leaves as a link, even to a success elsewhere, is
// not followed: the batch fails with the read error.
TEST_F(BrowserSessionTest, AResponseLeftAsALinkIsNotFollowed) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  const std::string key = launch("11111111-1111-4111-8111-111111111111");
  const fs::path elsewhere = work_ / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"ok":true})";
  std::stop_source never;
  const std::string linking = json::write_compact(json::Object{{"linkTo", json::Value(elsewhere.string())}});
  EXPECT_EQ(error_of(exchange_batch_files(runner(), batch("linked", linking, 0, key), never.get_token())),
            "quillet:automationRunnerStart|not a regular file");
  finish_browser_session(runner(), {key}, never.get_token());
  EXPECT_FALSE(fs::exists(session_dir(key)));
}

// The session's connector writes in the session folder: a FIFO, link or folder it
// left at the finish marker's name is replaced, never waited on or written through.
TEST(BrowserSessionFinishMarker, WhatWasPlacedAtItsNameIsReplaced) {
  using test::PlacedKind;
  test::TempDir dir;
  const ProfileLayout profile(dir.path());
  const std::string key = "0b0b0b0b-0000-4000-8000-00000000000b";
  const fs::path finish = ok(browser_session_dir(profile, key)) / "finish";
  fs::create_directories(finish.parent_path());
  const fs::path elsewhere = dir / "elsewhere.txt";
  for (PlacedKind kind :
       {PlacedKind::fifo, PlacedKind::link_elsewhere, PlacedKind::hard_link_elsewhere, PlacedKind::folder}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    ASSERT_TRUE(test::place(kind, finish, elsewhere, "someone else's bytes"));
    Status marked = ok_status();
    EXPECT_TRUE(test::returns_within([&] { marked = write_session_finish_marker(profile, key); }, finish, 5s));
    EXPECT_TRUE(marked.ok()) << marked.error();
    EXPECT_TRUE(test::is_own_regular_file(finish));
    if (kind != PlacedKind::fifo) {
      EXPECT_EQ(test::read_text(elsewhere), "someone else's bytes");
    }
  }
}

TEST_F(BrowserSessionTest, CancellingDuringAnExchangeCancelsEveryLaneOfTheRun) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  add_account("22222222-2222-4222-8222-222222222222", "Second");
  const std::string one = launch("11111111-1111-4111-8111-111111111111");
  const std::string two = launch("22222222-2222-4222-8222-222222222222");
  const BrowserBatch hanging = batch("hang", R"({"hang":true})", 0, one);

  std::stop_source cancel;
  auto exchange = std::async(std::launch::async, [&] { return exchange_batch_files(runner(), hanging, cancel.get_token()); });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(hanging.diagnostics_dir / "request.json"); }));
  cancel.request_stop();
  EXPECT_EQ(error_of(exchange.get()), "quillet:automationPreparationCancelled");
  for (const std::string& key : {one, two}) {
    const auto status = runner_process_status(runner(), key);
    EXPECT_TRUE(!status || status->state == "cancelling" || status->state == "cancelled") << key << " " << (status ? status->state : "");
  }
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));

  // The run is being given up: the cancelled sessions are ended without a report,
  // and they keep their folders.
  finish_browser_session(runner(), {one, two}, cancel.get_token());
  for (const std::string& key : {one, two}) {
    EXPECT_TRUE(fs::exists(session_dir(key)));
    EXPECT_FALSE(kept_status(key));
  }

  // With the runner idle already a fired token only fails the exchange.
  EXPECT_EQ(error_of(exchange_batch_files(runner(), batch("late", answering(R"({"ok":true})"), 0, one),
                                          cancel.get_token())),
            "quillet:automationPreparationCancelled");
  EXPECT_TRUE(idle());
}

// A session that ignores both the finish marker and its cancel must not stay
// registered once the caller has given the run up: it is cancelled and killed
// after the cancel delay, and the runner admits the next run.
TEST_F(BrowserSessionTest, AFinishAfterTheCancelDoesNotWaitForAStubbornSession) {
  const std::string account = "11111111-1111-4111-8111-111111111111";
  add_account(account, "First");
  const fs::path profile_dir = profile().automation_profiles_dir() / "gemini-web" / account;
  fs::create_directories(profile_dir);
  std::ofstream(profile_dir / "stubborn") << "";
  const std::string key = launch(account);
  ASSERT_TRUE(test::wait_until([&] { return runner_process_status(runner(), key).has_value(); }));

  std::stop_source cancel;
  cancel.request_stop();
  auto finish = std::async(std::launch::async, [&] { finish_browser_session(runner(), {key}, cancel.get_token()); });
  ASSERT_EQ(finish.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(idle());
  EXPECT_FALSE(runner_process_status(runner(), key).has_value());
  EXPECT_FALSE(kept_status(key));
  EXPECT_TRUE(fs::exists(session_dir(key) / "finish"));
}

TEST_F(BrowserSessionTest, ASessionThatEndsFailsItsOutstandingBatchWithItsLastMessage) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  const std::string key = launch("11111111-1111-4111-8111-111111111111");
  std::stop_source never;
  const std::string error =
      error_of(exchange_batch_files(runner(), batch("crash", R"({"crash":"browser tab crashed"})", 0, key),
                                    never.get_token()));
  EXPECT_NE(error.find("browser tab crashed"), std::string::npos) << error;

  // The failed session is reported on the way out, killed and forgotten; its
  // folder stays for the diagnostics.
  testing::internal::CaptureStderr();
  finish_browser_session(runner(), {key}, never.get_token());
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind(fmt::format("Browser session {} cleanup failed: ", key), 0), 0u) << report;
  EXPECT_NE(report.find("browser tab crashed"), std::string::npos) << report;
  EXPECT_TRUE(fs::exists(session_dir(key)));
  EXPECT_FALSE(kept_status(key));
}

TEST_F(BrowserSessionTest, AQuotaReportInASessionSuspendsThatLanesAccount) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  add_account("22222222-2222-4222-8222-222222222222", "Second");
  const std::string one = launch("11111111-1111-4111-8111-111111111111");
  const std::string two = launch("22222222-2222-4222-8222-222222222222");
  std::stop_source never;
  EXPECT_EQ(error_of(exchange_batch_files(runner(), batch("q", R"({"quota":true,"response":"{\"ok\":true}"})", 0, two),
                                          never.get_token())),
            "<ok>");
  // The report travels on the session's output, the answer through its files: the
  // answer can come first.
  const std::string suspended =
      "11111111-1111-4111-8111-111111111111|-,22222222-2222-4222-8222-222222222222|flashLiteFallback";
  auto accounts = [&] {
    return text_of(db_, "SELECT group_concat(id || '|' || ifnull(suspended_reason,'-'), ',') FROM "
                        "(SELECT * FROM gemini_accounts ORDER BY id)");
  };
  EXPECT_TRUE(test::wait_until([&] { return accounts() == suspended; })) << accounts();
  finish_browser_session(runner(), {one, two}, never.get_token());
}

TEST_F(BrowserSessionTest, BatchesWithoutASessionRunAsProcessesOrAreRefused) {
  std::stop_source never;
  const BrowserBatch no_key = batch("k", answering(R"({"ok":true})"));
  struct Case {
    const char* name;
    models::ResolvedConnector connector;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"gemini-web without a session", connector(), "quillet:geminiAccountRequired"},
           {"gemini-web without sessions", connector("gemini-web", {"manual-login-v1"}),
            "quillet:automationJobNotRunnable"},
       })
    EXPECT_EQ(error_of(start_browser_session_job(runner(), c.connector, no_key, never.get_token())), c.expected)
        << c.name;
  EXPECT_TRUE(idle());

  // Another connector runs the batch as a process of its own, in run mode "job",
  // and the call returns once that process has ended.
  EXPECT_EQ(error_of(start_browser_session_job(runner(), connector("other-web"), no_key, never.get_token())), "<ok>");
  std::ifstream mode(no_key.job_path.string() + ".mode");
  std::string seen;
  mode >> seen;
  EXPECT_EQ(seen, "job");
  EXPECT_TRUE(idle());
  EXPECT_FALSE(fs::exists(profile().browser_runs_dir()));
}

TEST_F(BrowserSessionTest, TheWaitForABatchProcessEndsOnlyWithTheProcess) {
  std::stop_source never;
  const std::string crashed = error_of(start_browser_session_job(
      runner(), connector("other-web", {}), batch("crash", R"({"crash":"page layout changed"})"), never.get_token()));
  EXPECT_NE(crashed.find("page layout changed"), std::string::npos) << crashed;
  EXPECT_TRUE(idle());

  // A cancel reaches the process, and the waiter answers only once it has ended.
  std::stop_source cancel;
  const BrowserBatch hanging = batch("hang", R"({"hang":true})");
  auto waiting = std::async(std::launch::async, [&] {
    Status result = start_browser_session_job(runner(), connector("other-web", {}), hanging, cancel.get_token());
    return std::make_pair(error_of(result), idle());
  });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(hanging.job_path.string() + ".mode"); }));
  EXPECT_FALSE(idle());
  cancel.request_stop();
  const auto [error, idle_at_return] = waiting.get();
  EXPECT_EQ(error, "quillet:automationPreparationCancelled");
  EXPECT_TRUE(idle_at_return);
}

TEST_F(BrowserSessionTest, ALaunchIsRefusedForAnUnusableAccountOrAConnectorWithoutSessions) {
  add_account("11111111-1111-4111-8111-111111111111", "Paused", /*suspended=*/true);
  struct Case {
    const char* name;
    models::ResolvedConnector connector;
    std::string account;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"no sessions", connector("gemini-web", {"manual-login-v1"}), "11111111-1111-4111-8111-111111111111",
            "quillet:automationJobNotRunnable"},
           {"suspended account", connector(), "11111111-1111-4111-8111-111111111111",
            "quillet:geminiAccountUnusable"},
           {"unknown account", connector(), "99999999-9999-4999-8999-999999999999", "quillet:geminiAccountNotFound"},
       }) {
    EXPECT_EQ(error_of(launch_browser_session(runner(), "run-1", c.connector, c.account)), c.expected) << c.name;
  }
  // The refused launches left no running process and no session folder.
  EXPECT_TRUE(idle());
  if (fs::exists(profile().browser_runs_dir())) {
    for (const auto& entry : fs::directory_iterator(profile().browser_runs_dir()))
      EXPECT_FALSE(fs::exists(entry.path() / "session")) << entry.path();
  }
}

TEST_F(BrowserSessionTest, ADroppedOwnerEndsItsSessionWithoutKeepingItsStatus) {
  add_account("11111111-1111-4111-8111-111111111111", "First");
  const std::string key = launch("11111111-1111-4111-8111-111111111111");
  {
    BrowserSessionOwner owner(runner(), key);
    BrowserSessionOwner moved = std::move(owner);
    EXPECT_FALSE(owner.armed());
    EXPECT_TRUE(moved.armed());
  }
  EXPECT_TRUE(fs::exists(session_dir(key) / "finish"));
  ASSERT_TRUE(test::wait_until([&] { return idle(); }));
  EXPECT_FALSE(kept_status(key));
  EXPECT_TRUE(fs::exists(session_dir(key)));
  {
    auto guard = runner().cell().lock.lock();
    EXPECT_FALSE(runner().cell().state.abandoned_sessions.contains(key));
  }

  // A disarmed owner leaves the session alone.
  const std::string other = launch("11111111-1111-4111-8111-111111111111");
  {
    BrowserSessionOwner owner(runner(), other);
    owner.disarm();
  }
  EXPECT_FALSE(fs::exists(session_dir(other) / "finish"));
  std::stop_source never;
  finish_browser_session(runner(), {other}, never.get_token());
  EXPECT_FALSE(fs::exists(session_dir(other)));
}

}  // namespace
}  // namespace quillet::runner::automation_runner
