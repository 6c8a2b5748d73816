// The application update commands and the start-up sequence as the front end calls
// them, against the fake cloud: the check, the installation up to the installer
// hand-off (whose recording launcher cannot write here, so the test program runs
// on), the refusals while work runs, and what start-up does with its settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/automation_jobs/preparation.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "cloud/updater/app_update.h"
#include "cloud/updater/minisign_key.h"
#include "cloud/updater/release_shelf.h"
#include "commands/command_test_support.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "platform/test_support.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "shell/service_parts.h"
#include "support/wait.h"

namespace quillet::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakeCloud;
using test::ReleaseShelf;
using db::testing::exec_ok;

class UpdateCloudFixture : public db::testing::RepositoryFixture {
 protected:
  test::ScopedEnv telemetry_on_{kTelemetryOptOutVariable, std::nullopt};
  FakeCloud cloud_;  // before the context, whose start-up record names it
  test::MinisignKey key_;
  test::ScopedEnv updater_key_{"QUILLET_TEST_UPDATER_PUBLIC_KEY", key_.public_key_base64()};
  // A launcher that cannot write its record fails like an installer that does not
  // start: the test program is never ended by a hand-off.
  test::ScopedEnv launcher_{"QUILLET_TEST_INSTALLER_RECORD", (dir_ / "no-such-folder" / "installer.exe").string()};
  test::TelemetryRecorder telemetry_;
  ServiceOptions service_options() override {
    ServiceOptions options;
    options.environment = cloud_.add_to(std::move(options.environment));
    shell::ProgramPartOptions parts;
    parts.telemetry_sender = telemetry_.sender();
    options.parts = shell::program_parts(std::move(parts));
    return options;
  }
};

struct ProgressEvent {
  std::string phase;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::string version;
  std::chrono::steady_clock::time_point at;  // the throttle's clock when it was due
};

class AppUpdateCommandsTest : public quillet::testing::CommandFixture<UpdateCloudFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    auto& context = services().shared<updater::AppUpdateContext>();
    std::lock_guard lock(context.mu);
    context.download_idle_timeout = 1s;
    context.check_timeout = 10s;
    // The throttle's own readings, so that event spacing is judged on its clock. The
    // download reads the clock and emits on one thread, so the last reading before
    // event n is the last one taken while n events are kept.
    context.monotonic_now = [this] {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(readings_mu_);
      readings_.resize(progress_.size() + 1);
      readings_.back() = now;
      return now;
    };
    progress_.listen(services().events(), {std::string(updater::kAppUpdateProgressEvent)});
  }
  void TearDown() override {
    services().part<TelemetryQueue>().stop();
    CommandFixture::TearDown();
  }

  std::string reply_of(std::string_view name, std::string_view args = "{}") {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return "no command";
    auto r = spec->run(*app_, *json::parse_json_value(args));
    return r.ok() ? *r : "error: " + r.error();
  }
  std::string install(std::string_view version) {
    return reply_of("install_app_update", R"({"expectedVersion":")" + std::string(version) + R"("})");
  }
  std::vector<ProgressEvent> events() {
    const std::vector<quillet::test::EventRecorder::Event> kept = progress_.events();
    std::lock_guard lock(readings_mu_);
    std::vector<ProgressEvent> out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto v = json::parse_json_value(kept[i].payload);
      EXPECT_TRUE(v.ok()) << kept[i].payload;
      if (!v.ok()) continue;
      ProgressEvent e;
      e.version = v->find("version")->as_string();
      e.phase = v->find("phase")->as_string();
      e.downloaded = v->find("downloadedBytes")->as_u64();
      if (!v->find("totalBytes")->is_null()) e.total = v->find("totalBytes")->as_u64();
      if (!readings_.empty()) e.at = i < readings_.size() ? readings_[i] : readings_.back();
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.phase);
    return out;
  }
  // The phases with repeats of one phase counted once.
  std::vector<std::string> phase_order() {
    std::vector<std::string> out = phases();
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  void clear_events() {
    std::lock_guard lock(readings_mu_);
    progress_.clear();
    readings_.clear();
  }
  std::size_t requests_to(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : cloud_.server().requests()) n += r.path.starts_with(prefix);
    return n;
  }
  // The events posted, in order, once every event queued before this call has been
  // (the queue is first in, first out; the marker event itself is left out).
  std::vector<std::string> posted_telemetry() {
    const TelemetryEvent marker{"advanced_search_used", ++markers_, std::nullopt};
    EXPECT_EQ(reply_of("send_telemetry_event",
                       R"({"event":"advanced_search_used","count":)" + std::to_string(marker.count) + "}"),
              "true");
    std::vector<std::string> names;
    for (const auto& e : telemetry_.wait_until(marker))
      if (e.event != "advanced_search_used") names.push_back(e.event);
    return names;
  }
  // A run taken into the slot (as its start does) or let go again.
  void set_running(ai::run_slots::RunSlot& slot, bool running) {
    auto guard = slot.lock();
    if (running)
      EXPECT_TRUE(slot.claim(*guard, "queued-run").has_value());
    else
      slot.release(*guard, "queued-run");
  }
  std::string package_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
  }

  std::uint64_t markers_ = 0;
  quillet::test::EventRecorder progress_;
  std::mutex readings_mu_;
  std::vector<std::chrono::steady_clock::time_point> readings_;  // by the index of the event they led to
};

