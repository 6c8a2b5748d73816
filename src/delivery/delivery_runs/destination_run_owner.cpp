#include "delivery/delivery_runs/destination_run_owner.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "db/destination/destination_job_state.h"
#include "delivery/delivery_jobs/run_telemetry.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_runs/run_ends.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::delivery::delivery_runs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAssetIdMaxBytes = 500;
constexpr std::size_t kUploadIdMaxBytes = 100;

const std::string* message_text_member(const json::Value& message, std::string_view key) {
  const json::Value* found = message.find(key);
  return found ? found->if_string() : nullptr;
}

bool type_in(std::string_view type, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

class DestinationRun final : public runner::automation_runner::RunOwner {
 public:
  DestinationRun(Services& services, std::string job_id, std::optional<std::string> claim_from_state,
                 std::optional<fs::path> run_path)
      : services_(services),
        job_id_(std::move(job_id)),
        claim_from_state_(std::move(claim_from_state)),
        run_path_(std::move(run_path)) {}

  Status claim() override {
    record_ = delivery_jobs::load_destination_run_record(services_, job_id_);
    if (claim_from_state_) {
      const bool claimed = QTRY(db::set_destination_job_state_if(services_.catalog(), job_id_, {*claim_from_state_},
                                                                 "starting", std::nullopt));
      if (!claimed) return fail_coded(err::destinationJobNotRunnable, "job state changed");
    } else {
      QTRY(db::set_destination_job_state(services_.catalog(), job_id_, "starting", std::nullopt));
    }
    // A job run again uses its old run folder: a result left by the last run would
    // be taken for this run's when it ends without writing one.
    if (run_path_) {
      const fs::path old_result = run_path_->parent_path() / "result.json";
      std::error_code ec;
      fs::remove(old_result, ec);
      if (ec) return fail_coded(err::destinationRunWrite, path_error_text(old_result, ec));
    }
    return {};
  }

  Status mark_running() override { return db::mark_destination_job_running(services_.catalog(), job_id_); }

  void record_message(const AutomationRunnerStatus& status, std::string_view type,
                      const json::Value& message) override {
    if (type_in(type, {"resumed", "login_ready", "runner_ready", "manual_action_required"}))
      store_destination_run_state(services_, job_id_, status.state);
    const std::string* asset_id = message_text_member(message, "assetId");
    if (!asset_id || asset_id->empty() || asset_id->size() > kAssetIdMaxBytes) return;
    const std::optional<std::string> item_state = item_state_for_event(type);
    if (!item_state) return;
    // Only the messages that name the remote upload carry its id; the others keep it.
    std::optional<std::string> upload_id;
    if (type_in(type, {"destination_upload_started", "destination_api_upload_started",
                       "destination_remote_asset_wait", "destination_remote_asset_resolved"}))
      upload_id = event_upload_id(message);
    store_destination_item_state(services_, job_id_, *asset_id, *item_state, upload_id);
  }

  Result<std::string> commit_item(const json::Value& item) override {
    return delivery_results::receipt_apply(services_, job_id_, item);
  }

  void cancelling() override { store_destination_cancelling(services_, job_id_); }

  bool finish(AutomationRunnerStatus& final_status) override {
    const std::optional<models::DestinationJob> applied =
        end_destination_run(services_, job_id_, final_status, record_);
    return applied && any_item_failed(applied->items);
  }

 private:
  Services& services_;
  std::string job_id_;
  std::optional<std::string> claim_from_state_;
  std::optional<fs::path> run_path_;
  // Taken under the runner's lock by the claim; read by the finish, which comes
  // after it through the same lock.
  std::shared_ptr<const delivery_jobs::DestinationRunRecord> record_;
};

}  // namespace

std::optional<std::string> item_state_for_event(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kItemStates[] = {
      {"destination_asset_failed", "failed"},
      {"destination_asset_submitted", "submitted"},
      {"destination_upload_present", "upload_present"},
      {"destination_upload_started", "uploading"},
      {"destination_api_upload_started", "uploading"},
      {"destination_metadata_saved", "metadata_saved"},
      {"destination_remote_asset_wait", "waiting_remote"},
      {"destination_remote_asset_resolved", "remote_resolved"},
  };
  for (const auto& [event, state] : kItemStates)
    if (event == type) return std::string(state);
  return std::nullopt;
}

std::optional<std::string> event_upload_id(const json::Value& message) {
  const std::string* upload_id = message_text_member(message, "uploadId");
  if (!upload_id || upload_id->empty() || upload_id->size() > kUploadIdMaxBytes) return std::nullopt;
  return *upload_id;
}

bool any_item_failed(const std::vector<models::DestinationJobItem>& items) {
  return std::any_of(items.begin(), items.end(), [](const models::DestinationJobItem& item) {
    return item.state == "upload_failed" || item.state == "failed" || !item.errors.empty();
  });
}

std::shared_ptr<runner::automation_runner::RunOwner> destination_run_owner(
    Services& services, std::string job_id, std::optional<std::string> claim_from_state,
    std::optional<fs::path> run_path) {
  return std::make_shared<DestinationRun>(services, std::move(job_id), std::move(claim_from_state),
                                          std::move(run_path));
}

}  // namespace quillet::delivery::delivery_runs
