// Sessions over the recording window host and the stub runtime: the session
// table, the placement of child windows, the player thread's answers and its end.

#include "media/native_video/platform/native_video_service.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "db/repository/repository_test_support.h"
#include "media/native_video/platform/recording_window_host.h"
#include "support/build_paths.h"

namespace quillet::media::native_video {
namespace {

using testing::RecordedWindow;
using testing::RecordingWindowHost;
namespace fs = std::filesystem;

// Session ids must be UUIDs; SessionTable shows "abc" being refused.
constexpr const char* kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Position and size before scaling, then the visible flag. In main_, with its scale of 1.5, this
// becomes 15, 30, 960, 540 in pixels.
const VideoBounds kBounds{10, 20, 640, 360, true};

// Zero-padding to twelve digits keeps the result a valid UUID: 4 ends in 000000000004. The 36
// characters and the terminator fit the buffer.
std::string session(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Gives each test a catalog with one video and one photo, a resource folder holding the stub
// library, and a service over a recording window host. Tests act through service_ and look at the
// result from two sides: host_ tells what happened to the child windows, and the stub's log tells
// which mpv calls were made.
class NativeVideoSessions : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    install_runtime(resources_, QUILLET_STUB_MPV);
    // The loader hands out one copy of a library per file, so this handle and the service's own
    // load share the stub's static log and seek settings. That is what lets a test read and steer
    // the player from outside.
    stub_ = ::dlopen((resources_ / "media-runtime/mpv/libmpv.so.2").c_str(), RTLD_NOW);
    ASSERT_TRUE(stub_) << ::dlerror();
    stub_log_ = reinterpret_cast<const char* (*)()>(::dlsym(stub_, "stub_mpv_log"));
    ASSERT_TRUE(stub_log_);
    set_seek_ = reinterpret_cast<void (*)(int, int)>(::dlsym(stub_, "stub_mpv_set_seek"));
    ASSERT_TRUE(set_seek_);
    // The seek settings are static in the stub and can outlast a test in the same process, so each
    // test starts with seeks that land at once.
    set_seek_(0, 0);
    add_asset_row("video", video_, 2);
    add_asset_row("photo", dir_ / "clips" / "photo.jpg", 1);
    auto host = std::make_unique<RecordingWindowHost>();
    // The service takes ownership of the host, so this plain pointer is valid only until service_
    // is reset.
    host_ = host.get();
    service_ = std::make_unique<NativeVideoService>(std::move(host));
  }
  void TearDown() override {
    // The service goes first, so its players are gone before the base fixture takes down the
    // catalog they were opened from.
    service_.reset();
    RepositoryFixture::TearDown();
  }

  // The link has the path and name under which the runtime is looked for; the target decides
  // whether the complete or the incomplete stub is found.
  static void install_runtime(const fs::path& resources, const char* library) {
    fs::create_directories(resources / "media-runtime/mpv");
    fs::create_symlink(library, resources / "media-runtime/mpv/libmpv.so.2");
  }
  // Writes a real file as well as the row, since opening a missing file fails. The five bytes of
  // "media" match the recorded size. Type 2 is a video and 1 a photo.
  void add_asset_row(const std::string& id, const fs::path& file, int type) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "media";
    add_asset(id, {.path = file.string(), .type = type, .size = 5});
  }

