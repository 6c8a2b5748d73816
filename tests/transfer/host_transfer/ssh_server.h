#pragma once
// A loopback OpenSSH server for one test: a fresh ed25519 host key, password
// logins for the test user that scripts/test creates, and the built-in SFTP server.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/never_stopped.h"
#include "lib/uuid.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/temp_dir.h"

namespace quillet::test {

inline constexpr const char* kSftpUser = "quillet-sftp";

// The test user has no fixed password: the first test program after a boot draws one,
// sets it (as root) and keeps it in a root-only file that the test programs running
// beside it read under a lock, so no known password ever stands on the machine.
inline const std::string& sftp_password() {
  static const std::string password = []() -> std::string {
    const int fd = ::open("/run/quillet-test-sftp-password", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    std::string out;
    if (::flock(fd, LOCK_EX) == 0) {
      char buf[128];
      const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.assign(buf, static_cast<std::size_t>(n));
      } else {
        std::string drawn = new_uuid_v4_hex();
        const std::string line = std::string(kSftpUser) + ":" + drawn;
        FILE* pipe = ::popen("chpasswd", "w");
        if (pipe != nullptr) {
          std::fputs(line.c_str(), pipe);
          if (::pclose(pipe) == 0 && ::pwrite(fd, drawn.data(), drawn.size(), 0) == static_cast<ssize_t>(drawn.size()))
            out = std::move(drawn);
        }
      }
    }
    ::close(fd);  // also drops the lock
    return out;
  }();
  return password;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits until something accepts connections on the loopback port.
inline bool wait_for_listener(std::uint16_t port) {
  platform::ResolvedAddresses resolved = platform::resolve_tcp("127.0.0.1", port);
  for (int i = 0; i < 100 && !resolved.addresses.empty(); ++i) {
    if (platform::connect_tcp(resolved.addresses.front(), std::chrono::seconds(1), never_stopped())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Spawns a server on a fresh free port until it is the one listening there. Another
// test program may take the port between the pick and the server's bind: the server
// then exits, and something else answers on the port, so "someone listens" alone
// would send the test to a stranger.
template <class Spawn>
std::optional<platform::ChildProcess> start_on_free_port(std::uint16_t& port, std::string& skip_reason,
                                                         const Spawn& spawn) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_loopback_port();
    Result<platform::ChildProcess> child = spawn(port);
    if (!child) {
      skip_reason = "the server did not start: " + child.error();
      return std::nullopt;
    }
    platform::ChildProcess server = std::move(child).value();
    const bool listening = wait_for_listener(port);
    Result<std::optional<int>> exited = server.try_wait();
    if (listening && exited && !exited.value().has_value()) return server;
    server.kill();
    static_cast<void>(server.wait());
  }
  skip_reason = "the server did not listen";
  return std::nullopt;
}

// Starts the server; `skip_reason` is set when the machine cannot run it.
class SshServer {
 public:
  SshServer() {
    const std::filesystem::path sshd = "/usr/sbin/sshd";
    const std::filesystem::path keygen = "/usr/bin/ssh-keygen";
    if (!std::filesystem::exists(sshd) || !std::filesystem::exists(keygen)) {
      skip_reason = "OpenSSH server is not installed";
      return;
    }
    if (::geteuid() != 0 || ::system("id quillet-sftp >/dev/null 2>&1") != 0) {
      skip_reason = "the SFTP test user quillet-sftp is missing (scripts/test creates it as root)";
      return;
    }
    if (sftp_password().empty()) {
      skip_reason = "chpasswd could not set the test user's password";
      return;
    }
    host_key_ = dir_ / "host_ed25519";
    platform::SpawnOptions quiet;
    auto gen = platform::ChildProcess::spawn(keygen, {"-q", "-t", "ed25519", "-N", "", "-f", host_key_.string()},
                                             quiet);
    if (!gen || gen.value().wait().value_or(1) != 0) {
      skip_reason = "ssh-keygen failed";
      return;
    }
    std::filesystem::create_directories("/run/sshd");
    server_ = start_on_free_port(port, skip_reason, [&](std::uint16_t p) {
      write_text(dir_ / "sshd_config",
                 "Port " + std::to_string(p) + "\nListenAddress 127.0.0.1\nHostKey " + host_key_.string() +
                     "\nPidFile " + (dir_ / "sshd.pid").string() +
                     "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                     "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers quillet-sftp\nStrictModes no\n"
                     "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n");
      platform::SpawnOptions options;
      options.stdout_mode = platform::Stdio::Null;
      options.stderr_mode = platform::Stdio::Null;
      return platform::ChildProcess::spawn(
          sshd, {"-D", "-E", log_path().string(), "-f", (dir_ / "sshd_config").string()}, options);
    });
  }

  // A second key the server does not have, as an OpenSSH SHA-256 fingerprint.
  std::string other_key() const { return std::string(43, 'A') + "="; }

  std::string skip_reason;
  std::uint16_t port = 0;

  // What the server said of its connections, for a test to read or show.
  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(log_path(), ec) ? read_text(log_path()) : std::string();
  }

 private:
  std::filesystem::path log_path() const { return dir_.path() / "sshd.log"; }
  TempDir dir_;
  std::filesystem::path host_key_;
  std::optional<platform::ChildProcess> server_;
};

}  // namespace quillet::test
