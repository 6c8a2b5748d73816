#include "transfer/direct_transfer/direct_transfer_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include "automation_secrets/secrets_store.h"
#include "cloud/telemetry.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/repository/assets/logical_assets.h"
#include "transfer/host_transfer/profile_rules.h"
#include "transfer/host_transfer/profiles.h"
#include "transfer/host_transfer/upload_slots.h"
#include "transfer/host_transfer/uploads.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::transfer::direct_transfer {
namespace {

using models::DirectTransferJob;
using models::DirectTransferJobItem;

std::string invalid() { return coded_error_code_only(err::automationHostTransferInvalid); }

void job_updated(Services& services, std::string_view job_id) {
  services.events().emit(kJobUpdatedEvent, json::write_compact(json::Value(std::string(job_id))));
}

using Outcome = Result<ItemCounts>;

// The worker reports to the telemetry queue, a part: the queue is gone only after
// the service has waited for its worker.
DirectTransferService& direct_transfer_service(Services& services) {
  return services.part<DirectTransferService>();
}

// An item's row goes through the run keeper, as the job's end does: a write the
// catalog refuses is kept and lands, in order, before the job's end, which waits
// for it as the keeper's header says before it fails the item with its cause.
void store_item(Services& services, const DirectTransferJobItem& item, std::string state, std::uint64_t sent,
                std::optional<std::string> error) {
  db::CatalogPool& catalog = services.catalog();
  services.run_keeper().item(
      RunKind::direct_transfer, item.job_id, item.id,
      [&catalog, id = item.id, state = std::move(state), sent, total = item.total_bytes,
       error = std::move(error)]() -> Result<bool> {
        QTRY(db::update_direct_transfer_item(catalog, id, state, sent, total, error));
        return true;
      },
      [&catalog, id = item.id, total = item.total_bytes](const std::string& cause) {
        return db::update_direct_transfer_item(catalog, id, "failed", 0, total, cause);
      });
}

Outcome record(Services& services, const DirectTransferJobItem& item, std::string_view state, std::uint64_t sent,
               const std::optional<std::string>& error, ItemCounts counts) {
  store_item(services, item, std::string(state), sent, error);
  return counts;
}

Outcome upload_item(Services& services, const transfer::host_transfer::UploadServices& uploads, const DirectTransferJob& job,
                    const DirectTransferJobItem& item, const std::stop_token& cancel, const std::stop_token& exiting) {
  // What the program's end cuts off keeps its state, queued or transferring, for the
  // next start's recovery: never the user's cancel, nor a failure of its own.
  if (exiting.stop_requested()) return ItemCounts{};
  if (cancel.stop_requested())
    return record(services, item, "cancelled", item.transferred_bytes, std::nullopt, {});
  auto started = std::make_shared<std::atomic<bool>>(false);
  transfer::host_transfer::DirectUploadItem context{
      job.id, item.id, item.asset_id, item.total_bytes, started,
      [&services, &item] { store_item(services, item, "transferring", 0, std::nullopt); }};
  Result<transfer::host_transfer::HostTransferUploadResult> sent = transfer::host_transfer::run_direct_transfer_upload(
      uploads, [&services](std::string_view event, std::string_view payload) { services.events().emit(event, payload); },
      job.profile_id, item.local_path, item.remote_path, cancel, context);
  if (sent) return record(services, item, "completed", sent->bytes, std::nullopt, {1, 0});
  if (exiting.stop_requested()) return ItemCounts{};
  const std::string error = sent.error();
  if (started->load()) return record(services, item, "failed_uncertain", 0, error, {0, 1});
  if (cancel.stop_requested()) return record(services, item, "cancelled", 0, error, {});
  return record(services, item, "failed", 0, error, {0, 1});
}

std::string judge(const std::vector<Outcome>& outcomes, bool cancelled, ItemCounts& totals, std::string& error) {
  for (const Outcome& outcome : outcomes) {
    if (!outcome) {
      error = outcome.error();
      return {};
    }
    totals.completed += outcome->completed;
    totals.failed += outcome->failed;
  }
  if (totals.failed > 0) return totals.completed > 0 ? "partially_completed" : "failed";
  if (cancelled) return totals.completed > 0 ? "partially_completed" : "cancelled";
  return "completed";
}

}  // namespace

