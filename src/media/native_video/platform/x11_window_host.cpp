#include "media/native_video/platform/x11_window_host.h"

#include <algorithm>

#include "platform/xlib.h"

namespace quillet::media::native_video {

namespace {

using platform::XConnection;
using platform::XID;

class X11ChildWindow : public VideoChildWindow {
 public:
  X11ChildWindow(std::unique_ptr<XConnection> c, XID window) : c_(std::move(c)), window_(window) {}
  ~X11ChildWindow() override {
    if (!gone_) {
      c_->x().destroy_window(c_->display(), window_);
      c_->sync();
    }
  }

  std::uint64_t handle() const override { return window_; }

  void place(const PixelRect& r) override {
    // The protocol carries 16-bit positions and sizes; larger values would wrap.
    auto pos = [](std::int32_t v) { return std::clamp<std::int32_t>(v, -32768, 32767); };
    auto size = [](std::int32_t v) { return static_cast<unsigned>(std::clamp<std::int32_t>(v, 1, 32767)); };
    c_->x().move_resize_window(c_->display(), window_, pos(r.x), pos(r.y), size(r.width), size(r.height));
    c_->x().map_raised(c_->display(), window_);
    // Round trip: the answer to the front end must describe a window the server has moved.
    c_->sync();
  }

  void hide() override {
    c_->x().unmap_window(c_->display(), window_);
    c_->sync();
  }

  bool exists() override { return !gone_; }

  void pump() override {
    const platform::Xlib& x = c_->x();
    while (!gone_ && x.pending(c_->display()) > 0) {
      platform::XEventRecord e{};
      x.next_event(c_->display(), &e);
      if (e.type == platform::kXDestroyNotify && e.destroy_window.window == window_) gone_ = true;
    }
    // A request on the window after its parent went reports BadWindow.
    if (auto err = c_->take_error(); err.code == platform::kXBadWindow && err.resource == window_) gone_ = true;
  }

 private:
  std::unique_ptr<XConnection> c_;
  XID window_;
  bool gone_ = false;
};

}  // namespace

Result<std::unique_ptr<VideoChildWindow>> X11VideoWindowHost::create_child(std::uint64_t parent) {
  auto c = QTRY(XConnection::open(display_name_));
  const platform::Xlib& x = c->x();
  XID w = x.create_simple_window(c->display(), static_cast<XID>(parent), 0, 0, 1, 1, 0, 0, 0);
  // Destroying the parent destroys the child: its DestroyNotify tells us.
  x.select_input(c->display(), w, platform::kXStructureNotifyMask);
  c->sync();
  if (auto err = c->take_error(); err.code) return fail(c->error_text(err.code));
  return std::unique_ptr<VideoChildWindow>(new X11ChildWindow(std::move(c), w));
}

}  // namespace quillet::media::native_video