TEST_F(AppUpdateCommandsTest, CheckOffersOnlyANewerRelease) {
  for (const char* name : {"check_app_update", "install_app_update", "cloud_startup"})
    EXPECT_EQ(shell::find_command(name)->mode, shell::Mode::awaited) << name;
  ReleaseShelf shelf(cloud_);
  const std::string sig = key_.sign("package");
  const struct {
    const char* name;
    int status;
    std::string description;
    std::string reply;
  } cases[] = {
      {"no content", 204, "", "null"},
      {"the running version", 200, ReleaseShelf::description("0.19.2", sig), "null"},
      {"a pre-release of it", 200, ReleaseShelf::description("0.19.2-beta.1", sig), "null"},
      {"newer, dated", 200,
       ReleaseShelf::description("0.20.1", sig, R"("notes":"Faster","pub_date":"2025-03-01T09:05:00.250+02:00",)"),
       R"({"version":"0.20.1","notes":"Faster","publishedAt":"2025-03-01 9:05:00.25 +02:00:00"})"},
      {"newer, bare", 200, ReleaseShelf::description("0.20.1", sig),
       R"({"version":"0.20.1","notes":null,"publishedAt":null})"},
      {"server error", 500, "", "error: the update check failed with status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    shelf.answer(c.status, c.description);
    EXPECT_EQ(reply_of("check_app_update"), c.reply) << c.name;
  }
  for (const auto& r : cloud_.server().requests()) {
    if (r.path == "/api/v1/telemetry") continue;
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/v1/app/update/stable/windows/x86_64/0.19.2");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_TRUE(r.header("User-Agent").starts_with("Quillet")) << r.header("User-Agent");
  }
  EXPECT_EQ(requests_to("/api/v1/app/update/"), std::size(cases));
  EXPECT_EQ(posted_telemetry(), std::vector<std::string>(std::size(cases), "app_update_checked"));
}

// A context whose start-up record has a base that is not https.
class AppUpdateWithHttpBaseTest : public AppUpdateCommandsTest {
 protected:
  ServiceOptions service_options() override {
    ServiceOptions options = AppUpdateCommandsTest::service_options();
    options.environment.variables.insert_or_assign("QUILLET_TEST_CLOUD_BASE_URL", "http://cloud.quillet.test/api/v1");
    return options;
  }
};

TEST_F(AppUpdateWithHttpBaseTest, WithoutAUsableBaseTheCheckIsNotConfiguredAndStillCounted) {
  ReleaseShelf shelf(cloud_);
  {
    EXPECT_EQ(reply_of("check_app_update"), "error: cloud.not_configured");
    EXPECT_EQ(install("0.20.1"), "error: cloud.not_configured");
    // Start-up without a cloud asks nothing and counts nothing.
    EXPECT_EQ(reply_of("cloud_startup"), R"({"appUpdate":null,"connectorUpdateResult":null})");
  }
  EXPECT_EQ(requests_to("/api/v1/app/"), 0u);
  EXPECT_EQ(posted_telemetry(), std::vector<std::string>{"app_update_checked"});
}

TEST_F(AppUpdateCommandsTest, InstallRefusesAChangedOfferAndRunningWorkBeforeDownloading) {
  ReleaseShelf shelf(cloud_);
  const std::string package = package_of(1000);
  shelf.answer(200, ReleaseShelf::description("0.20.1", key_.sign(package)));
  shelf.package(package, 1000, 0ms);

  EXPECT_EQ(install("0.20.0"), "error: cloud.app_update_changed");
  EXPECT_EQ(install("latest"), "error: cloud.app_update_changed");
  shelf.answer(204);
  EXPECT_EQ(install("0.20.1"), "false");
  const std::size_t checks = requests_to("/api/v1/app/update/");
  EXPECT_EQ(checks, 3u);

  // Running work is refused before the cloud is asked.
  db::testing::add_destination_job(db_, "d1", {.state = "waiting_for_user"});
  EXPECT_EQ(install("0.20.1"), "error: cloud.app_update_busy");
  exec_ok(db_, "UPDATE destination_jobs SET state='cancelled'");
  // Nor while any run holds its slot: keyword and Gemini runs keep their results in
  // memory only.
  for (ai::run_slots::RunSlot* slot : std::initializer_list<ai::run_slots::RunSlot*>{
           &ai::getty_keywords::getty_run_slot(services()), &ai::motion_array::motionarray_run_slot(services()),
           &ai::gemini_runs::gemini_run_slot(services()), &ai::automation_jobs::preparation_slot(services())}) {
    set_running(*slot, true);
    EXPECT_EQ(install("0.20.1"), "error: cloud.app_update_busy");
    set_running(*slot, false);
  }
  EXPECT_EQ(requests_to("/api/v1/app/update/"), checks);
  EXPECT_EQ(requests_to("/downloads/"), 0u);
  EXPECT_TRUE(events().empty());

  EXPECT_NE(reply_of("get_cloud_status").find(R"("appUpdateInstallSupported":true)"), std::string::npos);
}

// A release build has no launcher: the status says so and an install is refused
// before any request.
class AppUpdateWithoutLauncherTest : public AppUpdateCommandsTest {
 protected:
  ServiceOptions service_options() override {
    ServiceOptions options = AppUpdateCommandsTest::service_options();
    options.environment.variables.erase("QUILLET_TEST_INSTALLER_RECORD");
    return options;
  }
};

TEST_F(AppUpdateWithoutLauncherTest, InstallIsRefusedBeforeAnyRequest) {
  ReleaseShelf shelf(cloud_);
  shelf.answer(200, ReleaseShelf::description("0.20.1", "sig"));
  EXPECT_EQ(reply_of("get_cloud_status").find(R"("appUpdateInstallSupported":true)"), std::string::npos);
  EXPECT_EQ(install("0.20.1"), "error: Installer launch is not supported on this platform");
  EXPECT_EQ(requests_to("/api/v1/app/update/"), 0u);
  EXPECT_EQ(requests_to("/downloads/"), 0u);
}

TEST_F(AppUpdateCommandsTest, ProgressIsThrottledAndEndsInTheInstallerHandOff) {
  ReleaseShelf shelf(cloud_);
  const std::string package = package_of(200'000);
  shelf.answer(200, ReleaseShelf::description("0.20.1", key_.sign(package)));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    clear_events();
    shelf.package(package, 16'000, 30ms, chunked);
    const std::string reply = install("0.20.1");
    // The recording launcher cannot write here: the installer "did not start".
    EXPECT_TRUE(reply.starts_with("error: the installer could not be started: ")) << reply;
    const auto seen = events();
    ASSERT_GE(seen.size(), 3u);
    std::vector<std::string> expected_phases(seen.size() - 2, "downloading");
    expected_phases.push_back("verifying");
    expected_phases.push_back("installing");
    EXPECT_EQ(phases(), expected_phases);
    const std::optional<std::uint64_t> total = chunked ? std::nullopt : std::optional<std::uint64_t>(package.size());
    for (std::size_t i = 0; i + 2 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].version, "0.20.1");
      EXPECT_EQ(seen[i].total, total);
      EXPECT_GT(seen[i].downloaded, 0u);
      if (i > 0) {
        EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded);
        const bool completing = total && seen[i].downloaded == *total;
        if (!completing) {
          EXPECT_GE(seen[i].at - seen[i - 1].at, 100ms) << i;
        }
      }
    }
    // The first piece gets an event at once, however small.
    EXPECT_LT(seen[0].downloaded, package.size());
    if (total) {
      EXPECT_EQ(seen[seen.size() - 3].downloaded, *total);
    }
    EXPECT_EQ(seen[seen.size() - 2].downloaded, 0u);
    EXPECT_EQ(seen[seen.size() - 2].total, std::nullopt);
    EXPECT_EQ(seen.back().downloaded, package.size());
    EXPECT_EQ(seen.back().total, std::optional<std::uint64_t>(package.size()));
  }
  const auto downloads = cloud_.server().requests();
  for (const auto& r : downloads) {
    if (r.path == ReleaseShelf::kPackagePath) {
      EXPECT_EQ(r.header("Accept"), "application/octet-stream");
    }
  }
  EXPECT_EQ(requests_to(ReleaseShelf::kPackagePath), 2u);
}

