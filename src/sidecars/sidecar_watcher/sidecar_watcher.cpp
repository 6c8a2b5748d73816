/*
 * Turns raw folder notifications into JSON events that name the folders touched. A notification is
 * filtered and reduced to a message on the thread that delivers it, then queued on a channel. One
 * worker thread drains the channel, merges changes into a batch and emits it after a quiet spell.
 * The generation number ties the two sides together: start and stop requests move the current one
 * under a mutex, while the worker compares against it atomically just before emitting. On shutdown
 * the watch must go first, then the channel closes, then the worker is joined.
 */
#include "sidecars/sidecar_watcher/sidecar_watcher.h"

#include <system_error>
#include <utility>

#include "lib/errors.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/path_keys.h"
#include "lib/runtime.h"
#include "lib/text.h"

namespace quillet::sidecars::sidecar_watcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBatchQuiet = std::chrono::milliseconds(250);
constexpr auto kOwnWriteWindow = std::chrono::seconds(4);

// The path under the root folder text when it lies under the canonical root; the
// names keep their bytes.
std::string reported_path(const WatchContext& context, const fs::path& path) {
  // Walks both paths component by component, so a root "/data/pic" does not match
  // "/data/pictures". With canonical root "/data/pic" and root folder "/home/link",
  // "/data/pic/a/b.jpg" becomes "/home/link/a/b.jpg"; a path outside the root comes back
  // unchanged.
  auto p = path.begin();
  for (auto r = context.canonical_root.begin(); r != context.canonical_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return path.native();
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->native();
  }
  std::string out = context.root_folder;
  if (rest.empty()) return out;
  // A root folder text that already ends in a slash, such as "/", must not gain a second one.
  if (out.empty() || out.back() != '/') out += '/';
  return out + rest;
}

std::string payload(std::string_view root_folder, std::string_view key, json::Value value) {
  json::Object object;
  object.insert("rootFolder", json::Value(root_folder));
  object.insert(std::string(key), std::move(value));
  return json::write_compact(json::Value(std::move(object)));
}

}  // namespace

