#pragma once
// The async runtime stand-in: thread pools that grow on demand up to a cap (jobs
// beyond the cap wait in order); idle threads retire after a while. The service
// context owns the task pool for awaited commands and long runs and the blocking
// pool for database and file work.
// Cancellation is std::stop_token; every wait of a long run goes through the
// cancellable helpers below.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillet {

class ElasticPool {
 public:
  ElasticPool(std::string thread_name, size_t max_threads,
              std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the job; a thread is started when none is idle and the cap allows. The
  // name appears in the report of an exception that escapes the job.
  void post(std::function<void()> job, std::string task_name = {});
  // Waits until no job is queued or running.
  void wait_idle();
  size_t thread_count() const;
  // How many workers wait for a job; lets a caller see a worker back in its wait.
  size_t idle_thread_count() const;

 private:
  struct Job {
    std::function<void()> run;
    std::string name;
  };
  void worker();
  void run_job(Job& job);
  // The workers that have left their loop, for joining once the lock is let go.
  std::vector<std::thread> take_retired_locked();

  const std::string name_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  // Every worker started and not joined yet. One that retires is joined by the next
  // post, the rest by the destructor: none outlives the pool, so what a thread's
  // libraries keep until it ends is freed before the program ends.
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> retired_;
};

// Sleeps for the duration; returns false at once when the token is cancelled.
bool cancellable_sleep(std::stop_token token, std::chrono::milliseconds duration);

// A counting semaphore whose acquire can be cancelled. Waiters are served in the
// order they queued: a released permit goes to the longest waiter, never to a
// later try_acquire.
class CancellableSemaphore {
 public:
  explicit CancellableSemaphore(size_t permits) : permits_(permits) {}
  // Returns false when cancelled before a permit was had; a cancelled waiter
  // leaves the queue and the next one is served.
  bool acquire(std::stop_token token);
  bool try_acquire();
  void release();
  // How many acquires wait in the queue; lets a caller see that a waiter has queued.
  size_t queued() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Waiter*> waiters_;
  size_t permits_;
};

// Holds one permit for its lifetime. A permit of a shared semaphore keeps the
// semaphore alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(CancellableSemaphore* sem) : sem_(sem) {}
  explicit SemaphorePermit(std::shared_ptr<CancellableSemaphore> sem)
      : sem_(sem.get()), keep_(std::move(sem)) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), keep_(std::move(o.keep_)) { o.sem_ = nullptr; }
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      reset();
      sem_ = o.sem_;
      keep_ = std::move(o.keep_);
      o.sem_ = nullptr;
    }
    return *this;
  }
  ~SemaphorePermit() { reset(); }
  void reset() {
    if (sem_) {
      sem_->release();
      sem_ = nullptr;
    }
    keep_.reset();
  }
  bool held() const { return sem_ != nullptr; }
  // Gives the permit up without returning it: the semaphore keeps one permit fewer.
  void forget() {
    sem_ = nullptr;
    keep_.reset();
  }

 private:
  CancellableSemaphore* sem_ = nullptr;
  std::shared_ptr<CancellableSemaphore> keep_;
};

// Waits for a permit of the shared semaphore in queue order; nothing when the
// token fires first.
std::optional<SemaphorePermit> cancellable_permit(std::stop_token token,
                                                  std::shared_ptr<CancellableSemaphore> sem);
// Takes a free permit at once, or nothing when none is free.
std::optional<SemaphorePermit> try_permit(std::shared_ptr<CancellableSemaphore> sem);

// Names the calling thread (shown by ps and debuggers; 15 bytes at most).
void set_current_thread_name(const std::string& name);

}  // namespace quillet
