#include "services/run_keeper.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "lib/runtime.h"

namespace quillet {

namespace {

// A disk stays full for a while: the pause between tries.
constexpr std::chrono::milliseconds kKeptWriteRetryInterval{500};

// Lands the item's writes in their order; the first refusal keeps it and the rest.
Status land_writes(std::vector<RunKeeper::Write>& writes) {
  while (!writes.empty()) {
    Result<bool> written = writes.front()();
    if (!written) return Error{std::move(written).error()};
    writes.erase(writes.begin());
  }
  return {};
}

}  // namespace

struct RunKeeper::KeptRows {
  std::mutex mu;  // held across every write of a row
  std::map<std::uint64_t, Write> rows;
  std::uint64_t next = 0;

  bool waiting() {
    std::lock_guard lock(mu);
    return !rows.empty();
  }
  // A row that lands, or has nothing left to write, goes.
  void settle() {
    std::lock_guard lock(mu);
    std::erase_if(rows, [](const auto& row) { return row.second().ok(); });
  }
  // The row's last write, once its holder has let go: whether it is lost.
  bool let_go(std::uint64_t id) {
    std::lock_guard lock(mu);
    const auto row = rows.find(id);
    if (row == rows.end()) return false;
    const bool landed = row->second().ok();
    rows.erase(row);
    return !landed;
  }
};

RunKeeper::RunKeeper(std::chrono::milliseconds item_wait_bound)
    : item_wait_bound_(item_wait_bound), rows_(std::make_shared<KeptRows>()) {
  // Without a thread the kept writes still land with the next write of their job.
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error&) {
  }
}

RunKeeper::~RunKeeper() { stop(); }

void RunKeeper::item(RunKind kind, std::string_view job_id, std::string_view item_id, Write write, FailItem fail,
                     std::string lands_as) {
  std::lock_guard lock(mu_);
  const Key key(kind, job_id);
  auto job = kept_.find(key);
  const bool item_kept = job != kept_.end() && job->second.items.contains(item_id);
  // Nothing of the item waits: the write goes now, and is kept only when refused.
  if (!item_kept && write()) return;
  if (job == kept_.end()) job = kept_.try_emplace(key).first;
  KeptItem& kept = job->second.items[std::string(item_id)];
  kept.writes.push_back(std::move(write));
  kept.fail = std::move(fail);
  kept.lands_as = std::move(lands_as);
  if (item_kept && land_writes(kept.writes).ok()) {
    job->second.items.erase(job->second.items.find(item_id));
    if (job->second.items.empty() && !job->second.state && !job->second.end) kept_.erase(job);
    return;
  }
  wake_.notify_all();
}

std::map<std::string, std::string, std::less<>> RunKeeper::kept_item_states(RunKind kind, std::string_view job_id) {
  std::map<std::string, std::string, std::less<>> states;
  std::lock_guard lock(mu_);
  if (auto job = kept_.find(Key(kind, job_id)); job != kept_.end())
    for (const auto& [id, item] : job->second.items) states.emplace(id, item.lands_as);
  return states;
}

void RunKeeper::state(RunKind kind, std::string_view job_id, Write write) {
  std::lock_guard lock(mu_);
  auto job = kept_.find(Key(kind, job_id));
  if (job != kept_.end() && job->second.end) return;
  if (write()) {
    if (job != kept_.end()) {
      job->second.state = nullptr;
      if (job->second.items.empty()) kept_.erase(job);
    }
    return;
  }
  if (job == kept_.end()) job = kept_.try_emplace(Key(kind, job_id)).first;
  job->second.state = std::move(write);
  wake_.notify_all();
}

Result<bool> RunKeeper::end(RunKind kind, std::string_view job_id, End end) {
  return keep_end(kind, job_id, std::move(end));
}

Result<bool> RunKeeper::claim(RunKind kind, std::string_view job_id, End claim) {
  claim.retry = nullptr;
  return keep_end(kind, job_id, std::move(claim));
}

