/*
 * Opens password-authenticated SFTP sessions to an upload host and runs folder listing, folder
 * creation and uploads over them. A session is built in a fixed order: connect, SSH handshake,
 * comparison of the server's key with the pinned one, login, SFTP channel, so that no password
 * leaves before the key matches. Each opened session keeps the stop token it was given, and a stop
 * shuts its socket; failures seen after that are mostly turned into the cancelled error by
 * checking the token. Streamed uploads pull chunks from UploadCopy, which also counts the bytes
 * and paces the progress reports.
 */
#include "transfer/host_transfer/session.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "transfer/host_transfer/folder_names.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/runtime.h"
#include "lib/text.h"

namespace quillet::transfer::host_transfer {
// Named rather than anonymous: SftpSession::Parts holds these types.
namespace ssh_link {

using models::TransferProtocol;

// The last argument 0 asks libssh2 for a pointer into the session's own buffer, so the text is
// copied here and never freed. Call it before any other libssh2 call on the session, which may
// replace the message.
std::string ssh_error_text(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session, &message, &length, 0);
  return message != nullptr ? std::string(message, static_cast<std::size_t>(std::max(length, 0)))
                            : std::string("unknown SSH error");
}

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};
using SessionPtr = std::unique_ptr<LIBSSH2_SESSION, SessionFree>;

// An open remote file is closed on every way out of its upload, a progress sink's
// exception too.
struct SftpFileClose {
  // The result of the close is lost here, so a successful upload releases the handle and closes it
  // by hand to see whether the server accepted the file.
  void operator()(LIBSSH2_SFTP_HANDLE* file) const { libssh2_sftp_close(file); }
};
using SftpFilePtr = std::unique_ptr<LIBSSH2_SFTP_HANDLE, SftpFileClose>;

// A handshaken SSH session on one connected socket, which a stop shuts for as long
// as the session lives: every wait of a session is one for the server on its
// socket, so whichever wait is running, or comes next, fails at once. The socket is
// declared first so that it outlives the cut and the session using it.
struct SshLink {
  platform::UniqueFd socket;
  // Held by pointer, so it keeps its address when the link is moved into Parts.
  std::unique_ptr<platform::SocketCut> cut;
  SessionPtr session;
};

// Takes over the socket. On failure the local link is torn down in reverse order of declaration:
// session, cut, then socket.
Result<SshLink> ssh_handshake(platform::UniqueFd socket, std::stop_token stop) {
  SshLink link{std::move(socket), std::make_unique<platform::SocketCut>(std::move(stop)),
               SessionPtr(libssh2_session_init())};
  // Registered before the handshake, the first step that waits for the server, so that a stop can
  // interrupt it.
  link.cut->add(link.socket.get(), platform::SocketCut::How::Shut);
  if (!link.session) return fail(host_transfer_stage_error("sftp-session", "cannot create an SSH session"));
  // In blocking mode the libssh2 calls wait by themselves, up to the timeout set next in
  // milliseconds; the code below relies on this and has no polling of its own.
  libssh2_session_set_blocking(link.session.get(), 1);
  libssh2_session_set_timeout(link.session.get(), static_cast<long>(kSshTimeout.count()));
  if (libssh2_session_handshake(link.session.get(), link.socket.get()) != 0)
    return fail(host_transfer_stage_error("sftp-handshake", ssh_error_text(link.session.get())));
  return link;
}

// The raw digest, not text: it can contain zero bytes, hence the explicit length of 32. It is
// copied because the buffer belongs to the session. None means that libssh2 has no such hash to
// give.
std::optional<std::string> server_key_hash(LIBSSH2_SESSION* session) {
  const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return std::nullopt;
  return std::string(hash, 32);
}

}  // namespace ssh_link
using namespace ssh_link;

// The stage names are compared whole, so "sftp-connect" and "sftp-authentication" give the plain
// failed code whatever their text says.
std::string host_transfer_stage_error(std::string_view stage, std::string_view text) {
  std::string detail = std::string(stage) + ": " + std::string(text);
  const bool busy = (stage == "connect" || stage == "authentication") && is_ftp_busy_error(detail);
  return coded_error(busy ? err::automationHostTransferBusy : err::automationHostTransferFailed, detail);
}

bool is_ftp_busy_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("[530]") != std::string::npos &&
         lower.find("maximum number of clients") != std::string::npos;
}

