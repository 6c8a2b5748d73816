#pragma once
// A runner over a real catalog with hand-made process entries: no child, a
// recording input, and one log that keeps the order of commands and front-end
// events, so a test sees what the connector and the front end were told, and when.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/metadata_job_run.h"
#include "runner/automation_runner/run_mode_support.h"
#include "runner/automation_runner/runner_protocol.h"
#include "runner/automation_runner/runner_service.h"
#include "db/repository/repository_test_support.h"
#include "delivery/delivery_runs/destination_run_owner.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::runner::automation_runner::testing {

// Commands as "send <json>", events as "<event name> <payload>", in the order they came.
class ProtocolLog {
 public:
  void add(std::string line) {
    std::lock_guard hold(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard hold(mu_);
    return lines_;
  }
  // The lines that start with the prefix, without it.
  std::vector<std::string> with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines())
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
  void clear() {
    std::lock_guard hold(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingInput final : public ConnectorInput {
 public:
  explicit RecordingInput(ProtocolLog& log) : log_(log) {}
  void send(const json::Value& command) override { log_.add("send " + json::write_compact(command)); }

 private:
  ProtocolLog& log_;
};

class RunnerProtocolFixture : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    services().events().connect([this](std::string_view name, std::string_view payload) {
      log.add(std::string(name) + " " + std::string(payload));
    });
    runner_.emplace(services(), RunnerOptions{}, unowned_run_owners());
  }
  void TearDown() override {
    runner_.reset();
    RepositoryFixture::TearDown();
  }
  // Who hears the runs made without an owner; nobody by default.
  virtual RunOwners unowned_run_owners() { return {}; }
  // The owner a run made by add_run gets: a metadata job's or a delivery job's own,
  // as their starts give them; none for the other runs.
  virtual std::shared_ptr<RunOwner> owner_for(RunMode mode, const std::optional<std::string>& job_id) {
    if (!job_id) return nullptr;
    if (mode == RunMode::job) return metadata_job_owner(services(), *job_id);
    if (mode == RunMode::destination_run)
      return delivery::delivery_runs::destination_run_owner(services(), *job_id, std::nullopt, std::nullopt);
    return nullptr;
  }

  AutomationRunnerService& runner() { return *runner_; }

  // An active run with its recording input, changed by `adjust` before it is listed.
  void add_run(const std::string& key, const std::string& mode, std::optional<std::string> job_id,
               const std::function<void(RunnerProcess&)>& adjust = {}) {
    RunnerProcess process;
    process.key = key;
    process.input = std::make_shared<RecordingInput>(log);
    process.status.active = true;
    process.status.state = "starting";
    test::set_run_mode(process, test::run_mode_named(mode));
    process.owner = owner_for(process.mode, job_id);
    process.status.job_id = std::move(job_id);
    process.status.connector_id = "fixture";
    process.status.connector_version = "1.0.0";
    if (adjust) adjust(process);
    auto guard = runner().cell().lock.lock();
    runner().cell().state.processes.push_back(std::move(process));
  }
  std::optional<AutomationRunnerStatus> status_of(const std::string& key) {
    auto guard = runner().cell().lock.lock();
    for (const RunnerProcess& p : runner().cell().state.processes)
      if (p.key == key) return p.status;
    return std::nullopt;
  }
  // One connector line of the process.
  void feed(const std::string& key, std::string_view line) {
    Result<json::Value> message = json::parse_json_value(line);
    ASSERT_TRUE(message.ok()) << line;
    run_connector_protocol(runner(), key, std::move(*message));
  }

  ProtocolLog log;
  std::optional<AutomationRunnerService> runner_;
};

inline constexpr const char* kRequestId = "0b7d4a8e-3c1f-4e2a-9b6d-5f8e7a6c4d21";

}  // namespace quillet::runner::automation_runner::testing