void SidecarWatchChannel::send(SidecarWatchMessage message) {
  {
    std::lock_guard lock(mu_);
    // A message sent after the close is dropped silently, so a late sender needs no check of its
    // own.
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  cv_.notify_one();
}

SidecarWatchChannel::Received SidecarWatchChannel::receive(SidecarWatchMessage& out,
                                                           std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  if (deadline) {
    // The predicate is tested once more at the deadline, so a message already queued is delivered
    // even when the deadline has passed.
    if (!cv_.wait_until(lock, *deadline, ready)) return Received::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  // Reached with an empty queue only when closed; messages queued before the close are handed out
  // first.
  if (queue_.empty()) return Received::Closed;
  out = std::move(queue_.front());
  queue_.pop_front();
  return Received::Message;
}

void SidecarWatchChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void merge_sidecar_watch_event(PendingSidecarBatch& batch, const SidecarWatchChange& change) {
  if (change.folders.empty()) return;
  if (change.generation < batch.generation) return;
  // A newer generation replaces what was gathered, an equal one adds to it. A batch of generation
  // 3 holding {a} that meets generation 4 with {b} becomes {b}, and a late change of generation 3
  // is then ignored.
  if (change.generation > batch.generation || batch.folders.empty() || change.root_folder != batch.root_folder) {
    batch.root_folder = change.root_folder;
    batch.generation = change.generation;
    batch.folders.clear();
  }
  batch.folders.insert(change.folders.begin(), change.folders.end());
}

bool is_recent_own_sidecar_write(const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes, const fs::path& path) {
  return own_writes.is_recent(path, kOwnWriteWindow);
}

std::optional<SidecarWatchMessage> on_native_watch_event(const WatchContext& context,
                                                         const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes,
                                                         const platform::FolderWatchNotification& notification) {
  // An error takes the whole notification: paths that came with it are not reported.
  if (notification.error)
    return SidecarWatchError{context.root_folder, *notification.error, context.generation};
  std::set<std::string> folders;
  for (const fs::path& raw : notification.paths) {
    const fs::path path = reported_path(context, raw);
    const std::string name = path.filename().native();
    // Only the temporary-file test needs a UTF-8 name. A file with another name still gets its
    // folder reported, provided the folder's own path is UTF-8.
    if (is_valid_utf8(name)) {
      const std::string lower = ascii_lower(name);
      if (lower.find(".quillet.") != std::string::npos && lower.ends_with(".tmp")) continue;
    }
    const std::string extension = lower_extension(path);
    // The registry is asked by path, and the root folder text may spell the file differently from
    // the notifier, so both spellings are tried.
    if (extension == "quillet" &&
        (is_recent_own_sidecar_write(own_writes, path) || is_recent_own_sidecar_write(own_writes, raw)))
      continue;
    if (extension == "ims-props") continue;
    // A folder whose path is not UTF-8 holds nothing the catalog keeps, and its
    // lossy text would name another folder or none.
    if (path.has_parent_path() && is_valid_utf8(path.parent_path().native()))
      folders.insert(path.parent_path().native());
  }
  if (folders.empty()) return std::nullopt;
  return SidecarWatchChange{context.root_folder, std::vector<std::string>(folders.begin(), folders.end()),
                            context.generation};
}

SidecarWatcherState::SidecarWatcherState(EventSink& events,
                                         const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes)
    : events_(events), own_writes_(own_writes) {}

SidecarWatcherState::~SidecarWatcherState() { stop(); }

void SidecarWatcherState::request_stop() {
  std::unique_ptr<platform::FolderWatch> watch;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that start_watcher holds throughout: a start either finished
    // earlier, and its watch is taken here, or it sees the flag and is refused.
    stopped_ = true;
    watch = std::move(running_);
  }
  // Gone before the channel closes, so that no notification is sent after.
  watch.reset();
  channel_.close();
}

// Can be repeated, as the destructor does after an explicit stop. It must not run on the worker
// thread, for instance from an event handler called there, because a thread cannot join itself.
void SidecarWatcherState::stop() {
  request_stop();
  // Stopped, so start() no longer touches the thread.
  if (worker_.joinable()) worker_.join();
}

Status SidecarWatcherState::start() {
  std::lock_guard lock(mu_);
  if (worker_.joinable() || stopped_) return ok_status();
  try {
    worker_ = std::thread([this] {
      set_current_thread_name("quillet-sidecar-events");
      sidecar_event_loop();
    });
  } catch (const std::system_error&) {
    // The thread member stays empty after this failure, so a later call may try again.
    return fail("failed to start the sidecar event worker");
  }
  return ok_status();
}

models::SidecarWatcherStatus SidecarWatcherState::start_watcher(const std::string& root_folder,
                                                                std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto refused = [&](std::string error) { return models::SidecarWatcherStatus{root_folder, false, std::move(error)}; };
  // The highest generation begins at 0, so the first request needs at least 1.
  if (generation <= highest_generation_) return refused("Superseded watcher request");
  // No notifier starts once the program is on its way out.
  if (stopped_) return refused("Cannot create native filesystem watcher: the program is stopping");
  // The generation is used up before the folder is checked, and the previous watch ends too. If
  // request 5 fails on a bad path, nothing is watched and a retry must carry 6 or more.
  highest_generation_ = generation;
  // Moved before the new watch exists, so its earliest notifications already count as current
  // while those queued by the old one turn stale.
  current_generation_.exchange(generation);
  running_.reset();

  std::error_code ec;
  const fs::path canonical = fs::canonical(root_folder, ec);
  if (ec) return refused("Cannot resolve workspace path: " + io_error_to_string(ec));
  if (!fs::is_directory(canonical, ec)) return refused("Workspace path is not a directory");

  WatchContext context{canonical, root_folder, generation};
  // The handler owns a copy of its context, so each report keeps the generation of the watch that
  // made it. It takes no lock of this class except the channel's.
  auto created = platform::FolderWatch::create([this, context](platform::FolderWatchNotification notification) {
    if (auto message = on_native_watch_event(context, own_writes_, notification)) channel_.send(std::move(*message));
  });
  if (!created) return refused("Cannot create native filesystem watcher: " + std::move(created).error());
  std::unique_ptr<platform::FolderWatch> watch = std::move(*created);
  if (Status watched = watch->watch_recursive(canonical); !watched)
    return refused("Cannot watch workspace recursively: " + std::move(watched).error());
  running_ = std::move(watch);
  return models::SidecarWatcherStatus{root_folder, true, std::nullopt};
}

void SidecarWatcherState::stop_watcher() {
  std::lock_guard lock(mu_);
  // One past the highest matches no report queued so far. The highest itself is left alone, so
  // after a stop at 5 a start with 6 is still accepted.
  current_generation_.exchange(highest_generation_ + 1);
  running_.reset();
}

void SidecarWatcherState::handle_error(const SidecarWatchError& error) {
  if (error.generation != current_generation_.load()) return;
  events_.emit(kNativeErrorEvent, payload(error.root_folder, "error", json::Value(error.error)));
}

void SidecarWatcherState::emit_batch(const PendingSidecarBatch& batch) {
  // Checked when the batch closes, so a stop or a newer start during the quiet wait suppresses the
  // whole batch.
  if (batch.folders.empty() || batch.generation != current_generation_.load()) return;
  json::Array folders;
  for (const std::string& folder : batch.folders) folders.emplace_back(folder);
  events_.emit(kStructuralChangeEvent, payload(batch.root_folder, "affectedFolders", json::Value(std::move(folders))));
}

void SidecarWatcherState::sidecar_event_loop() {
  SidecarWatchMessage message;
  for (;;) {
    if (channel_.receive(message) == SidecarWatchChannel::Received::Closed) return;
    if (const auto* error = std::get_if<SidecarWatchError>(&message)) {
      handle_error(*error);
      continue;
    }
    PendingSidecarBatch batch;
    merge_sidecar_watch_event(batch, std::get<SidecarWatchChange>(message));
    // Counts changes received, including those the merge discards as older.
    ++changes_batched_;
    Clock::time_point deadline = Clock::now() + kBatchQuiet;
    bool closed = false;
    for (;;) {
      const auto received = channel_.receive(message, deadline);
      if (received == SidecarWatchChannel::Received::TimedOut) break;
      if (received == SidecarWatchChannel::Received::Closed) {
        closed = true;
        break;
      }
      if (const auto* error = std::get_if<SidecarWatchError>(&message)) {
        // Errors go out ahead of the open batch and leave its deadline as it was.
        handle_error(*error);
        continue;
      }
      merge_sidecar_watch_event(batch, std::get<SidecarWatchChange>(message));
      ++changes_batched_;
      // Each change restarts the wait: changes at 0 and 200 ms close the batch at 450 ms. There is
      // no upper limit, so a steady stream keeps it open.
      deadline = Clock::now() + kBatchQuiet;
    }
    // Also runs when the channel closed in mid-batch, so changes already gathered are still
    // emitted before the thread ends, if their generation is current.
    emit_batch(batch);
    if (closed) return;
  }
}

SidecarWatcherState& add_sidecar_watcher(Services& services) {
  // Made first, so that the registry outlives the watcher that reads it.
  const sidecars::quillet_sidecar::OwnSidecarWrites& own_writes =
      services.shared<sidecars::quillet_sidecar::OwnSidecarWrites>();
  return services.add_part<SidecarWatcherState>(services.events(), own_writes);
}

Result<SidecarWatcherState*> start_sidecar_event_worker(Services& services) {
  // Relies on add_sidecar_watcher having built the state for this context.
  SidecarWatcherState& state = services.part<SidecarWatcherState>();
  QTRY(state.start());
  return &state;
}

}  // namespace quillet::sidecars::sidecar_watcher
