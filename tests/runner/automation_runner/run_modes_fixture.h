#pragma once
// A profile with connectors installed as an installation leaves them, a runner of
// its own over it, and the runs' accounts and jobs: what preparing each kind of
// connector run needs. Processes put in by hand have no child and are enough for
// the runner's busy checks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/automation_runner/run_mode_support.h"
#include "runner/automation_runner/runner_service.h"
#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/uuid.h"
#include "services/event_recorder.h"
#include "services/services.h"
#include "support/temp_dir.h"

namespace quillet::runner::automation_runner::testing {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using db::testing::exec_ok;
using db::testing::text_of;
using quillet::test::write_text;

// A connector that keeps running until it is cancelled or killed, so that the
// runner's bookkeeping can be looked at while its run is active.
inline constexpr std::string_view kWaitingConnector =
    "export async function run(context) {\n"
    "  await new Promise((resolve) => { const t = setTimeout(resolve, 60000);"
    " context.signal?.addEventListener?.('abort', () => { clearTimeout(t); resolve(); }); });\n"
    "}\n";

inline constexpr std::string_view kModesJob = "0b6f3c1e-6d1f-4c3a-9e59-3b0c8a2d4f10";
inline constexpr std::string_view kAccount = "5d0c1f7e-28f4-4b9e-a0b1-7c3e2d9f6a11";
inline constexpr std::string_view kOtherAccount = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

struct ConnectorSpec {
  std::string id;
  std::string version = "1.0.0";
  std::string kind = "metadata";
  std::optional<std::string> destination_id;
  Strings capabilities;
  Strings operations;
};

class RunModesFixture : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    events_.listen(services().events(), {std::string(kRunnerEvent)});
  }
  void TearDown() override {
    end_runner();
    RepositoryFixture::TearDown();
  }

  AutomationRunnerService& runner() {
    if (!runner_) runner_ = std::make_unique<AutomationRunnerService>(services());
    return *runner_;
  }
  // A runner as the program would leave it after the runs of a case: gone, with
  // every child it started. The entries this test put in by hand have no child to
  // wait for.
  void end_runner() {
    if (runner_) {
      auto guard = runner_->cell().lock.lock();
      if (guard) std::erase_if(runner_->cell().state.processes, [](const RunnerProcess& p) { return !p.child; });
    }
    runner_.reset();
  }

  void install(const ConnectorSpec& spec) {
    const std::map<std::string, std::string> files{{"main.mjs", std::string(kWaitingConnector)}};
    AutomationConnectorManifest m = connectors::test::metadata_manifest(spec.id, spec.version, files);
    m.kind = spec.kind;
    if (spec.kind == "destination") {
      m.manifest_version = 3;
      m.protocol_version = 2;
    }
    m.destination_id = spec.destination_id;
    m.capabilities = spec.capabilities;
    m.operations = spec.operations;
    const fs::path root = services().profile().connectors_dir();
    const fs::path folder = root / spec.id / "versions" / spec.version;
    for (const auto& [path, content] : files) write_text(folder / path, content);
    write_text(folder / "connector.json", serialize_connector_manifest(m));
    write_text(folder / ".quillet-install.json",
               serialize_install_record({std::string(64, 'a'), "2025-01-31T08:15:02.123Z"}));
    auto registry = connectors::read_connector_registry(root);
    ASSERT_TRUE(registry.ok()) << registry.error();
    connectors::record_connector_activation(*registry, spec.id, spec.version);
    ASSERT_TRUE(connectors::write_connector_registry(services().file_io(), root, *registry).ok());
  }
  void install_metadata(const std::string& id, Strings capabilities = {}) {
    install({id, "1.0.0", "metadata", std::nullopt, std::move(capabilities), {}});
  }
  void install_destination(const std::string& id, const std::string& destination, Strings capabilities = {}) {
    install({id, "1.0.0", "destination", destination, std::move(capabilities), {"upload"}});
  }

  void add_gemini_account(std::string_view id, bool enabled, bool suspended) {
    exec_ok(db_, fmt::format("INSERT INTO gemini_accounts(id,label,position,enabled,suspended_at_utc,"
                             "created_at_utc,updated_at_utc) VALUES('{}','G',0,{},{},'t0','t0')",
                             id, enabled ? 1 : 0, suspended ? "'t1'" : "NULL"));
  }
  void add_stock_account(std::string_view id, const std::string& destination, bool archived = false) {
    models::StockAccount account;
    account.id = std::string(id);
    account.destination_id = destination;
    account.label = "Main";
    account.created_at_utc = account.updated_at_utc = "2025-01-01T00:00:00Z";
    if (archived) account.archived_at_utc = "2025-02-01T00:00:00Z";
    ASSERT_TRUE(db::insert_stock_account(pool(), account).ok());
  }

  // A delivery job ready to run: its run document and diagnostics folder exist.
  void add_destination_job(const std::string& id, const std::string& destination, const std::string& connector,
                           const std::string& state = "queued") {
    models::DestinationJob job = db::testing::destination_job(id);
    job.destination_id = destination;
    job.account_id = std::string(kAccount);
    job.connector_id = connector;
    job.state = state;
    const fs::path dir = dir_ / "jobs" / id;
    write_text(dir / "run.json", R"({"assets":[]})");
    fs::create_directories(dir / "diagnostics");
    job.run_path = (dir / "run.json").string();
    job.diagnostics_dir = (dir / "diagnostics").string();
    ASSERT_TRUE(db::insert_destination_job_row(pool(), job).ok());
  }
  std::string destination_row(const std::string& id) {
    return text_of(db_, "SELECT state || '|' || ifnull(error,'<null>') FROM destination_jobs WHERE id='" + id + "'");
  }

  // A process of the runner that is not a child of this test: enough for the
  // runner's busy checks.
  void put_process(const std::string& mode, std::optional<std::string> destination = std::nullopt) {
    auto guard = runner().cell().lock.lock();
    ASSERT_TRUE(guard);
    RunnerProcess p;
    p.key = new_uuid_v4();
    p.status.active = true;
    quillet::test::set_run_mode(p, quillet::test::run_mode_named(mode));
    p.status.state = "running";
    p.destination_id = std::move(destination);
    runner().cell().state.processes.push_back(std::move(p));
  }
  Strings running_jobs() {
    auto guard = runner().cell().lock.lock();
    Strings out;
    for (const RunnerProcess& p : runner().cell().state.processes) out.push_back(p.status.job_id.value_or("-"));
    return out;
  }
  // The runner's events, in order.
  std::vector<json::Value> events() { return events_.values(); }

  std::unique_ptr<AutomationRunnerService> runner_;
  quillet::test::EventRecorder events_;
};

}  // namespace quillet::runner::automation_runner::testing
