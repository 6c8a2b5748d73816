#include "ai/automation_jobs/preparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "ai/automation_jobs/cache.h"
#include "ai/automation_jobs/input_preparation.h"
#include "connectors/registry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "ai/automation_jobs/common.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/record.h"
#include "lib/text.h"
#include "models/catalog/marker_time.h"
#include "services/services.h"

namespace quillet::ai::automation_jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kReusedStartDelay{75};

struct PreparationEvent {
  std::string job_id;
  std::string state;
  std::optional<std::string> message;
};
QUILLET_JSON_RECORD(PreparationEvent);
QUILLET_JSON_RECORD_DEFINE(PreparationEvent,
    field<&Self::job_id>("jobId"),
    field<&Self::state>("state"),
    field<&Self::message>("message"));

std::string already_running_text() { return coded_error_code_only(err::automationPreparationAlreadyRunning); }

bool any_item_proxy_missing(const std::vector<AutomationJobItem>& items) {
  for (const AutomationJobItem& item : items) {
    if (!item.proxy_path) return true;
    std::error_code ec;
    if (!fs::exists(fs::path(*item.proxy_path), ec)) return true;
  }
  return false;
}

bool files_unchanged_since(const std::vector<AutomationJobItem>& items,
                           const std::unordered_map<std::string, const models::Asset*>& assets_by_id,
                           models::Instant since) {
  for (const AutomationJobItem& item : items) {
    const auto found = assets_by_id.find(item.asset_id);
    if (found == assets_by_id.end()) return false;
    struct stat st {};
    if (::stat(found->second->full_path.c_str(), &st) != 0) return false;
    const models::Instant modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    if (modified > since) return false;
  }
  return true;
}

void prepare_new_job(Services& services, PreparationRunSlot& slot, const AutomationJob& job,
                     const std::vector<models::Asset>& assets, std::stop_token cancel) {
  AutomationJob end;
  bool stored = true;
  auto prepared = prepare_automation_inputs(services, job, assets, cancel);
  if (prepared.ok()) {
    end = std::move(*prepared);
  } else {
    const std::string error = prepared.error();
    stored = store_preparation_end(services, job.id, "failed", error);
    end = job_after_preparation_end(services, job, "failed", error, stored);
  }
  release_preparation_slot(slot, job.id);
  // Cut off by the exit the job is still "preparing": nothing to announce.
  if (cancel.stop_requested() && services.exiting()) return;
  emit_automation_preparation_event(services, end);
}

void prepare_reused_job(Services& services, PreparationRunSlot& slot, const AutomationJob& job,
                        std::stop_token cancel) {
  services.clock().sleep(cancel, kReusedStartDelay);
  std::string state;
  std::optional<std::string> error;
  if (cancel.stop_requested()) {
    // The program's exit is not the user's cancel: the job stays "preparing".
    if (services.exiting()) {
      release_preparation_slot(slot, job.id);
      return;
    }
    state = "cancelled";
    error = preparation_cancelled_text();
  } else {
    const fs::path folder = services.profile().automation_inputs_dir() / job.id;
    if (Status written = write_job_manifest_now(services, folder, job); written.ok()) {
      bool missing = false;
      for (const AutomationJobItem& item : job.items) missing = missing || !item.proxy_path;
      state = missing ? "ready_with_errors" : "ready";
    } else {
      state = "failed";
      error = written.error();
    }
  }
  const bool stored = store_preparation_end(services, job.id, state, error);
  const AutomationJob end = job_after_preparation_end(services, job, state, error, stored);
  release_preparation_slot(slot, job.id);
  emit_automation_preparation_event(services, end);
}

// After the claim: the preparation works as the slot's task.
AutomationJob start_preparation(PreparationRunSlot& slot, run_slots::RunClaim claim, const AutomationJob& job,
                                std::function<void(std::stop_token)> body) {
  const std::stop_token cancel = claim.cancel.get_token();
  slot.launch(std::move(claim), [body = std::move(body), cancel] { body(cancel); });
  return job;
}

Result<AutomationJob> spawn_reused_preparation(Services& services, PreparationRunSlot& slot,
                                               const AutomationJob& job) {
  run_slots::RunClaim claim = QTRY(claim_preparation_slot(services, slot, job.id));
  return start_preparation(slot, std::move(claim), job, [&services, &slot, job](std::stop_token cancel) {
    prepare_reused_job(services, slot, job, cancel);
  });
}

}  // namespace

PreparationRunSlot::PreparationRunSlot(Services& services, run_slots::RunSlots& list)
    : RunSlot(services, list, "automation-preparation") {}

PreparationRunSlot& add_preparation_slot(Services& services, run_slots::RunSlots& list) {
  return services.add_part<PreparationRunSlot>(services, list);
}

PreparationRunSlot& preparation_slot(Services& services) { return services.part<PreparationRunSlot>(); }

Result<run_slots::RunClaim> claim_preparation_slot(Services& services, PreparationRunSlot& slot,
                                                   const std::string& job_id) {
  {
    auto guard = slot.lock();
    if (!guard) return fail(already_running_text());
    if (std::optional<run_slots::RunClaim> claim = slot.claim(*guard, job_id)) return std::move(*claim);
  }
  // The refusal is the answer whether or not the catalog takes the job's failure now.
  store_preparation_end(services, job_id, "failed", already_running_text(), false);
  return fail(already_running_text());
}

