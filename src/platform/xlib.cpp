/*
 * Loads libX11 at run time and builds connections and top-level windows on its function table.
 * Opening a connection hangs a record on the display's extension list that points back to the
 * XConnection, and routes the display's errors to on_error. That hook follows the record and notes
 * the error in the object, where take_error() picks it up. Requests are buffered and answered
 * later, so sync() has to come between a request and the check of its error. The window scale is
 * read from the display's resource text.
 */
#include "platform/xlib.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/shared_library.h"

namespace quillet::platform {

Result<const Xlib*> load_xlib() {
  // Initialised once, even when threads race here. A failure is kept as well: later calls return
  // the same error without trying again.
  static const Result<const Xlib*> xlib = []() -> Result<const Xlib*> {
    void* lib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail(std::string("cannot load libX11: ") + (why ? why : "unknown error"));
    }
    static Xlib x;
    const char* missing = nullptr;
    auto sym = [&](auto& fn, const char* name) {
      // Keeps the first name that does not resolve, which the error below reports.
      if (!resolve_symbol(lib, fn, name) && !missing) missing = name;
    };
    sym(x.init_threads, "XInitThreads");
    sym(x.open_display, "XOpenDisplay");
    sym(x.close_display, "XCloseDisplay");
    sym(x.default_screen, "XDefaultScreen");
    sym(x.root_window, "XRootWindow");
    sym(x.display_width, "XDisplayWidth");
    sym(x.display_height, "XDisplayHeight");
    sym(x.intern_atom, "XInternAtom");
    sym(x.get_window_property, "XGetWindowProperty");
    sym(x.free, "XFree");
    sym(x.create_simple_window, "XCreateSimpleWindow");
    sym(x.destroy_window, "XDestroyWindow");
    sym(x.map_raised, "XMapRaised");
    sym(x.map_window, "XMapWindow");
    sym(x.unmap_window, "XUnmapWindow");
    sym(x.move_resize_window, "XMoveResizeWindow");
    sym(x.select_input, "XSelectInput");
    sym(x.store_name, "XStoreName");
    sym(x.pending, "XPending");
    sym(x.next_event, "XNextEvent");
    sym(x.sync, "XSync");
    sym(x.flush, "XFlush");
    sym(x.get_geometry, "XGetGeometry");
    sym(x.resource_manager_string, "XResourceManagerString");
    sym(x.get_error_text, "XGetErrorText");
    sym(x.set_wire_to_error, "XESetWireToError");
    sym(x.head_of_extension_list, "XEHeadOfExtensionList");
    sym(x.add_to_extension_list, "XAddToExtensionList");
    if (missing) return fail(std::string("libX11 lacks ") + missing);
    // Several threads hold connections of their own (and libmpv its own): Xlib's
    // process-wide parts must be locked before the first connection opens.
    x.init_threads();
    return &x;
  }();
  return xlib;
}

namespace {

// Marks our record on a display's extension list; the record is ours to free.
int keep_private(XExtDataRecord*) { return 0; }

}  // namespace

XConnection::XConnection(const Xlib& x, XDisplay* display) : x_(x), display_(display) {}

Result<std::unique_ptr<XConnection>> XConnection::open(std::string_view display_name) {
  const std::string name(display_name);
  if (name.empty()) return fail("no X display: DISPLAY is not set");
  const Xlib* x = QTRY(load_xlib());
  XDisplay* d = x->open_display(name.c_str());
  if (!d) return fail("cannot open X display \"" + name + "\"");
  // Owned from here on, so the early return below closes the display. The heap object never moves,
  // which keeps the pointer stored in the record valid.
  std::unique_ptr<XConnection> c(new XConnection(*x, d));
  // The display frees the list entry when it closes; the data it points to is ours.
  auto* data = static_cast<XExtDataRecord*>(std::calloc(1, sizeof(XExtDataRecord)));
  if (!data) return fail("out of memory");
  // The function's address serves as the tag by which on_error finds this record among others. The
  // record comes from calloc because Xlib releases it with C's free.
  data->free_private = &keep_private;
  data->private_data = reinterpret_cast<char*>(c.get());
  x->add_to_extension_list(x->head_of_extension_list(d), data);
  // Error codes fit in one byte and 0 means success, hence 1 to 255. The hooks belong to this
  // display only; other connections in the process keep their own handling.
  for (int code = 1; code < 256; ++code) x->set_wire_to_error(d, code, &XConnection::on_error);
  return c;
}

