#pragma once
// The repair of delivery jobs at start: the program has no shut-down step of its
// own, so a job that was running when it stopped is marked interrupted, receipts
// its connector committed are applied, and the results of recently finished jobs
// are applied again. None of it starts a connector.

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::delivery::delivery_jobs {

// Applies one job's pending receipts, or its result document.
using JobApplier = std::function<Status(const std::string& job_id)>;
// One line for standard error, without its line end.
using LogLine = std::function<void(std::string_view line)>;

// Jobs whose run ended claiming a result that it could not apply before the exit
// ("result_pending") get it first (`finish_claimed`): the run had delivered, and
// only its end's writes were cut short. Then the jobs still running become
// "interrupted", and every job folder with a pending receipt marker has its
// receipts applied (jobs still queued or running aside). The number of jobs
// interrupted; a failure of one job is logged and passed over.
Result<std::uint64_t> receipt_recover_all(Services& services, const JobApplier& reapply_receipts,
                                          const JobApplier& finish_claimed, const LogLine& log);

// The body of the re-apply thread: the 100 most recently updated eligible jobs get
// their receipts and then their result applied again; only a failed listing is
// logged. Stops between jobs once `stop` is requested.
void reapply_destination_results(Services& services, const JobApplier& reapply_receipts,
                                 const JobApplier& apply_result, std::stop_token stop, const LogLine& log);

// The thread "destination-result-reapply" of the start-up re-apply: a part of
// the service context, so that it ends before the services it uses. Idle until
// the start-up recovery starts it.
class DestinationResultReapply {
 public:
  // Runs `body` on the thread, once; after a stop nothing starts. "Destination
  // result re-apply could not start: <system error>" when no thread could be made.
  Status start(std::function<void(std::stop_token)> body);
  // Asks the body to end, without waiting.
  void request_stop();
  // Asks the body to end and joins the thread.
  void stop();
  // Joins the thread without asking the body to end: what the re-apply writes is
  // on disk once this returns, so nothing of the start-up runs beside what follows.
  void wait();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  bool started_ = false;
  std::jthread thread_;
};

}  // namespace quillet::delivery::delivery_jobs
