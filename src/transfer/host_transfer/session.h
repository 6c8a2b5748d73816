#pragma once
// Logged-in sessions with an agency's upload host and the error texts every
// host-transfer step shares. Everything here blocks: callers run it on the
// blocking pool or a transfer thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "models/host_transfer/host_transfer_profile.h"
#include "platform/tcp.h"

namespace quillet::transfer::host_transfer {

// A normalised profile and the login to use with it.
struct HostTransferTarget {
  models::HostTransferProfile profile;
  std::string username;
  std::string password;
};

inline constexpr std::chrono::seconds kConnectTimeout{20};
inline constexpr std::chrono::seconds kIoTimeout{120};
inline constexpr std::chrono::milliseconds kSshTimeout{120'000};
inline constexpr int kOpenAttempts = 3;

// "quillet:<code>|<stage>: <text>"; busy only for "connect" and "authentication".
std::string host_transfer_stage_error(std::string_view stage, std::string_view text);
// The reply of a full FTP server: "[530]" and "maximum number of clients", any case.
bool is_ftp_busy_error(std::string_view text);
// A failed transfer step as the result of a connection check.
std::string to_check_error(std::string_view text);
// Sleeps for the duration; fails with the bare "connector_cancelled" as soon as the
// token is stopped (at once when it already is).
Status wait_cancellable(std::chrono::milliseconds duration, std::stop_token stop);

// Where an upload reports that it has begun and how far it has got.
class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  virtual void upload_started() = 0;
  virtual void transfer_progress(std::uint64_t sent, std::uint64_t total) = 0;
};

inline constexpr std::size_t kUploadChunk = 262'144;

// Feeds one local file to an upload in chunks: checks the stop token before each
// chunk and reports progress at most twice a second, plus when the last byte has
// gone.
class UploadCopy {
 public:
  UploadCopy(int fd, std::uint64_t total, std::stop_token stop, TransferProgressSink& sink);
  // Reads up to `capacity` bytes into `buffer`; 0 is the end of the file. Fails with
  // the bare "connector_cancelled" or the "read" stage error.
  Result<std::size_t> read(char* buffer, std::size_t capacity);
  // Counts bytes that went to the server and reports when due.
  void sent(std::size_t count);
  std::uint64_t bytes() const { return sent_; }
  bool at_end() const { return at_end_; }
  bool cancelled() const { return stop_.stop_requested(); }

 private:
  int fd_;
  std::uint64_t total_;
  std::stop_token stop_;
  TransferProgressSink& sink_;
  std::uint64_t sent_ = 0;
  bool at_end_ = false;
  std::chrono::steady_clock::time_point last_report_;
};

// How an opener waits between attempts and how long a connection may stay silent.
// An empty `wait` is the real one, wait_cancellable; tests pass one that returns at
// once.
struct OpenTiming {
  std::function<Status(std::chrono::milliseconds, std::stop_token)> wait;
  std::chrono::seconds io_timeout = kIoTimeout;
};

Result<std::vector<platform::SocketAddress>> resolve_host_transfer_addresses(
    const HostTransferTarget& target);

// The key to verify an SFTP draft against when it replaces `stored` (same id):
// a key taken over to another protocol, host or port is dropped so that the new
// server's key is learned afresh.
std::optional<std::string> carry_host_key_on_update(const models::HostTransferProfile& draft,
                                                    const std::optional<models::HostTransferProfile>& stored);

// Authenticated SSH session with its SFTP channel. Dropping it closes the socket
// without a goodbye; close() ends it politely. The stop token it was opened with
// cuts every step that waits for the server, for as long as the session lives: the
// step then fails at once, with the bare "connector_cancelled" where it reports
// errors.
class SftpSession {
 public:
  struct Parts;
  explicit SftpSession(std::unique_ptr<Parts> parts);
  SftpSession(SftpSession&&) noexcept;
  SftpSession& operator=(SftpSession&&) noexcept;
  ~SftpSession();

  void close(const char* reason = "Quillet connection check");
  // Safe folder names directly under `path` (relative to the login folder; "." when
  // empty), sorted. A failure is the SSH library's text, uncoded.
  Result<std::vector<std::string>> list_folders(const std::string& path);
  // Whether `path` exists and is a folder (links followed); errors count as no.
  bool is_directory(const std::string& path);
  // Creates one folder; an existing folder is fine.
  Status make_folder(const std::string& path);
  // Writes `bytes` to `path`, replacing any file there.
  Status upload(const std::string& path, std::string_view bytes);
  // Streams the copy's file to `path` (mode 0644, replacing any file there) after
  // telling the sink the upload has started. Stage errors "sftp-create", "read",
  // "write", "sftp-close"; the bare "connector_cancelled" once the copy's token (the
  // session's) is stopped.
  Status upload_file(const std::string& path, UploadCopy& copy, TransferProgressSink& sink);

 private:
  std::unique_ptr<Parts> parts_;
};

// The SHA-256 digest of the server's host key in Base64 (44 characters). A stop
// cuts the connect and the handshake short: the bare "connector_cancelled".
Result<std::string> learn_sftp_host_key(const models::HostTransferProfile& profile, std::stop_token stop);
// A stop cuts the handshake and the login short, as it does the waits between
// attempts and then every step of the session; the result is then the bare
// "connector_cancelled".
Result<SftpSession> open_sftp_session(const HostTransferTarget& target, std::stop_token stop,
                                      const OpenTiming& timing = {});

}  // namespace quillet::transfer::host_transfer
