// Child windows on a private X server, driven by player threads over the stub
// runtime: where they land, and what closing the parent does.

#include "media/native_video/platform/x11_window_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/repository/repository_test_support.h"
#include "media/native_video/platform/native_video_service.h"
#include "platform/xlib.h"
#include "support/build_paths.h"
#include "support/xvfb.h"

namespace quillet::media::native_video {
namespace {

namespace fs = std::filesystem;
using platform::XID;

// The same id is given to open and to the updates after it, which is how they reach the same
// player.
constexpr const char* kHostedSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Plays the front end's window towards the service. It keeps only the window's id and does not own
// the window, so a test can go on using the caller after the window is destroyed.
class TopLevelCaller : public HostWindow {
 public:
  TopLevelCaller(XID handle, double scale) : handle_(handle), scale_(scale) {}
  std::string label() const override { return "main"; }
  Result<std::uint64_t> native_handle() override { return handle_; }
  Result<double> scale_factor() override { return scale_; }

 private:
  XID handle_;
  double scale_;
};

// Gives each test its own X server, a catalog with one video asset, a service pointed at that
// server, and a separate connection for looking at the windows from outside.
class X11Players : public db::testing::RepositoryFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(xvfb_.start());
    // A skip inside start is not a fatal failure, so the macro above lets it through. Without this
    // return the set-up would go on with no server.
    if (IsSkipped()) return;
    RepositoryFixture::SetUp();
    fs::create_directories(resources_ / "media-runtime/mpv");
    // The tests pass this resources folder to open, so the link puts the stub library where the
    // bundled player library is expected.
    fs::create_symlink(QUILLET_STUB_MPV, resources_ / "media-runtime/mpv/libmpv.so.2");
    fs::path video = dir_ / "clip.mp4";
    std::ofstream(video) << "media";
    // The size matches the five bytes of "media" written above.
    ASSERT_NO_FATAL_FAILURE(add_asset("video", {.path = video.string(), .type = 2, .size = 5}));
    auto c = platform::XConnection::open(xvfb_.name());
    ASSERT_TRUE(c.ok()) << c.error();
    x_ = std::move(*c);
    service_ = std::make_unique<NativeVideoService>(xvfb_.name());
  }
  void TearDown() override {
    // The service goes first, while the X server and the base fixture it was used with still
    // exist. The base is torn down only if it was set up, which a skipped test never reaches.
    service_.reset();
    if (services_) RepositoryFixture::TearDown();
  }

  // The only child of the window, with its place relative to it.
  struct Placed {
    XID window = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };
  std::vector<XID> children_of(XID parent) {
    using QueryTree = int (*)(platform::XDisplay*, XID, XID*, XID*, XID**, unsigned*);
    auto query = reinterpret_cast<QueryTree>(::dlsym(::dlopen("libX11.so.6", RTLD_NOW), "XQueryTree"));
    XID root = 0, parent_out = 0, *list = nullptr;
    unsigned n = 0;
    std::vector<XID> out;
    // Xlib allocates the list and the caller must free it, so the ids are copied out first. A
    // window without children leaves the list null and gives an empty vector.
    if (query(x_->display(), parent, &root, &parent_out, &list, &n) && list) {
      out.assign(list, list + n);
      x_->x().free(list);
    }
    return out;
  }
  Placed geometry(XID window) {
    Placed p{window};
    XID root = 0;
    unsigned border = 0, depth = 0;
    // X reports x and y relative to the parent window, which is what the bounds are compared with.
    x_->x().get_geometry(x_->display(), window, &root, &p.x, &p.y, &p.width, &p.height, &border, &depth);
    return p;
  }

  quillet::testing::XvfbServer xvfb_;
  fs::path resources_ = dir_ / "resources";
  std::unique_ptr<platform::XConnection> x_;
  std::unique_ptr<NativeVideoService> service_;
};

TEST_F(X11Players, ChildFollowsTheBoundsAndEndsWithItsParent) {
  auto parent = platform::XTopLevelWindow::create("Quillet", 1200, 800, true, xvfb_.name());
  ASSERT_TRUE(parent.ok()) << parent.error();
  TopLevelCaller caller((*parent)->handle(), 1.5);
  auto opened = service_->open(caller, pool(), resources_, "video", kHostedSession, {10, 20, 640, 360, true}, false);
  ASSERT_TRUE(opened.ok()) << opened.error();

  // The child's id is looked up once and used again after the move, so the second check also shows
  // that the same window was moved and not replaced.
  auto children = children_of((*parent)->handle());
  ASSERT_EQ(children.size(), 1u);
  Placed p = geometry(children[0]);
  EXPECT_EQ(std::tie(p.x, p.y, p.width, p.height), std::make_tuple(15, 30, 960u, 540u));

  VideoUpdate move;
  move.bounds = VideoBounds{100, 0, 40000, 20, true};  // wider than X can say: held at its limit
  ASSERT_TRUE(service_->update(caller, kHostedSession, move).ok());
  p = geometry(children[0]);
  // At scale 1.5 the width would be 40000 * 1.5 = 60000, which is held at 32767. The other values
  // scale as usual: 100 gives 150 and 20 gives 30.
  EXPECT_EQ(std::tie(p.x, p.y, p.width, p.height), std::make_tuple(150, 0, 32767u, 30u));

  parent->reset();  // the front end's window closes
  Result<NativeVideoState> s = NativeVideoState{};
  // The player learns of the lost window on its own thread, so the test keeps sending empty
  // updates, 5 ms apart and at most 500 times, until one is refused.
  for (int i = 0; i < 500 && s.ok(); ++i) {
    s = service_->update(caller, kHostedSession, VideoUpdate{});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.error(), "Video player stopped");
}

TEST_F(X11Players, ChildOfAMissingParentFailsWithTheXText) {
  // The id is one that no window on this fresh private server is expected to have.
  TopLevelCaller caller(0x7fffff, 1.0);
  auto opened = service_->open(caller, pool(), resources_, "video", kHostedSession, {0, 0, 1, 1, true}, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("BadWindow"), std::string::npos) << opened.error();
  // A failed open must not leave a session behind under its id.
  EXPECT_EQ(service_->session_count(), 0u);
}

}  // namespace
}  // namespace quillet::media::native_video
