#pragma once
// The request channel between the commands of one session and its player thread:
// unbounded, first in first out, one sender and one receiver. Each end sees when
// the other is gone: a send fails once the player thread has ended, and the
// thread sees the channel closed once the session's entry is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/result.h"
#include "media/native_video/platform/video_records.h"

namespace quillet::media::native_video {

// A one-shot answer: the state, or an error text. A reply dropped without an
// answer reads as a broken promise ("Video player stopped" to the command).
using StateReply = std::promise<Result<NativeVideoState>>;

struct NativeVideoRequest {
  enum class Kind { update, close };
  Kind kind = Kind::close;
  VideoUpdate update;  // bounds in window pixels
  StateReply reply;
};

namespace detail {
struct RequestQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NativeVideoRequest> requests;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<detail::RequestQueue> q) : q_(std::move(q)) {}
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&&) = delete;
  ~RequestSender();
  // False when the receiving end is gone; the request is then dropped.
  bool send(NativeVideoRequest request);

 private:
  std::shared_ptr<detail::RequestQueue> q_;
};

class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<detail::RequestQueue> q) : q_(std::move(q)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) = delete;
  // Requests still queued are dropped unanswered.
  ~RequestReceiver();

  enum class Wait { received, empty, closed };
  // Takes the next request, waiting up to `timeout` for one.
  Wait receive(NativeVideoRequest& out, std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::RequestQueue> q_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel();

}  // namespace quillet::media::native_video
