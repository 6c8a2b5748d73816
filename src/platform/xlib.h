#pragma once
// Xlib, loaded at run time: nothing of X is needed to build or to start the
// program, and a machine without libX11 simply has no display. Every user opens
// its own connection (XConnection) and keeps it on one thread; no Xlib state is
// shared between threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet::platform {

// The few Xlib types we use, declared here in place of the X headers (whose
// macros, `Status` among them, would clash with ours).
using XDisplay = struct _XDisplay;
using XID = unsigned long;
using XAtom = unsigned long;
constexpr XAtom kXaCardinal = 6;
constexpr int kXSuccess = 0;
constexpr int kXBadWindow = 3;
constexpr long kXStructureNotifyMask = 1L << 17;
constexpr int kXDestroyNotify = 17;

// The part of an XErrorEvent that we read.
struct XErrorEventHead {
  int type;
  XDisplay* display;
  XID resourceid;
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

// An event as Xlib fills it in (the union is 24 longs); the destroy-window form
// is the only one we look into.
union XEventRecord {
  int type;
  struct {
    int type;
    unsigned long serial;
    int send_event;
    XDisplay* display;
    XID event;
    XID window;
  } destroy_window;
  long pad[24];
};

// Xlib's per-object extension data: a list that the display frees when it closes.
struct XExtDataRecord {
  int number;
  XExtDataRecord* next;
  int (*free_private)(XExtDataRecord*);
  char* private_data;
};

struct Xlib {
  int (*init_threads)();
  XDisplay* (*open_display)(const char*);
  int (*close_display)(XDisplay*);
  int (*default_screen)(XDisplay*);
  XID (*root_window)(XDisplay*, int);
  int (*display_width)(XDisplay*, int);
  int (*display_height)(XDisplay*, int);
  XAtom (*intern_atom)(XDisplay*, const char*, int);
  int (*get_window_property)(XDisplay*, XID, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*,
                             unsigned long*, unsigned char**);
  int (*free)(void*);
  XID (*create_simple_window)(XDisplay*, XID, int, int, unsigned, unsigned, unsigned, unsigned long,
                              unsigned long);
  int (*destroy_window)(XDisplay*, XID);
  int (*map_raised)(XDisplay*, XID);
  int (*map_window)(XDisplay*, XID);
  int (*unmap_window)(XDisplay*, XID);
  int (*move_resize_window)(XDisplay*, XID, int, int, unsigned, unsigned);
  int (*select_input)(XDisplay*, XID, long);
  int (*store_name)(XDisplay*, XID, const char*);
  int (*pending)(XDisplay*);
  int (*next_event)(XDisplay*, XEventRecord*);
  int (*sync)(XDisplay*, int);
  int (*flush)(XDisplay*);
  int (*get_geometry)(XDisplay*, XID, XID*, int*, int*, unsigned*, unsigned*, unsigned*, unsigned*);
  char* (*resource_manager_string)(XDisplay*);
  int (*get_error_text)(XDisplay*, int, char*, int);
  using WireToError = int (*)(XDisplay*, XErrorEventHead*, void*);
  WireToError (*set_wire_to_error)(XDisplay*, int, WireToError);
  // XEDataObject is a union of pointers: passed as a display pointer.
  XExtDataRecord** (*head_of_extension_list)(XDisplay*);
  int (*add_to_extension_list)(XExtDataRecord**, XExtDataRecord*);
};

// libX11, loaded once and kept (unloading it while a display may be open
// elsewhere is unsafe), or the loader's text.
Result<const Xlib*> load_xlib();

// One connection to an X display, used by one thread at a time. X errors on it
// never end the process (Xlib's default): each is noted and read back with
// take_error(), so a request on a window that another client destroyed is a
// result to look at, not a crash.
class XConnection {
 public:
  // display_name: the DISPLAY variable's value, empty when it is not set. Fails
  // with a text when there is no display to connect to.
  static Result<std::unique_ptr<XConnection>> open(std::string_view display_name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  const Xlib& x() const { return x_; }
  XDisplay* display() const { return display_; }
  XID root() const;

  struct NotedError {
    int code = 0;  // 0: none
    XID resource = 0;
  };
  // The first X error noted since the last call (the errors of requests not yet
  // answered are noted only once the connection reads them: sync() first).
  NotedError take_error();
  void sync();
  // Xlib's text for an error code.
  std::string error_text(int code);

  // Physical pixels per logical pixel: the Xft.dpi resource over 96, else 1.0.
  double scale_factor() const;

 private:
  XConnection(const Xlib& x, XDisplay* display);
  static int on_error(XDisplay* display, XErrorEventHead* event, void* wire);

  const Xlib& x_;
  XDisplay* display_;
  NotedError error_;
};

// The scale factor an Xft.dpi entry of a resource-manager text gives, 1.0
// without a usable one.
double xft_scale_factor(std::string_view resources);

// A top-level window on its own connection, destroyed with it.
class XTopLevelWindow {
 public:
  static Result<std::unique_ptr<XTopLevelWindow>> create(const std::string& title, std::uint32_t width,
                                                          std::uint32_t height, bool mapped,
                                                          std::string_view display_name);
  ~XTopLevelWindow();
  XID handle() const { return window_; }
  double scale_factor() const { return connection_->scale_factor(); }

 private:
  XTopLevelWindow(std::unique_ptr<XConnection> c, XID w) : connection_(std::move(c)), window_(w) {}
  std::unique_ptr<XConnection> connection_;
  XID window_;
};

}  // namespace quillet::platform
