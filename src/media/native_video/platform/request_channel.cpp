/*
 * Passes requests to a player thread through a mutex-guarded queue that both ends share. The end
 * destroyed first marks itself gone there, which the other sees when it next sends or receives.
 */
#include "media/native_video/platform/request_channel.h"

namespace quillet::media::native_video {

RequestSender::~RequestSender() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->sender_open = false;
  q_->cv.notify_all();
}

bool RequestSender::send(NativeVideoRequest request) {
  std::lock_guard lock(q_->mu);
  if (!q_->receiver_open) return false;
  q_->requests.push_back(std::move(request));
  q_->cv.notify_all();
  return true;
}

RequestReceiver::~RequestReceiver() {
  if (!q_) return;
  // Declared outside the lock's scope: the dropped replies break their promises, waking whoever
  // waits on them, after the mutex is free.
  std::deque<NativeVideoRequest> dropped;
  {
    std::lock_guard lock(q_->mu);
    q_->receiver_open = false;
    dropped.swap(q_->requests);
  }
}

RequestReceiver::Wait RequestReceiver::receive(NativeVideoRequest& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(q_->mu);
  q_->cv.wait_for(lock, timeout, [&] { return !q_->requests.empty() || !q_->sender_open; });
  // Queued requests come before the closed state, so a close sent just before the sender went is
  // still received.
  if (!q_->requests.empty()) {
    out = std::move(q_->requests.front());
    q_->requests.pop_front();
    return Wait::received;
  }
  return q_->sender_open ? Wait::empty : Wait::closed;
}

std::pair<RequestSender, RequestReceiver> make_request_channel() {
  auto q = std::make_shared<detail::RequestQueue>();
  return {RequestSender(q), RequestReceiver(q)};
}

}  // namespace quillet::media::native_video
