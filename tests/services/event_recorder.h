#pragma once
// The events a context emits, kept for a test to look at and wait on. The sink holds
// the recorder's state, not the recorder: events a context's threads emit after the
// recorder (or its test fixture's context) is gone land nowhere harmful.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "services/services.h"

namespace quillet::test {

class EventRecorder {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  EventRecorder() : state_(std::make_shared<State>()) {}
  // Listens at once; see listen.
  explicit EventRecorder(EventSink& sink, std::vector<std::string> names = {}) : EventRecorder() {
    listen(sink, std::move(names));
  }

  // Keeps the events named in `names` (every event when empty) from now on; a sink
  // has one listener, so this one replaces any other.
  void listen(EventSink& sink, std::vector<std::string> names = {}) {
    sink.connect([state = state_, names = std::move(names)](std::string_view name, std::string_view payload) {
      if (!names.empty()) {
        bool wanted = false;
        for (const std::string& n : names) wanted = wanted || n == name;
        if (!wanted) return;
      }
      std::lock_guard lock(state->mu);
      state->events.push_back(Event{std::string(name), std::string(payload)});
      state->changed.notify_all();
    });
  }

  std::vector<Event> events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->events.size();
  }
  // The payloads, in the order they came.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (Event& e : events()) out.push_back(std::move(e.payload));
    return out;
  }
  // "<name> <payload>" lines, in the order they came.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  // The payloads as JSON. A payload that does not parse fails the test and is left
  // out: every event the program emits must be JSON for the front end.
  std::vector<json::Value> values() const {
    std::vector<json::Value> out;
    for (const Event& e : events()) {
      Result<json::Value> v = json::parse_json_value(e.payload);
      if (v.ok())
        out.push_back(std::move(*v));
      else
        ADD_FAILURE() << "the payload of event " << e.name << " is not JSON: " << e.payload;
    }
    return out;
  }
  // The payloads kept so far, leaving none: taken under one lock, so an event
  // emitted meanwhile is either taken or kept for the next look, never lost.
  std::vector<std::string> take_payloads() {
    std::vector<Event> taken;
    {
      std::lock_guard lock(state_->mu);
      taken.swap(state_->events);
    }
    std::vector<std::string> out;
    for (Event& e : taken) out.push_back(std::move(e.payload));
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mu);
    state_->events.clear();
  }

  // Whether `done` came to hold over the events kept within `bound`.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return done(state_->events); });
  }
  // Whether `count` events came within `bound`.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return wait_until([count](const std::vector<Event>& events) { return events.size() >= count; }, bound);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<Event> events;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillet::test
