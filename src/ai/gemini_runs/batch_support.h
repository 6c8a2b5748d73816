#pragma once
// What the batches of one AI run share: their turn to start (batches start in queue
// order), the run's browser lanes, the stage of a batch written onto its items and
// told to the front end, and the bookkeeping of queued and failed batches.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/automation_result/validation.h"
#include "lib/poisoning_mutex.h"
#include "lib/runtime.h"
#include "models/automation/jobs.h"

namespace quillet {
class Services;
}

namespace quillet::ai::gemini_runs {

// Batch n may start work only after batches 0..n-1 have. The count only grows.
class StageTracker {
 public:
  // False when cancelled before the turn came.
  bool wait_for_turn(std::uint64_t batch_index, std::stop_token cancel);
  void mark_started(std::uint64_t batch_index);
  std::uint64_t started_batches() const { return started_.load(); }

 private:
  std::atomic<std::uint64_t> started_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A batch's claim on its start: marked when the batch gets to work, or when it ends
// without (cancelled, failed at once), so that later batches never wait for it.
class BatchStart {
 public:
  BatchStart(StageTracker& tracker, std::uint64_t batch_index) : tracker_(&tracker), index_(batch_index) {}
  BatchStart(const BatchStart&) = delete;
  BatchStart& operator=(const BatchStart&) = delete;
  ~BatchStart() { mark(); }
  void mark() {
    if (started_) return;
    started_ = true;
    tracker_->mark_started(index_);
  }

 private:
  StageTracker* tracker_;
  std::uint64_t index_;
  bool started_ = false;
};

// One Gemini web session of a browser run.
struct BrowserLane {
  std::string session_key;
  std::string account_id;
  std::string account_label;
};

struct LanePoolParts {
  PoisoningMutex mu;
  std::vector<BrowserLane> free;  // guarded by mu
  CancellableSemaphore permits;
  std::atomic<std::size_t> remaining;
  explicit LanePoolParts(std::vector<BrowserLane> lanes)
      : free(std::move(lanes)), permits(free.size()), remaining(free.size()) {}
};
using LanePool = std::shared_ptr<LanePoolParts>;

LanePool new_lane_pool(std::vector<BrowserLane> lanes);

// A lane held by one batch; dropping the handle gives the lane back. A retired lane
// (its session is gone) never comes back; once none remain, every waiter is let
// through to find none.
class LaneHandle {
 public:
  LaneHandle(LanePool pool, BrowserLane lane, SemaphorePermit permit)
      : pool_(std::move(pool)), lane_(std::move(lane)), permit_(std::move(permit)) {}
  LaneHandle(LaneHandle&&) noexcept = default;
  LaneHandle& operator=(LaneHandle&&) = delete;
  LaneHandle(const LaneHandle&) = delete;
  ~LaneHandle();
  const BrowserLane& lane() const { return lane_; }
  void retire();

 private:
  LanePool pool_;
  BrowserLane lane_;
  SemaphorePermit permit_;
  bool retired_ = false;
};

// The most recently freed lane; none when cancelled, when no lane is left or when
// the pool's lock broke.
std::optional<LaneHandle> acquire_lane(const LanePool& pool, std::stop_token cancel);

// The item's state (with its proxy path; none clears it) or its result, written
// through the context's RunKeeper: one the catalog refuses is kept, after what is
// kept of the item, until it lands, and the job's end waits for it (or fails the
// item with the cause).
void store_item_state(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                      std::optional<std::string> proxy_path);
void store_item_result(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                       std::optional<AutomationMetadataResult> result, std::optional<std::string> error);
// The item's state with its proxy and the identity token the answer names it by.
void store_item_proxy(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                      std::string proxy_path, std::string identity_token);

// What reports a batch's stage.
struct StageContext {
  StageContext(Services& services, std::string job_id, std::uint64_t batch_index, std::vector<AutomationJobItem> items,
               std::stop_token cancel)
      : services(services),
        job_id(std::move(job_id)),
        batch_index(batch_index),
        items(std::move(items)),
        cancel(std::move(cancel)) {}

  Services& services;
  std::string job_id;
  std::uint64_t batch_index;
  std::vector<AutomationJobItem> items;  // the batch's ready items, with their proxies
  std::stop_token cancel;
};

// Writes the stage onto the batch's items (or only the named one) and emits it as
// "Batch {n}: [{fileName}: ]{message}", a warning for "validation_retry" and
// "retry_wait". Nothing once the run is cancelled; a lost write is no failure.
void report_batch_stage(const StageContext& context, const std::optional<std::string>& item_id,
                        std::string_view stage, std::string_view message);

// Marks the items "batch_queued" and announces the batch, then hands it to `spawn`.
void queue_run_batch(Services& services, std::string_view job_id, std::uint64_t batch_index,
                     const std::vector<AutomationJobItem>& items, const std::function<void()>& spawn);
// Every item "failed" with the message, then one "batch_failed" error event.
void fail_batch_items(Services& services, std::string_view job_id, std::uint64_t batch_index,
                      const std::vector<AutomationJobItem>& items, std::string_view message);
// Every item of the batch that is still at work "failed" with the message, through
// the keeper, after its kept writes: the answers the batch stored stay.
void fail_unanswered_batch_items(Services& services, std::string_view job_id,
                                 const std::vector<AutomationJobItem>& items, std::string_view message);
// The pending items without those an outcome gave a result, in their order.
std::vector<AutomationJobItem> retain_run_items(std::vector<AutomationJobItem> pending,
                                                const std::vector<runner::automation_result::ItemValidationOutcome>& outcomes);

}  // namespace quillet::ai::gemini_runs
