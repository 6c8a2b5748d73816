#include "runner/automation_runner/metadata_job_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/automation_result/validation.h"
#include "runner/automation_runner/job_ends.h"
#include "runner/automation_runner/run_finish.h"
#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "cloud/telemetry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "platform/folder_walk.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

// The job's state and error, written only while its row still shows one of `from`
// (none: whatever it shows).
RunKeeper::Write job_state_write(Services& services, std::string job_id, std::vector<std::string_view> from,
                                 std::string state, std::optional<std::string> error) {
  return [&services, job_id = std::move(job_id), from = std::move(from), state = std::move(state),
          error = std::move(error)]() -> Result<bool> {
    if (!from.empty()) return db::set_automation_job_state_if(services.catalog(), job_id, from, state, error);
    QTRY(db::set_automation_job_state(services.catalog(), job_id, state, error));
    return true;
  };
}

Result<bool> settle_validation(Services& services, const std::string& job_id, EndedJob& ended);

// The record, in the job's own folder, that the run's connector exited 0: written
// before the run's end is stored, so that an end the catalog refused and a stop
// then lost still lands at the next start; taken away by the next run's claim.
constexpr std::string_view kConnectorExitRecord = "connector-exit.json";
constexpr std::string_view kConnectorExitedContent = "{\"exitCode\":0}\n";

Result<std::filesystem::path> connector_exit_record(const ProfileLayout& profile, std::string_view job_id) {
  return QTRY(automation_job_dir(profile, job_id)) / std::string(kConnectorExitRecord);
}

void record_connector_exit(Services& services, const std::string& job_id) {
  const Result<std::filesystem::path> record = connector_exit_record(services.profile(), job_id);
  Status written = record ? write_file_atomic(services.file_io(), *record, kConnectorExitedContent,
                                              next_atomic_write_temp_path(*record).filename().native(),
                                              err::settingsWrite, kUmaskFileMode, FolderAtName::remove)
                          : Status(Error{record.error()});
  // Without it the run is only lost if its end is too: it then reads interrupted.
  if (!written) std::fprintf(stderr, "The connector's exit of job %s was not recorded: %s\n", job_id.c_str(),
                             written.error().c_str());
}

// Whatever stands at the record's name goes (a folder a connector left there too).
Status remove_connector_exit_record(const ProfileLayout& profile, std::string_view job_id) {
  const std::filesystem::path record = QTRY(connector_exit_record(profile, job_id));
  if (const int error = platform::remove_tree_inside(profile.root(), record); error != 0)
    return fail_coded(err::automationCacheRemove, path_error_text(record, error));
  return {};
}

// The job's connector exited 0, as its own record says and nothing else in its
// folder can: a regular file of the record's content, reached without a link.
bool connector_exit_recorded(const ProfileLayout& profile, std::string_view job_id) {
  const Result<std::filesystem::path> record = connector_exit_record(profile, job_id);
  std::string text;
  return record && read_whole_file(*record, text, nullptr, PrefixReadRule::regular_file_no_follow) == 0 &&
         text == kConnectorExitedContent;
}

// The run's end as the job is to get it: `status`'s state with `error`, over the
// states `over` (none: whatever the row shows). What follows it (the validation of
// a run that awaits one) follows it at once or once a kept end lands, which the
// runner then shows; `status` shows what the job ends as (a kept end's refusal).
void store_run_end(Services& services, const std::string& job_id, AutomationRunnerStatus& status,
                   const std::optional<std::string>& error, std::vector<std::string_view> over) {
  AutomationJobEnd end;
  end.job_id = job_id;
  end.state = status.state;
  end.error = error;
  end.over = std::move(over);
  end.then = [&services, job_id](EndedJob& ended) -> Result<bool> {
    const std::string kept_state = ended.state;
    if (ended.state == "awaiting_validation" && !QTRY(settle_validation(services, job_id, ended))) return false;
    show_landed_run_end(services.part<AutomationRunnerService>(), job_id, kept_state, ended.state, ended.message);
    return true;
  };
  StoredEnd stored = store_automation_job_end(services, std::move(end), [&services, told = status](json::Object payload) {
    emit_runner_event(services, told, json::Value(std::move(payload)));
  });
  status.state = std::move(stored.ended.state);
  status.message = std::move(stored.ended.message);
}

