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
#include "lib/file_io.h"
#include "lib/program_environment.h"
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
class RunKeeper;

// Builds the parts of a context that come from the subsystems above this layer
// (Services::add_part), each after the parts it uses.
using PartBuilder = std::function<void(Services&)>;

struct ServiceOptions {
  // Its file_io is not read: the catalog's durable steps go through file_io below.
  db::CatalogOptions catalog = {};
  // The environment the program reads (start-up fills it; a test may fill its own).
  ProgramEnvironment environment = read_program_environment();
  // Long bodies waiting on outside programs or the network must never starve the
  // others; beyond this many the calls wait in order.
  std::size_t blocking_threads = 64;
  std::size_t task_threads = 256;
  // Empty: the program's own parts (build_program_parts).
  PartBuilder parts;
  // Where the program's durable file steps go. Empty: the real file system; a test
  // passes a stand-in that watches or cuts them.
  std::shared_ptr<FileIo> file_io = {};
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
  const ProgramEnvironment& environment() const { return options_.environment; }
  // The file-I/O seam every durable write of the program's own files goes through.
  FileIo& file_io() { return *file_io_; }
  db::CatalogPool& catalog() { return catalog_; }
  SettingsStore& settings() { return settings_; }
  EventSink& events() { return events_; }
  ElasticPool& task_pool() { return *task_pool_; }
  ElasticPool& blocking_pool() { return *blocking_pool_; }
  ToolSearchContext& tools() { return tools_; }
  Clock& clock() { return clock_; }
  // Where every run's writes of its jobs and items go, kept while the catalog
  // refuses them.
  RunKeeper& run_keeper() { return *run_keeper_; }

  // A service with dependencies (a queue with its sender, a table with its limit
  // source): built by the constructor, through the options' part builder, after
  // the members above; one of each type. Only the part builder may add one.
  template <class T, class... Args>
  T& add_part(Args&&... args) {
    if (!building_parts_) refuse_late_part(typeid(T).name());
    const std::type_index type(typeid(T));
    if (parts_.contains(type)) refuse_second_part(typeid(T).name());
    auto made = std::make_shared<T>(std::forward<Args>(args)...);
    T& built = *made;
    parts_.emplace(type, made.get());
    std::lock_guard lock(shared_mu_);
    keep_locked(std::move(made));
    return built;
  }
  // The part of type T. Parts never change after construction, so no lock.
  template <class T>
  T& part() {
    auto found = parts_.find(std::type_index(typeid(T)));
    if (found == parts_.end()) refuse_missing_part(typeid(T).name());
    return *static_cast<T*>(found->second);
  }

  // The one T of this context (a limit, a lock set, a cache), made on first use:
  // dependency-free state that subsystem modules keep here without this header
  // knowing their types. T is default-constructible. A part may use one made
  // before it (the part builder makes it first).
  template <class T>
  T& shared() {
    std::lock_guard lock(shared_mu_);
    auto& slot = shared_[std::type_index(typeid(T))];
    if (!slot) {
      auto made = std::make_shared<T>();
      slot = made;
      keep_locked(std::move(made));
    }
    return *static_cast<T*>(slot.get());
  }

  // Fires once the program is on its way out (stop_workers asks it first). Work
  // that ends because of it has not been cancelled by the user and has not failed:
  // it keeps its running state for the next start's repair.
  std::stop_token exit_token() const { return exit_.get_token(); }
  bool exiting() const { return exit_.stop_requested(); }
  void request_exit() { exit_.request_stop(); }

  // The way out of every worker, in one sequence: the exit is asked
  // (request_exit), then every part and shared T is asked to end
  // (`request_stop()`, where it has one), so that all of them wind down at once;
  // then each is ended and joined (`stop()`), newest first, while everything it
  // uses is still there. A T made while this runs is asked and stopped in turn.
  // A stopped T stays usable without its threads. Stops each T once.
  void stop_workers();
  // The program's way out: stop_workers, then the pools finish the jobs they hold
  // (with the exit asked, so long ones end early), then the workers of whatever
  // those jobs made are stopped. The destructor does it too; what is left for it
  // is to free everything in the reverse order of making.
  void shut_down();

 private:
  ProfileLayout profile_;
  ServiceOptions options_;
  // Before every member that writes files.
  std::shared_ptr<FileIo> file_io_;
  // Before the catalog pool, which stamps its writes with it.
  Clock clock_;
  db::CatalogPool catalog_;
  SettingsStore settings_;
  EventSink events_;
  ToolSearchContext tools_;
  // After the catalog it writes to; stopped after every part that writes through it.
  std::unique_ptr<RunKeeper> run_keeper_;
  std::stop_source exit_;
  [[noreturn]] static void refuse_late_part(const char* type);
  [[noreturn]] static void refuse_second_part(const char* type);
  [[noreturn]] static void refuse_missing_part(const char* type);

  // How the way out reaches one part or shared T.
  struct Worker {
    std::function<void()> request_stop;
    std::function<void()> stop;
    bool asked = false;
  };
  template <class T>
  void keep_locked(std::shared_ptr<T> made) {
    T& t = *made;
    Worker worker;
    if constexpr (requires(T& u) { u.request_stop(); }) worker.request_stop = [&t] { t.request_stop(); };
    if constexpr (requires(T& u) { u.stop(); }) worker.stop = [&t] { t.stop(); };
    if (worker.request_stop || worker.stop) workers_.push_back(std::move(worker));
    made_.push_back(std::move(made));
  }

  bool building_parts_ = false;
  // Parts are fixed once built, so read without a lock.
  std::unordered_map<std::type_index, void*> parts_;
  std::mutex shared_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> shared_;
  // Parts and shared T's in the order they were made, which they go in reverse.
  std::vector<std::shared_ptr<void>> made_;
  // Those not stopped yet, in the same order.
  std::vector<Worker> workers_;
  // Last, so that they go first: their jobs may still use the services above.
  std::unique_ptr<ElasticPool> task_pool_;
  std::unique_ptr<ElasticPool> blocking_pool_;
};

}  // namespace quillet
