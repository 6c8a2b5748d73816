#include "transfer/host_transfer/ftp_session.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/errors.h"
#include "lib/http.h"

namespace quillet::transfer::host_transfer {
namespace {

bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string numeric_host(const platform::SocketAddress& address) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, text, sizeof text,
                    nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return address.storage.ss_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Ends the sending side of a socket, then reads and drops what the peer still sends
// until it closes too or until `limit`. The session's cut wakes the wait on a stop.
void linger_until_peer_closes(curl_socket_t fd, std::chrono::milliseconds limit) {
  ::shutdown(fd, SHUT_WR);
  char discard[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd wait{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) break;
    if (::recv(fd, discard, sizeof discard, 0) <= 0) break;
  }
}

}  // namespace

struct FtpSession::Parts {
  // The handle runs on a multi handle of its own, which keeps the logged-in control
  // connection between the steps and whose wait a stop can wake.
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  std::stop_token stop;
  curl_slist* resolve = nullptr;
  curl_slist* quote = nullptr;
  std::string base_url;  // "ftp://host:port/"
  bool tls = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The protocol log: the last command sent and the reply to it as received.
  std::string last_command;
  std::string reply;
  bool reply_complete = false;
  std::string body;
  // Set while a store runs: STOR going out starts the upload.
  TransferProgressSink* store_sink = nullptr;
  bool store_sent = false;
  bool store_accepted = false;
  UploadCopy* copy = nullptr;
  std::string copy_error;
  std::chrono::seconds io_timeout{0};
  // The control connection's socket while it is open, and the data connection's.
  curl_socket_t control = CURL_SOCKET_BAD;
  curl_socket_t data = CURL_SOCKET_BAD;
  // Every socket curl opened for the session, from its open to its close: curl does
  // the TLS handshakes of both connections inside one call that no stop reaches,
  // waiting for the server's hello until its connect limit, so a stop ends them by
  // cutting the sockets. The data connection is reset, not shut: a store cut short
  // must read broken to the server, not complete.
  platform::SocketCut cut;

  explicit Parts(std::stop_token token) : stop(token), cut(std::move(token)) {}
  // Letting go of the connection sends QUIT and waits for the answer, unless a stop
  // (before or meanwhile) has shut the control connection.
  ~Parts() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(resolve);
    curl_slist_free_all(quote);
  }

