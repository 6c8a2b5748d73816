#pragma once
// The headless main window: a record of what the front end's window would be, so that
// commands and set-up steps that act on the window keep their meaning.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/result.h"
#include "platform/xlib.h"

namespace quillet::shell {

struct WindowState {
  bool built = false;  // set up by the application's set-up; signals before that do nothing
  std::string label = "main";
  std::string title = "Quillet";
  int width = 1600;
  int height = 920;
  int min_width = 1180;
  int min_height = 720;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool focused = false;
  bool centered = false;
  std::string browser_args;
};

class MainWindow {
 public:
  // The X display the native window opens on (the DISPLAY variable's value, empty
  // when it is not set); the application sets it from its context's environment.
  void set_display(std::string display_name) {
    std::lock_guard lock(mu_);
    display_ = std::move(display_name);
  }
  std::string display() const {
    std::lock_guard lock(mu_);
    return display_;
  }
  WindowState snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f(state_);
  }

  // The native window that stands for the front end's window: an X top-level
  // window, sized from the record, made on first need when there is an X display.
  // Without a display the handle is 0 (a child of it cannot be made) and the
  // scale factor 1.
  Result<std::uint64_t> native_handle() {
    std::lock_guard lock(mu_);
    return native_locked() ? native_->handle() : 0;
  }
  Result<double> scale_factor() {
    std::lock_guard lock(mu_);
    return native_locked() ? native_->scale_factor() : 1.0;
  }

 private:
  platform::XTopLevelWindow* native_locked() {
    if (!native_) {
      auto made = platform::XTopLevelWindow::create(state_.title, static_cast<std::uint32_t>(std::max(state_.width, 1)),
                                                    static_cast<std::uint32_t>(std::max(state_.height, 1)),
                                                    state_.visible, display_);
      if (made) native_ = std::move(*made);
    }
    return native_.get();
  }

  mutable std::mutex mu_;
  WindowState state_;
  std::string display_;
  std::unique_ptr<platform::XTopLevelWindow> native_;
};

}  // namespace quillet::shell
