#pragma once
// The fake cloud's update endpoint and download of an application release: the
// answer of the endpoint, the package served in timed pieces (with or without a
// Content-Length), and a hold that stalls the download after its first piece.
// Telemetry posts are accepted, the connector catalog is empty unless set.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/fake_cloud.h"

namespace quillet::test {

class ReleaseShelf {
 public:
  static constexpr const char* kPackagePath = "/downloads/app/quillet-setup.exe";

  explicit ReleaseShelf(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.server().on([state = state_](const httplib::Request& req, httplib::Response& res) {
      handle(state, req, res);
    });
  }
  ~ReleaseShelf() { release_hold(); }
  ReleaseShelf(const ReleaseShelf&) = delete;
  ReleaseShelf& operator=(const ReleaseShelf&) = delete;

  // The endpoint's answer: a status and, for 200, this description.
  void answer(int status, std::string description = "") {
    std::lock_guard lock(state_->mu);
    state_->release_status = status;
    state_->release = std::move(description);
  }
  // The description of `version` for this platform, the package at kPackagePath.
  static std::string description(const std::string& version, const std::string& signature,
                                 const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra + R"("platforms":{"windows-x86_64":{"url":")" +
           FakeCloud::origin() + kPackagePath + R"(","signature":")" + signature + R"("}}})";
  }
  // The package, sent in pieces of `piece` bytes `pause` apart; without a
  // Content-Length when `chunked`.
  void package(std::string bytes, std::size_t piece, std::chrono::milliseconds pause, bool chunked = false) {
    std::lock_guard lock(state_->mu);
    state_->package = std::move(bytes);
    state_->piece = piece;
    state_->pause = pause;
    state_->chunked = chunked;
  }
  // Runs when a download request arrives, before the package goes out.
  void on_download(std::function<void()> hook) {
    std::lock_guard lock(state_->mu);
    state_->on_download = std::move(hook);
  }
  // The download stops after its first piece until release_hold (at most a minute).
  void hold_after_first_piece() {
    std::lock_guard lock(state_->mu);
    state_->hold = true;
  }
  void release_hold() {
    {
      std::lock_guard lock(state_->mu);
      state_->hold = false;
    }
    state_->cv.notify_all();
  }
  void catalog(std::string json) {
    std::lock_guard lock(state_->mu);
    state_->catalog = std::move(json);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int release_status = 204;
    std::string release;
    std::string package;
    std::size_t piece = 1;
    std::chrono::milliseconds pause{0};
    bool chunked = false;
    bool hold = false;
    std::function<void()> on_download;
    std::string catalog = R"({"version":1,"schema":"quillet-connector-catalog","connectors":[]})";
  };

  static void handle(const std::shared_ptr<State>& shared, const httplib::Request& req, httplib::Response& res) {
    State& s = *shared;
    if (req.path == "/api/v1/telemetry") {
      res.status = 202;
      return;
    }
    std::unique_lock lock(s.mu);
    if (req.path == "/api/v1/connectors/catalog") {
      res.set_content(s.catalog, "application/json");
      return;
    }
    if (req.path.starts_with("/api/v1/app/update/")) {
      res.status = s.release_status;
      if (s.release_status == 200) res.set_content(s.release, "application/json");
      return;
    }
    if (req.path != kPackagePath) {
      res.status = 404;
      return;
    }
    auto hook = s.on_download;
    lock.unlock();
    if (hook) hook();
    lock.lock();
    auto bytes = std::make_shared<std::string>(s.package);
    const std::size_t piece = s.piece;
    const auto pause = s.pause;
    auto sent = std::make_shared<std::size_t>(0);
    std::shared_ptr<State> state = shared;
    auto provide = [bytes, piece, pause, sent, state](httplib::DataSink& sink) {
      if (*sent > 0) {
        std::unique_lock hold_lock(state->mu);
        state->cv.wait_for(hold_lock, std::chrono::minutes(1), [state] { return !state->hold; });
      }
      if (*sent > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
      const std::size_t n = std::min(piece, bytes->size() - *sent);
      if (!sink.write(bytes->data() + *sent, n)) return false;
      *sent += n;
      return true;
    };
    if (bytes->empty()) {
      res.set_content("", "application/octet-stream");
    } else if (s.chunked) {
      res.set_chunked_content_provider("application/octet-stream", [bytes, sent, provide](size_t, httplib::DataSink& sink) {
        if (*sent == bytes->size()) {
          sink.done();
          return true;
        }
        return provide(sink);
      });
    } else {
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
    }
  }

  FakeCloud& cloud_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillet::test
