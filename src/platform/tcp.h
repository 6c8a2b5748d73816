#pragma once
// Blocking TCP client sockets with bounded connects and socket timeouts.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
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

}  // namespace quillet::platform