std::string to_check_error(std::string_view text) {
  const std::string failed = coded_error_code_only(err::automationHostTransferFailed);
  // The code must be the whole text or be followed by '|', so a longer code that merely begins the
  // same way is left alone. The tail is kept: "<failed>|sftp-mkdir: x" becomes "<check
  // failed>|sftp-mkdir: x". Other errors, such as a cancellation, pass through unchanged.
  if (text == failed || (text.starts_with(failed) && text.size() > failed.size() && text[failed.size()] == '|'))
    return coded_error_code_only(err::hostTransferCheckFailed) + std::string(text.substr(failed.size()));
  return std::string(text);
}

Status wait_cancellable(std::chrono::milliseconds duration, std::stop_token stop) {
  if (!cancellable_sleep(std::move(stop), duration)) return fail_bare(err::connector_cancelled);
  return {};
}

// An empty result is turned into an error, so a caller that gets a list has at least one address
// to try.
Result<std::vector<platform::SocketAddress>> resolve_host_transfer_addresses(
    const HostTransferTarget& target) {
  platform::ResolvedAddresses resolved = platform::resolve_tcp(target.profile.host, target.profile.port);
  if (!resolved.error.empty()) return fail_coded(err::automationHostTransferFailed, resolved.error);
  if (resolved.addresses.empty()) return fail_code_only(err::automationHostTransferFailed);
  return std::move(resolved.addresses);
}

// For a new profile, or the same protocol, host and port, the draft's key stands as it is. For
// another server, a key equal to the stored one is the old server's and is dropped, while a
// different one was given for the new server and stays. With K stored for a:22, a draft for b:22
// with K yields none, and one with L yields L.
std::optional<std::string> carry_host_key_on_update(const models::HostTransferProfile& draft,
                                                    const std::optional<models::HostTransferProfile>& stored) {
  if (draft.protocol != TransferProtocol::Sftp) return std::nullopt;
  const std::optional<std::string>& key = draft.host_key_sha256;
  if (!stored || (stored->protocol == TransferProtocol::Sftp && stored->host == draft.host &&
                  stored->port == draft.port))
    return key;
  if (!key) return std::nullopt;
  if (!stored->host_key_sha256) return key;
  if (*key == *stored->host_key_sha256) return std::nullopt;
  return key;
}

// ---------------------------------------------------------------------------
// SFTP

struct SftpSession::Parts {
  Parts(SshLink link, std::stop_token stop) : link(std::move(link)), stop(std::move(stop)) {}

  SshLink link;
  // Null until the channel is opened and again after close(), which keeps the destructor from
  // shutting it down twice.
  LIBSSH2_SFTP* sftp = nullptr;
  std::stop_token stop;

  // The link's cut is still there: a shutdown that waits for the server is cut too.
  ~Parts() {
    // Runs before the members are destroyed, while the SSH session that carries the channel still
    // exists.
    if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
  }
  // A step that failed because the stop shut the socket was cancelled.
  std::string unless_stopped(std::string error) const {
    // Only the token is looked at, so any failure reported after a stop counts as cancelled,
    // whatever its cause.
    return stop.stop_requested() ? std::string(err::connector_cancelled.text()) : std::move(error);
  }
  // The SSH message, with the server's SFTP status added when it is not 0: a status of 3 appends "
  // (SFTP status 3)".
  std::string sftp_text() const {
    const unsigned long code = sftp != nullptr ? libssh2_sftp_last_error(sftp) : 0;
    std::string text = ssh_error_text(link.session.get());
    if (code != 0) text += " (SFTP status " + std::to_string(code) + ")";
    return text;
  }
  std::string sftp_error(std::string_view what) const { return std::string(what) + ": " + sftp_text(); }
};

// The special members are defined here because destroying the unique_ptr needs the complete Parts,
// which the header only declares.
SftpSession::SftpSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
SftpSession::SftpSession(SftpSession&&) noexcept = default;
SftpSession& SftpSession::operator=(SftpSession&&) noexcept = default;
SftpSession::~SftpSession() = default;

// Does nothing on a session already closed or moved from. The order matters: the channel ends
// first, then the disconnect message goes out, and the reset frees the session and socket last.
// Afterwards the other methods report failure instead of touching libssh2.
void SftpSession::close(const char* reason) {
  if (!parts_) return;
  if (parts_->sftp != nullptr) {
    libssh2_sftp_shutdown(parts_->sftp);
    parts_->sftp = nullptr;
  }
  libssh2_session_disconnect_ex(parts_->link.session.get(), SSH_DISCONNECT_BY_APPLICATION,
                                reason, "");
  parts_.reset();
}

