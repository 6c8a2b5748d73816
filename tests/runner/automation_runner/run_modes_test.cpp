#include "runner/automation_runner/run_modes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/automation_result/validation.h"
#include "runner/automation_runner/run_modes_fixture.h"
#include "runner/automation_runner/runner_service.h"
#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/uuid.h"
#include "services/event_recorder.h"
#include "services/run_keeper.h"
#include "services/services.h"
#include "support/temp_dir.h"
#include "support/result_text.h"

namespace quillet::runner::automation_runner {
namespace {

namespace fs = std::filesystem;
using namespace quillet::db::testing;
using quillet::test::read_text;
using quillet::test::write_text;
using Strings = std::vector<std::string>;

// ----- The run document's host-transfer allow-list

class AllowListTest : public ::testing::Test {
 protected:
  // The document at run.json, with "@" standing for the test's folder.
  Result<AllowedTransferFiles> read(std::string document) {
    for (std::size_t at; (at = document.find('@')) != std::string::npos;)
      document.replace(at, 1, tmp_.path().string());
    write_text(tmp_ / "run.json", document);
    return load_run_allowed_files(tmp_ / "run.json");
  }
  fs::path file(const std::string& name) {
    write_text(tmp_ / name, name);
    return fs::canonical(tmp_ / name);
  }
  quillet::test::TempDir tmp_;
};

TEST_F(AllowListTest, CollectsTheNamedFilesOfEachAsset) {
  const fs::path a = file("a.jpg"), b = file("b.jpg"), c = file("c.pdf"), d = file("d.jpg");
  fs::create_directories(tmp_ / "sub");
  fs::create_symlink(tmp_ / "a.jpg", tmp_ / "sub" / "link.jpg");
  auto allowed = read(R"({"job":"ignored","assets":[
      {"assetId":"x","files":{"main":{"path":"@/sub/../a.jpg"},"alt":{"path":"@/sub/link.jpg"},
                              "odd":"not an object","nopath":{"size":3},"num":{"path":7},
                              "list":["@/b.jpg"],"nul":null,"nullpath":{"path":null}},
       "releases":[{"file":{"path":"@/c.pdf"}},{"file":"x"},{"name":"r"},5,
                   [{"path":"@/b.jpg"}],{"file":["@/b.jpg"]},{"file":null},{"file":{"path":7}}]},
      {"assetId":"bare"},
      {"assetId":"y","files":[{"path":"@/b.jpg"}],"releases":{"file":{"path":"@/b.jpg"}}},
      {"assetId":"dup","files":{"main":{"path":"@/b.jpg"}}},
      {"assetId":"dup","files":{"main":{"path":"@/d.jpg"}}}]})");
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  // Links resolved and ".." gone; an asset without files (or with "files" and
  // "releases" of the wrong type) has an empty set, so every upload of it is refused.
  EXPECT_EQ(*allowed, (AllowedTransferFiles{{"x", {a, c}}, {"bare", {}}, {"y", {}}, {"dup", {d}}}));
}

