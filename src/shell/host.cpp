#include "shell/host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/json/codec.h"
#include "lib/json/write.h"

namespace quillet::shell {

namespace {
// A batch this large is written at once: a long run of answers in one read
// should reach the front end as it goes, not only at the end.
constexpr size_t kBatchLimit = 64 * 1024;
}  // namespace

Responder::Responder(Host* host, std::string id_json) : host_(host), id_json_(std::move(id_json)) {
  host_->call_started();
}

Responder::Responder(Responder&& o) noexcept : host_(o.host_), id_json_(std::move(o.id_json_)) {
  o.host_ = nullptr;
}

Responder::~Responder() {
  if (host_) reject("command ended without an answer");
}

void Responder::resolve(std::string_view result_json) {
  if (!host_) return;
  std::string line;
  line.reserve(id_json_.size() + result_json.size() + 16);
  line.append("{\"id\":").append(id_json_).append(",\"ok\":").append(result_json).append("}");
  Host* h = std::exchange(host_, nullptr);
  h->write_line(line);
  h->call_finished();
}

void Responder::reject_json(std::string_view error_json) {
  if (!host_) return;
  std::string line;
  line.reserve(id_json_.size() + error_json.size() + 16);
  line.append("{\"id\":").append(id_json_).append(",\"err\":").append(error_json).append("}");
  Host* h = std::exchange(host_, nullptr);
  h->write_line(line);
  h->call_finished();
}

void Responder::reject(std::string_view error_text) {
  reject_json(json::to_json(std::string(error_text)));
}

Host::Host(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Host::~Host() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Host::write_line(std::string_view line) {
  std::lock_guard lock(write_mu_);
  if (output_broken_) return;
  if (batching_ && std::this_thread::get_id() == loop_thread_) {
    batch_.append(line).push_back('\n');
    if (batch_.size() >= kBatchLimit) flush_batch_locked();
    return;
  }
  flush_batch_locked();
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  write_all_locked(buf);
}

void Host::write_all_locked(std::string_view bytes) {
  if (output_broken_) return;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(out_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Standard output handed over in non-blocking mode and full for now:
        // wait until the front end has read some, rather than drop the line.
        pollfd out{out_fd_, POLLOUT, 0};
        if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
      }
      output_broken_ = true;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Host::flush_batch_locked() {
  if (batch_.empty()) return;
  write_all_locked(batch_);
  batch_.clear();
}

void Host::begin_batch() {
  std::lock_guard lock(write_mu_);
  batching_ = true;
}

void Host::end_batch() {
  std::lock_guard lock(write_mu_);
  batching_ = false;
  flush_batch_locked();
}

void Host::emit(std::string_view event, std::string_view payload_json) {
  std::string line;
  line.reserve(event.size() + payload_json.size() + 32);
  line.append("{\"event\":").append(json::to_json(std::string(event)));
  line.append(",\"payload\":").append(payload_json).append("}");
  write_line(line);
}

void Host::message_box(std::string_view message) {
  std::string line = "Quillet: ";
  line.append(message).push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void Host::post_main(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mu_);
    main_tasks_.push_back(std::move(task));
  }
  wake();
}

void Host::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void Host::call_started() {
  std::lock_guard lock(pending_mu_);
  ++pending_;
}

void Host::call_finished() {
  // The wake-up is written under the lock: once the count reaches zero the loop
  // may end and the host go away, and it can only see that count after we are
  // done with the host.
  std::lock_guard lock(pending_mu_);
  --pending_;
  // Only a loop waiting for the last call needs waking, and never by a call it
  // answers itself: it looks at the count again before it waits.
  if (pending_ == 0 && std::this_thread::get_id() != loop_thread_) wake();
}

void Host::drain_main_tasks() {
  uint64_t count;
  while (::read(wake_fd_, &count, sizeof count) > 0) {
  }
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mu_);
      if (main_tasks_.empty()) return;
      task = std::move(main_tasks_.front());
      main_tasks_.pop_front();
    }
    task();
  }
}

int Host::run() {
  {
    std::lock_guard lock(pending_mu_);
    loop_thread_ = std::this_thread::get_id();
  }
  std::string buffer;
  bool input_open = true;
  char chunk[65536];
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    if (handler_) handler_(*this, line);
  };
  for (;;) {
    if (!input_open) {
      std::lock_guard lock(pending_mu_);
      if (pending_ == 0) break;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {in_fd_, POLLIN, 0}};
    int nfds = input_open ? 2 : 1;
    int rc = ::poll(fds, nfds, -1);
    if (rc < 0) {
      // Leaving here would drop the calls in flight; a failed poll (out of
      // memory) is tried again.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents) drain_main_tasks();
    // A standard input that is not open at all (POLLNVAL) ends like a closed one.
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        input_open = false;
        if (!buffer.empty()) handle(buffer);
        buffer.clear();
        if (input_end_) input_end_();
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      {
        BatchScope batch(*this);
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
          handle(std::string_view(buffer).substr(start, nl - start));
      }
      buffer.erase(0, start);
    }
  }
  drain_main_tasks();
  return 0;
}

}  // namespace quillet::shell
