/*
 * Connects a shell host to a test through two pipes: send() writes a request line into one, the
 * host works on a thread of its own, and next_line() reads what it wrote to the other. start()
 * must run before replies can be expected. To end a run, close the input, join, and then read the
 * exit code.
 */
#pragma once
// Runs a shell host over pipes inside the test process, the way the front end talks
// to it: write request lines, read reply and event lines.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "services/services.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "shell/host.h"
#include "support/temp_dir.h"

namespace quillet::testing {

// Reads whole lines from a file descriptor with a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // One line leaves the buffer per call: if a single read brings "a\nb\nc", this call
        // returns a, the next returns b without polling, and c stays until its newline arrives.
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check instead of ending the
      // wait here.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class PipeHost {
 public:
  PipeHost() {
    int in[2], out[2];
    // Close-on-exec matters for the write ends: a program started meanwhile that inherited one
    // would keep its reader from seeing end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    to_host_ = in[1];
    from_host_ = out[0];
    host_in_ = in[0];
    host_out_ = out[1];
    host_ = std::make_unique<shell::Host>(host_in_, host_out_);
    services_ = std::make_unique<Services>(ProfileLayout(profile_.path()));
    app_ = std::make_unique<shell::App>(*host_, *services_);
    host_->set_line_handler([this](shell::Host&, std::string_view line) { shell::handle_request_line(*app_, line); });
    reader_ = std::make_unique<LineReader>(from_host_);
  }
  void start() {
    // Closing the host's end lets the reader see end of file instead of waiting out its timeout,
    // and the -1 keeps the destructor from closing it twice.
    thread_ = std::thread([this] { exit_code_ = host_->run(); ::close(host_out_); host_out_ = -1; });
  }
  ~PipeHost() {
    close_input();
    if (thread_.joinable()) thread_.join();
    // app_ was built on *host_ and *services_, so it goes before either of them.
    app_.reset();
    services_.reset();
    for (int fd : {from_host_, host_in_, host_out_})
      if (fd >= 0) ::close(fd);
  }
  void send(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    ssize_t n = ::write(to_host_, s.data(), s.size());
    (void)n;
  }
  void close_input() {
    if (to_host_ >= 0) ::close(to_host_);
    to_host_ = -1;
  }
  std::optional<std::string> next_line(std::chrono::milliseconds t = std::chrono::seconds(20)) { return reader_->next(t); }
  void join() { if (thread_.joinable()) thread_.join(); }
  // Stays -1 until run() has returned. Call join() first, since the host's thread sets it without
  // a lock.
  int exit_code() const { return exit_code_; }
  shell::App& app() { return *app_; }
  Services& services() { return *services_; }

 private:
  int to_host_ = -1, from_host_ = -1, host_in_ = -1, host_out_ = -1;
  test::TempDir profile_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<shell::Host> host_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<LineReader> reader_;
  std::thread thread_;
  int exit_code_ = -1;
};

}  // namespace quillet::testing
