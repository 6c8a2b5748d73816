#include "platform/single_instance.h"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <system_error>
#include <thread>

#include "lib/errors.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "platform/unique_fd.h"

namespace quillet::platform {

namespace {

constexpr ErrorCode kErrorCode = err::singleInstance;
// A later instance may find the name taken while the owner has not yet started
// listening, or is just going away: it tries again this often.
constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kRetryPause{20};
// How long the listener waits for the byte of a connection that sent none yet.
constexpr int kSignalByteTimeoutMs = 1000;

Error os_error(int err) { return Error{coded_error_io(kErrorCode, err)}; }

struct UnixSocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

Result<UnixSocketAddress> abstract_address(std::string_view name) {
  UnixSocketAddress a;
  a.addr.sun_family = AF_UNIX;
  // Leading NUL: the abstract namespace; the name is not NUL-terminated.
  if (name.size() + 1 > sizeof(a.addr.sun_path)) return os_error(ENAMETOOLONG);
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

struct FocusListener::State {
  std::string name;
  UniqueFd listen_fd;
  UniqueFd wake_fd;  // eventfd: written once a stop is asked for
  std::function<void()> on_focus;
  std::jthread thread;

  // One connection: a signal when it delivers a byte in time.
  bool receive_signal(int conn) {
    if (!peer_is_same_user(conn)) return false;
    pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, kSignalByteTimeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents) return false;
      char byte;
      ssize_t r = ::recv(conn, &byte, 1, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return r == 1;
    }
  }

  void run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "instance-focus");
    // The stop wakes every wait of this thread through the eventfd, which stays readable.
    const std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
    });
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "instance-focus: %s\n", io_error_to_string(errno).c_str());
        return;
      }
      if (stop.stop_requested() || fds[1].revents) return;
      if (!fds[0].revents) continue;
      UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        // Out of descriptors or memory: pause instead of spinning on a ready socket
        // (a stop ends the pause).
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd pause = {wake_fd.get(), POLLIN, 0};
          ::poll(&pause, 1, 100);
        }
        continue;
      }
      if (!receive_signal(conn.get()) || stop.stop_requested()) continue;
      try {
        if (on_focus) on_focus();
      } catch (...) {
        // The callback only queues work for the window; a failure there is dropped.
      }
    }
  }
};

FocusListener::FocusListener(std::unique_ptr<State> state) : s_(std::move(state)) {}

FocusListener::~FocusListener() { stop(); }

void FocusListener::stop() {
  if (!s_ || !s_->thread.joinable()) return;
  s_->thread.request_stop();
  s_->thread.join();
  s_->listen_fd.reset();
}

const std::string& FocusListener::name() const { return s_->name; }

std::string profile_focus_key(const std::filesystem::path& profile_dir) {
  std::string resolved = profile_dir.native();
  if (char* real = ::realpath(profile_dir.c_str(), nullptr)) {
    resolved = real;
    ::free(real);
  }
  return utf8_lossy(resolved);
}

std::string focus_event_name(const std::filesystem::path& profile_dir) {
  return "Local\\Quillet.Profile." + sha256_hex(profile_focus_key(profile_dir)) + ".Focus";
}

Result<FocusOutcome> signal_or_create_focus_socket(std::string_view name,
                                                   std::function<void()> on_focus) {
  const UnixSocketAddress address = QTRY(abstract_address(name));
  const auto* addr = reinterpret_cast<const sockaddr*>(&address.addr);
  int last_error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) std::this_thread::sleep_for(kRetryPause);

    UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listen_fd) return os_error(errno);
    if (::bind(listen_fd.get(), addr, address.size) == 0) {
      if (::listen(listen_fd.get(), 16) != 0) return os_error(errno);
      auto state = std::make_unique<FocusListener::State>();
      state->name = std::string(name);
      state->listen_fd = std::move(listen_fd);
      state->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!state->wake_fd) return os_error(errno);
      state->on_focus = std::move(on_focus);
      try {
        state->thread = std::jthread([s = state.get()](std::stop_token stop) { s->run(std::move(stop)); });
      } catch (const std::system_error& e) {
        return os_error(e.code().value());
      }
      FocusOutcome outcome;
      outcome.result = FocusResult::Created;
      outcome.listener = std::make_unique<FocusListener>(std::move(state));
      return outcome;
    }
    if (errno != EADDRINUSE) return os_error(errno);

    // Taken: abstract names die with their owner, so someone is alive to signal.
    UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return os_error(errno);
    if (::connect(conn.get(), addr, address.size) != 0) {
      // Refused: the owner is between bind and listen, or just went away.
      // Busy: its queue is full. Both pass; try again.
      last_error = errno;
      if (last_error == ECONNREFUSED || last_error == EAGAIN || last_error == EINTR) continue;
      return os_error(last_error);
    }
    // Abstract sockets are shared by every user of the machine: a name held by
    // another user's process is not our instance, and must not make us exit.
    if (!peer_is_same_user(conn.get())) return os_error(EACCES);
    const char byte = 1;
    ssize_t sent;
    do {
      sent = ::send(conn.get(), &byte, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
      // The owner went away between our connect and our byte: try again.
      last_error = errno;
      if (last_error == EPIPE || last_error == ECONNRESET) continue;
      return os_error(last_error);
    }
    FocusOutcome outcome;
    outcome.result = FocusResult::Signalled;
    return outcome;
  }
  return os_error(last_error ? last_error : EADDRINUSE);
}

Result<FocusOutcome> signal_or_create_focus_event(const std::filesystem::path& profile_dir,
                                                  std::function<void()> on_focus) {
  return signal_or_create_focus_socket(focus_event_name(profile_dir), std::move(on_focus));
}

}  // namespace quillet::platform
