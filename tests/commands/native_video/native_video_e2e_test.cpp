// Native video over the bridge, as the front end drives it: the real program on a
// fresh profile, headless and without the runtime, then on a private X server
// with libmpv playing a clip.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "media/media_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/xvfb.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;
namespace fs = std::filesystem;

// Opens, polls, seeks and closes a video session with one-line JSON requests to the running
// program. The headless test walks through the refusals in the order the program checks them; the
// other plays a generated clip on its own X server and then destroys the program's window from
// outside. Catalog rows are inserted straight into the profile's database. Requests go strictly
// one at a time, because the helper takes the next output line as the answer.
constexpr const char* kSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kBounds = R"({"x":0,"y":0,"width":320,"height":240,"visible":true})";

// Doubled braces are fmt's escape for literal ones. The bounds go in as raw JSON, so a test can
// pass an object with a bad or missing field; asset and session are put between quotes unescaped.
std::string open_request(int id, std::string_view asset, std::string_view session, std::string_view bounds = kBounds) {
  return fmt::format(R"({{"id":{},"cmd":"open_native_video","args":{{"assetId":"{}","sessionId":"{}","bounds":{},"autoplay":false}}}})",
                     id, asset, session, bounds);
}

// Does not match ids: the next line is taken as the reply, so no earlier request may still be
// unanswered. If no line comes, the marker text fails the caller's comparison.
std::string call(Child& q, const std::string& request, std::chrono::seconds wait = std::chrono::seconds(60)) {
  q.send(request);
  return q.line(wait).value_or("<no reply>");
}

// Writes through a second connection while the program may have the database open; the busy
// timeout lets it wait up to five seconds for a lock. In these tests type 2 is a video and type 1
// a photo.
void add_asset(const fs::path& profile, const std::string& id, const fs::path& file, int type) {
  db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
  db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
  db::testing::add_asset(c, id, {.path = file.string(), .type = type});
}