TEST_F(AppUpdateCommandsTest, AFailedSignatureOrWorkStartedMeanwhileStopsBeforeTheInstaller) {
  ReleaseShelf shelf(cloud_);
  const std::string package = package_of(50'000);
  test::MinisignKey other;
  shelf.package(package, 50'000, 0ms);

  shelf.answer(200, ReleaseShelf::description("0.20.1", other.sign(package)));
  EXPECT_EQ(install("0.20.1"), "error: the package was signed with another key");
  EXPECT_EQ(phase_order(), (std::vector<std::string>{"downloading", "verifying"}));

  // A keyword run that starts while the package downloads: refused at the second check.
  clear_events();
  shelf.answer(200, ReleaseShelf::description("0.20.1", key_.sign(package)));
  shelf.on_download([this] { set_running(ai::getty_keywords::getty_run_slot(services()), true); });
  EXPECT_EQ(install("0.20.1"), "error: cloud.app_update_busy");
  EXPECT_EQ(phase_order(), (std::vector<std::string>{"downloading", "verifying"}));
  set_running(ai::getty_keywords::getty_run_slot(services()), false);
  shelf.on_download(nullptr);

  // An empty package: no "downloading" event, the signature is still checked.
  clear_events();
  shelf.package("", 1, 0ms);
  EXPECT_EQ(install("0.20.1"), "error: the package signature does not match");
  EXPECT_EQ(phases(), (std::vector<std::string>{"verifying"}));

  // A failed download: no "verifying".
  clear_events();
  shelf.answer(200, R"({"version":"0.20.1","url":"https://cloud.quillet.test/downloads/app/gone","signature":"x"})");
  EXPECT_EQ(install("0.20.1"), "error: Download request failed with status: 404 Not Found");
  EXPECT_TRUE(events().empty());
  // The program runs on: the permit is free again.
  shelf.answer(204);
  EXPECT_EQ(install("0.20.1"), "false");
}

TEST_F(AppUpdateCommandsTest, AStalledDownloadEndsWithinTheIdleLimitAndOnlyOneInstallRuns) {
  ReleaseShelf shelf(cloud_);
  const std::string package = package_of(100'000);
  shelf.answer(200, ReleaseShelf::description("0.20.1", key_.sign(package)));
  shelf.package(package, 10'000, 0ms);
  shelf.hold_after_first_piece();

  const auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [this] { return install("0.20.1"); });
  ASSERT_TRUE(test::wait_until([&] { return !events().empty(); }, 30s));
  EXPECT_EQ(install("0.20.1"), "error: cloud.app_update_busy");
  EXPECT_EQ(reply_of("check_app_update"), R"({"version":"0.20.1","notes":null,"publishedAt":null})");

  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  const std::string reply = first.get();
  EXPECT_TRUE(reply.starts_with("error: the download failed: ")) << reply;
  // One idle second, measured by libcurl over its few-second speed window.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(phases(), std::vector<std::string>{"downloading"});
  shelf.release_hold();
  EXPECT_EQ(install("0.20.0"), "error: cloud.app_update_changed");
}

TEST_F(AppUpdateCommandsTest, StartupFollowsTheCloudSettings) {
  ReleaseShelf shelf(cloud_);
  shelf.answer(200, ReleaseShelf::description("0.20.1", key_.sign("p")));
  // No cloud object in the stored settings: both steps run. The offered version is
  // returned even when the user chose to skip it.
  test::write_text(dir_ / "settings.json", R"({"Language":"en-US"})");
  EXPECT_EQ(reply_of("save_app_update_preferences",
                     R"({"preferences":{"skippedVersion":"0.20.1","reminderVersion":null,"remindAfter":null}})"),
            "null");
  const std::string both = reply_of("cloud_startup");
  EXPECT_TRUE(both.starts_with(R"({"appUpdate":{"version":"0.20.1","notes":null,"publishedAt":null},)"
                               R"("connectorUpdateResult":{"installed":[],"skipped":[],"failed":[],"state":)"))
      << both;
  EXPECT_EQ(requests_to("/api/v1/connectors/catalog"), 1u);

  // A failed check leaves the update null; the connectors are still updated.
  shelf.answer(500);
  const std::string failed_check = reply_of("cloud_startup");
  EXPECT_TRUE(failed_check.starts_with(R"({"appUpdate":null,"connectorUpdateResult":{"installed":[])")) << failed_check;
  EXPECT_EQ(requests_to("/api/v1/connectors/catalog"), 2u);

  // A failed catalog leaves its member null.
  shelf.answer(204);
  shelf.catalog("not json");
  EXPECT_EQ(reply_of("cloud_startup"), R"({"appUpdate":null,"connectorUpdateResult":null})");

  // Both switched off: only the start is counted.
  auto updated = services().settings().update([](AppSettings& s) {
    s.cloud.auto_check_app_updates = false;
    s.cloud.auto_update_connectors = false;
    return Status{};
  });
  ASSERT_TRUE(updated.ok()) << updated.error();
  const std::size_t checks = requests_to("/api/v1/app/update/"), catalogs = requests_to("/api/v1/connectors/");
  EXPECT_EQ(reply_of("cloud_startup"), R"({"appUpdate":null,"connectorUpdateResult":null})");
  EXPECT_EQ(requests_to("/api/v1/app/update/"), checks);
  EXPECT_EQ(requests_to("/api/v1/connectors/"), catalogs);
  EXPECT_EQ(posted_telemetry(),
            (std::vector<std::string>{"app_started", "app_update_checked", "connector_update_checked",
                                      "app_started", "app_update_checked", "connector_update_checked",
                                      "app_started", "app_update_checked", "connector_update_checked",
                                      "app_started"}));

  // Settings that cannot be read fail the command; nothing is counted.
  std::filesystem::remove(dir_ / "settings.json");
  std::filesystem::create_directories(dir_ / "settings.json");
  const std::string unreadable = reply_of("cloud_startup");
  EXPECT_TRUE(unreadable.starts_with("error: ")) << unreadable;
  EXPECT_EQ(posted_telemetry().size(), 10u);
}

}  // namespace
}  // namespace quillet::cloud