// What follows an "awaiting_validation" end: the answers the run left become the
// job's items, read from the answers file at each try. A refusal of the catalog is
// no verdict on the answers: it keeps the end, and the validation is tried again
// with it. A job that cannot be validated for a cause of the program's own (gone,
// moved on, an item gone) ends "validation_failed" with it.
Result<bool> settle_validation(Services& services, const std::string& job_id, EndedJob& ended) {
  Result<AutomationJob, automation_result::ValidationError> validated =
      automation_result::validate_job_results_with_fault(services.catalog(), services.profile(), job_id);
  if (!validated) {
    automation_result::ValidationError error = validated.take_error();
    if (error.fault == automation_result::ValidationFault::catalog) return Error{std::move(error.text)};
    if (!QTRY(db::end_automation_run(services.catalog(), job_id, "validation_failed", error.text,
                                     db::ItemsAtWork::fail, {"awaiting_validation"})))
      return false;
    ended = EndedJob{"validation_failed", std::move(error.text)};
    return true;
  }
  const auto count = static_cast<std::uint64_t>(
      std::count_if(validated->items.begin(), validated->items.end(),
                    [](const AutomationJobItem& item) { return item.state == "validated"; }));
  if (count > 0)
    static_cast<void>(cloud::enqueue_telemetry_event(services.part<cloud::TelemetryQueue>(), "metadata_generated", count));
  ended = EndedJob{validated->state, std::nullopt};
  return true;
}

class MetadataJobRun final : public RunOwner {
 public:
  MetadataJobRun(Services& services, std::string job_id, std::shared_ptr<bool> claimed)
      : services_(services), job_id_(std::move(job_id)), claimed_(std::move(claimed)) {}

  Status claim() override {
    if (!claimed_) return {};
    if (services_.exiting()) return fail_code_only(err::automationPreparationCancelled);
    // The last run's record goes before this run can be in flight: a kill of this
    // one must not read as that one's exit.
    QTRY(remove_connector_exit_record(services_.profile(), job_id_));
    return automation_result::claim_automation_results(services_.catalog(), services_.profile(), job_id_, *claimed_);
  }

  Status mark_running() override {
    return db::set_automation_job_state(services_.catalog(), job_id_, "running", std::nullopt);
  }

  void record_message(const AutomationRunnerStatus& status, std::string_view type, const json::Value&) override {
    if (type == "resumed" || type == "login_ready" || type == "manual_action")
      services_.run_keeper().state(RunKind::automation_job, job_id_,
                                   job_state_write(services_, job_id_, {}, status.state, std::nullopt));
  }

  void cancelling() override {
    services_.run_keeper().state(
        RunKind::automation_job, job_id_,
        job_state_write(services_, job_id_, cancellable_job_states(), "cancelling", std::nullopt));
  }

  bool finish(AutomationRunnerStatus& final_status) override {
    if (final_status.state == "awaiting_validation") record_connector_exit(services_, job_id_);
    const std::optional<std::string> error =
        final_status.state == "failed" ? final_status.message : std::optional<std::string>();
    store_run_end(services_, job_id_, final_status, error, {});
    return false;
  }

 private:
  Services& services_;
  std::string job_id_;
  std::shared_ptr<bool> claimed_;
};

}  // namespace

std::shared_ptr<RunOwner> metadata_job_owner(Services& services, std::string job_id, std::shared_ptr<bool> claimed) {
  return std::make_shared<MetadataJobRun>(services, std::move(job_id), std::move(claimed));
}

void restore_unstarted_metadata_job(Services& services, const std::string& job_id, const std::string& state,
                                    const std::string& error) {
  AutomationRunnerStatus status;
  status.job_id = job_id;
  status.state = state;
  AutomationJobEnd end;
  end.job_id = job_id;
  end.state = state;
  end.error = error;
  // Its run never began: the claim's reset left the items ready for the next.
  end.items = db::ItemsAtWork::untouched;
  store_automation_job_end(services, std::move(end), [&services, status](json::Object payload) {
    emit_runner_event(services, status, json::Value(std::move(payload)));
  });
}

Status settle_exited_metadata_runs(Services& services) {
  db::CatalogPool& catalog = services.catalog();
  const std::vector<std::string> in_flight = QTRY(db::list_automation_job_ids_in(catalog, cancellable_job_states()));
  for (const std::string& job_id : in_flight) {
    if (!connector_exit_recorded(services.profile(), job_id)) continue;
    // The end the run stored, or would have: only over a row its run still shows.
    QTRY(db::set_automation_job_state_if(catalog, job_id, cancellable_job_states(), "awaiting_validation",
                                         std::nullopt));
  }
  // Those, and any a stop cut off in its validation.
  const std::vector<std::string> awaiting = QTRY(db::list_automation_job_ids_in(catalog, {"awaiting_validation"}));
  for (const std::string& job_id : awaiting) {
    // A refusal of the catalog is no verdict: the job keeps awaiting, and the
    // repair runs again with the next start-up call.
    EndedJob ended{"awaiting_validation", std::nullopt};
    QTRY(settle_validation(services, job_id, ended));
    (void)remove_connector_exit_record(services.profile(), job_id);
  }
  return {};
}

}  // namespace quillet::runner::automation_runner