  // Leaving out resources means resources_, so this helper cannot pass on a missing resource
  // folder; a test for that calls the service directly.
  Result<NativeVideoState> open(HostWindow& w, const std::string& id, const std::string& asset = "video",
                                const VideoBounds& bounds = kBounds, bool autoplay = false,
                                std::optional<fs::path> resources = std::nullopt) {
    return service_->open(w, pool(), resources ? *resources : resources_, asset, id, bounds, autoplay);
  }
  // Polls with empty updates until the state passes the check.
  Result<NativeVideoState> poll(HostWindow& w, const std::string& id,
                                const std::function<bool(const Result<NativeVideoState>&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto s = service_->update(w, id, VideoUpdate{});
      // On a timeout the last state is returned although it did not pass the check, so callers
      // still have to assert on the result.
      if (done(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string log() const { return stub_log_(); }
  bool wait_for(const std::function<bool()>& f) {
    // Waits about five seconds at most (1000 * 5 ms). The check runs once more for the return
    // value, so it must be repeatable.
    for (int i = 0; i < 1000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return f();
  }

  fs::path resources_ = dir_ / "resources";
  fs::path video_ = dir_ / "clips" / "clip.mp4";
  void* stub_ = nullptr;
  const char* (*stub_log_)() = nullptr;
  void (*set_seek_)(int late_polls, int restart_in_flight) = nullptr;
  RecordingWindowHost* host_ = nullptr;
  std::unique_ptr<NativeVideoService> service_;
  // Label, native handle, scale. The handle is what a child records as its parent and what
  // close_parent() takes.
  RecordedWindow main_{"main", 7, 1.5};
  RecordedWindow other_{"other", 8, 1.0};
};

TEST_F(NativeVideoSessions, OpensInAScaledChildAndServesUpdates) {
  auto opened = open(main_, kSession);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // No event is handled before the first answer.
  EXPECT_EQ(*opened, NativeVideoState{});
  auto child = host_->only_child();
  EXPECT_EQ(child.parent, 7u);
  ASSERT_EQ(child.calls.size(), 1u);
  EXPECT_EQ(child.calls[0], (PixelRect{15, 30, 960, 540}));
  // The child's own handle, which must reappear below as the wid option so that mpv draws into
  // this window.
  std::uint64_t handle = host_->children().begin()->first;

  // The whole log is compared, so the order counts too: all options, wid included, come before
  // initialize, and the properties are observed before loadfile so that no first value is missed.
  std::ostringstream want;
  want << "create\n";
  for (const char* o : {"config=no", "terminal=no", "load-scripts=no", "ytdl=no", "osc=no", "osd-level=0",
                        "input-default-bindings=no", "input-vo-keyboard=no", "input-cursor=no", "audio-file-auto=no",
                        "sub-auto=no", "cover-art-auto=no", "keep-open=yes", "idle=yes", "force-window=yes", "vo=gpu",
                        "gpu-api=opengl", "gpu-sw=yes", "hwdec=auto-safe", "mute=yes", "pause=yes"})
    want << "option " << o << "\n";
  // The number after each property name is its mpv_format: 5 is a double, 3 a flag, 4 a 64-bit
  // integer. The number before it is the id that comes back with each change.
  want << "option wid=" << handle << "\ninitialize\n"
       << "observe 1 time-pos 5\nobserve 2 duration 5\nobserve 3 pause 3\nobserve 4 mute 3\n"
       << "observe 5 width 4\nobserve 6 height 4\n"
       << "command loadfile " << fs::canonical(video_).string() << " replace\n";
  EXPECT_EQ(log(), want.str());

  auto loaded = poll(main_, kSession, [](auto& s) { return s.ok() && s->ready; });
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->duration, 10.0);
  EXPECT_EQ(loaded->width, 320);
  EXPECT_EQ(loaded->height, 240);

  // Hidden, then too narrow once scaled, then shown again at the new place.
  VideoUpdate u;
  u.bounds = VideoBounds{10, 20, 640, 360, false};
  ASSERT_TRUE(service_->update(main_, kSession, u).ok());
  // A width of 0.5 scales to 0.75, less than one pixel, so the child is hidden although the bounds
  // say visible.
  u.bounds = VideoBounds{0, 0, 0.5, 100, true};
  ASSERT_TRUE(service_->update(main_, kSession, u).ok());
  u.bounds = VideoBounds{1, 1, 100, 100, true};
  ASSERT_TRUE(service_->update(main_, kSession, u).ok());
  // The host returns copies, so the record is fetched again. It holds the first placement and one
  // call for each of the three updates.
  child = host_->only_child();
  ASSERT_EQ(child.calls.size(), 4u);
  EXPECT_EQ(child.calls[1], std::nullopt);
  EXPECT_EQ(child.calls[2], std::nullopt);
  // 1 * 1.5 = 1.5 is rounded to 2, and 100 * 1.5 = 150.
  EXPECT_EQ(child.calls[3], (PixelRect{2, 2, 150, 150}));

  VideoUpdate seek;
  seek.position = 5;
  seek.muted = false;
  auto sought = service_->update(main_, kSession, seek);
  ASSERT_TRUE(sought.ok()) << sought.error();
  EXPECT_EQ(sought->position, 5.0);
  EXPECT_FALSE(sought->muted);
  // One update may carry several changes; the mute is sent before the seek.
  EXPECT_NE(log().find("set mute=0\ncommand seek 5 absolute+exact\n"), std::string::npos) << log();

  EXPECT_TRUE(service_->close_session("main", kSession).ok());
  EXPECT_TRUE(service_->close_session("main", kSession).ok());  // a second close is no error
  // The window and mpv end on the player's side, so their end is waited for instead of being
  // expected right after the close.
  EXPECT_TRUE(wait_for([&] { return host_->only_child().destroyed; }));
  EXPECT_TRUE(wait_for([&] { return log().find("terminate\n") != std::string::npos; }));
  EXPECT_EQ(service_->update(main_, kSession, VideoUpdate{}).error(), "Video player closed");
}

TEST_F(NativeVideoSessions, SessionTable) {
  // Id and bounds are both bad here and the id is reported, so it is checked first. The next line
  // has the same bounds with a good id.
  EXPECT_EQ(open(main_, "abc", "video", VideoBounds{0, 0, -1, 0, true}).error(), "Invalid video session");
  EXPECT_EQ(open(main_, kSession, "video", VideoBounds{0, 0, -1, 0, true}).error(), "Invalid video bounds");
  // The written forms of a UUID, kept as given.
  const std::string braced = "{00000000-0000-4000-8000-000000000001}";
  const std::string urn = "urn:uuid:00000000-0000-4000-8000-000000000002";
  const std::string plain = "00000000000040008000000000000003";
  // Four sessions fill the limit of one window, so the fifth below is refused.
  for (const std::string& id : {braced, urn, plain, session(4)}) ASSERT_TRUE(open(main_, id).ok()) << id;
  EXPECT_EQ(open(main_, session(5)).error(), "Too many video players");
  // Ids are unique across windows: other_ has no session yet, but main_ already uses this one.
  EXPECT_EQ(open(other_, braced).error(), "Duplicate video session");
  ASSERT_TRUE(open(other_, session(6)).ok());  // the limit is per window
  EXPECT_EQ(service_->session_count(), 5u);

  // Another window can neither drive nor close the session.
  std::string before = log();
  VideoUpdate pause;
  pause.paused = true;
  EXPECT_EQ(service_->update(other_, braced, pause).error(), "Video player closed");
  // Closing another window's session reports success, as for one already closed, but removes
  // nothing: the count stays at 5 and the log shows no new call.
  EXPECT_TRUE(service_->close_session("other", braced).ok());
  EXPECT_EQ(log(), before);
  EXPECT_EQ(service_->session_count(), 5u);
  // An update does not judge the form of the id; one that is not in the table simply counts as
  // closed.
  EXPECT_EQ(service_->update(main_, "unknown", VideoUpdate{}).error(), "Video player closed");

  // Argument checks come before the table.
  VideoUpdate bad;
  bad.position = -0.5;
  EXPECT_EQ(service_->update(main_, braced, bad).error(), "Invalid video position");
  // Negative zero compares equal to zero, so it is a valid position.
  bad.position = -0.0;
  EXPECT_TRUE(service_->update(main_, braced, bad).ok());

  // Closing one of the four frees a place, and session(5), refused above, now opens.
  EXPECT_TRUE(service_->close_session("main", urn).ok());
  ASSERT_TRUE(open(main_, session(5)).ok());
}

TEST_F(NativeVideoSessions, FailedOpensLeaveNoSession) {
  struct Case { std::string asset; std::string error; };
  // "photo" has a row of the wrong type, while "gone" has no row at all.
  for (const Case& c : std::vector<Case>{{"photo", "Playback requires a video asset"},
                                         {"gone", "Video is no longer in the catalog"}}) {
    EXPECT_EQ(open(main_, kSession, c.asset).error(), c.error);
    EXPECT_EQ(service_->session_count(), 0u);
  }
  fs::remove(dir_ / "clips" / "photo.jpg");
  // The helper creates the file along with the row, so the file is removed again to leave a row
  // that points nowhere.
  add_asset_row("missing-file", dir_ / "clips" / "missing.mp4", 2);
  fs::remove(dir_ / "clips" / "missing.mp4");
  EXPECT_EQ(open(main_, kSession, "missing-file").error(), "No such file or directory");

  // The runtime is looked for before a session or a thread exists.
  fs::path empty = dir_ / "no-runtime";
  fs::create_directories(empty);
  EXPECT_EQ(open(main_, kSession, "video", kBounds, false, empty).error(), "Native video runtime is missing");
  EXPECT_EQ(service_->open(main_, pool(), std::nullopt, "video", kSession, kBounds, false).error(),
            "cannot determine the program's resource folder");

  fs::path incomplete = dir_ / "incomplete";
  // This library exists and loads but lacks one function, so the open fails later than those
  // above, when a child window has already been made.
  install_runtime(incomplete, QUILLET_STUB_MPV_WITHOUT_WAIT_EVENT);
  EXPECT_EQ(open(main_, kSession, "video", kBounds, false, incomplete).error(),
            "Native video runtime is missing mpv_wait_event");
  // This also proves that the earlier failures made no window: with more than one child,
  // only_child() returns an empty record, whose destroyed is false.
  EXPECT_TRUE(host_->only_child().destroyed);
  EXPECT_EQ(service_->session_count(), 0u);
  // The child was never placed, so nothing was shown before the failure.
  EXPECT_TRUE(host_->only_child().calls.empty());

  // The same id opens once the asset plays.
  auto opened = open(main_, kSession);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(service_->session_count(), 1u);
}

// A seek is answered with the position it went to, however late libmpv begins it:
// "seeking" reading false before the seek has begun, or the restart of something
// earlier arriving first, must not end the wait.
TEST_F(NativeVideoSessions, SeeksAnswerWithTheNewPosition) {
  struct Case {
    const char* name;
    int late_polls;
    bool restart_in_flight;
  };
  const Case cases[] = {
      {"over before the command returns", 0, false},
      {"begun late", 5, false},
      {"begun late, after an earlier restart", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(main_, kSession).ok());
    // Waiting for the duration as well makes sure that the values reported by the load have been
    // handled before the seek settings change.
    auto loaded = poll(main_, kSession, [](auto& s) { return s.ok() && s->ready && s->duration == 10.0; });
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(loaded->paused);
    set_seek_(c.late_polls, c.restart_in_flight);
    // The second seek must not be answered by what the first one left behind.
    for (double to : {5.0, 2.5}) {
      VideoUpdate seek;
      seek.position = to;
      auto sought = service_->update(main_, kSession, seek);
      ASSERT_TRUE(sought.ok()) << sought.error();
      // The targets differ, so a position left over from the first seek cannot pass for the
      // second. Both are exact in binary, which allows a comparison without tolerance.
      EXPECT_EQ(sought->position, to);
    }
    set_seek_(0, false);
    // The close takes the id out of the table at once, so the next round can open with the same
    // one.
    ASSERT_TRUE(service_->close_session("main", kSession).ok());
  }

  // A seek libmpv never finishes is given up.
  ASSERT_TRUE(open(main_, kSession).ok());
  // The stub counts down only from values above zero, so at -1 the seek never lands: "seeking"
  // stays false and "time-pos" keeps the old value. Only a time limit can end the wait.
  set_seek_(-1, false);
  VideoUpdate seek;
  seek.position = 5;
  auto abandoned = service_->update(main_, kSession, seek);
  ASSERT_FALSE(abandoned.ok()) << abandoned->position;
  EXPECT_EQ(abandoned.error(), "Video seek timed out");
  // The player goes on serving.
  EXPECT_TRUE(service_->update(main_, kSession, VideoUpdate{}).ok());
}

TEST_F(NativeVideoSessions, PlaybackErrorsAreKept) {
  // The word in the file name makes the stub end the file with an error; the id plays no part.
  add_asset_row("broken", dir_ / "clips" / "undecodable.mp4", 2);
  ASSERT_TRUE(open(main_, kSession, "broken", kBounds, true).ok());
  // The open succeeds, and the decoding error arrives later inside a successful state, not as a
  // failed result.
  auto failed = poll(main_, kSession, [](auto& s) { return s.ok() && s->error; });
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(failed->error, "Cannot decode video");
  EXPECT_FALSE(failed->paused);  // autoplay
  VideoUpdate seek;
  seek.position = 1;
  // A seek in a failed file returns the kept error as its own failure, while the plain update
  // below succeeds and carries the error in its state.
  EXPECT_EQ(service_->update(main_, kSession, seek).error(), "Cannot decode video");
  // The player stays: later states still carry the error.
  EXPECT_EQ(service_->update(main_, kSession, VideoUpdate{})->error, "Cannot decode video");
}

TEST_F(NativeVideoSessions, ClosedParentEndsThePlayer) {
  ASSERT_TRUE(open(main_, kSession).ok());
  ASSERT_TRUE(open(other_, session(1)).ok());
  // This only marks the parent as gone. The player has to notice through its child's exists(), so
  // the test polls until updates fail.
  host_->close_parent(7);
  auto stopped = poll(main_, kSession, [](auto& s) { return !s.ok(); });
  EXPECT_EQ(stopped.error(), "Video player stopped");
  // The entry stays until it is closed; the other window's player goes on.
  EXPECT_EQ(service_->session_count(), 2u);
  EXPECT_TRUE(service_->update(other_, session(1), VideoUpdate{}).ok());
  auto children = host_->children();
  // Exactly one child is gone, because the two players have different parents.
  EXPECT_EQ(std::count_if(children.begin(), children.end(), [](auto& c) { return c.second.destroyed; }), 1);
  EXPECT_TRUE(service_->close_session("main", kSession).ok());
  EXPECT_EQ(service_->session_count(), 1u);
}

// The way out: every player is told to close at once, stop joins them all, and no
// player opens after.
TEST_F(NativeVideoSessions, AStopClosesEveryPlayerAndOpensNoneAfter) {
  ASSERT_TRUE(open(main_, kSession).ok());
  ASSERT_TRUE(open(other_, session(1)).ok());
  service_->request_stop();
  // The table is emptied by the request itself, before any player is joined, so updates already
  // answer as for a closed session.
  EXPECT_EQ(service_->session_count(), 0u);
  EXPECT_EQ(service_->update(main_, kSession, VideoUpdate{}).error(), "Video player closed");
  service_->stop();
  auto children = host_->children();
  ASSERT_EQ(children.size(), 2u);
  // No waiting is needed here: once stop() has joined the players, their windows must be gone.
  for (const auto& [handle, child] : children) EXPECT_TRUE(child.destroyed) << handle;
  EXPECT_EQ(open(main_, session(2)).error(), "Video player stopped");
  EXPECT_EQ(host_->children().size(), 2u) << "no window was made for it";
  // A second stop must return with nothing left to join.
  service_->stop();
}

}  // namespace
}  // namespace quillet::media::native_video