void release_preparation_slot(PreparationRunSlot& slot, std::string_view job_id) {
  if (auto guard = slot.lock()) slot.release(*guard, job_id);
}

void emit_automation_preparation_event(Services& services, const AutomationJob& job) {
  auto text = json::try_to_json(PreparationEvent{job.id, job.state, job.error});
  if (text.ok()) services.events().emit(kPreparationEvent, *text);
}

Result<std::optional<AutomationJob>> find_reusable_job(Services& services, const AutomationJobRequest& request,
                                                       const std::string& connector_id,
                                                       const std::string& active_version,
                                                       const std::vector<models::Asset>& assets) {
  const std::size_t batch =
      static_cast<std::size_t>(std::min<std::uint64_t>(request.batch_size, request.asset_ids.size()));
  const std::unordered_set<std::string> requested(request.asset_ids.begin(),
                                                  request.asset_ids.begin() + static_cast<std::ptrdiff_t>(batch));
  if (requested.size() != request.batch_size) return std::optional<AutomationJob>{};
  std::unordered_map<std::string, const models::Asset*> by_id;
  for (const models::Asset& asset : assets) by_id.emplace(asset.id, &asset);

  const std::vector<AutomationJobSummary> recent =
      QTRY(db::list_automation_jobs(services.catalog(), db::kAutomationJobListMax));
  for (const AutomationJobSummary& summary : recent) {
    if (summary.state != "failed" && summary.state != "validation_failed") continue;
    if (summary.connector_id != connector_id) continue;
    if (summary.connector_version != active_version) continue;
    if (summary.batch_size != request.batch_size) continue;
    std::optional<AutomationJob> job = QTRY(db::load_automation_job(services.catalog(), summary.id));
    if (!job) continue;
    std::unordered_set<std::string> covered;
    for (const AutomationJobItem& item : job->items) covered.insert(item.asset_id);
    if (covered != requested) continue;
    if (any_item_proxy_missing(job->items)) continue;
    const std::optional<models::Instant> created = models::parse_rfc3339(job->created_at_utc);
    if (!created) continue;
    if (!files_unchanged_since(job->items, by_id, *created)) continue;
    return job;
  }
  return std::optional<AutomationJob>{};
}

Result<AutomationJob> create_and_prepare_automation_job(Services& services, const AutomationJobRequest& request,
                                                        const std::vector<models::Asset>& assets) {
  PreparationRunSlot& slot = preparation_slot(services);
  {
    auto guard = slot.lock();
    if (!guard || slot.running(*guard)) return fail(already_running_text());
  }
  const std::string connector_id = trim_unicode_whitespace(request.connector_id);
  const std::optional<std::string> version = QTRY(connectors::find_active_connector_version(services, connector_id));
  std::optional<AutomationJob> reusable;
  if (version) reusable = QTRY(find_reusable_job(services, request, connector_id, *version, assets));

  if (reusable) {
    QTRY(prune_automation_cache(services, reusable->id));
    QTRY(db::reset_items_for_regeneration(services.catalog(), reusable->id));
    QTRY(db::set_automation_job_state(services.catalog(), reusable->id, "preparing", std::nullopt));
    const AutomationJob job = QTRY(db::require_automation_job(services.catalog(), reusable->id));
    return spawn_reused_preparation(services, slot, job);
  }

  QTRY(prune_automation_cache(services, std::nullopt));
  CreatedJob created = QTRY(insert_validated_automation_job(services, request, assets));
  const std::string& job_id = created.job.id;
  if (Status space = check_free_disk_space(services, created.assets); !space.ok()) {
    const std::string text = space.error();
    const std::string state =
        text.find("automationInsufficientSpace") != std::string::npos ? "insufficient_space" : "failed";
    // A disk this full may refuse the job's end too: the job is answered as the end
    // leaves it all the same, and the end lands once there is room.
    AutomationJob job = created.job;
    if (store_preparation_end(services, job_id, state, text, false)) {
      job = QTRY(db::require_automation_job(services.catalog(), job_id));
    } else {
      job.state = state;
      job.error = text;
    }
    emit_automation_preparation_event(services, job);
    return job;
  }
  run_slots::RunClaim claim = QTRY(claim_preparation_slot(services, slot, job_id));
  return start_preparation(slot, std::move(claim), created.job,
                           [&services, &slot, job = created.job, assets = std::move(created.assets)](
                               std::stop_token cancel) { prepare_new_job(services, slot, job, assets, cancel); });
}

Result<AutomationJob> request_preparation_cancel(Services& services, std::string_view job_id) {
  PreparationRunSlot& slot = preparation_slot(services);
  std::stop_source flag;
  {
    auto guard = slot.lock();
    std::optional<std::stop_source> running = guard ? slot.cancel_of(*guard, job_id) : std::nullopt;
    if (!running) return fail_code_only(err::automationPreparationNotRunning);
    flag = std::move(*running);
  }
  // Only a preparation still at work is asked to stop: one that ended meanwhile
  // keeps its end state instead of a "cancelling" that nothing would ever finish.
  const bool moved =
      QTRY(db::set_automation_job_state_if(services.catalog(), job_id, {"preparing"}, "cancelling", std::nullopt));
  if (moved) flag.request_stop();
  const std::optional<AutomationJob> job = QTRY(db::load_automation_job(services.catalog(), job_id));
  if (!job) return db::automation_job_not_found(job_id);
  return *job;
}

}  // namespace quillet::ai::automation_jobs