DirectTransferService::~DirectTransferService() { stop(); }

void DirectTransferService::request_stop() {
  stopping_.request_stop();
  if (auto guard = mutex_.lock())
    if (state_.cancel) state_.cancel->request_stop();
}

void DirectTransferService::stop() {
  request_stop();
  std::thread worker;
  if (auto guard = mutex_.lock()) worker = std::move(state_.worker);
  if (worker.joinable()) worker.join();
}

Result<models::HostTransferProfileView> load_direct_transfer_profile(Services& services,
                                                                     std::string_view profile_id) {
  const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
  transfer::host_transfer::ProfileViews views = QTRY(transfer::host_transfer::list_host_transfer_profile_views(services.catalog(), store));
  const auto found = std::find_if(views.begin(), views.end(),
                                  [&](const models::HostTransferProfileView& v) { return v.profile.id == profile_id; });
  if (found == views.end()) return fail(invalid());
  if (found->linked_account_id) return fail_code_only(err::destinationAccountIntegrationMissing);
  if (!found->configured) return fail_code_only(err::destinationTransferNotConfigured);
  return std::move(*found);
}

Result<DirectTransferJobItem> new_direct_transfer_item(std::string_view job_id, const models::Asset& asset) {
  const std::filesystem::path path(asset.full_path);
  std::error_code ec;
  if (asset.full_path.empty() || !std::filesystem::exists(path, ec)) return fail(invalid());
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name) || !transfer::host_transfer::is_safe_remote_path(name)) return fail(invalid());
  struct stat info {};
  if (::stat(asset.full_path.c_str(), &info) != 0)
    return fail_coded(err::automationHostTransferInvalid, io_error_to_string(errno));
  DirectTransferJobItem item;
  item.id = new_uuid_v4();
  item.job_id = std::string(job_id);
  item.asset_id = asset.id;
  item.local_path = asset.full_path;
  item.remote_path = name;
  item.state = "queued";
  item.total_bytes = static_cast<std::uint64_t>(info.st_size);
  return item;
}

Result<std::vector<DirectTransferJob>> queue_direct_transfers(Services& services,
                                                              const std::vector<std::string>& asset_ids,
                                                              const std::vector<std::string>& profile_ids,
                                                              const std::optional<std::string>& send_group_id) {
  const std::optional<std::string> group = send_group_id ? normalize_send_group_id(*send_group_id) : std::nullopt;
  if (asset_ids.empty() || profile_ids.empty()) return fail(invalid());
  const std::vector<models::Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  if (assets.size() != asset_ids.size()) return fail_code_only(err::assetNotInCatalog);
  // Every profile is admitted and every job built before anything is stored, so a
  // refused request leaves no job behind to run unseen later.
  std::vector<DirectTransferJob> jobs;
  for (const std::string& profile_id : profile_ids) {
    const models::HostTransferProfileView view = QTRY(load_direct_transfer_profile(services, profile_id));
    DirectTransferJob job;
    job.id = new_uuid_v4();
    job.created_at_utc = catalog_timestamp(services.clock().now());
    job.updated_at_utc = job.created_at_utc;
    job.profile_id = profile_id;
    job.profile_title = view.profile.title;
    job.state = "queued";
    job.send_group_id = group;
    for (const models::Asset& asset : assets) job.items.push_back(QTRY(new_direct_transfer_item(job.id, asset)));
    jobs.push_back(std::move(job));
  }
  QTRY(db::insert_direct_transfer_jobs(services.catalog(), jobs));
  auto& telemetry = services.part<cloud::TelemetryQueue>();
  for (std::size_t i = 0; i < jobs.size(); ++i)
    static_cast<void>(cloud::enqueue_telemetry_event(telemetry, "direct_transfer_created", 1));
  return jobs;
}