Result<std::vector<std::string>> SftpSession::list_folders(const std::string& path) {
  if (!parts_) return fail_coded(err::automationHostTransferFailed, "session closed");
  const std::string open_path = path.empty() ? "." : path;
  LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_opendir(parts_->sftp, open_path.c_str());
  if (dir == nullptr) return fail(parts_->unless_stopped(parts_->sftp_text()));
  std::vector<std::string> names;
  char name[1024];
  LIBSSH2_SFTP_ATTRIBUTES attrs;
  for (;;) {
    // Returns the length of the name, 0 at the end of the folder, or a negative error. An error
    // discards the names gathered so far, so a partial list is never returned.
    const int n = libssh2_sftp_readdir(dir, name, sizeof name, &attrs);
    if (n == 0) break;
    if (n < 0) {
      // The text is fetched before closedir, which talks to the server and could overwrite the
      // last error.
      std::string error = parts_->unless_stopped(parts_->sftp_text());
      libssh2_sftp_closedir(dir);
      return fail(std::move(error));
    }
    std::string entry(name, static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    // The permissions field is optional in SFTP; without it the kind of entry is unknown and the
    // entry is skipped.
    if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISDIR(attrs.permissions) &&
        is_valid_utf8(entry) && is_safe_folder_name(entry))
      names.push_back(std::move(entry));
  }
  libssh2_sftp_closedir(dir);
  sort_folder_names(names);
  return names;
}

