#include "services/run_keeper.h"

#include <algorithm>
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

struct RunKeeper::Telling {
  Telling(std::function<void(bool)> saved_notice, bool nothing_to_tell_first)
      : saved(std::move(saved_notice)), told(nothing_to_tell_first) {}

  const std::function<void(bool)> saved;
  std::mutex mu;
  bool told;  // kept, and told so (a claim has nothing to tell first)
  std::optional<bool> settled_untold;

  // Once the end has landed (true) or been dropped: told now, or once it has been
  // told kept.
  void settle(bool landed) {
    {
      std::lock_guard lock(mu);
      if (!told) {
        settled_untold = landed;
        return;
      }
    }
    if (saved) saved(landed);
  }
  // Once it has been told kept: what settled meanwhile is told after it.
  void told_kept() {
    std::optional<bool> settled;
    {
      std::lock_guard lock(mu);
      told = true;
      settled = settled_untold;
    }
    if (settled && saved) saved(*settled);
  }
};

Result<bool> RunKeeper::end(RunKind kind, std::string_view job_id, End end) {
  auto telling = std::make_shared<Telling>(
      [saved = std::move(end.notices.saved)](bool landed) { saved(landed); }, false);
  Result<bool> stored =
      keep_end(kind, job_id, KeptEnd{std::move(end.write), std::move(end.retry), std::move(end.follow), telling});
  if (stored) return stored;
  end.notices.not_saved(stored.error());
  telling->told_kept();
  return stored;
}

Result<bool> RunKeeper::claim(RunKind kind, std::string_view job_id, Claim claim) {
  auto telling = std::make_shared<Telling>(
      [landed = std::move(claim.landed), dropped = std::move(claim.dropped)](bool written) {
        if (const std::function<void()>& then = written ? landed : dropped; then) then();
      },
      true);
  return keep_end(kind, job_id, KeptEnd{std::move(claim.write), nullptr, nullptr, std::move(telling)});
}

Result<bool> RunKeeper::keep_end(RunKind kind, std::string_view job_id, KeptEnd end) {
  std::unique_lock lock(mu_);
  const auto it = kept_.try_emplace(Key(kind, job_id)).first;
  KeptJob& job = it->second;
  job.state = nullptr;
  if (!job.end) job.end_came = std::chrono::steady_clock::now();
  job.end = std::move(end);
  job.end_id = ++ends_;
  job.following = false;
  Result<bool> written = land_end(job, job.end->write);
  if (!written) {
    wake_.notify_all();
    return written;
  }
  if (*written && job.end->follow) {
    const Follow follow = start_follow(it);
    lock.unlock();
    Result<bool> followed = follow.follow();
    lock.lock();
    // Landed, nothing is told: it was never kept.
    std::vector<Settled> untold;
    finish_follow(follow, followed, false, untold);
    return followed;
  }
  job.end.reset();
  if (job.items.empty()) kept_.erase(it);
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

RunKeeper::Follow RunKeeper::start_follow(std::map<Key, KeptJob>::iterator job) {
  job->second.end->written = true;
  job->second.following = true;
  following_.push_back(std::this_thread::get_id());
  return Follow{job->first, job->second.end_id, job->second.end->follow};
}

void RunKeeper::finish_follow(const Follow& follow, const Result<bool>& followed, bool told,
                              std::vector<Settled>& settled) {
  following_.erase(std::find(following_.begin(), following_.end(), std::this_thread::get_id()));
  followed_.notify_all();
  const auto it = kept_.find(follow.key);
  // Replaced meanwhile by a newer end of the job, which is what stands now.
  if (it == kept_.end() || it->second.end_id != follow.end_id || !it->second.end) return;
  KeptJob& job = it->second;
  job.following = false;
  if (!followed) {
    wake_.notify_all();
    return;
  }
  if (told) settled.push_back({job.end->telling, *followed});
  job.end.reset();
  if (job.items.empty() && !job.state) kept_.erase(it);
}

bool RunKeeper::settle_end(std::map<Key, KeptJob>::iterator it, std::vector<Settled>& settled,
                           std::vector<Follow>& follows) {
  KeptJob& job = it->second;
  if (job.following) return false;
  KeptEnd& end = *job.end;
  if (!end.written) {
    Result<bool> written = land_end(job, end.retry ? end.retry : end.write);
    if (!written) return false;
    if (!*written) {
      settled.push_back({end.telling, false});
      job.end.reset();
      return true;
    }
  }
  if (end.follow) {
    follows.push_back(start_follow(it));
    return false;
  }
  settled.push_back({end.telling, true});
  job.end.reset();
  return true;
}

void RunKeeper::settle_locked(std::vector<Settled>& settled, std::vector<Follow>& follows) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    KeptJob& job = it->second;
    if (job.end && !settle_end(it, settled, follows)) {
      ++it;
      continue;
    }
    for (auto item = job.items.begin(); item != job.items.end();)
      item = land_writes(item->second.writes).ok() ? job.items.erase(item) : std::next(item);
    if (job.state && job.state()) job.state = nullptr;
    it = job.items.empty() && !job.state ? kept_.erase(it) : std::next(it);
  }
}

// One try of everything kept, what follows the ends that land outside the lock,
// and then what is told of them.
void RunKeeper::settle_round(std::unique_lock<std::mutex>& lock) {
  std::vector<Settled> settled;
  std::vector<Follow> follows;
  settle_locked(settled, follows);
  if (!follows.empty()) {
    lock.unlock();
    std::vector<Result<bool>> followed;
    for (const Follow& follow : follows) followed.push_back(follow.follow());
    lock.lock();
    for (std::size_t i = 0; i < follows.size(); ++i) finish_follow(follows[i], followed[i], true, settled);
  }
  if (settled.empty()) return;
  lock.unlock();
  for (const Settled& end : settled) end.telling->settle(end.landed);
  lock.lock();
}

void RunKeeper::settle() {
  {
    std::unique_lock lock(mu_);
    settle_round(lock);
    const std::thread::id self = std::this_thread::get_id();
    followed_.wait(lock, [&] {
      return std::all_of(following_.begin(), following_.end(), [&](std::thread::id id) { return id == self; });
    });
  }
  rows_->settle();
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
    settle_round(lock);
    // Cache rows hold up no run's writes either.
    lock.unlock();
    rows_->settle();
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
