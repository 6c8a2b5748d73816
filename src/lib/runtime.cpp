#include "lib/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace quillet {

ElasticPool::ElasticPool(std::string thread_name, size_t max_threads,
                         std::chrono::milliseconds idle_timeout)
    : name_(std::move(thread_name)), max_threads_(max_threads), idle_timeout_(idle_timeout) {}

namespace {

void join_pool_threads(std::vector<std::thread>& threads) {
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

ElasticPool::~ElasticPool() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    idle_cv_.wait(lock, [&] { return threads_ == 0; });
    workers.swap(workers_);
  }
  // Gone from the pool's state is not ended: a thread's library state (OpenSSL's
  // error queue) is freed only as the thread itself ends.
  join_pool_threads(workers);
}

std::vector<std::thread> ElasticPool::take_retired_locked() {
  std::vector<std::thread> out;
  if (retired_.empty()) return out;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (std::find(retired_.begin(), retired_.end(), it->get_id()) != retired_.end()) {
      out.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  retired_.clear();
  return out;
}

void ElasticPool::post(std::function<void()> job, std::string task_name) {
  std::vector<std::thread> retired;
  std::optional<Job> here;
  {
    std::unique_lock lock(mu_);
    retired = take_retired_locked();
    queue_.push_back(Job{std::move(job), std::move(task_name)});
    // An idle worker takes one queued job; jobs queued beyond the idle workers
    // (posts in quick succession, before a woken worker gets the lock) each need a
    // thread of their own, or they would wait behind whatever the woken one runs.
    if (queue_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      try {
        workers_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        // No thread to be had: the queued job waits for a running worker.
        --threads_;
        if (threads_ == 0) {
          // Nobody would ever run it; run it here rather than lose the call.
          here = std::move(queue_.back());
          queue_.pop_back();
        }
      }
    }
  }
  join_pool_threads(retired);
  if (here) run_job(*here);
}

void ElasticPool::worker() {
  set_current_thread_name(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (queue_.empty()) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_job(job);
    job = Job{};
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  --threads_;
  retired_.push_back(std::this_thread::get_id());
  idle_cv_.notify_all();
}

void ElasticPool::run_job(Job& job) {
  // Jobs handle their own failures; one escaping must not take the pool down, and
  // must not vanish without a trace either.
  const char* name = job.name.empty() ? "unnamed task" : job.name.c_str();
  try {
    job.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: task %s failed: %s\n", name_.c_str(), name, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: task %s failed with an unknown exception\n", name_.c_str(), name);
  }
}

void ElasticPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t ElasticPool::idle_thread_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool cancellable_sleep(std::stop_token token, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, token, duration, [] { return false; }) && !token.stop_requested();
}

bool CancellableSemaphore::acquire(std::stop_token token) {
  std::unique_lock lock(mu_);
  // The token first: a cancelled acquire takes nothing, even beside a free permit.
  if (token.stop_requested()) return false;
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return true;
  }
  Waiter me;
  waiters_.push_back(&me);
  cv_.wait(lock, token, [&] { return me.granted; });
  if (me.granted) return true;
  // Cancelled while queued: leave the queue; nothing was handed over.
  std::erase(waiters_, &me);
  return false;
}

bool CancellableSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

void CancellableSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    waiters_.front()->granted = true;
    waiters_.pop_front();
  }
  cv_.notify_all();
}

size_t CancellableSemaphore::queued() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::optional<SemaphorePermit> cancellable_permit(std::stop_token token,
                                                  std::shared_ptr<CancellableSemaphore> sem) {
  if (!sem->acquire(token)) return std::nullopt;
  return SemaphorePermit(std::move(sem));
}

std::optional<SemaphorePermit> try_permit(std::shared_ptr<CancellableSemaphore> sem) {
  if (!sem->try_acquire()) return std::nullopt;
  return SemaphorePermit(std::move(sem));
}

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace quillet