TEST(NativeVideoEndToEnd, HeadlessAnswers) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  // A copy of the program in a folder without the runtime.
  fs::create_directories(dir.path() / "bare");
  fs::copy_file(QUILLET_BINARY, dir.path() / "bare" / "quillet");
  {
    Child q((dir.path() / "bare" / "quillet").string(), {}, {{"QUILLET_DATA_DIR", profile.string()}, {"DISPLAY", ""}});
    ASSERT_TRUE(q.started());
    // Asset "a" is in no catalog, yet the missing runtime is reported, so that check comes before
    // the catalog lookup. The next two replies show that session and bounds are checked earlier
    // still.
    EXPECT_EQ(call(q, open_request(1, "a", kSession)), R"({"id":1,"err":"Native video runtime is missing"})");
    EXPECT_EQ(call(q, open_request(2, "a", "abc")), R"({"id":2,"err":"Invalid video session"})");
    EXPECT_EQ(call(q, open_request(3, "a", kSession, R"({"x":0,"y":0,"width":-1,"height":240,"visible":true})")),
              R"({"id":3,"err":"Invalid video bounds"})");
    // A missing field is refused while the arguments are decoded, with a message that names the
    // field and the command; a negative width decodes and is refused afterwards.
    EXPECT_EQ(call(q, open_request(4, "a", kSession, R"({"x":0,"y":0,"width":1,"height":1})")),
              R"({"id":4,"err":"invalid args `bounds` for command `open_native_video`: missing field `visible`"})");
    // Closing a session that was never opened succeeds, while updating one is an error.
    EXPECT_EQ(call(q, fmt::format(R"({{"id":5,"cmd":"close_native_video","args":{{"sessionId":"{}"}}}})", kSession)),
              R"({"id":5,"ok":null})");
    EXPECT_EQ(call(q, R"({"id":6,"cmd":"update_native_video","args":{"sessionId":"x","update":{}}})"),
              R"({"id":6,"err":"Video player closed"})");
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }

  // The built program has the runtime beside it: the catalog is checked before
  // the missing display is found.
  if (!fs::exists(fs::path(QUILLET_BINARY).parent_path() / "media-runtime/mpv/libmpv.so.2"))
    QUILLET_SKIP_MISSING("no libmpv runtime beside the program");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"DISPLAY", ""}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(call(q, open_request(1, "gone", kSession)), R"({"id":1,"err":"Video is no longer in the catalog"})");
  // The contents do not matter: these cases are refused for their type or for the missing display
  // before anything is played.
  std::ofstream(dir.path() / "clip.mp4") << "not really";
  std::ofstream(dir.path() / "photo.jpg") << "not really";
  add_asset(profile, "video", dir.path() / "clip.mp4", 2);
  add_asset(profile, "photo", dir.path() / "photo.jpg", 1);
  EXPECT_EQ(call(q, open_request(2, "photo", kSession)), R"({"id":2,"err":"Playback requires a video asset"})");
  EXPECT_EQ(call(q, open_request(3, "video", kSession)), R"({"id":3,"err":"no X display: DISPLAY is not set"})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// The X top-level window that the program made for its main window.
unsigned long find_main_window(const std::string& display) {
  // Xlib is loaded at run time and its functions are cast to hand-written signatures, which must
  // match Xlib's own; a wrong one would not be caught when compiling.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
  auto root = reinterpret_cast<unsigned long (*)(void*)>(dlsym(x11, "XDefaultRootWindow"));
  auto query = reinterpret_cast<int (*)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**,
                                        unsigned*)>(dlsym(x11, "XQueryTree"));
  auto fetch_name = reinterpret_cast<int (*)(void*, unsigned long, char**)>(dlsym(x11, "XFetchName"));
  auto free = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFree"));
  void* d = open(display.c_str());
  // 0 stands for both a display that cannot be opened and no matching window; no X window has that
  // id.
  if (!d) return 0;
  unsigned long r = 0, p = 0, *children = nullptr, found = 0;
  unsigned n = 0;
  // Looks at direct children of the root only. That is enough on a server without a window
  // manager, which could otherwise put the window inside a frame of its own.
  query(d, root(d), &r, &p, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    // Xlib allocates each name and the child list, so both go back through XFree, here bound to
    // the local name free.
    char* name = nullptr;
    if (fetch_name(d, children[i], &name) && name) {
      if (std::string(name) == "Quillet") found = children[i];
      free(name);
    }
  }
  if (children) free(children);
  close_display(d);
  return found;
}

void destroy_window(const std::string& display, unsigned long window) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
  auto destroy = reinterpret_cast<int (*)(void*, unsigned long)>(dlsym(x11, "XDestroyWindow"));
  void* d = open(display.c_str());
  ASSERT_TRUE(d);
  // X lets one client destroy another's window. The request may sit in the output buffer until
  // XCloseDisplay sends it.
  destroy(d, window);
  close_display(d);
}

class NativeVideoOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(QUILLET_BINARY).parent_path() / "media-runtime/mpv/libmpv.so.2"))
      QUILLET_SKIP_MISSING("no libmpv runtime beside the program");
    // A fatal assertion inside start() only leaves that function; the wrapper makes SetUp stop as
    // well, so the test body does not run without a display.
    ASSERT_NO_FATAL_FAILURE(xvfb_.start());
  }
  // A member of the fixture, so the server outlives the program started inside the test body.
  quillet::testing::XvfbServer xvfb_;
};

// JSON numbers arrive as unsigned, signed or floating values, such as a width of 320 and a
// duration of 0.0. Missing or non-numeric values give -1, which fails every check made here.
double number(const json::Value* v) {
  if (!v) return -1;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  return v->is_f64() ? v->as_f64() : -1;
}

// Returns a reference into the reply, which must outlive it. The fallback is static so that its
// reference stays valid too.
const json::Value& ok_of(const json::Value& reply) {
  static const json::Value none;
  const json::Value* ok = reply.find("ok");
  return ok ? *ok : none;
}

