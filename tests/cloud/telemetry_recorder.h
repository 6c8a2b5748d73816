#pragma once
// A telemetry sender for tests that keeps what it is given. It may outlive its test
// object: the queue's sender thread holds on to its state.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "cloud/telemetry.h"

namespace quillet::test {

class TelemetryRecorder {
 public:
  // `hold`: the first post stays inside the sender until `release`, as on a dead network.
  explicit TelemetryRecorder(bool hold = false) : state_(std::make_shared<State>()) { state_->holding = hold; }

  cloud::TelemetrySender sender() const {
    return [state = state_](const cloud::TelemetryEvent& event, std::stop_token stop) {
      std::unique_lock lock(state->mu);
      state->sent.push_back(event);
      state->changed.notify_all();
      state->changed.wait(lock, stop, [&] { return !state->holding; });
    };
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->holding = false;
    state_->changed.notify_all();
  }
  // What was posted once `count` posts came in, or after a generous wait.
  std::vector<cloud::TelemetryEvent> wait_for(std::size_t count) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->sent.size() >= count; });
    return state_->sent;
  }
  // Everything posted before `marker`, once the marker came in: the queue keeps the order.
  std::vector<cloud::TelemetryEvent> wait_until(const cloud::TelemetryEvent& marker) {
    std::unique_lock lock(state_->mu);
    auto at = [&] { return std::find(state_->sent.begin(), state_->sent.end(), marker); };
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return at() != state_->sent.end(); });
    return {state_->sent.begin(), at()};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any changed;
    std::vector<cloud::TelemetryEvent> sent;
    bool holding = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillet::test
