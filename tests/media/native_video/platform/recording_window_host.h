#pragma once
// Windows for native video tests without a window system: calling windows with a
// label, a handle and a scale factor, and child windows whose placements are
// recorded. A test closes a parent as a user closes a window.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/native_video/platform/window_host.h"

namespace quillet::media::native_video::testing {

class RecordingWindowHost;

class RecordedWindow : public HostWindow {
 public:
  RecordedWindow(std::string label, std::uint64_t handle, double scale)
      : label_(std::move(label)), handle_(handle), scale_(scale) {}
  std::string label() const override { return label_; }
  Result<std::uint64_t> native_handle() override { return handle_; }
  Result<double> scale_factor() override { return scale_; }

 private:
  std::string label_;
  std::uint64_t handle_;
  double scale_;
};

class RecordingWindowHost : public VideoWindowHost {
 public:
  // One recorded call on a child: its placement, or nullopt for a hide.
  struct Child {
    std::uint64_t parent = 0;
    std::vector<std::optional<PixelRect>> calls;
    bool destroyed = false;
  };

  Result<std::unique_ptr<VideoChildWindow>> create_child(std::uint64_t parent) override {
    std::lock_guard lock(mu_);
    if (closed_parents_.count(parent)) return fail("parent window is gone");
    std::uint64_t handle = next_handle_++;
    children_[handle].parent = parent;
    return std::unique_ptr<VideoChildWindow>(new Window(*this, handle));
  }

  void close_parent(std::uint64_t parent) {
    std::lock_guard lock(mu_);
    closed_parents_[parent] = true;
  }
  std::map<std::uint64_t, Child> children() {
    std::lock_guard lock(mu_);
    return children_;
  }
  // The only child made so far, or an empty record.
  Child only_child() {
    auto all = children();
    return all.size() == 1 ? all.begin()->second : Child{};
  }

 private:
  class Window : public VideoChildWindow {
   public:
    Window(RecordingWindowHost& host, std::uint64_t handle) : host_(host), handle_(handle) {}
    ~Window() override { host_.record(handle_, [](Child& c) { c.destroyed = true; }); }
    std::uint64_t handle() const override { return handle_; }
    void place(const PixelRect& r) override { host_.record(handle_, [&](Child& c) { c.calls.push_back(r); }); }
    void hide() override { host_.record(handle_, [](Child& c) { c.calls.push_back(std::nullopt); }); }
    bool exists() override {
      std::lock_guard lock(host_.mu_);
      return !host_.closed_parents_.count(host_.children_[handle_].parent);
    }
    void pump() override {}

   private:
    RecordingWindowHost& host_;
    std::uint64_t handle_;
  };

  template <class F>
  void record(std::uint64_t handle, F&& f) {
    std::lock_guard lock(mu_);
    f(children_[handle]);
  }

  std::mutex mu_;
  std::uint64_t next_handle_ = 0x100;
  std::map<std::uint64_t, Child> children_;
  std::map<std::uint64_t, bool> closed_parents_;
};

}  // namespace quillet::media::native_video::testing