TEST_F(NativeVideoOnXvfb, PlaysSeeksAndStopsWithItsWindow) {
  // libmpv and the Mesa driver it loads keep allocations to the end of the process,
  // which the leak checker of a sanitizer build reports as the program's exit status.
  // Asked at run time: the test sources compile alike in both builds, and only the
  // sanitizer build's programs carry the sanitizers' runtime.
  if (dlsym(RTLD_DEFAULT, "__asan_init"))
    GTEST_SKIP() << "real libmpv playback is not run in the sanitizer build";
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path clip = dir.path() / "clip.mp4";
  media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=duration=10:size=320x240:rate=25", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.native()});
  std::ofstream(dir.path() / "photo.jpg") << "not really";

  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}, {"DISPLAY", xvfb_.name()}});
  ASSERT_TRUE(q.started());
  // The reply shows that the program is up on its fresh profile before rows are added to the
  // database.
  EXPECT_EQ(call(q, R"({"id":0,"cmd":"list_metadata_drafts"})"), R"({"id":0,"ok":[]})");
  add_asset(profile, "video", clip, 2);
  add_asset(profile, "photo", dir.path() / "photo.jpg", 1);

  // A failed open leaves its id free.
  EXPECT_EQ(call(q, open_request(1, "photo", kSession)), R"({"id":1,"err":"Playback requires a video asset"})");
  // The open answers before the clip is loaded, hence ready false and zero sizes. Paused is true
  // because open_request asks for no autoplay.
  EXPECT_EQ(call(q, open_request(2, "video", kSession)),
            R"({"id":2,"ok":{"ready":false,"paused":true,"muted":true,"position":0.0,"duration":0.0,"width":0,"height":0,"error":null}})");

  // An empty update changes nothing and returns the current state. The same id can be reused since
  // each poll is answered before the next is sent.
  const std::string poll = fmt::format(R"({{"id":3,"cmd":"update_native_video","args":{{"sessionId":"{}","update":{{}}}}}})", kSession);
  json::Value state;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = call(q, poll);
    auto v = json::parse_json_value(line);
    ASSERT_TRUE(v.ok() && v->find("ok")) << line;
    state = ok_of(*v);
    // Waits for all three, as ready alone need not mean that size and duration are known. If the
    // deadline passes, the checks below fail and print the last state.
    if (state.find("ready")->as_bool() && number(state.find("width")) == 320 && number(state.find("duration")) > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(state.find("ready")->as_bool()) << json::write_compact(state);
  EXPECT_EQ(number(state.find("width")), 320);
  EXPECT_EQ(number(state.find("height")), 240);
  EXPECT_NEAR(number(state.find("duration")), 10.0, 0.1);
  EXPECT_TRUE(state.find("error")->is_null());

  std::string seek = call(
      q, fmt::format(R"({{"id":4,"cmd":"update_native_video","args":{{"sessionId":"{}","update":{{"position":5}}}}}})", kSession));
  auto sought = json::parse_json_value(seek);
  ASSERT_TRUE(sought.ok() && sought->find("ok")) << seek;
  // The reply to the seek itself must already carry the new position, within 0.1 seconds of the 5
  // requested.
  EXPECT_NEAR(number(ok_of(*sought).find("position")), 5.0, 0.1) << seek;

  // The front end's window goes: the player ends with it.
  unsigned long main_window = find_main_window(xvfb_.name());
  ASSERT_NE(main_window, 0u);
  destroy_window(xvfb_.name(), main_window);
  // A loaded machine can take seconds to deliver the window's end to the player.
  std::string last;
  const auto stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < stop_deadline) {
    last = call(q, poll);
    if (last.find("\"err\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The session is still known after its player ended: it answers "stopped", where an unknown
  // session gets "Video player closed". Closing it afterwards still succeeds.
  EXPECT_EQ(last, R"({"id":3,"err":"Video player stopped"})");
  EXPECT_EQ(call(q, fmt::format(R"({{"id":5,"cmd":"close_native_video","args":{{"sessionId":"{}"}}}})", kSession)),
            R"({"id":5,"ok":null})");
  // With its main window already gone, the program must still be running and end with status 0
  // when its input closes.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
