/*
 * Keeps the batches of a run in starting order, lends out its browser lanes, and turns batch
 * progress into item rows and run events. Item writes go through keep_item_write, which hands the
 * run keeper the write itself and a fallback that fails the item with a cause. Events skip the
 * keeper and are emitted right after the writes are handed over, so an event does not prove that
 * its row has landed. A lane's permit and its entry in the free list travel together in a
 * LaneHandle, and the order in which they are given back matters.
 */
#include "ai/gemini_runs/batch_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "runner/automation_runner/run_events.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/json/value.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

using runner::automation_runner::emit_gemini_run_event;

// Batch 2 passes once the count is at least 2, and batch 0 never waits. The stop-aware wait
// returns the condition's own value, so a cancel that comes when the turn has already arrived
// still gives true; callers have to check for cancellation themselves.
bool StageTracker::wait_for_turn(std::uint64_t batch_index, std::stop_token cancel) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, cancel, [&] { return started_.load() >= batch_index; });
}

void StageTracker::mark_started(std::uint64_t batch_index) {
  {
    // Under the lock, so that a waiter between its check and its sleep cannot miss it.
    std::lock_guard lock(mu_);
    // The count is only ever raised: with 3 started, marking batch 1 leaves 3, while marking batch
    // 4 makes it 5.
    std::uint64_t seen = started_.load();
    // A failed exchange reloads `seen`, so the loop ends either with this batch's value stored or
    // with a higher one found.
    while (seen < batch_index + 1 && !started_.compare_exchange_weak(seen, batch_index + 1)) {
    }
  }
  // Waiters wait for different counts, so all are woken; waking just one could pick a batch whose
  // turn has not come and leave the right one asleep.
  cv_.notify_all();
}

LanePool new_lane_pool(std::vector<BrowserLane> lanes) { return std::make_shared<LanePoolParts>(std::move(lanes)); }

// A moved-from handle has a null pool and gives nothing back, so a lane is returned once however
// often its handle was moved. The permit refers to the pool's semaphore, which the handle's own
// share of the pool keeps alive.
LaneHandle::~LaneHandle() {
  if (!pool_ || retired_) return;
  // The guard lives only for this statement, so the lock is free again before the permit wakes a
  // waiter. If the lock cannot be had, the lane is lost but the permit still goes back, and the
  // waiter is not left hanging.
  if (auto guard = pool_->mu.lock()) pool_->free.push_back(std::move(lane_));
  // The permit goes back after the lane, so its next holder finds one.
  permit_.reset();
}

void LaneHandle::retire() {
  if (!pool_ || retired_) return;
  // Set before the count changes: a second call must not count the lane twice, and the destructor
  // must not put it back. With two lanes, the first retirement sees 2 and forgets its permit, the
  // second sees 1 and releases it.
  retired_ = true;
  // A retired lane's permit stays taken, so permits never outnumber live lanes;
  // with the last lane gone it is let go, and each waiter passes it on after
  // finding no lane.
  if (pool_->remaining.fetch_sub(1) == 1)
    permit_.reset();
  else
    permit_.forget();
}

std::optional<LaneHandle> acquire_lane(const LanePool& pool, std::stop_token cancel) {
  if (!pool || !pool->permits.acquire(cancel)) return std::nullopt;
  // Wrapped at once so that each early return below gives the permit back. Declared ahead of the
  // guard, it is also destroyed after it, so the pool is unlocked before the next waiter wakes.
  SemaphorePermit permit(&pool->permits);
  auto guard = pool->mu.lock();
  if (!guard || pool->free.empty()) return std::nullopt;  // the permit goes back
  BrowserLane lane = std::move(pool->free.back());
  pool->free.pop_back();
  guard.reset();
  return LaneHandle(pool, std::move(lane), std::move(permit));
}

namespace {

// The id is copied because the keeper may call this long after the caller has returned; `services`
// is held by reference and must outlive the kept writes.
RunKeeper::FailItem item_failure(Services& services, const std::string& item_id) {
  return [&services, item_id](const std::string& cause) {
    return db::save_automation_item_result(services.catalog(), item_id, "failed", std::nullopt, cause);
  };
}

// One write of the item's rows through the keeper; `lands_as` is the state it
// leaves the item in (empty when that depends on the rows).
void keep_item_write(Services& services, std::string_view job_id, const std::string& item_id, std::string lands_as,
                     std::function<Status(db::CatalogPool&)> write) {
  services.run_keeper().item(
      RunKind::gemini_run, job_id, item_id,
      [&services, write = std::move(write)]() -> Result<bool> {
        QTRY(write(services.catalog()));
        return true;
      },
      item_failure(services, item_id), std::move(lands_as));
}

}  // namespace

