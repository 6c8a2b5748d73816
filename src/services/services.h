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
#include <stop_token>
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

class Services;

// Builds the parts of a context that come from the subsystems above this layer
// (Services::add_part), each after the parts it uses.
using PartBuilder = std::function<void(Services&)>;

struct ServiceOptions {
  db::CatalogOptions catalog = {};
  // Long bodies waiting on outside programs or the network must never starve the
  // others; beyond this many the calls wait in order.
  std::size_t blocking_threads = 64;
  std::size_t task_threads = 256;
  // Empty: the program's own parts (build_program_parts).
  PartBuilder parts;
};

// The program's parts in dependency order. The shell defines it: it is the one
// layer that sees every subsystem.
void build_program_parts(Services& services);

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

  // A service with dependencies (a queue with its sender, a table with its limit
  // source): built by the constructor, through the options' part builder, after
  // the members above and before any shared T; destroyed in the reverse order of
  // building, after every shared T. Only the part builder may add one.
  template <class T, class... Args>
  T& add_part(Args&&... args) {
    if (!building_parts_) refuse_late_part(typeid(T).name());
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& built = *made;
    if constexpr (requires(T& t) { t.stop(); }) part_stoppers_.push_back([&built] { built.stop(); });
    parts_.emplace(std::type_index(typeid(T)), made.get());
    part_order_.push_back(std::move(made));
    return built;
  }
  // The part of type T. Parts never change after construction, so no lock.
  template <class T>
  T& part() {
    auto found = parts_.find(std::type_index(typeid(T)));
    if (found == parts_.end()) refuse_missing_part(typeid(T).name());
    return *static_cast<T*>(found->second);
  }

  // The one T of this context (a limit, a lock set, a worker table), made on first
  // use: dependency-free state that subsystem modules keep here without this
  // header knowing their types. T is default-constructible. They go in the reverse
  // order of their making. A T that runs threads has a `stop()` that ends and joins
  // them and leaves the T usable without them: `stop_workers` calls it before any
  // T goes, since a worker may use a T made after its own.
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

  // Fires once the program is on its way out (stop_workers asks it first). Work
  // that ends because of it has not been cancelled by the user and has not failed:
  // it keeps its running state for the next start's repair.
  std::stop_token exit_token() const { return exit_.get_token(); }
  bool exiting() const { return exit_.stop_requested(); }
  void request_exit() { exit_.request_stop(); }

  // Asks every worker to end (request_exit), then ends the worker threads of every
  // shared T, newest first, then those of the parts, newest first, while all the
  // services they use are still there. The program calls it on its way out; the
  // destructor calls it too, after the pools have finished their jobs.
  void stop_workers();

 private:
  ProfileLayout profile_;
  ServiceOptions options_;
  // Before the catalog pool, which stamps its writes with it.
  Clock clock_;
  db::CatalogPool catalog_;
  SettingsStore settings_;
  EventSink events_;
  ToolSearchContext tools_;
  std::stop_source exit_;
  [[noreturn]] static void refuse_late_part(const char* type);
  [[noreturn]] static void refuse_missing_part(const char* type);

  // Parts before shared state: a shared T may use a part, never the reverse.
  bool building_parts_ = false;
  std::unordered_map<std::type_index, void*> parts_;
  std::vector<std::shared_ptr<void>> part_order_;
  std::vector<std::function<void()>> part_stoppers_;
  std::mutex shared_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
  std::vector<std::shared_ptr<void>> shared_order_;
  std::vector<std::function<void()>> stoppers_;
  // Last, so that they go first: their jobs may still use the services above.
  std::unique_ptr<ElasticPool> task_pool_;
  std::unique_ptr<ElasticPool> blocking_pool_;
};

}  // namespace quillet
