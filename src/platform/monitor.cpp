#include "platform/monitor.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/shared_library.h"
#include "platform/xlib.h"

namespace quillet::platform {

namespace {

// RandR 1.5 monitors (libXrandr, also loaded at run time): where the X screen
// spans several monitors, the one that holds the point (0, 0) is the primary.
struct XrrMonitorInfo {
  XAtom name;
  int primary;
  int automatic;
  int noutput;
  int x, y, width, height;
  int mwidth, mheight;
  unsigned long* outputs;
};

struct Xrandr {
  XrrMonitorInfo* (*get_monitors)(XDisplay*, XID, int, int*);
  void (*free_monitors)(XrrMonitorInfo*);
};

const Xrandr* load_xrandr() {
  static const Xrandr* xrandr = []() -> const Xrandr* {
    void* lib = ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Xrandr x;
    bool found = resolve_symbol(lib, x.get_monitors, "XRRGetMonitors");
    found = resolve_symbol(lib, x.free_monitors, "XRRFreeMonitors") && found;
    return found ? &x : nullptr;
  }();
  return xrandr;
}

struct Rect {
  long x = 0, y = 0, width = 0, height = 0;
};

// The active monitor that holds (0, 0), preferring the one marked primary where
// several overlap there. nullopt when the server lists none (no RandR 1.5): then
// the whole screen stands for the monitor. An empty rectangle when monitors are
// listed but none holds the point.
std::optional<Rect> origin_monitor(XDisplay* d, XID root) {
  const Xrandr* xr = load_xrandr();
  if (!xr) return std::nullopt;
  int count = 0;
  XrrMonitorInfo* monitors = xr->get_monitors(d, root, 1, &count);
  if (!monitors) return std::nullopt;
  std::optional<Rect> found;
  bool found_primary = false;
  for (int i = 0; i < count; ++i) {
    const XrrMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    if (m.x > 0 || m.y > 0 || m.x + m.width <= 0 || m.y + m.height <= 0) continue;
    if (found && (found_primary || !m.primary)) continue;
    found = Rect{m.x, m.y, m.width, m.height};
    found_primary = m.primary != 0;
  }
  xr->free_monitors(monitors);
  if (!found && count > 0) return Rect{};
  return found;
}

// The CARDINAL values of a root-window property (format 32 values arrive as longs).
std::vector<long> cardinals(const Xlib& x, XDisplay* d, XID root, const char* name) {
  // only_if_exists: an atom nobody made cannot be set on the root window, and
  // asking for a property with no atom would be an X error.
  XAtom atom = x.intern_atom(d, name, 1);
  if (!atom) return {};
  XAtom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (x.get_window_property(d, root, atom, 0, 1024, 0, kXaCardinal, &type, &format, &count, &after,
                            &data) != kXSuccess)
    return {};
  std::vector<long> out;
  if (data && type == kXaCardinal && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + count);
  }
  if (data) x.free(data);
  return out;
}

}  // namespace

std::optional<PixelSize> primary_work_area(std::string_view display_name) {
  auto connection = XConnection::open(display_name);
  if (!connection) return std::nullopt;
  const Xlib* x = &(*connection)->x();
  XDisplay* d = (*connection)->display();

  int screen = x->default_screen(d);
  XID root = x->root_window(d, screen);
  Rect monitor{0, 0, x->display_width(d, screen), x->display_height(d, screen)};
  if (auto m = origin_monitor(d, root)) monitor = *m;

  // _NET_WORKAREA holds x, y, width, height per desktop; take the current one.
  // It spans every monitor, so the monitor's work area is its part of it.
  std::vector<long> area = cardinals(*x, d, root, "_NET_WORKAREA");
  std::vector<long> current = cardinals(*x, d, root, "_NET_CURRENT_DESKTOP");
  // Compared by division: a desktop number near the top of size_t (a window
  // manager's -1) would wrap a multiplication and index far outside the list.
  size_t desktop = current.empty() ? 0 : static_cast<size_t>(current[0]);
  if (desktop >= area.size() / 4) desktop = 0;
  Rect work = monitor;
  if (area.size() >= 4) {
    const long* a = &area[4 * desktop];
    long left = std::max(monitor.x, a[0]), top = std::max(monitor.y, a[1]);
    long right = std::min(monitor.x + monitor.width, a[0] + a[2]);
    long bottom = std::min(monitor.y + monitor.height, a[1] + a[3]);
    // A work area that misses the monitor altogether says nothing about it.
    if (a[2] > 0 && a[3] > 0 && right > left && bottom > top) work = {left, top, right - left, bottom - top};
  }
  PixelSize size{static_cast<std::int32_t>(std::clamp<long>(work.width, 0, INT32_MAX)),
                 static_cast<std::int32_t>(std::clamp<long>(work.height, 0, INT32_MAX))};
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  return size;
}

PixelSize clamp_window_size(std::int32_t width, std::int32_t height,
                            std::optional<PixelSize> work_area) {
  if (!work_area) return {width, height};
  auto fit = [](std::int32_t value, std::int32_t limit) {
    value = std::min(value, limit);
    return value < 2 ? 1 : value;
  };
  return {fit(width, work_area->width), fit(height, work_area->height)};
}

}  // namespace quillet::platform