// Closing syncs with the server, so on_error may still run here; the members it writes to outlive
// this body.
XConnection::~XConnection() { x_.close_display(display_); }

int XConnection::on_error(XDisplay* display, XErrorEventHead* event, void*) {
  // Called by Xlib with the display locked: nothing here sends a request. The
  // list head is a field of the display, read without a lock.
  auto xlib = load_xlib();
  if (!xlib.ok()) return 0;
  for (XExtDataRecord* e = *(*xlib)->head_of_extension_list(display); e; e = e->next) {
    if (e->free_private != &keep_private) continue;
    auto* c = reinterpret_cast<XConnection*>(e->private_data);
    // Only the first error is kept, since later ones often just follow from it. Further ones are
    // dropped until take_error() clears the note.
    if (!c->error_.code) c->error_ = {event->error_code, event->resourceid};
    break;
  }
  // Zero: the error goes no further (Xlib's own handler would end the process).
  return 0;
}

XID XConnection::root() const { return x_.root_window(display_, x_.default_screen(display_)); }

XConnection::NotedError XConnection::take_error() {
  // Reading clears the note, so the next error can be recorded.
  NotedError e = error_;
  error_ = {};
  return e;
}

void XConnection::sync() { x_.sync(display_, 0); }

std::string XConnection::error_text(int code) {
  char buf[256] = {};
  x_.get_error_text(display_, code, buf, sizeof buf);
  // With no text from Xlib the number stands in: code 200 gives "X error 200".
  if (!buf[0]) return "X error " + std::to_string(code);
  return buf;
}

// "Xft.dpi:\t144" gives 144 / 96 = 1.5. An entry that is not a positive finite number is skipped
// and leaves an earlier usable one in force.
double xft_scale_factor(std::string_view resources) {
  // Lines "name:\tvalue"; the last Xft.dpi entry wins, as in the resource database.
  double dpi = 0;
  size_t pos = 0;
  while (pos < resources.size()) {
    size_t end = resources.find('\n', pos);
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(pos, end - pos);
    // For a last line without a newline this lies one past the end, which ends the loop.
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key != "Xft.dpi") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    double v = 0;
    // Ignores the locale, so the decimal point is always a dot, but does not skip leading blanks;
    // they are stripped above. Text after the number is ignored: "120x" counts as 120.
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && std::isfinite(v) && v > 0) dpi = v;
  }
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

double XConnection::scale_factor() const {
  // The string belongs to the display and must not be freed. Xlib read it when the connection
  // opened, so a later change of the setting does not show here.
  const char* resources = x_.resource_manager_string(display_);
  return resources ? xft_scale_factor(resources) : 1.0;
}

Result<std::unique_ptr<XTopLevelWindow>> XTopLevelWindow::create(const std::string& title, std::uint32_t width,
                                                                 std::uint32_t height, bool mapped,
                                                                 std::string_view display_name) {
  auto c = QTRY(XConnection::open(display_name));
  const Xlib& x = c->x();
  // X refuses a window of zero width or height, so each is raised to at least 1. The id is chosen
  // on the client side and comes back even if the server then rejects the request.
  XID w = x.create_simple_window(c->display(), c->root(), 0, 0, std::max<std::uint32_t>(width, 1),
                                 std::max<std::uint32_t>(height, 1), 0, 0, 0);
  x.store_name(c->display(), w, title.c_str());
  if (mapped) x.map_window(c->display(), w);
  // Waits for the server to handle the requests above; without it a refusal would not be noted yet
  // and the check below would miss it.
  c->sync();
  if (auto e = c->take_error(); e.code) return fail(c->error_text(e.code));
  return std::unique_ptr<XTopLevelWindow>(new XTopLevelWindow(std::move(c), w));
}

// The window goes first, while its connection is still open; the member's destructor closes that
// afterwards. If the window is already gone, the error is merely noted and vanishes with the
// connection.
XTopLevelWindow::~XTopLevelWindow() {
  connection_->x().destroy_window(connection_->display(), window_);
  connection_->sync();
}

}  // namespace quillet::platform
