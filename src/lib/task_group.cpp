#include "lib/task_group.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace quillet {

TaskGroup::TaskGroup(ElasticPool& pool, std::string name, std::stop_token follow, OnFailure on_failure)
    : pool_(pool), name_(std::move(name)), on_failure_(on_failure) {
  if (follow.stop_possible()) follow_.emplace(std::move(follow), std::function<void()>([this] { stop_.request_stop(); }));
}

TaskGroup::~TaskGroup() {
  stop();
  // The followed token may fire from another thread until the callback is gone.
  follow_.reset();
}

void TaskGroup::spawn(std::function<void(std::stop_token)> task, std::string label) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  // A copy of the source: it may fire after the group has gone.
  std::stop_source stop_on_failure =
      on_failure_ == OnFailure::stop_group ? stop_ : std::stop_source(std::nostopstate);
  pool_.post(
      [state = state_, name = name_, token = stop_.get_token(), stop_on_failure, task = std::move(task),
       label = std::move(label)]() mutable {
        std::optional<Failure> failure;
        try {
          task(token);
        } catch (const std::exception& e) {
          failure = Failure{label, e.what()};
        } catch (...) {
          failure = Failure{label, "unknown error"};
        }
        // Kept for the group's owner, and never without a trace.
        if (failure)
          std::fprintf(stderr, "%s: task %s failed: %s\n", name.c_str(), failure->label.c_str(),
                       failure->what.c_str());
        try {
          task = nullptr;
        } catch (...) {
        }
        const bool stops = failure && stop_on_failure.stop_possible();
        {
          std::lock_guard lock(state->mu);
          --state->running;
          if (failure) state->failures.push_back(std::move(*failure));
          state->cv.notify_all();
        }
        // After the failure is kept, so that whoever the stop wakes finds it.
        if (stops) stop_on_failure.request_stop();
      },
      name_);
}

void TaskGroup::join() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

void TaskGroup::stop() {
  request_stop();
  join();
}

bool TaskGroup::wait_below(std::size_t limit, std::stop_token cancel) {
  const std::stop_token own = stop_.get_token();
  // Both tokens wake the wait: the caller's through the wait itself, the group's
  // through a callback that notifies under the lock (so before the lock is taken
  // here: a token already fired runs it at once).
  std::stop_callback wake(own, [this] {
    std::lock_guard hold(state_->mu);
    state_->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, cancel, [&] { return state_->running < limit || own.stop_requested(); });
  return state_->running < limit && !cancel.stop_requested() && !own.stop_requested();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::vector<TaskGroup::Failure> TaskGroup::failures() const {
  std::lock_guard lock(state_->mu);
  return state_->failures;
}

}  // namespace quillet
