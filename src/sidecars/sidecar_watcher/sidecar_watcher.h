#pragma once
// The workspace watcher: the front end names one folder at a time, and every
// change below it that is not the program's own sidecar write, a sidecar
// temporary file or an `.ims-props` file is reported as the folder holding it.
// Bursts are collapsed: a batch closes 250 ms after its last change and names
// each folder once (`ims-structural-native-change`); notifier failures are
// reported at once (`ims-sidecar-native-error`).
//
// Start requests carry a generation from the front end; only a greater one than
// every accepted before is taken, and a stop makes every queued report stale, so
// the front end never sees a change of a watcher it has replaced.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "models/catalog/requests.h"
#include "platform/folder_watch.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "services/services.h"

namespace quillet::sidecars::sidecar_watcher {

inline constexpr std::string_view kStructuralChangeEvent = "ims-structural-native-change";
inline constexpr std::string_view kNativeErrorEvent = "ims-sidecar-native-error";

struct SidecarWatchChange {
  std::string root_folder;
  std::vector<std::string> folders;
  std::uint64_t generation = 0;
};
struct SidecarWatchError {
  std::string root_folder;
  std::string error;
  std::uint64_t generation = 0;
};
using SidecarWatchMessage = std::variant<SidecarWatchChange, SidecarWatchError>;

// Unbounded, many senders, one receiver.
class SidecarWatchChannel {
 public:
  enum class Received { Message, TimedOut, Closed };
  void send(SidecarWatchMessage message);
  // Waits for the next message, until `deadline` when given. Closed once the
  // channel is closed and drained.
  Received receive(SidecarWatchMessage& out,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SidecarWatchMessage> queue_;
  bool closed_ = false;
};

struct PendingSidecarBatch {
  std::string root_folder;
  std::uint64_t generation = 0;
  std::set<std::string> folders;
};
void merge_sidecar_watch_event(PendingSidecarBatch& batch, const SidecarWatchChange& change);

// What one native watcher's handler knows.
struct WatchContext {
  std::filesystem::path canonical_root;
  std::string root_folder;  // as the start request gave it
  std::uint64_t generation = 0;
};

// Own writes count for 4 seconds (exactly 4 included).
bool is_recent_own_sidecar_write(const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes, const std::filesystem::path& path);

// The message one notification becomes, none when nothing in it is reported. A
// path under the canonical root is reported under the root folder text; a folder
// whose path is not UTF-8 is not reported.
std::optional<SidecarWatchMessage> on_native_watch_event(const WatchContext& context,
                                                         const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes,
                                                         const platform::FolderWatchNotification& notification);

// One per service context (a part, see add_sidecar_watcher). Idle until start().
class SidecarWatcherState {
 public:
  // Reports go to `events`; the program's own writes are read from `own_writes`.
  // Both must outlive the state's use: stop() ends it.
  SidecarWatcherState(EventSink& events, const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes);
  // Stops the watcher and joins the worker.
  ~SidecarWatcherState();
  SidecarWatcherState(const SidecarWatcherState&) = delete;
  SidecarWatcherState& operator=(const SidecarWatcherState&) = delete;
  // Ends the watch and asks the worker to end without waiting for it.
  void request_stop();
  // Ends the watch and joins the worker; neither starts again.
  void stop();

  // Starts the worker thread "quillet-sidecar-events" once; later calls, and
  // calls after a stop, do nothing. "failed to start the sidecar event worker".
  Status start();

  models::SidecarWatcherStatus start_watcher(const std::string& root_folder, std::uint64_t generation);
  void stop_watcher();
  // How many changes the worker has taken into batches so far; lets a caller see
  // that a change is held in an open batch.
  std::uint64_t changes_batched() const { return changes_batched_.load(); }

 private:
  void sidecar_event_loop();
  void handle_error(const SidecarWatchError& error);
  void emit_batch(const PendingSidecarBatch& batch);

  EventSink& events_;
  const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes_;
  SidecarWatchChannel channel_;
  std::atomic<std::uint64_t> current_generation_{0};
  std::atomic<std::uint64_t> changes_batched_{0};
  std::mutex mu_;  // start and stop requests
  std::unique_ptr<platform::FolderWatch> running_;
  std::uint64_t highest_generation_ = 0;
  bool stopped_ = false;
  std::thread worker_;
};

// Builds the context's watcher state, idle, over the registry of the program's own
// sidecar writes (parts, see Services::add_part).
SidecarWatcherState& add_sidecar_watcher(Services& services);

// Starts the worker of the context's watcher state (once, at start-up).
Result<SidecarWatcherState*> start_sidecar_event_worker(Services& services);

}  // namespace quillet::sidecars::sidecar_watcher