  bool stopping() const { return stop.stop_requested() || (copy != nullptr && copy->cancelled()); }
  // A store that will not reach the end of its file: its data connection is reset
  // before curl closes it, so that the server sees a broken upload.
  void cut_store() {
    if (data != CURL_SOCKET_BAD && copy != nullptr && !copy->at_end()) platform::reset_tcp_connection(data);
  }

  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* self = static_cast<Parts*>(user);
    std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT) {
      const std::size_t end = text.find_first_of(" \r\n");
      self->last_command = std::string(text.substr(0, end));
      self->reply.clear();
      self->reply_complete = false;
      if (self->last_command == "STOR" && self->store_sink != nullptr && !self->store_sent) {
        self->store_sent = true;
        self->store_sink->upload_started();
      }
    } else if (type == CURLINFO_HEADER_IN) {
      if (self->reply_complete) {
        self->reply.clear();
        self->reply_complete = false;
      }
      self->reply.append(text);
      // A reply ends with a line "NNN " (or a bare "NNN").
      if (text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
          std::isdigit(static_cast<unsigned char>(text[1])) && std::isdigit(static_cast<unsigned char>(text[2])) &&
          (text.size() == 3 || text[3] != '-'))
        self->reply_complete = true;
      if (self->reply_complete && self->store_sent && self->last_command == "STOR" && text[0] == '1')
        self->store_accepted = true;
    } else if (type == CURLINFO_DATA_OUT && self->copy != nullptr) {
      // Counted once the bytes went out on the data connection.
      self->copy->sent(size);
    }
    return 0;
  }
  // Of the sockets of a session the first is the control connection's; any other
  // opened while it is open is a data connection's. The copy counts a chunk as sent
  // once the kernel took it, and looks for a stop before the next one: a send buffer
  // of one chunk keeps both within about a chunk of what the server has received,
  // where the kernel's own sizing lets megabytes wait in it.
  static int on_socket_made(void* user, curl_socket_t fd, curlsocktype) {
    auto* self = static_cast<Parts*>(user);
    if (self->control == CURL_SOCKET_BAD) {
      self->control = fd;
      self->cut.add(fd, platform::SocketCut::How::Shut);
      return CURL_SOCKOPT_OK;
    }
    self->data = fd;
    self->cut.add(fd, platform::SocketCut::How::Reset);
    const int buffer = static_cast<int>(kUploadChunk);
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer));
    return CURL_SOCKOPT_OK;
  }
  // Closing a socket that still receives data makes the kernel answer with a reset,
  // and a reset throws away what the server has not read yet: an upload whose tail
  // still sits in the server's buffers fails with "426 Failure reading network
  // stream". A TLS server writes after the last bytes of an upload (session tickets,
  // its closing alert), so the data connection of a store that sent its whole file is
  // closed only once the server has closed it, which it does after reading
  // everything. The data connection of a store that did not is reset instead: an
  // orderly end would tell the server that the part it got is the whole file.
  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* self = static_cast<Parts*>(user);
    if (fd == self->control) {
      self->control = CURL_SOCKET_BAD;
    } else if (fd == self->data) {
      self->data = CURL_SOCKET_BAD;
      if (self->copy != nullptr && !self->copy->at_end())
        platform::reset_tcp_connection(fd);
      else if (self->copy != nullptr && self->store_accepted) {
        // The whole file is with the server: a stop now only ends the wait for its
        // close, and must not reset what it has still to read.
        self->cut.remove(fd);
        self->cut.add(fd, platform::SocketCut::How::Shut);
        linger_until_peer_closes(fd, self->io_timeout);
      }
    }
    self->cut.remove(fd);
    return ::close(fd);
  }
  // Called by curl while it works and while it waits: the store is broken off at
  // once when the session or the copy is stopped.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Parts*>(user);
    if (!self->stopping()) return 0;
    self->cut_store();
    return 1;
  }
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Parts*>(user);
    Result<std::size_t> got = self->copy->read(buffer, size * count);
    if (!got) {
      self->copy_error = got.take_error().text;
      self->cut_store();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Parts*>(user)->body.append(data, size * count);
    return size * count;
  }

  // The stage the control connection was in when the open failed.
  std::string open_stage() const {
    if (last_command.empty()) return "connect";
    if (last_command == "AUTH" || last_command == "PBSZ" || last_command == "PROT") return "tls";
    if (last_command == "USER" || last_command == "PASS" || last_command == "PWD") return "authentication";
    if (last_command == "TYPE") return "binary";
    return "connect";
  }

  // The client text of a failed perform.
  std::string failure_text(CURLcode code) const {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_OPERATION_TIMEDOUT:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return "Connection error: " + (os_errno != 0 ? io_error_to_string(static_cast<int>(os_errno)) : detail);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
        return "Secure error: " + detail;
      case CURLE_FTP_WEIRD_PASV_REPLY:
      case CURLE_FTP_WEIRD_227_FORMAT:
        return "Invalid address: " + trimmed_reply();
      default:
        break;
    }
    if (reply_complete && reply.size() >= 3) return "Invalid response: [" + reply.substr(0, 3) + "] " + trimmed_reply();
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_FTP_WEIRD_SERVER_REPLY)
      return "Response contains an invalid syntax";
    return "Connection error: " + detail;
  }
  std::string trimmed_reply() const {
    std::string out = reply.size() > 4 ? reply.substr(4) : std::string();
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
  }

  // The URL of a folder relative to the login folder, each segment escaped.
  std::string folder_url(std::string_view path) const {
    std::string url = base_url;
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view segment = path.substr(0, slash);
      char* escaped = curl_easy_escape(curl, segment.data(), static_cast<int>(segment.size()));
      url += escaped;
      url += '/';
      curl_free(escaped);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return url;
  }

  // One step on the handle. A stop wakes the wait for the sockets and ends the step
  // where it is, whatever curl is waiting for (its progress callback is not called
  // in every wait).
  CURLcode perform(const std::string& url) {
    errbuf[0] = '\0';
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_FAILED_INIT;
    {
      std::stop_callback wake(stop, [waiting = multi] { curl_multi_wakeup(waiting); });
      for (;;) {
        if (stopping()) {
          cut_store();
          code = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running == 0) {
          code = finished();
          break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
    }
    // Taken off while it still runs, the step ends there and its connections close.
    curl_multi_remove_handle(multi, curl);
    return code;
  }
  CURLcode finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    return CURLE_FAILED_INIT;
  }
};

