#pragma once
// The service context: every long-lived service of one running program, built once
// at start from the profile's folder and owned by the application. Command bodies
// reach it through their App; lower layers get the single services they use as
// arguments. What the program keeps "process-wide" lives here, once per context, so
// a test builds its own context over a temporary profile and shares nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/clock.h"
#include "lib/runtime.h"
#include "profile/data_root.h"
#include "settings/settings_store.h"
#include "tools/tools.h"

namespace quillet {

// Where events for the front end go ({"event":name,"payload":payload} lines).
class EventSink {
 public:
  using Emit = std::function<void(std::string_view event, std::string_view payload_json)>;
  void connect(Emit emit);
  // Drops the event while nothing is connected.
  void emit(std::string_view event, std::string_view payload_json) const;

 private:
  mutable std::mutex mu_;
  Emit emit_;
};

struct ServiceOptions {
  db::CatalogOptions catalog;
  // Long bodies waiting on outside programs or the network must never starve the
  // others; beyond this many the calls wait in order.
  std::size_t blocking_threads = 64;
  std::size_t task_threads = 256;
};

class Services {
 public:
  explicit Services(ProfileLayout profile, ServiceOptions options = {});
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const ProfileLayout& profile() const { return profile_; }
  const ServiceOptions& options() const { return options_; }
  db::CatalogPool& catalog() { return catalog_; }
  SettingsStore& settings() { return settings_; }
  EventSink& events() { return events_; }
  ElasticPool& task_pool() { return *task_pool_; }
  ElasticPool& blocking_pool() { return *blocking_pool_; }
  ToolSearchContext& tools() { return tools_; }
  Clock& clock() { return clock_; }

  // The one T of this context (a limit, a lock set, a worker table), made on first
  // use. Subsystem modules keep their long-lived state here without this header
  // knowing their types. T is default-constructible. They go in the reverse order
  // of their making. A T that runs threads has a `stop()` that ends and joins them
  // and leaves the T usable without them: `stop_workers` calls it before any T
  // goes, since a worker may use a T made after its own (a slot table made on the
  // first upload).
  template <class T>
  T& shared() {
    std::lock_guard lock(shared_mu_);
    auto& slot = shared_[std::type_index(typeid(T))];
    if (!slot) {
      auto made = std::make_shared<T>();
      if constexpr (requires(T& t) { t.stop(); }) stoppers_.push_back([raw = made.get()] { raw->stop(); });
      slot = std::shared_ptr<void>(std::move(made));
      shared_order_.push_back(slot);
    }
    return *static_cast<T*>(slot.get());
  }

  // Ends the worker threads of every shared T, newest first, while all the
  // services they use are still there. The program calls it on its way out; the
  // destructor calls it too, after the pools have finished their jobs.
  void stop_workers();

  // Emits an event to the front end.
  void emit(std::string_view event, std::string_view payload_json) const { events_.emit(event, payload_json); }

 private:
  ProfileLayout profile_;
  ServiceOptions options_;
  // Before the catalog pool, which stamps its writes with it.
  Clock clock_;
  db::CatalogPool catalog_;
  SettingsStore settings_;
  EventSink events_;
  ToolSearchContext tools_;
  std::mutex shared_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
  std::vector<std::shared_ptr<void>> shared_order_;
  std::vector<std::function<void()>> stoppers_;
  // Last, so that they go first: their jobs may still use the services above.
  std::unique_ptr<ElasticPool> task_pool_;
  std::unique_ptr<ElasticPool> blocking_pool_;
};

}  // namespace quillet
