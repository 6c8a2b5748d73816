#pragma once
// One loopback server of a transfer protocol for a test that drives the real
// program: vsftpd for "ftp", vsftpd speaking explicit TLS with a certificate of a
// test CA for "ftps-explicit", OpenSSH for "sftp"; uploads go to the folder "in" of
// the test user's home.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ftp_server.h"
#include "home_folder.h"
#include "lib/never_stopped.h"
#include "ssh_server.h"
#include "test_ca.h"
#include "transfer/host_transfer/session.h"

namespace quillet::test {

class LoopbackHost {
 public:
  // `ftp_config`: more vsftpd.conf lines (a rate limit, for one); SFTP has none.
  explicit LoopbackHost(std::string protocol, const std::string& ftp_config = {}) : protocol_(std::move(protocol)) {
    if (protocol_ == "sftp") {
      ssh_.emplace();
      skip_reason = ssh_->skip_reason;
      port = ssh_->port;
      if (skip_reason.empty()) {
        const models::HostTransferProfile probe{"probe", "Probe", models::TransferProtocol::Sftp, "localhost", port,
                                                "", std::nullopt};
        Result<std::string> key = transfer::host_transfer::learn_sftp_host_key(probe, never_stopped());
        if (key)
          host_key_ = std::move(key).value();
        else
          skip_reason = "the server's host key could not be learned: " + key.error();
      }
    } else {
      std::string config = ftp_config;
      if (protocol_ == "ftps-explicit") {
        ca_.emplace();
        if (!ca_->made) {
          skip_reason = "openssl could not make the test certificates";
          return;
        }
        config = ca_->vsftpd_config() + config;
      }
      ftp_.emplace(config);
      skip_reason = ftp_->skip_reason;
      port = ftp_->port;
    }
    if (!skip_reason.empty()) return;
    home.add("in");
    home.give_to_user();
  }

  std::string skip_reason;
  std::uint16_t port = 0;
  HomeFolder home;

  const std::string& protocol() const { return protocol_; }
  // The "profile" member of upsert_host_transfer_profile: this server's "in" folder,
  // its host key pinned for SFTP; `via_port` (a relay's in front of it) in place of
  // the server's own port.
  std::string profile_json(const std::string& id, const std::string& linked_account = {},
                           std::uint16_t via_port = 0) const {
    std::string json = R"({"id":")" + id + R"(","title":")" + id + R"(","protocol":")" + protocol_ +
                       R"(","host":"localhost","port":)" + std::to_string(via_port != 0 ? via_port : port) +
                       R"(,"remoteDirectory":")" +
                       home.name() + R"(/in")";
    if (host_key_) json += R"(,"hostKeySha256":")" + *host_key_ + "\"";
    if (!linked_account.empty()) json += R"(,"linkedAccountId":")" + linked_account + "\"";
    return json + "}";
  }
  const std::optional<std::string>& host_key() const { return host_key_; }
  // The test CA's certificate for FTPS (SSL_CERT_FILE), none for the others.
  std::optional<std::string> ca_file() const {
    if (!ca_) return std::nullopt;
    return (ca_->dir / "ca.pem").string();
  }
  // What the program needs besides its profile: trust in the test CA for FTPS.
  std::map<std::string, std::string> env() const {
    if (!ca_) return {};
    return {{"SSL_CERT_FILE", *ca_file()}};
  }
  // What the server logged: vsftpd's transfer and protocol log, or sshd's log.
  std::string log() const { return ftp_ ? ftp_->log() : ssh_ ? ssh_->log() : std::string(); }

  // The size of `name` in "in", none while it is not there.
  std::optional<std::uintmax_t> size_of(const std::string& name) const {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(home.path() / "in" / name, ec);
    if (ec) return std::nullopt;
    return size;
  }
  // The name of the first file that appears in "in", once it has some bytes.
  std::optional<std::string> first_upload() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "in", ec))
      if (entry.is_regular_file(ec) && entry.file_size(ec) > 0) return entry.path().filename().string();
    return std::nullopt;
  }
  // How long after `since` the file last grew, watched until it has not grown for
  // `quiet` or `bound` has passed (then the wait itself, to fail the caller's bound).
  std::chrono::milliseconds last_growth_after(const std::string& name, std::chrono::steady_clock::time_point since,
                                              std::chrono::milliseconds quiet = std::chrono::seconds(2),
                                              std::chrono::milliseconds bound = std::chrono::seconds(8)) const {
    using clock = std::chrono::steady_clock;
    std::optional<std::uintmax_t> size = size_of(name);
    clock::time_point grew = since;
    for (;;) {
      const clock::time_point now = clock::now();
      const std::optional<std::uintmax_t> seen = size_of(name);
      if (seen != size) {
        size = seen;
        grew = now;
      }
      if (now - grew >= quiet || now - since >= bound)
        return std::chrono::duration_cast<std::chrono::milliseconds>(grew - since);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string protocol_;
  std::optional<TestCa> ca_;
  std::optional<FtpServer> ftp_;
  std::optional<SshServer> ssh_;
  std::optional<std::string> host_key_;
};

// The protocol as a part of a test's name: "Ftp", "Ftps" or "Sftp".
inline std::string loopback_protocol_name(const ::testing::TestParamInfo<const char*>& info) {
  const std::string protocol = info.param;
  return protocol == "ftps-explicit" ? "Ftps" : protocol == "sftp" ? "Sftp" : "Ftp";
}

// A file of `size` bytes that takes no room on disk: a hole reads as zeros.
inline bool make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  write_text(path, "");
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

}  // namespace quillet::test