FtpSession::FtpSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
FtpSession::FtpSession(FtpSession&&) noexcept = default;
FtpSession& FtpSession::operator=(FtpSession&&) noexcept = default;
FtpSession::~FtpSession() = default;

void FtpSession::close() {
  // libcurl sends QUIT when it lets go of the connection.
  parts_.reset();
}

bool FtpSession::change_directory(const std::string& path) {
  if (!parts_) return false;
  CURL* curl = parts_->curl;
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  const CURLcode code = parts_->perform(parts_->folder_url(path));
  return code == CURLE_OK && parts_->last_command == "CWD" && parts_->reply.starts_with("250");
}

Status FtpSession::store(const std::string& target, UploadCopy& copy, TransferProgressSink& sink) {
  if (!parts_) return fail_coded(err::automationHostTransferFailed, "session closed");
  Parts& p = *parts_;
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  char* escaped = curl_easy_escape(p.curl, name.data(), static_cast<int>(name.size()));
  const std::string url = p.folder_url(folder) + escaped;
  curl_free(escaped);
  CURL* curl = p.curl;
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadChunk));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Parts::on_read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &p);
  p.store_sink = &sink;
  p.copy = &copy;
  p.store_sent = false;
  p.store_accepted = false;
  p.copy_error.clear();
  const CURLcode code = p.perform(url);
  p.store_sink = nullptr;
  p.copy = nullptr;
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
  if (code == CURLE_OK) return {};
  if (p.stop.stop_requested() || copy.cancelled()) return fail_bare(err::connector_cancelled);
  if (!p.copy_error.empty()) return fail(std::move(p.copy_error));
  const std::string text = p.failure_text(code);
  if (!p.store_sent) {
    if (p.last_command == "CWD") return fail(host_transfer_stage_error("cwd-before-store", text));
    return fail(host_transfer_stage_error("store", text));
  }
  if (!p.store_accepted) {
    const bool rejected = p.reply_complete && p.reply.size() >= 3 && p.reply[0] >= '4' && p.reply[0] <= '9';
    return fail(host_transfer_stage_error(rejected ? "store-rejected" : "store", text));
  }
  if (!copy.at_end()) return fail(host_transfer_stage_error("write", text));
  if (code == CURLE_SSL_SHUTDOWN_FAILED) return fail(host_transfer_stage_error("tls-close", text));
  return fail(host_transfer_stage_error("finalize", text));
}

Result<FtpSession::Listing> FtpSession::list(const std::string& path, std::string_view command, bool* entered) {
  if (!parts_) return fail("Connection error: session closed");
  const std::string url = parts_->folder_url(path);
  CURL* curl = parts_->curl;
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_QUOTE, nullptr);
  const std::string request(command);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.c_str());
  const CURLcode code = parts_->perform(url);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (entered != nullptr) *entered = !(code != CURLE_OK && parts_->last_command == "CWD");
  if (code != CURLE_OK) return fail(parts_->failure_text(code));
  Listing listing;
  std::string_view rest = parts_->body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) listing.lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return listing;
}

