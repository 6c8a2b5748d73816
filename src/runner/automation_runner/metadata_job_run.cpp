#include "runner/automation_runner/metadata_job_run.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "runner/automation_result/validation.h"
#include "cloud/telemetry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

class MetadataJobRun final : public RunOwner {
 public:
  MetadataJobRun(Services& services, std::string job_id) : services_(services), job_id_(std::move(job_id)) {}

  Status mark_running() override {
    return db::set_automation_job_state(services_.catalog(), job_id_, "running", std::nullopt);
  }

  // A failed write leaves the row as it was; the message still reaches the front end.
  void record_message(const AutomationRunnerStatus& status, std::string_view type, const json::Value&) override {
    if (type == "resumed" || type == "login_ready" || type == "manual_action")
      static_cast<void>(db::set_automation_job_state(services_.catalog(), job_id_, status.state, std::nullopt));
  }

  void cancelling() override {
    static_cast<void>(db::set_automation_job_state_if(services_.catalog(), job_id_, cancellable_job_states(),
                                                      "cancelling", std::nullopt));
  }

  bool finish(AutomationRunnerStatus& final_status) override {
    const std::optional<std::string> error =
        final_status.state == "failed" ? final_status.message : std::optional<std::string>();
    static_cast<void>(db::set_automation_job_state(services_.catalog(), job_id_, final_status.state, error));
    if (final_status.state != "awaiting_validation") return false;
    auto validated = automation_result::validate_job_results(services_.catalog(), services_.profile(), job_id_);
    if (!validated) {
      final_status.state = "validation_failed";
      final_status.message = validated.error();
      static_cast<void>(
          db::set_automation_job_state(services_.catalog(), job_id_, final_status.state, final_status.message));
      return false;
    }
    const auto count = static_cast<std::uint64_t>(
        std::count_if(validated->items.begin(), validated->items.end(),
                      [](const AutomationJobItem& item) { return item.state == "validated"; }));
    if (count > 0)
      static_cast<void>(
          cloud::enqueue_telemetry_event(services_.part<cloud::TelemetryQueue>(), "metadata_generated", count));
    final_status.state = validated->state;
    final_status.message.reset();
    return false;
  }

 private:
  Services& services_;
  std::string job_id_;
};

}  // namespace

std::shared_ptr<RunOwner> metadata_job_owner(Services& services, std::string job_id) {
  return std::make_shared<MetadataJobRun>(services, std::move(job_id));
}

}  // namespace quillet::runner::automation_runner
