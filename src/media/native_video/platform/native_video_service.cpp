/*
 * Gives each video player its own thread and lets other threads reach it through a request
 * channel, with a future for each answer. Opening notes the session, starts the thread and waits
 * for its first reply; an update sends a request and waits in the same way. Closing only sends the
 * message, and the finished thread is joined by a later open or by stop(). One mutex guards the
 * sessions, the threads and the stop flag, and it is not held while waiting for a reply.
 */
#include "media/native_video/platform/native_video_service.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "db/repository/assets/logical_assets.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "media/native_video/platform/mpv_player.h"
#include "media/native_video/platform/x11_window_host.h"

namespace quillet::media::native_video {

namespace {

// Also the pace of the player loop: with no requests, events are pumped about every 10 ms.
constexpr auto kRequestWait = std::chrono::milliseconds(10);
constexpr const char* kPlayerStopped = "Video player stopped";

// The answer of a reply channel; one dropped unanswered means the thread ended.
Result<NativeVideoState> await_reply(std::future<Result<NativeVideoState>>& reply) {
  // get() has no time limit; the wait ends when the thread answers or its promise is destroyed.
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return fail(kPlayerStopped);
  }
}

// Steps before the player exists; the canonical path of the video.
Result<std::filesystem::path> check_video_asset(NativeVideoStart& start) {
  auto assets = QTRY(db::load_assets_with_members(*start.catalog, {start.asset_id}));
  if (assets.empty()) return fail("Video is no longer in the catalog");
  const models::Asset& asset = assets.front();
  if (asset.asset_type != models::AssetType::Video) return fail("Playback requires a video asset");
  std::error_code ec;
  // Resolves symbolic links and fails for a file that is gone, so this is reported before any
  // window is made.
  auto path = std::filesystem::canonical(asset.full_path, ec);
  if (ec) return fail(ec.message());
  // A Close already waiting ends the session before any player is made; an
  // update that came this early is dropped unanswered.
  NativeVideoRequest early;
  if (start.requests.receive(early, std::chrono::milliseconds(0)) == RequestReceiver::Wait::received &&
      early.kind == NativeVideoRequest::Kind::close)
    return fail("Video player closed");
  return path;
}

}  // namespace

Result<std::filesystem::path> locate_native_video_runtime(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return fail("cannot determine the program's resource folder");
  auto path = *resource_dir / "media-runtime" / "mpv" / "libmpv.so.2";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("Native video runtime is missing");
  return path;
}

// The player is created, pumped and destroyed on this thread. Each path through the setup answers
// start.reply exactly once, which releases the waiting open().
void native_video_thread_main(NativeVideoStart start) {
  set_current_thread_name("native-video");
  auto video = check_video_asset(start);
  if (!video) {
    start.reply.set_value(video.take_error());
    return;
  }
  auto created = create_mpv_player(*start.windows, start.parent, start.runtime, *video, start.bounds,
                                   start.scale_factor, start.autoplay);
  if (!created) {
    start.reply.set_value(created.take_error());
    return;
  }
  MpvPlayerPtr player = std::move(*created);
  start.reply.set_value(player_state(*player));

  for (;;) {
    pump_native_video_events(*player);
    // Asked after each pump, since the window messages just handled may include the window's
    // destruction.
    if (!player_window_exists(*player)) break;
    NativeVideoRequest request;
    auto got = start.requests.receive(request, kRequestWait);
    if (got == RequestReceiver::Wait::empty) continue;
    // Leaving the loop destroys the player, still on its own thread.
    if (got == RequestReceiver::Wait::closed || request.kind == NativeVideoRequest::Kind::close) break;
    // A failed update is answered with its error, but the loop goes on and the session stays open.
    Status applied = apply_native_video_update(*player, request.update);
    if (applied) request.reply.set_value(player_state(*player));
    else request.reply.set_value(applied.take_error());
  }
}

NativeVideoService::NativeVideoService(std::string display_name)
    : NativeVideoService(std::make_unique<X11VideoWindowHost>(std::move(display_name))) {}

NativeVideoService::NativeVideoService(std::unique_ptr<VideoWindowHost> windows) : windows_(std::move(windows)) {}

NativeVideoService::~NativeVideoService() { stop(); }

// Does not wait for the threads. The flag keeps new sessions out, and the emptied map leaves a
// second call nothing to send.
void NativeVideoService::request_stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& [id, session] : sessions_) session.requests.send(NativeVideoRequest{});
  sessions_.clear();
}

