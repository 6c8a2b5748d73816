#pragma once
// The headless main window: a record of what the front end's window would be, so that
// commands and set-up steps that act on the window keep their meaning.

#include <mutex>
#include <string>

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
  WindowState snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f(state_);
  }

 private:
  mutable std::mutex mu_;
  WindowState state_;
};

}  // namespace quillet::shell