TEST_F(AllowListTest, RefusesDocumentsItCannotTrust) {
  file("a.jpg");
  const std::string id500(500, 'i'), id501(501, 'i');
  struct Case {
    std::string name;
    std::string document;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"asset id of 500 bytes", R"({"assets":[{"assetId":")" + id500 + R"("}]})", ""},
      {"second asset id of 501 bytes", R"({"assets":[{"assetId":"a"},{"assetId":")" + id501 + R"("}]})",
       "quillet:automationJobNotRunnable"},
      {"empty asset id", R"({"assets":[{"assetId":""}]})", "quillet:automationJobNotRunnable"},
      {"asset id not text", R"({"assets":[{"assetId":5}]})", "quillet:automationJobNotRunnable"},
      {"no asset id", R"({"assets":[{"files":{}}]})", "quillet:automationJobNotRunnable"},
      {"asset not an object", R"({"assets":["a"]})", "quillet:automationJobNotRunnable"},
      {"asset as a list", R"({"assets":[["a"]]})", "quillet:automationJobNotRunnable"},
      {"asset null", R"({"assets":[null]})", "quillet:automationJobNotRunnable"},
      {"asset id null", R"({"assets":[{"assetId":null}]})", "quillet:automationJobNotRunnable"},
      {"assets null", R"({"assets":null})", "quillet:automationJobNotRunnable"},
      {"assets not an array", R"({"assets":{"assetId":"a"}})", "quillet:automationJobNotRunnable"},
      {"no assets", R"({"items":[]})", "quillet:automationJobNotRunnable"},
      {"document not an object", R"([{"assetId":"a"}])", "quillet:automationJobNotRunnable"},
      {"not JSON", R"({"assets":[})", "quillet:automationJobNotRunnable|..."},
      // A missing file fails the whole read, even behind a valid one.
      {"missing file", R"({"assets":[{"assetId":"a","files":{"m":{"path":"@/a.jpg"},"n":{"path":"@/gone.jpg"}}}]})",
       "quillet:automationJobNotRunnable|..."},
      {"missing release file", R"({"assets":[{"assetId":"a","releases":[{"file":{"path":"@/gone.pdf"}}]}]})",
       "quillet:automationJobNotRunnable|..."},
      // The assets are read in order: the first fault found is the one told.
      {"missing file before a bad asset",
       R"({"assets":[{"assetId":"a","files":{"m":{"path":"@/gone.jpg"}}},{"assetId":5}]})",
       "quillet:automationJobNotRunnable|..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = read(c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(allowed.ok()) << allowed.error();
      continue;
    }
    ASSERT_FALSE(allowed.ok());
    const std::string error(allowed.error());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
      EXPECT_GT(error.size(), c.error.size() - 3) << "the detail is missing";
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // The operating system's own text tells the user what went wrong with the file.
  auto missing = read(R"({"assets":[{"assetId":"a","files":{"m":{"path":"@/gone.jpg"}}}]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(std::string(missing.error()).find(std::strerror(ENOENT)), std::string::npos) << missing.error();
  auto unreadable = load_run_allowed_files(tmp_ / "no-run.json");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(std::string(unreadable.error()).starts_with("quillet:automationJobNotRunnable|"));
  EXPECT_NE(std::string(unreadable.error()).find(std::strerror(ENOENT)), std::string::npos) << unreadable.error();
  // The run folder is the connector's too: a link in the document's place, even to
  // a good document, is not followed.
  write_text(tmp_ / "elsewhere.json", R"({"assets":[]})");
  fs::create_symlink(tmp_ / "elsewhere.json", tmp_ / "linked-run.json");
  auto linked = load_run_allowed_files(tmp_ / "linked-run.json");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(std::string(linked.error()),
            "quillet:automationJobNotRunnable|" + (tmp_ / "linked-run.json").string() + ": not a regular file");
}

// ----- The folder of a metadata job

TEST(AutomationJobDir, NamesTheFolderByTheIdAsGiven) {
  quillet::test::TempDir tmp;
  const ProfileLayout profile(tmp.path());
  const std::string accepted[] = {
      "0B6F3C1E6D1F4C3A9E593B0C8A2D4F10",  // upper case kept as it is
      "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10",
      "{0B6F3C1E-6D1F-4C3A-9E59-3B0C8A2D4F10}",
      "urn:uuid:0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10",
  };
  for (const std::string& id : accepted) {
    auto dir = automation_job_dir(profile, id);
    ASSERT_TRUE(dir.ok()) << id << ": " << dir.error();
    EXPECT_EQ(*dir, profile.automation_inputs_dir() / id);
  }
  const std::string refused[] = {"", "job-1", "../0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10",
                                 "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f1/", "0b6f3c1e6d1f4c3a9e593b0c8a2d4f1g",
                                 "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10 "};
  for (const std::string& id : refused) {
    auto dir = automation_job_dir(profile, id);
    ASSERT_FALSE(dir.ok()) << id;
    EXPECT_EQ(std::string(dir.error()), "quillet:automationJobNotRunnable") << id;
  }
}


class RunModesTest : public testing::RunModesFixture {};
using testing::kAccount;
using testing::kModesJob;
using testing::kOtherAccount;

// ----- Login runs

TEST_F(RunModesTest, LoginRefusals) {
  install_metadata("gemini-web", {"manual-login-v1", "browser-session-v1"});
  install_metadata("plain");
  install_destination("stock-a", "shutterstock", {"manual-login-v1"});
  install_destination("stock-b", "adobestock");  // another destination, and no login either
  install_destination("stock-a-nologin", "shutterstock");
  add_gemini_account("g-suspended", true, true);
  add_gemini_account("g-disabled", false, false);
  add_stock_account(kAccount, "shutterstock");
  add_stock_account(kOtherAccount, "shutterstock", true);

  struct Case {
    std::string name;
    std::function<Result<AutomationRunnerStatus>()> start;
    std::string error;
  };
  AutomationRunnerService& r = runner();
  const Case cases[] = {
      // It has manual-login-v1, but it signs in per Gemini account.
      {"connector login of gemini-web", [&] { return start_connector_login_run(r, "gemini-web"); },
       "quillet:geminiAccountRequired"},
      {"connector without login", [&] { return start_connector_login_run(r, "plain"); },
       "quillet:automationLoginNotSupported"},
      {"unknown connector", [&] { return start_connector_login_run(r, "nothing"); }, "quillet:connectorNotFound"},
      {"gemini account unknown", [&] { return start_gemini_login_run(r, "g-none"); },
       "quillet:geminiAccountNotFound"},
      {"gemini account suspended", [&] { return start_gemini_login_run(r, "g-suspended"); },
       "quillet:geminiAccountUnusable"},
      {"gemini account disabled", [&] { return start_gemini_login_run(r, "g-disabled"); },
       "quillet:geminiAccountUnusable"},
      // The destination is checked before the capability.
      {"connector of another destination", [&] { return start_account_login_run(r, std::string(kAccount), "stock-b"); },
       "quillet:destinationAccountConnectorMismatch"},
      {"metadata connector for an account", [&] { return start_account_login_run(r, std::string(kAccount), "plain"); },
       "quillet:destinationAccountConnectorMismatch"},
      {"destination connector without login",
       [&] { return start_account_login_run(r, std::string(kAccount), "stock-a-nologin"); },
       "quillet:automationLoginNotSupported"},
      {"archived account", [&] { return start_account_login_run(r, std::string(kOtherAccount), "stock-a"); },
       "quillet:destinationAccountArchived"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of(c.start()), c.error) << c.name;
  EXPECT_TRUE(running_jobs().empty());
}

TEST_F(RunModesTest, GeminiAccountIsCheckedBeforeAnyConnectorLookup) {
  // No gemini-web connector at all: a lookup would fail with connectorNotFound.
  add_gemini_account("g-suspended", true, true);
  EXPECT_EQ(test::error_of(start_gemini_login_run(runner(), "g-suspended")), "quillet:geminiAccountUnusable");
  add_gemini_account("g-ok", true, false);
  EXPECT_EQ(test::error_of(start_gemini_login_run(runner(), "g-ok")), "quillet:connectorNotFound");
  install_metadata("gemini-web", {"browser-session-v1"});
  EXPECT_EQ(test::error_of(start_gemini_login_run(runner(), "g-ok")), "quillet:automationLoginNotSupported");
}

// Starts real connector processes: needs the runner's start.
TEST_F(RunModesTest, LoginRunsGetTheirProfileANewDiagnosticsFolderAndTheIdentityAccount) {
  install_destination("stock-id", "shutterstock", {"manual-login-v1", "destination-account-identity-v1"});
  install_destination("stock-plain", "shutterstock", {"manual-login-v1"});
  install_metadata("meta", {"manual-login-v1"});
  add_stock_account(kAccount, "shutterstock");
  const fs::path profiles = services().profile().automation_profiles_dir();

  struct Case {
    std::string name;
    std::function<Result<AutomationRunnerStatus>(AutomationRunnerService&)> start;
    fs::path profile;
    std::optional<std::string> account_id;
  };
  const Case cases[] = {
      {"identity connector", [](auto& r) { return start_account_login_run(r, std::string(kAccount), "stock-id"); },
       profiles / "stock-id" / kAccount, std::string(kAccount)},
      {"connector without identity check",
       [](auto& r) { return start_account_login_run(r, std::string(kAccount), "stock-plain"); },
       profiles / "stock-plain" / kAccount, std::nullopt},
      {"connector login", [](auto& r) { return start_connector_login_run(r, "meta"); }, profiles / "meta",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: the profile folder is reused, the diagnostics folder is new each time.
    for (int run = 1; run <= 2; ++run) {
      auto started = c.start(runner());
      ASSERT_TRUE(started.ok()) << started.error();
      EXPECT_EQ(started->mode, "login");
      EXPECT_EQ(started->job_id, std::nullopt);
      {
        auto guard = runner().cell().lock.lock();
        ASSERT_TRUE(guard);
        ASSERT_EQ(runner().cell().state.processes.size(), 1u);
        EXPECT_EQ(runner().cell().state.processes[0].account_id, c.account_id);
        EXPECT_EQ(runner().cell().state.processes[0].destination_id, std::nullopt);
      }
      end_runner();
      Strings folders;
      for (const auto& entry : fs::directory_iterator(c.profile / "diagnostics"))
        folders.push_back(entry.path().filename().string());
      ASSERT_EQ(folders.size(), static_cast<std::size_t>(run));
      for (const std::string& name : folders) {
        ASSERT_EQ(name.size(), 6u + 32u) << name;
        EXPECT_TRUE(name.starts_with("login-")) << name;
        EXPECT_TRUE(std::all_of(name.begin() + 6, name.end(),
                                [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
            << name;
      }
    }
  }
}

// ----- A prepared metadata job

class RunnerJobTest : public RunModesTest {
 protected:
  void put_job(const std::string& state, const std::string& connector = "meta",
               std::optional<std::string> version = "1.0.0") {
    add_automation_job(db_, std::string(kModesJob),
                       {.state = state,
                        .connector = connector,
                        .connector_version = std::move(version),
                        .batch_size = 2,
                        .created = "t0",
                        .updated = "t0"});
  }
  // Item n of asset a<n>; an item with a proxy has a validated result.
  void put_item(int n, bool proxy) {
    add_asset(fmt::format("a{}", n));
    AutomationJobItemRow row = numbered_item(n);
    row.state = proxy ? "validated" : "failed";
    if (proxy)
      row.result = R"({"filename":"QL-AI-1","title":"T","description":"D","keywords":["k"]})";
    else
      row.proxy.reset();
    add_automation_job_item(db_, std::string(kModesJob), fmt::format("item-{}", n), row);
  }
  fs::path job_dir() { return services().profile().automation_inputs_dir() / kModesJob; }
  void write_job_files() {
    write_text(job_dir() / "job.json", "{}");
    write_text(*automation_result::automation_result_path(services().profile(), kModesJob), "kept answer\n");
  }
  std::string job_row() {
    return text_of(db_, fmt::format("SELECT state || '|' || ifnull(error,'<null>') FROM automation_jobs WHERE id='{}'",
                                    kModesJob));
  }
  Strings item_states() { return rows_of(db_, "SELECT state FROM automation_job_items ORDER BY id"); }
  std::string stream() { return read_text(*automation_result::automation_result_path(services().profile(), kModesJob)); }
};

TEST_F(RunnerJobTest, JobsThatCannotRun) {
  install_metadata("meta");
  install_metadata("gemini-web");
  struct Case {
    std::string name;
    std::string state;
    std::string connector;
    std::optional<std::string> version;
    bool proxies;
    bool files;
    std::string error;
  };
  const Case cases[] = {
      {"validated", "validated", "meta", "1.0.0", true, true, "quillet:automationJobNotRunnable"},
      {"running", "running", "meta", "1.0.0", true, true, "quillet:automationJobNotRunnable"},
      {"no item with a proxy", "ready", "meta", "1.0.0", false, true, "quillet:automationJobNotRunnable"},
      {"no connector version", "ready", "meta", std::nullopt, true, true, "quillet:automationJobNotRunnable"},
      {"gemini-web", "ready", "gemini-web", "1.0.0", true, true, "quillet:automationJobNotRunnable"},
      {"no job.json", "ready_with_errors", "meta", "1.0.0", true, false,
       "quillet:automationJobNotRunnable|job.json missing"},
      {"version not installed", "validation_failed", "meta", "2.0.0", true, true, "<any>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM automation_job_items");
    exec_ok(db_, "DELETE FROM automation_jobs");
    fs::remove_all(job_dir());
    put_job(c.state, c.connector, c.version);
    put_item(1, c.proxies);
    put_item(2, false);
    if (c.files) write_job_files();
    const Strings items_before = item_states();
    auto started = start_runner_job(runner(), std::string(kModesJob));
    ASSERT_FALSE(started.ok());
    if (c.error != "<any>") {
      EXPECT_EQ(std::string(started.error()), c.error);
    }
    EXPECT_EQ(job_row(), c.state + "|<null>");
    EXPECT_EQ(item_states(), items_before);
    if (c.files) {
      EXPECT_EQ(stream(), "kept answer\n");
    }
    exec_ok(db_, "DELETE FROM assets");
  }
  EXPECT_EQ(test::error_of(start_runner_job(runner(), "no-such-job")), "automation.job_not_found: no-such-job");
}

TEST_F(RunnerJobTest, ABusyRunnerRefusesBeforeAnythingIsRead) {
  put_process("login");
  EXPECT_EQ(test::error_of(start_runner_job(runner(), "no-such-job")), "quillet:automationAlreadyRunning");
}

TEST_F(RunnerJobTest, AMissingKeyKeepsTheResults) {
  // The one connector id that needs the automation API key; none is stored.
  install_metadata("gemini-api");
  put_job("validated_with_errors", "gemini-api");
  put_item(1, true);
  put_item(2, false);
  write_job_files();
  EXPECT_EQ(test::error_of(start_runner_job(runner(), std::string(kModesJob))), "quillet:automationApiKeyMissing");
  EXPECT_EQ(job_row(), "validated_with_errors|<null>");
  EXPECT_EQ(item_states(), (Strings{"validated", "failed"}));
  EXPECT_EQ(text_of(db_, "SELECT ifnull(result_json,'<null>') FROM automation_job_items WHERE id='item-1'"),
            R"({"filename":"QL-AI-1","title":"T","description":"D","keywords":["k"]})");
  EXPECT_EQ(stream(), "kept answer\n");
}

// The runner does not admit the run (a delivery result is still being applied):
// the start is refused before it claims the job, which keeps its state, error and
// results.
TEST_F(RunnerJobTest, AStartTheRunnerDoesNotAdmitKeepsTheJob) {
  install_metadata("meta");
  put_job("validated_with_errors");
  exec_ok(db_, fmt::format("UPDATE automation_jobs SET error='one item failed' WHERE id='{}'", kModesJob));
  put_item(1, true);
  put_item(2, false);
  write_job_files();
  {
    auto guard = runner().cell().lock.lock();
    ASSERT_TRUE(guard);
    runner().cell().state.finishing_destinations = {"shutterstock"};
  }
  EXPECT_EQ(test::error_of(start_runner_job(runner(), std::string(kModesJob))), "quillet:automationAlreadyRunning");
  EXPECT_EQ(job_row(), "validated_with_errors|one item failed");
  EXPECT_EQ(item_states(), (Strings{"validated", "failed"}));
  EXPECT_EQ(stream(), "kept answer\n");
}

// The start fails once it has claimed the job (its "running" mark is refused, after
// the spawn): the job goes back to where a new start may pick it up.
// Goes through the runner's start.
TEST_F(RunnerJobTest, AFailedStartPutsTheJobBackToReady) {
  constexpr const char* kFull = "database or disk is full";
  install_metadata("meta");
  exec_ok(db_, std::string("CREATE TRIGGER refuse_running BEFORE UPDATE OF state ON automation_jobs "
                           "WHEN NEW.state = 'running' BEGIN SELECT RAISE(ABORT, '") +
                   kFull + "'); END");
  struct Case {
    std::string name;
    bool every_item_has_a_proxy;
    std::string state;
  };
  const Case cases[] = {{"all prepared", true, "ready"}, {"one item without proxy", false, "ready_with_errors"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db_, "DELETE FROM automation_job_items");
    exec_ok(db_, "DELETE FROM automation_jobs");
    exec_ok(db_, "DELETE FROM assets");
    put_job("validation_failed");
    put_item(1, true);
    put_item(2, c.every_item_has_a_proxy);
    write_job_files();
    const std::string error = test::error_of(start_runner_job(runner(), std::string(kModesJob)));
    EXPECT_NE(error.find(kFull), std::string::npos) << error;
    EXPECT_EQ(job_row(), c.state + "|" + error);
    // The start had begun: the old results were let go for the new run.
    EXPECT_EQ(item_states()[0], "ready");
    EXPECT_EQ(stream(), "");
    EXPECT_EQ(running_jobs(), Strings{});
  }
}

// The same while the catalog refuses the job's way back: kept, told at once on the
// runner's event, and stored once the catalog takes it.
TEST_F(RunnerJobTest, AFailedStartWhoseWayBackCannotBeStoredIsToldAndLandsLater) {
  constexpr const char* kFull = "database or disk is full";
  install_metadata("meta");
  put_job("validation_failed");
  put_item(1, true);
  write_job_files();
  for (const char* state : {"running", "ready"})
    exec_ok(db_, fmt::format("CREATE TRIGGER refuse_{0} BEFORE UPDATE OF state ON automation_jobs "
                             "WHEN NEW.state = '{0}' BEGIN SELECT RAISE(ABORT, '{1}'); END",
                             state, kFull));
  test::EventRecorder events(services().events(), {std::string(kRunnerEvent)});
  const std::string error = test::error_of(start_runner_job(runner(), std::string(kModesJob)));
  EXPECT_NE(error.find(kFull), std::string::npos) << error;
  EXPECT_EQ(job_row(), "starting|<null>");
  const std::vector<json::Value> told = events.values();
  ASSERT_EQ(told.size(), 1u);
  const json::Value& payload = *told[0].find("payload");
  EXPECT_EQ(payload.find("type")->as_string(), "automation_job_end_not_saved");
  EXPECT_EQ(payload.find("jobId")->as_string(), kModesJob);
  EXPECT_EQ(payload.find("state")->as_string(), "ready");
  EXPECT_EQ(payload.find("error")->as_string(), error);
  EXPECT_NE(payload.find("message")->as_string().find(kFull), std::string::npos);

  exec_ok(db_, "DROP TRIGGER refuse_ready");
  services().run_keeper().settle();
  EXPECT_EQ(job_row(), "ready|" + error);
}

// Starts a real connector process: needs the runner's start.
TEST_F(RunnerJobTest, APreparedJobStarts) {
  install_metadata("meta");
  put_job("ready_with_errors");
  put_item(1, true);
  put_item(2, false);
  write_job_files();
  auto started = start_runner_job(runner(), std::string(kModesJob));
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_EQ(started->mode, "job");
  EXPECT_EQ(started->job_id, std::string(kModesJob));
  EXPECT_EQ(started->connector_id, "meta");
  EXPECT_EQ(running_jobs(), Strings{std::string(kModesJob)});
  EXPECT_TRUE(fs::is_directory(job_dir() / "diagnostics"));
  EXPECT_TRUE(fs::is_directory(services().profile().automation_profiles_dir() / "meta"));
  // A second start while it runs.
  EXPECT_EQ(test::error_of(start_runner_job(runner(), std::string(kModesJob))), "quillet:automationAlreadyRunning");
}

}  // namespace
}  // namespace quillet::runner::automation_runner
