#pragma once
// A loopback vsftpd for one test, logging in the SFTP test user with its password;
// a wrong password is refused at once (no login delay of vsftpd's or of PAM's).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "ssh_server.h"
#include "support/temp_dir.h"

namespace quillet::test {

class FtpServer {
 public:
  // `extra_config`: more vsftpd.conf lines (TLS settings, for one).
  explicit FtpServer(const std::string& extra_config = {}) {
    const std::filesystem::path vsftpd = "/usr/sbin/vsftpd";
    if (!std::filesystem::exists(vsftpd)) {
      skip_reason = "vsftpd is not installed";
      return;
    }
    if (::geteuid() != 0 || ::system("id quillet-sftp >/dev/null 2>&1") != 0) {
      skip_reason = "the test user quillet-sftp is missing (scripts/test creates it as root)";
      return;
    }
    // Its own PAM service: the test user's password with no pause after a wrong one.
    if (!std::filesystem::exists("/etc/pam.d/" + std::string(kPamService))) {
      skip_reason = "the PAM service " + std::string(kPamService) + " is missing (scripts/test installs it as root)";
      return;
    }
    if (sftp_password().empty()) {
      skip_reason = "chpasswd could not set the test user's password";
      return;
    }
    std::filesystem::create_directories("/var/run/vsftpd/empty");
    server_ = start_on_free_port(port, skip_reason, [&](std::uint16_t p) {
      write_text(dir_ / "vsftpd.conf",
                 "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(p) +
                     "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\n"
                     "pasv_enable=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
                     "pam_service_name=" + std::string(kPamService) +
                     "\ndelay_failed_login=0\nxferlog_enable=YES\nlog_ftp_protocol=YES\nuse_localtime=NO\n"
                     "vsftpd_log_file=" + log_path().string() + "\n" + extra_config);
      platform::SpawnOptions options;
      options.stdout_mode = platform::Stdio::Null;
      options.stderr_mode = platform::Stdio::Null;
      return platform::ChildProcess::spawn(vsftpd, {(dir_ / "vsftpd.conf").string()}, options);
    });
  }

  // Installed by scripts/test beside the test user.
  static constexpr const char* kPamService = "quillet-vsftpd";

  std::string skip_reason;
  std::uint16_t port = 0;

  // What the server said of the session, for a failing test to show.
  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(log_path(), ec) ? read_text(log_path()) : std::string();
  }

 private:
  std::filesystem::path log_path() const { return dir_.path() / "vsftpd.log"; }
  TempDir dir_;
  std::optional<platform::ChildProcess> server_;
};

}  // namespace quillet::test