Status ensure_direct_transfer_worker(Services& services) {
  DirectTransferService& service = direct_transfer_service(services);
  std::thread ended;
  {
    auto guard = service.mutex_.lock();
    if (!guard) return fail_bare(err::direct_transfer_lock);
    if (service.state_.running || service.stopping_.stop_requested()) return {};
    service.state_.running = true;
    ended = std::move(service.state_.worker);
    try {
      service.state_.worker = std::thread([&services, &service] { run_direct_transfer_worker(services, service); });
    } catch (const std::system_error& e) {
      service.state_.running = false;
      return fail(std::string("cannot start the direct transfer worker: ") + e.what());
    }
  }
  // The previous worker has cleared `running`: it is at its end.
  if (ended.joinable()) ended.join();
  return {};
}

Status request_direct_transfer_cancel(Services& services, std::string_view job_id) {
  DirectTransferService& service = direct_transfer_service(services);
  bool cancelled_queued = false;
  {
    auto guard = service.mutex_.lock();
    if (!guard) return fail_bare(err::direct_transfer_lock);
    if (service.state_.current_job_id == job_id && service.state_.cancel) {
      service.state_.cancel->request_stop();
      return {};
    }
    cancelled_queued = QTRY(db::cancel_queued_direct_transfer_job(services.catalog(), job_id));
  }
  if (!cancelled_queued) return fail(invalid());
  job_updated(services, job_id);
  return {};
}

Result<std::vector<Outcome>> run_direct_transfer_uploads(Services& services, const DirectTransferJob& job,
                                                         unsigned parallelism, std::stop_token cancel,
                                                         std::stop_token exiting) {
  const unsigned limit = parallelism == 0 ? 1u : std::min(parallelism, transfer::host_transfer::kMaxParallelUploads);
  const std::size_t count = std::min<std::size_t>(job.items.size(), limit);
  const automation_secrets::SecretStore store = automation_secrets::secret_store(services);
  const transfer::host_transfer::UploadServices uploads{services.catalog(), store, services.part<transfer::host_transfer::HostTransferSlots>()};
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<std::pair<std::size_t, Outcome>>> handled(count);
  std::vector<char> broken(count, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < count; ++t)
      threads.emplace_back([&, t] {
        try {
          for (std::size_t i = next++; i < job.items.size(); i = next++)
            handled[t].emplace_back(i, upload_item(services, uploads, job, job.items[i], cancel, exiting));
        } catch (...) {
          broken[t] = 1;
        }
      });
  }
  if (std::find(broken.begin(), broken.end(), 1) != broken.end()) return fail_bare(err::host_transfer_worker_failed);
  std::vector<std::pair<std::size_t, Outcome>> all;
  for (auto& list : handled)
    for (auto& entry : list) all.push_back(std::move(entry));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Outcome> outcomes;
  for (auto& entry : all) outcomes.push_back(std::move(entry.second));
  return outcomes;
}

// While a job's end or claim is kept, the catalog refuses writes: no pass takes up
// a job until it has landed or been dropped, which takes the queue up again.
void take_up_the_queue(Services& services) { static_cast<void>(ensure_direct_transfer_worker(services)); }

// The job's end, the one way every end of a direct transfer is stored: its items
// left transferring end with it (the end's write, in one transaction). Kept when
// the catalog refuses it, until it lands over a row that still shows its run, and
// told at once on the job's event {type "direct_transfer_end_not_saved", jobId,
// state, error, message (why)}; once a kept end lands or is dropped, the job's
// event tells its id, as when the worker is done with a job.
void end_direct_transfer_job(Services& services, const std::string& job_id, const std::string& state,
                             const std::optional<std::string>& error) {
  RunKeeper::End end{[&services, job_id, state, error]() -> Result<bool> {
                       return db::end_direct_transfer_run(services.catalog(), job_id, state, error);
                     },
                     [&services, job_id, state, error]() -> Result<bool> {
                       return db::end_direct_transfer_run(services.catalog(), job_id, state, error,
                                                          db::direct_transfer_job_run_states());
                     },
                     nullptr,
                     {[&services, job_id, state, error](const std::string& cause) {
                        const json::Value told(
                            end_not_saved_payload("direct_transfer_end_not_saved", job_id, state, error, cause));
                        services.events().emit(kJobUpdatedEvent, json::write_compact(told));
                      },
                      [&services, job_id](bool) {
                        job_updated(services, job_id);
                        take_up_the_queue(services);
                      }}};
  static_cast<void>(services.run_keeper().end(RunKind::direct_transfer, job_id, std::move(end)));
}

