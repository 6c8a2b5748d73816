#pragma once
// Native video sessions: the session table of the program (at most four players
// per window), the three commands' bodies, and the player thread that serves one
// session. The front end chooses the session ids; each session has a thread of
// its own, which answers every request with the player's state.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "media/native_video/platform/request_channel.h"
#include "media/native_video/platform/video_records.h"
#include "media/native_video/platform/window_host.h"

namespace quillet::media::native_video {

inline constexpr std::size_t kMaxPlayersPerWindow = 4;

// The runtime library under the resource folder: "media-runtime/mpv/libmpv.so.2".
// Fails when the folder is unknown or the file is not there.
Result<std::filesystem::path> locate_native_video_runtime(const std::optional<std::filesystem::path>& resource_dir);

// What a player thread starts with.
struct NativeVideoStart {
  RequestReceiver requests;
  std::string asset_id;
  std::filesystem::path runtime;
  VideoBounds bounds;  // page pixels
  std::uint64_t parent = 0;
  double scale_factor = 1;
  StateReply reply;
  bool autoplay = false;
  db::CatalogPool* catalog = nullptr;
  VideoWindowHost* windows = nullptr;
};

// The body of a "native-video" thread: checks the asset, makes the player,
// answers the open request and then serves the session until it is closed, its
// channel closes or its window goes.
void native_video_thread_main(NativeVideoStart start);

// One per service context (a part); a player thread starts with each session.
class NativeVideoService {
 public:
  // Child windows on the X display of that name (the DISPLAY variable's value).
  explicit NativeVideoService(std::string display_name);
  explicit NativeVideoService(std::unique_ptr<VideoWindowHost> windows);
  // Closes every session and waits for the player threads to end.
  ~NativeVideoService();
  // Tells every session's player to close, without waiting; nothing opens after.
  void request_stop();
  // Closes every session and joins the player threads (they use the catalog);
  // nothing opens after.
  void stop();
  NativeVideoService(const NativeVideoService&) = delete;
  NativeVideoService& operator=(const NativeVideoService&) = delete;

  Result<NativeVideoState> open(HostWindow& window, db::CatalogPool& catalog,
                                const std::optional<std::filesystem::path>& resource_dir,
                                const std::string& asset_id, const std::string& session_id,
                                const VideoBounds& bounds, bool autoplay);
  Result<NativeVideoState> update(HostWindow& window, const std::string& session_id, const VideoUpdate& update);
  // Removes the session when it belongs to the window and tells its thread to
  // close; anything else changes nothing.
  Status close_session(const std::string& window_label, const std::string& session_id);

  std::size_t session_count();

 private:
  struct Session {
    std::string window_label;
    RequestSender requests;
  };
  struct PlayerThread {
    std::thread thread;
    // Set by the thread as its last step: it can be joined at once.
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_threads_locked();

  std::unique_ptr<VideoWindowHost> windows_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  std::vector<PlayerThread> threads_;
  bool stopped_ = false;
};

}  // namespace quillet::media::native_video