Result<bool> RunKeeper::keep_end(RunKind kind, std::string_view job_id, End end) {
  std::lock_guard lock(mu_);
  KeptJob& job = kept_[Key(kind, job_id)];
  job.state = nullptr;
  if (!job.end) job.end_came = std::chrono::steady_clock::now();
  job.end.reset();
  Result<bool> written = land_end(job, end.write);
  if (written) {
    kept_.erase(Key(kind, job_id));
    return written;
  }
  job.end = std::move(end);
  wake_.notify_all();
  return written;
}

Result<bool> RunKeeper::land_end(KeptJob& job, const Write& write) {
  const bool waited_enough = std::chrono::steady_clock::now() - job.end_came >= item_wait_bound_;
  for (auto item = job.items.begin(); item != job.items.end(); item = job.items.erase(item)) {
    Status landed = land_writes(item->second.writes);
    if (landed.ok()) continue;
    // Failed at once, an item refused for a moment would lose its answer. A failure
    // the catalog refuses too keeps the end waiting, past the bound as well.
    if (!item->second.fail || !waited_enough) return Error{landed.error()};
    if (!item->second.fail(landed.error()).ok()) return Error{landed.error()};
  }
  return write();
}

void RunKeeper::settle() {
  std::vector<std::function<void()>> landed;
  {
    std::lock_guard lock(mu_);
    settle_locked(landed);
  }
  rows_->settle();
  for (const auto& then : landed) then();
}

void RunKeeper::settle_locked(std::vector<std::function<void()>>& landed) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    KeptJob& job = it->second;
    if (job.end) {
      Result<bool> written = land_end(job, job.end->retry ? job.end->retry : job.end->write);
      if (!written) {
        ++it;
        continue;
      }
      if (std::function<void()>& then = *written ? job.end->landed : job.end->dropped; then)
        landed.push_back(std::move(then));
      it = kept_.erase(it);
      continue;
    }
    for (auto item = job.items.begin(); item != job.items.end();)
      item = land_writes(item->second.writes).ok() ? job.items.erase(item) : std::next(item);
    if (job.state && job.state()) job.state = nullptr;
    it = job.items.empty() && !job.state ? kept_.erase(it) : std::next(it);
  }
}

bool RunKeeper::holds_end_or_claim(RunKind kind) {
  std::lock_guard lock(mu_);
  for (const auto& [key, job] : kept_)
    if (key.first == kind && job.end) return true;
  return false;
}

void RunKeeper::run(std::stop_token stop) {
  set_current_thread_name("run-keeper");
  std::unique_lock lock(mu_);
  while (wake_.wait(lock, stop, [this] { return !kept_.empty() || rows_->waiting(); })) {
    wake_.wait_for(lock, stop, kKeptWriteRetryInterval, [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<std::function<void()>> landed;
    settle_locked(landed);
    rows_->settle();
    if (landed.empty()) continue;
    lock.unlock();
    for (const auto& then : landed) then();
    lock.lock();
  }
}

void RunKeeper::request_stop() { thread_.request_stop(); }

void RunKeeper::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const void> RunKeeper::cache_row(Write write, std::function<void()> given_up) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(rows_->mu);
    if (write().ok()) return nullptr;
    id = rows_->next++;
    rows_->rows.emplace(id, std::move(write));
  }
  {
    // The timer looks at the rows under `mu_`: the wake cannot fall between its look and its wait.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  // The hold owns nothing: its end is the holder's letting go.
  return std::shared_ptr<const void>(rows_.get(), [rows = rows_, id, given_up = std::move(given_up)](const void*) {
    if (rows->let_go(id) && given_up) given_up();
  });
}

json::Object end_not_saved_payload(std::string_view type, std::string_view job_id, std::string_view state,
                                   const std::optional<std::string>& error, std::string_view cause) {
  return json::Object{{"type", json::Value(type)},
                      {"jobId", json::Value(job_id)},
                      {"state", json::Value(state)},
                      {"error", error ? json::Value(*error) : json::Value()},
                      {"message", json::Value(cause)}};
}

json::Object end_saved_payload(std::string_view type, std::string_view job_id, std::string_view state) {
  return json::Object{{"type", json::Value(type)}, {"jobId", json::Value(job_id)}, {"state", json::Value(state)}};
}

}  // namespace quillet