void NativeVideoService::stop() {
  request_stop();
  std::vector<PlayerThread> threads;
  {
    // Stopped, so no thread is added after.
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, so a slow player does not block other
    // callers. A repeated stop(), as from the destructor, finds the list empty.
    threads.swap(threads_);
  }
  for (PlayerThread& t : threads) t.thread.join();
}

// The caller holds mu_. Setting `done` is the last thing a thread does, so the join hardly waits.
// Without this, finished threads would pile up until stop().
void NativeVideoService::reap_threads_locked() {
  std::erase_if(threads_, [](PlayerThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

std::size_t NativeVideoService::session_count() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Result<NativeVideoState> NativeVideoService::open(HostWindow& window, db::CatalogPool& catalog,
                                                  const std::optional<std::filesystem::path>& resource_dir,
                                                  const std::string& asset_id, const std::string& session_id,
                                                  const VideoBounds& bounds, bool autoplay) {
  if (!is_uuid_text(session_id)) return fail("Invalid video session");
  QTRY(check_video_bounds(bounds));
  std::uint64_t parent = QTRY(window.native_handle());
  double scale = QTRY(window.scale_factor());
  auto runtime = QTRY(locate_native_video_runtime(resource_dir));
  auto [sender, receiver] = make_request_channel();
  const std::string label = window.label();
  {
    // The checks and the insert share one lock, so two opens at once cannot both take the same id
    // or the last place in a window.
    std::lock_guard lock(mu_);
    if (stopped_) return fail(kPlayerStopped);
    if (sessions_.count(session_id)) return fail("Duplicate video session");
    std::size_t in_window = 0;
    for (const auto& [id, s] : sessions_) in_window += s.window_label == label;
    if (in_window >= kMaxPlayersPerWindow) return fail("Too many video players");
    sessions_.emplace(session_id, Session{label, std::move(sender)});
  }

  StateReply reply;
  auto answer = reply.get_future();
  // The thread gets plain pointers to the catalog pool and the window host, so both must outlive
  // it; the destructor joins the threads before windows_ is destroyed.
  NativeVideoStart start{std::move(receiver), asset_id, runtime, bounds, parent, scale,
                         std::move(reply),     autoplay, &catalog, windows_.get()};
  std::optional<std::string> not_started;
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    if (stopped_) {
      // Stopped since the session was noted: no player starts any more.
      not_started = kPlayerStopped;
    } else {
      reap_threads_locked();
      std::thread thread([start = std::move(start), done]() mutable {
        // `start` is moved into the call, so the player and the channel's receiver are gone before
        // `done` turns true.
        native_video_thread_main(std::move(start));
        done->store(true);
      });
      // Added under the same lock that checked stopped_, so stop() cannot miss this thread when it
      // takes the list.
      threads_.push_back(PlayerThread{std::move(thread), done});
    }
  } catch (const std::system_error& e) {
    not_started = e.what();
  }
  // If no thread was started, the promise may still sit in `start`, and waiting for an answer
  // would block forever.
  Result<NativeVideoState> result =
      not_started ? Result<NativeVideoState>(fail(*not_started)) : await_reply(answer);
  // A failed open leaves no session behind.
  if (!result) QTRY(close_session(label, session_id));
  return result;
}

Result<NativeVideoState> NativeVideoService::update(HostWindow& window, const std::string& session_id,
                                                    const VideoUpdate& update) {
  QTRY(validate_video_bounds(update));
  NativeVideoRequest request;
  request.kind = NativeVideoRequest::Kind::update;
  request.update = update;
  // Scaled here because the player's thread expects window pixels for updates: a page width of 300
  // at scale 2 is sent as 600.
  if (update.bounds) request.update.bounds = scale_video_bounds(*update.bounds, QTRY(window.scale_factor()));
  auto answer = request.reply.get_future();
  const std::string label = window.label();
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    // A session of another window gets the same answer as one that does not exist.
    if (it == sessions_.end() || it->second.window_label != label) return fail("Video player closed");
    if (!it->second.requests.send(std::move(request))) return fail(kPlayerStopped);
  }
  // Waited for without the lock, as a seek may take up to 10 seconds and other sessions must stay
  // reachable.
  return await_reply(answer);
}

// An unknown session counts as closed, so closing twice, or after request_stop() has emptied the
// map, succeeds.
Status NativeVideoService::close_session(const std::string& window_label, const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.window_label != window_label) return {};
  // A thread already gone cannot be told; the entry goes all the same.
  it->second.requests.send(NativeVideoRequest{});
  sessions_.erase(it);
  return {};
}

}  // namespace quillet::media::native_video
