#pragma once
// The tasks of one piece of work on a pool, counted so that the work can wait for
// them: none outlives its group. The group has a stop token of its own, which
// fires on request_stop() or when the token the group follows fires; every task
// gets it. A task that throws ends abnormally: the group keeps what it threw, in
// the order the tasks ended, and reports it on standard error as the pool would.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/runtime.h"

namespace quillet {

class TaskGroup {
 public:
  // Whether a task that ends abnormally stops the group (its siblings see the
  // token fire) or only leaves its failure behind.
  enum class OnFailure { keep_going, stop_group };

  // Tasks go to `pool` under `name` (the name its reports give).
  TaskGroup(ElasticPool& pool, std::string name, std::stop_token follow,
            OnFailure on_failure = OnFailure::keep_going);
  // Stops: whatever way its owner leaves, no task outlives the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  struct Failure {
    std::string label;  // the task's, as spawned
    std::string what;   // the exception's text, or "unknown error"
  };

  // Queues the task. Its captures go before the group hears of its end.
  void spawn(std::function<void(std::stop_token)> task, std::string label = {});

  std::stop_token token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  void request_stop() { stop_.request_stop(); }
  // Waits until every task spawned so far has ended.
  void join();
  // request_stop(), then join(). Safe to call again.
  void stop();

  // Waits until fewer than `limit` tasks run; false when `cancel` or the group's
  // token fires first.
  bool wait_below(std::size_t limit, std::stop_token cancel);
  std::size_t running() const;
  // The tasks that ended abnormally, in the order they ended.
  std::vector<Failure> failures() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    std::size_t running = 0;
    std::vector<Failure> failures;
  };

  ElasticPool& pool_;
  const std::string name_;
  const OnFailure on_failure_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillet
