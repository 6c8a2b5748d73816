/*
 * Turns a host name into socket addresses, opens a connection with a time limit, and breaks
 * connections off on request. A caller resolves first, then tries addresses one at a time; the
 * connect runs non-blocking so that a deadline and a stop token can end it, and the finished
 * socket is switched back to blocking. For calls that take no stop token, SocketCut keeps a
 * mutex-guarded list of descriptors that its stop callback shuts down or resets. A descriptor must
 * be removed from that list before it is closed.
 */
#include "platform/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet::platform {

ResolvedAddresses resolve_tcp(const std::string& host, std::uint16_t port) {
  ResolvedAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    out.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, it->ai_addr, it->ai_addrlen);
    address.length = it->ai_addrlen;
    out.addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

UniqueFd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout, std::stop_token stop) {
  if (stop.stop_requested()) {
    errno = ECANCELED;
    return UniqueFd{};
  }
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return UniqueFd{};
    // A stop wakes the wait through this descriptor; a server that never answers
    // the connect would otherwise hold the caller for the whole time-out.
    UniqueFd wake;
    if (stop.stop_possible()) {
      wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return UniqueFd{};
    }
    // Declared after the wake descriptor, so it is destroyed first: its destructor waits for a
    // callback running on another thread, which therefore never writes to a closed descriptor.
    std::stop_callback on_stop(stop, [fd = wake.get()] {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (stop.stop_requested()) {
        errno = ECANCELED;
        return UniqueFd{};
      }
      // Rounds down to whole milliseconds: with 0.6 ms left the count is 0 and the connect ends as
      // timed out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return UniqueFd{};
      }
      pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      const int ready = ::poll(p, wake ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return UniqueFd{};
      // Time ran out or only the stop woke the poll; the checks at the top of the loop tell which.
      if (ready == 0 || p[0].revents == 0) continue;
      // A refused connect also wakes the poll, so readiness alone does not mean connected;
      // SO_ERROR holds the outcome.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return UniqueFd{};
      if (so_error != 0) {
        errno = so_error;
        return UniqueFd{};
      }
      break;
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd{};
  return fd;
}

bool set_socket_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. The kernel takes a zero timeval as no limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void reset_tcp_connection(int fd) {
  const linger abortive{1, 0};
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive));
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  static_cast<void>(::connect(fd, &unspecified, sizeof unspecified));
}

namespace {

void cut_socket(int fd, SocketCut::How how) {
  if (how == SocketCut::How::Reset)
    reset_tcp_connection(fd);
  else
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// If the stop has already fired, the callback runs inside this constructor.
SocketCut::SocketCut(std::stop_token stop) : on_stop_(std::move(stop), OnStop{this}) {}

void SocketCut::OnStop::operator()() const noexcept {
  // The flag and the walk share one lock with add(): a socket is either in the list already or
  // add() sees the flag and cuts it.
  std::lock_guard lock(self->mutex_);
  self->stopped_ = true;
  for (const auto& [fd, how] : self->sockets_) cut_socket(fd, how);
}

void SocketCut::add(int fd, How how) {
  std::lock_guard lock(mutex_);
  sockets_.emplace_back(fd, how);
  if (stopped_) cut_socket(fd, how);
}

void SocketCut::remove(int fd) {
  // Waits for a cut in progress, so the descriptor is no longer in use here on return.
  std::lock_guard lock(mutex_);
  std::erase_if(sockets_, [fd](const auto& socket) { return socket.first == fd; });
}

}  // namespace quillet::platform