// A job whose "running" mark the catalog refused stays queued, as it was claimed:
// the pass ends, and the keeper holds a claim over the queued row in its place
// until the catalog takes it; then the job is taken up afresh. A cancel that came
// while it was being claimed cancels it instead, as a cancel of a queued job does.
void keep_job_queued(Services& services, const std::string& job_id, bool cancelled) {
  RunKeeper::Write write = [&services, job_id, cancelled]() -> Result<bool> {
    if (cancelled) return db::cancel_queued_direct_transfer_job(services.catalog(), job_id);
    return db::set_direct_transfer_job_state_if(services.catalog(), job_id, {"queued"}, "queued", std::nullopt);
  };
  auto landed = [&services, job_id, cancelled] {
    if (cancelled) job_updated(services, job_id);
    take_up_the_queue(services);
  };
  Result<bool> kept = services.run_keeper().claim(RunKind::direct_transfer, job_id,
                                                  {std::move(write), landed, [&services] { take_up_the_queue(services); }});
  if (kept && *kept && cancelled) job_updated(services, job_id);
}

void run_direct_transfer_worker(Services& services, DirectTransferService& service) {
  const std::stop_token exiting = service.stopping_.get_token();
  for (;;) {
    std::stop_source cancel;
    std::optional<DirectTransferJob> job;
    {
      auto guard = service.mutex_.lock();
      if (!guard) return;
      if (!exiting.stop_requested() && !services.run_keeper().holds_end_or_claim(RunKind::direct_transfer)) {
        Result<std::optional<DirectTransferJob>> next = db::load_next_queued_direct_transfer_job(services.catalog());
        if (!next)
          std::fprintf(stderr, "Direct transfer queue failed: %s\n", next.error().c_str());
        else
          job = std::move(*next);
      }
      if (!job) {
        service.state_.current_job_id.reset();
        service.state_.cancel.reset();
        service.state_.running = false;
        return;
      }
      service.state_.current_job_id = job->id;
      service.state_.cancel = cancel;
    }
    std::string error;
    bool left_queued = false;
    auto run = [&]() -> Result<std::string> {
      QTRY(load_direct_transfer_profile(services, job->profile_id));
      if (!db::set_direct_transfer_job_state(services.catalog(), job->id, "running", std::nullopt)) {
        {
          // From here a cancel finds the job queued, as it is.
          auto guard = service.mutex_.lock();
          if (guard) {
            service.state_.current_job_id.reset();
            service.state_.cancel.reset();
          }
        }
        left_queued = true;
        keep_job_queued(services, job->id, cancel.stop_requested());
        return std::string();
      }
      const unsigned parallelism = services.part<transfer::host_transfer::HostTransferSlots>().parallelism();
      std::vector<Outcome> outcomes =
          QTRY(run_direct_transfer_uploads(services, *job, parallelism, cancel.get_token(), exiting));
      // A program on its way out leaves the job running; the next start fails it
      // as interrupted.
      if (exiting.stop_requested()) return std::string();
      ItemCounts totals;
      std::string judged = judge(outcomes, cancel.stop_requested(), totals, error);
      if (judged.empty()) return fail(std::move(error));
      end_direct_transfer_job(services, job->id, judged, std::nullopt);
      cloud::record_upload_telemetry(services.part<cloud::TelemetryQueue>(),
                                     cloud::UploadTelemetryCounts{totals.completed, totals.failed, 0, 0});
      return judged;
    };
    Result<std::string> ended = run();
    if (left_queued) continue;
    if (!ended && !exiting.stop_requested()) end_direct_transfer_job(services, job->id, "failed", ended.error());
    job_updated(services, job->id);
  }
}

}  // namespace quillet::transfer::direct_transfer
