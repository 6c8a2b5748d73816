#include "platform/monitor.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/test_support.h"
#include "support/xvfb.h"
#include "support/missing_tool.h"

namespace quillet::platform {
namespace {

using test::ScopedEnv;

TEST(ClampWindowSize, FitsTheWorkArea) {
  const PixelSize area{1920, 1040};
  struct Case { std::int32_t w, h; std::optional<PixelSize> area; PixelSize want; };
  for (const Case& c : std::vector<Case>{
           {5000, 3000, area, {1920, 1040}},
           {1600, 920, area, {1600, 920}},
           {0, 0, area, {1, 1}},
           {1, 2, area, {1, 2}},
           {-50, 5000, area, {1, 1040}},
           {INT32_MIN, INT32_MAX, area, {1, 1040}},
           {5000, 3000, std::nullopt, {5000, 3000}},
           {0, -1, std::nullopt, {0, -1}},
       }) {
    EXPECT_EQ(clamp_window_size(c.w, c.h, c.area), c.want) << c.w << "x" << c.h;
  }
}

TEST(PrimaryWorkArea, NoDisplayMeansNoMonitor) {
  for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>(":9999")}) {
    EXPECT_EQ(primary_work_area(display.value_or("")), std::nullopt);
  }
}

// A private X server with the helpers of a window manager and of RandR.
class XvfbTest : public quillet::testing::XvfbTest {
 protected:
  // Sets the root window's _NET_WORKAREA (and the current desktop) as a window manager would.
  void set_work_area(const std::vector<long>& values, long desktop) {
    void* lib = dlopen("libX11.so.6", RTLD_NOW);
    ASSERT_TRUE(lib);
    auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(lib, "XOpenDisplay"));
    auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XCloseDisplay"));
    auto screen = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XDefaultScreen"));
    auto root = reinterpret_cast<unsigned long (*)(void*, int)>(dlsym(lib, "XRootWindow"));
    auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(lib, "XInternAtom"));
    auto change = reinterpret_cast<int (*)(void*, unsigned long, unsigned long, unsigned long, int, int,
                                           const unsigned char*, int)>(dlsym(lib, "XChangeProperty"));
    auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(lib, "XSync"));
    void* d = open(nullptr);
    ASSERT_TRUE(d);
    unsigned long r = root(d, screen(d));
    const unsigned long cardinal = 6;
    change(d, r, atom(d, "_NET_WORKAREA", 0), cardinal, 32, 0,
           reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    change(d, r, atom(d, "_NET_CURRENT_DESKTOP", 0), cardinal, 32, 0,
           reinterpret_cast<const unsigned char*>(&desktop), 1);
    sync(d, 0);
    close_display(d);
  }

  // Declares a RandR monitor on the root window, as the server does for each
  // output (a second monitor beside the first, say).
  void add_monitor(const char* name, int x, int y, int width, int height, bool primary) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    void* xrandr = dlopen("libXrandr.so.2", RTLD_NOW);
    ASSERT_TRUE(x11 && xrandr);
    struct MonitorInfo {
      unsigned long name;
      int primary, automatic, noutput, x, y, width, height, mwidth, mheight;
      unsigned long* outputs;
    };
    auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto close_display = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    auto root = reinterpret_cast<unsigned long (*)(void*)>(dlsym(x11, "XDefaultRootWindow"));
    auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
    auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync"));
    auto free = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XFree"));
    auto allocate = reinterpret_cast<MonitorInfo* (*)(void*, int)>(dlsym(xrandr, "XRRAllocateMonitor"));
    auto set = reinterpret_cast<void (*)(void*, unsigned long, MonitorInfo*)>(dlsym(xrandr, "XRRSetMonitor"));
    ASSERT_TRUE(allocate && set);
    void* d = open(nullptr);
    ASSERT_TRUE(d);
    MonitorInfo* m = allocate(d, 0);
    m->name = atom(d, name, 0);
    m->primary = primary;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    set(d, root(d), m);
    free(m);
    sync(d, 0);
    close_display(d);
  }

};

TEST_F(XvfbTest, ScreenSizeWithoutAWindowManager) {
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1280, 800}));
  EXPECT_EQ(clamp_window_size(1600, 920, primary_work_area(xvfb_.name())), (PixelSize{1280, 800}));
}

TEST_F(XvfbTest, WorkAreaOfTheCurrentDesktop) {
  // Two desktops; the second is current and has a taller panel.
  set_work_area({0, 0, 1280, 770, 0, 40, 1280, 720}, 1);
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1280, 720}));
  EXPECT_EQ(clamp_window_size(5000, 3000, primary_work_area(xvfb_.name())), (PixelSize{1280, 720}));
  // A current desktop past the list falls back to the first entry.
  set_work_area({0, 0, 1200, 760}, 3);
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1200, 760}));
  // A window manager's garbage must not send the lookup outside the list.
  for (long desktop : {-1L, 0xFFFFFFFFL, 0x40000000L}) {
    set_work_area({0, 0, 1100, 700}, desktop);
    EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1100, 700})) << desktop;
  }
}

// One X screen across two monitors side by side: the work area is that of the
// monitor holding (0, 0), not of the whole screen.
class XvfbTwoMonitorsTest : public XvfbTest {
 protected:
  const char* screen_geometry() const override { return "2304x800x24"; }
};

TEST_F(XvfbTwoMonitorsTest, WorkAreaOfTheMonitorAtTheOrigin) {
  if (!dlopen("libXrandr.so.2", RTLD_NOW)) QUILLET_SKIP_MISSING("libXrandr not installed");
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{2304, 800}));  // one monitor: the whole screen
  add_monitor("RIGHT", 1280, 0, 1024, 768, false);
  add_monitor("LEFT", 0, 0, 1280, 800, true);
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1280, 800}));
  EXPECT_EQ(clamp_window_size(5000, 3000, primary_work_area(xvfb_.name())), (PixelSize{1280, 800}));
  // A panel along the bottom of the whole desktop: the left monitor's part of it.
  set_work_area({0, 0, 2304, 770}, 0);
  EXPECT_EQ(primary_work_area(xvfb_.name()), (PixelSize{1280, 770}));
}

}  // namespace
}  // namespace quillet::platform