bool SftpSession::is_directory(const std::string& path) {
  if (!parts_) return false;
  LIBSSH2_SFTP_ATTRIBUTES attrs;
  // The top four mode bits hold the file type, and 0x4000 is a folder: mode 040755 is 0x41ED,
  // which masks to 0x4000, while a regular file gives 0x8000.
  return libssh2_sftp_stat(parts_->sftp, path.c_str(), &attrs) == 0 &&
         (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && (attrs.permissions & 0xF000) == 0x4000;
}

// Creates first and looks afterwards, so a folder made by someone else in the meantime also counts
// as success. Only the last path component is created; the parent must exist.
Status SftpSession::make_folder(const std::string& path) {
  if (!parts_) return fail_coded(err::automationHostTransferFailed, "session closed");
  if (libssh2_sftp_mkdir(parts_->sftp, path.c_str(), 0755) == 0) return {};
  LIBSSH2_SFTP_ATTRIBUTES attrs;
  if (libssh2_sftp_stat(parts_->sftp, path.c_str(), &attrs) == 0 &&
      (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISDIR(attrs.permissions))
    return {};
  return fail(parts_->unless_stopped(host_transfer_stage_error("sftp-mkdir", parts_->sftp_error(path))));
}

// Opening with TRUNC empties an existing file at once, so a failure later on leaves a partial file
// at the path. Empty `bytes` gives an empty file.
Status SftpSession::upload(const std::string& path, std::string_view bytes) {
  if (!parts_) return fail_coded(err::automationHostTransferFailed, "session closed");
  LIBSSH2_SFTP_HANDLE* file = libssh2_sftp_open(parts_->sftp, path.c_str(),
                                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
  if (file == nullptr) return fail(host_transfer_stage_error("sftp-open", parts_->sftp_error(path)));
  while (!bytes.empty()) {
    // One call may take only part of the data: if 30,000 of 100,000 bytes are accepted, the next
    // round offers the remaining 70,000. Zero counts as failure, as the loop would otherwise make
    // no headway.
    const ssize_t written = libssh2_sftp_write(file, bytes.data(), bytes.size());
    if (written <= 0) {
      std::string error = host_transfer_stage_error("sftp-write", parts_->sftp_error(path));
      libssh2_sftp_close(file);
      return fail(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The close is checked because the server may report only then that the file could not be
  // stored.
  if (libssh2_sftp_close(file) != 0)
    return fail(host_transfer_stage_error("sftp-write", parts_->sftp_error(path)));
  return {};
}

Status SftpSession::upload_file(const std::string& path, UploadCopy& copy, TransferProgressSink& sink) {
  if (!parts_) return fail_coded(err::automationHostTransferFailed, "session closed");
  // Comes before the remote file is opened, so the sink hears of a start even when the open fails.
  sink.upload_started();
  SftpFilePtr file(libssh2_sftp_open(parts_->sftp, path.c_str(),
                                     LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644));
  if (file == nullptr)
    return fail(parts_->unless_stopped(host_transfer_stage_error("sftp-create", parts_->sftp_error(path))));
  std::vector<char> buffer(kUploadChunk, '\0');
  // The caller builds the error text before this runs, so closing the file here cannot change it.
  // A stop of either token, the copy's or the session's, replaces the text with the cancelled
  // error.
  auto abandon = [&](std::string error) -> Status {
    file.reset();
    return fail(copy.cancelled() ? std::string(err::connector_cancelled.text())
                                 : parts_->unless_stopped(std::move(error)));
  };
  for (;;) {
    Result<std::size_t> got = copy.read(buffer.data(), buffer.size());
    if (!got) return abandon(got.take_error().text);
    if (*got == 0) break;
    std::size_t done = 0;
    // Writes until the whole chunk is gone: after 100,000 of 262,144 bytes, the next call starts
    // at offset 100,000 with 162,144 left.
    while (done < *got) {
      const ssize_t written = libssh2_sftp_write(file.get(), buffer.data() + done, *got - done);
      // libssh2 expects the same data again after EAGAIN, and `done` has not moved, so the retry
      // repeats the call exactly. Once the copy is cancelled, the negative code falls through to
      // the next line and ends the upload.
      if (written == LIBSSH2_ERROR_EAGAIN && !copy.cancelled()) continue;
      if (written <= 0) return abandon(host_transfer_stage_error("write", parts_->sftp_error(path)));
      done += static_cast<std::size_t>(written);
    }
    // Counted per finished chunk, not per write, so progress moves in steps of up to kUploadChunk.
    copy.sent(*got);
  }
  // release() gives up ownership first; otherwise the deleter would close the handle a second
  // time.
  if (libssh2_sftp_close(file.release()) != 0)
    return fail(parts_->unless_stopped(host_transfer_stage_error("sftp-close", parts_->sftp_error(path))));
  return {};
}

// Neither the descriptor nor the sink is owned: both must outlive the copy. Setting the last
// report 500 ms back makes the first sent() report at once.
UploadCopy::UploadCopy(int fd, std::uint64_t total, std::stop_token stop, TransferProgressSink& sink)
    : fd_(fd),
      total_(total),
      stop_(std::move(stop)),
      sink_(sink),
      last_report_(std::chrono::steady_clock::now() - std::chrono::milliseconds(500)) {}

// `capacity` must not be 0, since a read of 0 bytes is taken for the end of the file. at_end_ is
// set only by the read that returns 0, not by the one that delivers the last bytes.
Result<std::size_t> UploadCopy::read(char* buffer, std::size_t capacity) {
  if (stop_.stop_requested()) return fail_bare(err::connector_cancelled);
  capacity = std::min(capacity, kUploadChunk);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0) {
      if (got == 0) at_end_ = true;
      return static_cast<std::size_t>(got);
    }
    // EINTR means that a signal arrived before any data was read, so the read is simply repeated.
    if (errno != EINTR) return fail(host_transfer_stage_error("read", io_error_to_string(errno)));
  }
}

void UploadCopy::sent(std::size_t count) {
  // The count stops at UINT64_MAX instead of wrapping round to a small number.
  const std::uint64_t room = UINT64_MAX - sent_;
  sent_ += std::min<std::uint64_t>(room, count);
  const auto now = std::chrono::steady_clock::now();
  // With a total of 600,000 the counts are 262,144, 524,288 and 600,000; the last equals the total
  // and is reported even if the previous report was a moment ago.
  if (now - last_report_ >= std::chrono::milliseconds(500) || sent_ == total_) {
    sink_.transfer_progress(sent_, total_);
    last_report_ = now;
  }
}

// Needs no login: the key is known once the handshake is done. The first address that accepts a
// connection is used, and a failed handshake there is final, with no move to the next address.
Result<std::string> learn_sftp_host_key(const models::HostTransferProfile& profile, std::stop_token stop) {
  platform::ResolvedAddresses resolved = platform::resolve_tcp(profile.host, profile.port);
  if (!resolved.error.empty()) return fail_coded(err::automationHostTransferFailed, resolved.error);
  platform::UniqueFd socket;
  // Stays as the reported text when the lookup gives neither an error nor an address, as the loop
  // then does not run.
  std::string last_error = "host did not resolve";
  for (const platform::SocketAddress& address : resolved.addresses) {
    socket = platform::connect_tcp(address, kConnectTimeout, stop);
    if (socket) break;
    if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
    last_error = io_error_to_string(errno);
  }
  if (!socket) return fail(host_transfer_stage_error("sftp-connect", last_error));
  Result<SshLink> link = ssh_handshake(std::move(socket), stop);
  // Checked before the link's own error, because a stop shuts the socket and the handshake then
  // fails with a misleading text.
  if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
  if (!link) return link.take_error();
  const std::optional<std::string> hash = server_key_hash(link->session.get());
  if (!hash) return fail(host_transfer_stage_error("sftp-host-key", "server did not provide a key"));
  return base64_encode(*hash);
}

namespace {

// One try at one address, from connecting to the open SFTP channel. Retrying, and turning a
// failure caused by a stop into the cancelled error, is left to open_sftp_session.
Result<SftpSession> open_sftp_at(const HostTransferTarget& target, const platform::SocketAddress& address,
                                 std::chrono::seconds io_timeout, std::stop_token stop) {
  platform::UniqueFd socket = platform::connect_tcp(address, kConnectTimeout, stop);
  if (!socket) return fail(host_transfer_stage_error("sftp-connect", io_error_to_string(errno)));
  if (!platform::set_socket_timeouts(socket.get(), io_timeout))
    return fail(coded_error_io(err::automationHostTransferFailed, errno));
  // From here to the session's end a stop shuts the socket: the handshake, the
  // login and every step after them fail at once instead of waiting for the server.
  SshLink link = QTRY(ssh_handshake(std::move(socket), stop));
  const std::optional<std::string> expected =
      target.profile.host_key_sha256 ? base64_decode(*target.profile.host_key_sha256) : std::nullopt;
  // A missing key and one that is not valid Base64 both end here, so an SFTP profile must have its
  // key stored before a session can be opened.
  if (!expected) return fail_code_only(err::automationHostTransferInvalid);
  const std::optional<std::string> actual = server_key_hash(link.session.get());
  if (!actual) return fail(host_transfer_stage_error("sftp-host-key", "server did not provide a key"));
  // The password goes only to the server whose key was pinned.
  if (*actual != *expected)
    return fail(host_transfer_stage_error("sftp-host-key", "unexpected key for " + target.profile.host));
  LIBSSH2_SESSION* session = link.session.get();
  // No password-change callback is passed, so a server that demands a new password makes the login
  // fail.
  if (libssh2_userauth_password_ex(session, target.username.data(),
                                   static_cast<unsigned>(target.username.size()), target.password.data(),
                                   static_cast<unsigned>(target.password.size()), nullptr) != 0)
    return fail(host_transfer_stage_error("sftp-authentication", ssh_error_text(session)));
  if (libssh2_userauth_authenticated(session) == 0)
    return fail(host_transfer_stage_error("sftp-authentication", "server did not confirm authentication"));
  // Parts owns the link before the channel is opened: if that fails, its destructor finds sftp
  // null, skips the shutdown and just releases the session and socket.
  auto parts = std::make_unique<SftpSession::Parts>(std::move(link), std::move(stop));
  parts->sftp = libssh2_sftp_init(parts->link.session.get());
  if (parts->sftp == nullptr)
    return fail(host_transfer_stage_error("sftp-subsystem", ssh_error_text(parts->link.session.get())));
  return SftpSession(std::move(parts));
}

}  // namespace

// The name is looked up once, and each attempt goes through the same addresses in order. Two
// addresses that keep failing mean six tries; the error returned is the one from the last try.
Result<SftpSession> open_sftp_session(const HostTransferTarget& target, std::stop_token stop,
                                      const OpenTiming& timing) {
  std::vector<platform::SocketAddress> addresses = QTRY(resolve_host_transfer_addresses(target));
  std::string last_error = coded_error_code_only(err::automationHostTransferFailed);
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
    for (const platform::SocketAddress& address : addresses) {
      Result<SftpSession> session = open_sftp_at(target, address, timing.io_timeout, stop);
      if (session) return session;
      // Must precede the use of the error, which after a stop would only describe the shut socket.
      if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
      last_error = session.take_error().text;
    }
    if (attempt == kOpenAttempts) break;
    // Waits 500 ms after the first round and 1,000 ms after the second; the check above leaves out
    // a wait after the last. A stop during the wait makes it fail, and QTRY returns that error.
    const std::chrono::milliseconds wait(500 * attempt);
    QTRY(timing.wait ? timing.wait(wait, stop) : wait_cancellable(wait, stop));
  }
  return fail(std::move(last_error));
}

}  // namespace quillet::transfer::host_transfer
