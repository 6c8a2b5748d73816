#pragma once
// Blocking TCP client sockets with bounded connects and socket timeouts.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace quillet::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The resolver's addresses for a host name or literal in its own order; on failure
// `error` holds the resolver's text and the list is empty.
struct ResolvedAddresses {
  std::vector<SocketAddress> addresses;
  std::string error;
};
ResolvedAddresses resolve_tcp(const std::string& host, std::uint16_t port);

// A connected blocking socket, or -1 with errno describing the failure
// (ETIMEDOUT when the connect took longer than `timeout`, ECANCELED once `stop`
// fired: a stop ends the wait for the server at once).
UniqueFd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout, std::stop_token stop);

// Read and write timeouts on a connected socket; false with errno on failure.
bool set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Resets a TCP connection now: the peer's next read fails instead of ending the
// stream. Dissolving the connection (a connect to AF_UNSPEC) leaves the descriptor
// to its owner, who still closes it; nothing written to it afterwards, such as the
// closing alert of a TLS session, reaches the peer. A wait on it in another thread
// wakes with the error.
void reset_tcp_connection(int fd);

// The sockets a stop cuts while they are held here. A library that waits on its
// sockets inside calls no stop can reach (a blocking TLS or SSH handshake, say)
// fails at once when the socket goes. `Shut` ends the connection both ways; `Reset`
// breaks it (reset_tcp_connection), for a peer that must not take the end for a
// complete stream. A socket added after the stop is cut at once; a removed one is
// never touched again, so it may be closed (and its number reused) afterwards.
class SocketCut {
 public:
  enum class How { Shut, Reset };
  explicit SocketCut(std::stop_token stop);
  SocketCut(const SocketCut&) = delete;
  SocketCut& operator=(const SocketCut&) = delete;

  void add(int fd, How how);
  void remove(int fd);

 private:
  struct OnStop {
    SocketCut* self;
    void operator()() const noexcept;
  };
  std::mutex mutex_;
  std::vector<std::pair<int, How>> sockets_;  // guarded by mutex_
  bool stopped_ = false;                      // guarded by mutex_
  // Last: it may run as soon as it is made, and is gone before the rest.
  std::stop_callback<OnStop> on_stop_;
};

}  // namespace quillet::platform
