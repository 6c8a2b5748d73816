#include "delivery/delivery_jobs/startup_recovery.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/destination/destination_job_state.h"
#include "db/destination/destination_jobs.h"
#include "db/destination/destination_queue.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/destination/reapply_eligibility.h"
#include "services/services.h"

namespace fs = std::filesystem;

namespace quillet::delivery::delivery_jobs {

namespace {

constexpr std::uint64_t kReapplyWindow = 100;

bool left_to_its_run(std::string_view state) {
  constexpr std::array<std::string_view, 5> kStates{"queued", "starting", "running", "cancelling", "waiting_for_user"};
  for (std::string_view s : kStates)
    if (s == state) return true;
  return false;
}

// The folder's name as a job id: UTF-8 text that is a UUID.
std::optional<std::string> job_id_of(const fs::path& folder) {
  std::string name = folder.filename().string();
  if (!is_valid_utf8(name) || !is_uuid_text(name)) return std::nullopt;
  return name;
}

bool has_pending_marker(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(folder / "receipts" / ".pending", ec));
}

}  // namespace

Result<std::uint64_t> receipt_recover_all(Services& services, const JobApplier& reapply_receipts,
                                          const JobApplier& finish_claimed, const LogLine& log) {
  // A listing the catalog refuses leaves them to the interruption, which says why.
  if (Result<std::vector<std::string>> claimed =
          db::list_destination_job_ids_in_state(services.catalog(), "result_pending"))
    for (const std::string& job_id : *claimed)
      if (Status finished = finish_claimed(job_id); !finished)
        log(fmt::format("Destination result recovery failed for {}: {}", job_id, finished.error()));
  const std::uint64_t interrupted = QTRY(db::interrupt_running_destination_jobs(services.catalog()));
  const fs::path jobs_dir = services.profile().destination_jobs_dir();
  std::error_code ec;
  fs::directory_iterator entries(jobs_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return interrupted;
  if (ec) return fail_coded(err::destinationResultRead, io_error_to_string(ec));
  // Listed first: applying receipts writes inside the folders being walked.
  std::vector<fs::path> folders;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail_coded(err::destinationResultRead, io_error_to_string(ec));
    folders.push_back(entries->path());
  }
  for (const fs::path& folder : folders) {
    const std::optional<std::string> job_id = job_id_of(folder);
    if (!job_id || !has_pending_marker(folder)) continue;
    Result<std::optional<models::DestinationJob>> job = db::load_destination_job(services.catalog(), *job_id);
    if (!job || !*job || left_to_its_run((*job)->state)) continue;
    if (Status applied = reapply_receipts(*job_id); !applied)
      log(fmt::format("Destination receipt recovery failed for {}: {}", *job_id, applied.error()));
  }
  return interrupted;
}

void reapply_destination_results(Services& services, const JobApplier& reapply_receipts,
                                 const JobApplier& apply_result, std::stop_token stop, const LogLine& log) {
  Result<std::vector<models::DestinationJobSummary>> jobs =
      db::query_destination_jobs(services.catalog(), kReapplyWindow, db::DestinationJobOrder::RecentlyUpdated);
  if (!jobs) {
    log(fmt::format("Destination result re-apply skipped: {}", jobs.error()));
    return;
  }
  for (const models::DestinationJobSummary& job : *jobs) {
    if (stop.stop_requested()) return;
    if (!models::destination_job_reapply_eligible(job)) continue;
    static_cast<void>(reapply_receipts(job.id));
    static_cast<void>(apply_result(job.id));
  }
}

Status DestinationResultReapply::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  if (stopped_ || started_) return {};
  try {
    thread_ = std::jthread([body = std::move(body)](std::stop_token stop) {
      set_current_thread_name("destination-result-reapply");
      body(stop);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("Destination result re-apply could not start: ") + e.what());
  }
  started_ = true;
  return {};
}

void DestinationResultReapply::request_stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  thread_.request_stop();
}

void DestinationResultReapply::wait() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.join();
}

void DestinationResultReapply::stop() {
  request_stop();
  // Stopped, so start() no longer touches the thread.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillet::delivery::delivery_jobs
