#pragma once
// A loopback TCP relay in front of a server that can keep the server's bytes back
// from the client: the server has answered, the client still waits for the answer,
// at the point of the conversation the test picks. What is kept back is read and
// counted, never delivered, so the server itself is never slowed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

namespace quillet::test {

class HoldingRelay {
 public:
  explicit HoldingRelay(std::uint16_t server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;
  ~HoldingRelay() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    if (acceptor_.joinable()) acceptor_.join();
    drop();
    for (Link& link : links_) {
      for (std::thread& pump : link.pumps) pump.join();
      ::close(link.client);
      ::close(link.server);
    }
    if (listener_ >= 0) ::close(listener_);
  }

  // 0 when the relay could not listen.
  std::uint16_t port = 0;

  // Keeps back whatever the server sends from now on.
  void hold() {
    std::lock_guard lock(mutex_);
    limit_ = passed_;
  }
  // Lets the server's first `bytes` through (counted over every connection), then
  // keeps the rest back.
  void hold_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }
  // Keeps back whatever the server sends from its first TLS record on (a handshake
  // record's first byte, which no FTP reply starts with): the client waits for the
  // server's hello.
  void hold_tls_hello() {
    std::lock_guard lock(mutex_);
    hold_tls_ = true;
  }
  // Lets the server's bytes through again from now on; what was kept back is lost.
  void release() {
    std::lock_guard lock(mutex_);
    hold_tls_ = false;
    limit_ = std::numeric_limits<std::uint64_t>::max();
  }
  std::uint64_t passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }
  std::uint64_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Connections that both sides have left.
  int ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Cuts every connection: a client left waiting sees its server go.
  void drop() {
    std::lock_guard lock(mutex_);
    for (Link& link : links_) {
      ::shutdown(link.client, SHUT_RDWR);
      ::shutdown(link.server, SHUT_RDWR);
    }
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::thread pumps[2];
    int stopped = 0;
  };

  static sockaddr_in loopback(std::uint16_t p) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(p);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in addr = loopback(server_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      Link& link = links_.emplace_back();
      link.client = client;
      link.server = server;
      link.pumps[0] = std::thread([this, &link] { pump(link, link.client, link.server, false); });
      link.pumps[1] = std::thread([this, &link] { pump(link, link.server, link.client, true); });
    }
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void pump(Link& link, int from, int to, bool from_server) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::size_t forward = static_cast<std::size_t>(got);
      if (from_server) {
        std::lock_guard lock(mutex_);
        if (hold_tls_ && static_cast<unsigned char>(buffer[0]) == 0x16) {
          hold_tls_ = false;
          limit_ = passed_;
        }
        forward = static_cast<std::size_t>(std::min<std::uint64_t>(forward, limit_ - std::min(limit_, passed_)));
        passed_ += forward;
        held_ += static_cast<std::uint64_t>(got) - forward;
      }
      if (forward > 0 && !send_all(to, buffer, forward)) break;
    }
    // One side gone ends the connection for both.
    std::lock_guard lock(mutex_);
    ::shutdown(link.client, SHUT_RDWR);
    ::shutdown(link.server, SHUT_RDWR);
    if (++link.stopped == 2) ++ended_;
  }

  std::uint16_t server_port_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<Link> links_;  // a list: the pumps hold references to their link
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t passed_ = 0;
  std::uint64_t held_ = 0;
  bool hold_tls_ = false;
  int ended_ = 0;
};

}  // namespace quillet::test