void store_item_state(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                      std::optional<std::string> proxy_path) {
  // The closure owns everything it writes, since a refused write can run again later. `state` is
  // copied, not moved, because the same call also passes it as `lands_as` and argument order is
  // unspecified.
  keep_item_write(services, job_id, item_id, state,
                  [item_id, state, proxy_path = std::move(proxy_path)](db::CatalogPool& catalog) {
                    return db::set_automation_item_state(catalog, item_id, state, proxy_path, std::nullopt);
                  });
}

void store_item_proxy(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                      std::string proxy_path, std::string identity_token) {
  keep_item_write(services, job_id, item_id, state,
                  [item_id, state, proxy_path = std::move(proxy_path),
                   identity_token = std::move(identity_token)](db::CatalogPool& catalog) {
                    return db::set_automation_item_proxy(catalog, item_id, state, proxy_path, identity_token);
                  });
}

void store_item_result(Services& services, std::string_view job_id, const std::string& item_id, std::string state,
                       std::optional<AutomationMetadataResult> result, std::optional<std::string> error) {
  keep_item_write(services, job_id, item_id, state,
                  [item_id, state, result = std::move(result), error = std::move(error)](db::CatalogPool& catalog) {
                    return db::save_automation_item_result(catalog, item_id, state, result, error);
                  });
}

void report_batch_stage(const StageContext& context, const std::optional<std::string>& item_id,
                        std::string_view stage, std::string_view message) {
  if (context.cancel.stop_requested()) return;
  std::string label;
  for (const AutomationJobItem& item : context.items) {
    if (item_id && item.id != *item_id) continue;
    // The known proxy path is passed along because writing none would clear it.
    store_item_state(context.services, context.job_id, item.id, std::string(stage), item.proxy_path);
    if (item_id) label = item.file_name + ": ";
  }
  const std::string_view level = stage == "validation_retry" || stage == "retry_wait" ? "warning" : "info";
  // Indexes count from 0, but events number batches from 1.
  const std::uint64_t n = context.batch_index + 1;
  json::Value details = json::Object{{"batch", json::Value(n)},
                                     {"itemId", item_id ? json::Value(*item_id) : json::Value()},
                                     {"stage", json::Value(stage)}};
  emit_gemini_run_event(context.services, context.job_id, level, stage,
                        fmt::format("Batch {}: {}{}", n, label, message), std::move(details));
}

void queue_run_batch(Services& services, std::string_view job_id, std::uint64_t batch_index,
                     const std::vector<AutomationJobItem>& items, const std::function<void()>& spawn) {
  json::Array ids;
  std::vector<std::string_view> names;
  for (const AutomationJobItem& item : items) {
    store_item_state(services, job_id, item.id, "batch_queued", item.proxy_path);
    ids.push_back(json::Value(item.id));
    names.push_back(item.file_name);
  }
  const std::uint64_t n = batch_index + 1;
  emit_gemini_run_event(services, job_id, "info", "batch_queued",
                        fmt::format("Batch {} queued: {} files ({}).", n, items.size(), fmt::join(names, ", ")),
                        json::Value(json::Object{{"batch", json::Value(n)}, {"itemIds", json::Value(std::move(ids))}}));
  // Last on purpose: the batch may write later states as soon as it runs, and "batch_queued" must
  // be handed over before them.
  if (spawn) spawn();
}

void fail_batch_items(Services& services, std::string_view job_id, std::uint64_t batch_index,
                      const std::vector<AutomationJobItem>& items, std::string_view message) {
  for (const AutomationJobItem& item : items)
    store_item_result(services, job_id, item.id, "failed", std::nullopt, std::string(message));
  emit_gemini_run_event(services, job_id, "error", "batch_failed", fmt::format("Batch {}: {}", batch_index + 1, message),
                        std::nullopt);
}

void fail_unanswered_batch_items(Services& services, std::string_view job_id,
                                 const std::vector<AutomationJobItem>& items, std::string_view message) {
  // No target state is named, because whether an item still counts as live is decided from its row
  // when the write runs. Unlike fail_batch_items, this emits no event.
  for (const AutomationJobItem& item : items)
    keep_item_write(services, job_id, item.id, {},
                    [item_id = item.id, message = std::string(message)](db::CatalogPool& catalog) {
                      return db::fail_live_automation_item(catalog, item_id, message);
                    });
}

std::vector<AutomationJobItem> retain_run_items(std::vector<AutomationJobItem> pending,
                                                const std::vector<runner::automation_result::ItemValidationOutcome>& outcomes) {
  // The views point into `outcomes`, which outlives the set. For pending a, b, c with a result for
  // a and an error for b, b and c remain; an item without an outcome stays pending too.
  std::unordered_set<std::string_view> answered;
  for (const auto& outcome : outcomes)
    if (outcome.result) answered.insert(outcome.item_id);
  std::erase_if(pending, [&](const AutomationJobItem& item) { return answered.contains(item.id); });
  return pending;
}

}  // namespace quillet::ai::gemini_runs
