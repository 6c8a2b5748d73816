#pragma once
// HTTP client: one thin layer over libcurl for every outside service (Gemini, local
// AI servers). A send returns at the reply head; the body is read afterwards under
// a byte cap, so a reply never holds more than its reader allows.
//
// Requests honour the standard proxy variables (https_proxy, no_proxy, ...) and
// trust OpenSSL's default verify paths, which follow SSL_CERT_FILE and
// SSL_CERT_DIR as the program read them at start-up. Redirects are never
// followed: a 3xx reply is handed back as it is, so headers meant for one host
// never reach another.
//
// Cancellation races the send until the reply head has arrived: a fired token ends
// the wait at once and abandons the request. Body reads are raced the same way.
//
// Errors are the client's texts (libcurl's description and detail, or an
// operating-system error for body files); callers wrap them in their own codes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet::http {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (ASCII case-insensitive), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// The Content-Length header when it is a decimal number that fits 64 bits.
std::optional<uint64_t> content_length(const Headers& headers);

// OpenSSL's default verify locations with its environment overrides (SSL_CERT_FILE,
// SSL_CERT_DIR). Debian's libcurl has fixed defaults of its own and reads neither
// variable, so every libcurl handle that verifies a peer is given these.
struct CaLocations {
  std::string file;
  std::string dir;
};
// The locations with the overrides `environment` sets (an empty value counts as
// none).
CaLocations openssl_ca_locations(const ProgramEnvironment& environment);
// The locations of this process: every handle is given them. Trust is the whole
// process's, as OpenSSL's own is, and the handles are made deep in modules that
// never see the start-up record, so the start-up sets them once from it
// (set_openssl_ca_locations); until then OpenSSL's defaults without overrides.
CaLocations openssl_default_ca_locations();
void set_openssl_ca_locations(CaLocations locations);

// The standard reason phrase of a status ("Too Many Requests" for 429); empty for
// a status that has none.
std::string_view reason_phrase(uint16_t status);

// A file sent as a request body, read from disk in 4,096-byte pieces while it goes
// out; it is never loaded whole.
class BodyFile {
 public:
  // Fails with the operating system's error text.
  static Result<BodyFile> open(const std::filesystem::path& path);
  BodyFile(BodyFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  BodyFile& operator=(BodyFile&& o) noexcept;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
  int fd() const { return fd_; }

 private:
  explicit BodyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ClientOptions {
  // The whole exchange: connecting, sending, the reply head and its body. Zero
  // means no limit.
  std::chrono::milliseconds timeout{0};
  // A connection attempt alone. Zero means libcurl's own limit.
  std::chrono::milliseconds connect_timeout{0};
  // The transfer fails when no byte arrives for this long (libcurl's low-speed
  // limit of one byte per second; whole seconds). A stalled server then lets go of
  // whatever its reader holds. Zero means no idle limit. Time spent while the
  // reader has not asked for the next piece does not count.
  std::chrono::seconds idle_timeout{0};
  // Every host is reached directly: neither a configured nor an environment proxy.
  bool no_proxy = false;
  // Requests carry no "Accept" header of libcurl's own; only the request's headers
  // (and the transfer's Host and Content-Length) go out.
  bool no_default_accept = false;
  // Honoured by test builds only (a release build's client ignores them). A CA
  // file trusted in place of the default paths; routes
  // "host:port:connect-host:connect-port" that send a host's connections to a
  // loopback fake while the URL, the Host header and the certificate check keep
  // the real name; and a view of every request head as it went out.
  std::string test_ca_file;
  std::vector<std::string> test_connect_to;
  std::function<void(std::string_view head)> test_request_head;
};

// Copies share one client: its settings and its DNS and TLS session caches. Safe
// to use from several threads at once.
class Client {
 public:
  static Result<Client> create(ClientOptions options);

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the Host line; a Content-Length or Content-Type given
  // here replaces the one libcurl would add.
  Headers headers;
  std::string body;
  // In place of `body`: the file's first `body_file_length` bytes.
  std::optional<BodyFile> body_file;
  uint64_t body_file_length = 0;
  // In place of the client's time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// The error text of a body read cut by its token.
inline constexpr std::string_view kBodyReadCancelled = "the body read was cancelled";

// A reply whose head has arrived. Dropping it abandons the rest of the body.
class Response {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  uint16_t status() const;
  // The final reply's headers in arrival order (interim 1xx replies left out).
  const Headers& headers() const;

  struct Body {
    std::string bytes;
    // Without truncation: the body was longer than the limit and is refused
    // (`bytes` empty).
    bool refused = false;
    // With truncation: the read stopped at the limit and left the rest, if any,
    // unread (`bytes` holds `limit` bytes; the body may have ended there).
    bool stopped_at_limit = false;
  };
  // Reads the body once. At most `limit` bytes are ever held: with `truncate` the
  // read stops as soon as the limit is reached; without it a body of exactly the
  // limit is accepted and any byte beyond refuses it. Fails with the client's
  // text when the transfer breaks, and with kBodyReadCancelled once `token` fires
  // (the rest of the body is abandoned with the reply).
  Result<Body> read_body(size_t limit, bool truncate, std::stop_token token);

  // In place of read_body, for a body read as it arrives: the next piece received,
  // empty at the end of the body. Nothing when the token fired first (the rest of
  // the body is abandoned with the reply); the client's text when the transfer
  // breaks. Holds one piece at a time; the caller decides how much it keeps.
  std::optional<Result<std::string>> read_chunk(std::stop_token token);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the reply head, raced against the token:
// nothing when the token fired first (the request is abandoned), else the reply or
// the client's error.
std::optional<Result<Response>> cancellable_http_send(std::stop_token token, const Client& client,
                                                      Request request);
// The same with nothing that cuts the wait short (never_stopped()).
Result<Response> send(const Client& client, Request request);

}  // namespace quillet::http