namespace {

Result<FtpSession> open_at(const HostTransferTarget& target, const platform::SocketAddress& address, bool tls,
                           std::chrono::seconds io_timeout, std::string_view nat_workaround_host,
                           const std::stop_token& stop) {
  const models::HostTransferProfile& profile = target.profile;
  auto parts = std::make_unique<FtpSession::Parts>(stop);
  parts->curl = curl_easy_init();
  parts->multi = curl_multi_init();
  if (parts->curl == nullptr || parts->multi == nullptr)
    return fail_coded(err::automationHostTransferFailed, "cannot create an FTP client");
  CURL* curl = parts->curl;
  const std::string port = std::to_string(profile.port);
  parts->resolve = curl_slist_append(nullptr, (profile.host + ":" + port + ":" + numeric_host(address)).c_str());
  parts->quote = curl_slist_append(nullptr, "TYPE I");
  parts->base_url = "ftp://" + url_host(profile.host) + ":" + port + "/";
  parts->tls = tls;
  curl_easy_setopt(curl, CURLOPT_RESOLVE, parts->resolve);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, parts->errbuf);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &FtpSession::Parts::on_debug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, parts.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FtpSession::Parts::on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, parts.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  parts->io_timeout = io_timeout;
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &FtpSession::Parts::on_socket_made);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, parts.get());
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &FtpSession::Parts::on_close_socket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, parts.get());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FtpSession::Parts::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, parts.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(curl, CURLOPT_USERNAME, target.username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, target.password.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(io_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(io_timeout.count()));
  // A path goes out as one "CWD a/b", not one command per segment.
  curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 0L);
  curl_easy_setopt(curl, CURLOPT_FTP_USE_EPRT, 0L);
  curl_easy_setopt(curl, CURLOPT_FTP_SKIP_PASV_IP,
                   !tls && same_ascii_case_blind(profile.host, nat_workaround_host) ? 1L : 0L);
  if (tls) {
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const http::CaLocations ca = http::openssl_default_ca_locations();
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, ca.dir.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_QUOTE, parts->quote);
  const std::string url = parts->base_url;
  const CURLcode code = parts->perform(url);
  if (code != CURLE_OK) {
    // A refused or broken TLS setup is the upgrade's failure whatever command it hit.
    const bool tls_failure = tls && parts->failure_text(code).starts_with("Secure error: ");
    return fail(host_transfer_stage_error(tls_failure ? "tls" : parts->open_stage(), parts->failure_text(code)));
  }
  return FtpSession(std::move(parts));
}

Result<FtpSession> open_with_retries(const HostTransferTarget& target, const std::stop_token& stop, bool tls,
                                     const OpenTiming& timing, std::string_view nat_workaround_host) {
  static_cast<void>(curl_global_init(CURL_GLOBAL_DEFAULT));
  std::vector<platform::SocketAddress> addresses = QTRY(resolve_host_transfer_addresses(target));
  std::string last_error = coded_error_code_only(err::automationHostTransferFailed);
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
    bool busy = false;
    for (const platform::SocketAddress& address : addresses) {
      Result<FtpSession> session = open_at(target, address, tls, timing.io_timeout, nat_workaround_host, stop);
      if (session) return session;
      if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
      last_error = session.take_error().text;
      if (is_ftp_busy_error(last_error)) {
        busy = true;
        break;
      }
    }
    if (attempt == kOpenAttempts) break;
    const std::chrono::milliseconds wait = busy ? std::chrono::milliseconds(5000 * attempt)
                                                : std::chrono::milliseconds(500 * attempt);
    QTRY(timing.wait ? timing.wait(wait, stop) : wait_cancellable(wait, stop));
  }
  return fail(std::move(last_error));
}

}  // namespace

Result<FtpSession> open_ftp_session(const HostTransferTarget& target, std::stop_token stop,
                                    const OpenTiming& timing, std::string_view nat_workaround_host) {
  return open_with_retries(target, stop, false, timing, nat_workaround_host);
}

Result<FtpSession> open_ftps_session(const HostTransferTarget& target, std::stop_token stop,
                                     const OpenTiming& timing) {
  // Only plain FTP gets the workaround: over TLS the passive reply is trusted.
  return open_with_retries(target, stop, true, timing, {});
}

}  // namespace quillet::transfer::host_transfer
