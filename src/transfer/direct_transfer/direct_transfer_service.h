#pragma once
// Background uploads of catalog assets' main files to the user's own FTP, FTPS and
// SFTP connections: jobs are stored queued, one worker thread runs them oldest
// first, each on up to ten upload threads.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/host_transfer/direct_transfer_jobs.h"
#include "models/host_transfer/host_transfer_records.h"

namespace quillet {
class Services;
}

namespace quillet::transfer::direct_transfer {

// The job's id, once a queued job is cancelled, once the worker is done with a job,
// and once a kept end of one lands or is dropped; the notice of an end kept goes on
// it too ({type "direct_transfer_end_not_saved", ...}).
inline constexpr std::string_view kJobUpdatedEvent = "direct-transfer-job-updated";

// The job the worker is running and whether a worker runs. One per program; its
// end waits for the worker, leaving a running job to the next start's recovery.
class DirectTransferService {
 public:
  DirectTransferService() = default;
  DirectTransferService(const DirectTransferService&) = delete;
  DirectTransferService& operator=(const DirectTransferService&) = delete;
  ~DirectTransferService();
  // Stops the running job's uploads and joins the worker; no worker starts after.
  // Unlike a cancel it records nothing: the job stays running and its items as they
  // were (queued, or transferring once they began to send) for the next start.
  void stop();
  // The same without the join: the way out asks every worker before it waits for any.
  void request_stop();

 private:
  friend Status ensure_direct_transfer_worker(Services& services);
  friend Status request_direct_transfer_cancel(Services& services, std::string_view job_id);
  friend void run_direct_transfer_worker(Services& services, DirectTransferService& service);

  struct State {
    std::optional<std::string> current_job_id;
    std::optional<std::stop_source> cancel;  // the current job's
    bool running = false;
    std::thread worker;
  };
  PoisoningMutex mutex_;
  State state_;  // guarded by mutex_
  std::stop_source stopping_;  // the program's end
};

// The admission of a profile: known, not linked to a stock account, configured.
Result<models::HostTransferProfileView> load_direct_transfer_profile(Services& services, std::string_view profile_id);
// One queued item for the asset's main file, named as the file.
Result<models::DirectTransferJobItem> new_direct_transfer_item(std::string_view job_id, const models::Asset& asset);
// One queued job per profile, all stored together or none; the worker is not started.
Result<std::vector<models::DirectTransferJob>> queue_direct_transfers(Services& services,
                                                                      const std::vector<std::string>& asset_ids,
                                                                      const std::vector<std::string>& profile_ids,
                                                                      const std::optional<std::string>& send_group_id);

Status ensure_direct_transfer_worker(Services& services);
Status request_direct_transfer_cancel(Services& services, std::string_view job_id);
void run_direct_transfer_worker(Services& services, DirectTransferService& service);

struct ItemCounts {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
};
// The outcome of each item in item order; an item whose state could not be stored
// gives that error. Fails with "host_transfer_worker_failed" when a thread broke.
// `cancel` stops the uploads (the user's cancel, or the program's end); once
// `exiting` is requested too, no item's state is recorded any more.
Result<std::vector<Result<ItemCounts>>> run_direct_transfer_uploads(Services& services,
                                                                    const models::DirectTransferJob& job,
                                                                    unsigned parallelism, std::stop_token cancel,
                                                                    std::stop_token exiting);

}  // namespace quillet::transfer::direct_transfer
