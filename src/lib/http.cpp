/*
 * Performs HTTP requests through libcurl, with one easy handle and one private multi handle per
 * transfer, driven on the calling thread. prepare turns a Request into an Impl, pump runs it until
 * the reply head is complete, and the Response handed back leaves the body waiting in libcurl. The
 * body is then pulled either whole by read_body or piece by piece by read_chunk, not by both.
 * Callbacks and readers communicate through the flags in Impl, while transfers of one client share
 * DNS entries and TLS sessions through Client::State. A stop token ends a wait by waking the poll.
 */
#include "lib/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "lib/errors.h"
#include "lib/never_stopped.h"
#include "lib/text.h"

namespace quillet::http {

// The first match wins when a name is repeated. The pointer leads into `headers` and is valid only
// while that list is unchanged; null means the header is absent.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_case_insensitive_equal(h.name, name)) return &h.value;
  return nullptr;
}

std::optional<uint64_t> content_length(const Headers& headers) {
  const std::string* value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be one decimal number: "12" gives 12, while "12abc", "+5", an empty value
  // and a number beyond 64 bits all give nothing.
  if (ec != std::errc() || end != value->data() + value->size() || value->empty()) return std::nullopt;
  return length;
}

// A code without an entry, such as 299, gives an empty view. The others point at string literals,
// so they stay valid for the life of the program.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ---- Body files ----

Result<BodyFile> BodyFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_to_string(errno));
  return BodyFile(fd);
}

// Closes the descriptor held so far and leaves the source at -1, so that exactly one object closes
// each descriptor. The self-assignment check prevents closing the one being kept.
BodyFile& BodyFile::operator=(BodyFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Client ----

struct Client::State {
  ClientOptions options;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string ca_file;
  std::string ca_dir;

  // Balances the curl_global_init in Client::create, which libcurl counts. A State is made only
  // after that call succeeded, so every State owes exactly one cleanup.
  ~State() {
    if (share) curl_share_cleanup(share);
    curl_global_cleanup();
  }
};

namespace {

// libcurl calls this from whichever thread runs a transfer. Shared and exclusive access are
// treated alike: both take the mutex outright.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::State*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::State*>(user)->locks[data].unlock();
}

// The fixed text for the code comes first, then the transfer's own detail if libcurl wrote one; a
// null or empty detail adds nothing.
std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

namespace {

struct ProcessCaLocations {
  std::mutex mu;
  std::optional<CaLocations> set;
};

ProcessCaLocations& process_ca_locations() {
  static ProcessCaLocations locations;
  return locations;
}

}  // namespace

// For the file and the folder separately, a non-empty environment variable (under the name OpenSSL
// gives) wins over OpenSSL's built-in path. A variable set to nothing counts as unset.
CaLocations openssl_ca_locations(const ProgramEnvironment& environment) {
  auto pick = [&environment](const char* env_name, const char* fallback) {
    const char* env = environment.find(env_name);
    return std::string(env && *env ? env : fallback);
  };
  return {pick(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          pick(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

CaLocations openssl_default_ca_locations() {
  ProcessCaLocations& locations = process_ca_locations();
  {
    // The lock covers only the look at the process-wide value and its copy; the environment is
    // consulted after it is released.
    std::lock_guard lock(locations.mu);
    if (locations.set) return *locations.set;
  }
  return openssl_ca_locations(ProgramEnvironment{});
}

// Affects clients created afterwards. An existing client keeps the locations it copied in
// Client::create.
void set_openssl_ca_locations(CaLocations set) {
  ProcessCaLocations& locations = process_ca_locations();
  std::lock_guard lock(locations.mu);
  locations.set = std::move(set);
}

Result<Client> Client::create(ClientOptions options) {
  CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return fail(curl_failure(init, nullptr));
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->share = curl_share_init();
  if (!state->share) return fail("could not create the HTTP client");
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The callbacks get a raw pointer to the State, which stays put on the heap however the Client
  // that owns it is moved.
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  // Only name lookups and TLS sessions are shared. Connections are not: each transfer's multi
  // handle has its own pool, which goes away with it.
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  CaLocations ca = openssl_default_ca_locations();
  state->ca_file = std::move(ca.file);
  state->ca_dir = std::move(ca.dir);
#if QUILLET_TEST_BUILD
  if (!state->options.test_ca_file.empty()) state->ca_file = state->options.test_ca_file;
#endif
  return Client(std::move(state));
}

// ---- Transfers ----

struct Response::Impl {
  // Keeps the share handle alive for the transfer. As a member it is released after the
  // destructor's body, when the easy handle using the share is already gone.
  std::shared_ptr<Client::State> client;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  std::optional<BodyFile> body_file;
  // Bytes of the body file still to be sent, counted down by on_read.
  uint64_t body_left = 0;

  // The reply head.
  uint16_t status = 0;
  Headers headers;
  bool head_done = false;

  // The body reader, while one runs.
  bool reading = false;
  // Set when on_write held a piece back; a reader must resume the transfer before more can arrive.
  bool paused = false;
  bool body_read = false;
  bool chunked = false;
  // Points at a local string of the running read, and is null between reads.
  std::string* sink = nullptr;
  size_t limit = 0;
  bool truncate = false;
  // The outcome of read_body is settled and no further bytes are wanted; `over` adds that the body
  // exceeded the limit.
  bool stop = false;
  bool over = false;

  // libcurl has reported the end of the transfer, and only then does `result` mean anything.
  bool finished = false;
  CURLcode result = CURLE_OK;

  // The easy handle leaves the multi handle before either is destroyed. The lists go last because
  // libcurl uses them in place instead of copying them.
  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  std::string failure(CURLcode code) const { return curl_failure(code, errbuf); }
};

namespace {

using Impl = Response::Impl;

// Called once per header line. Returning anything but the full length would make libcurl abort the
// transfer, so lines that cannot be parsed are skipped as if accepted.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Impl*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after an interim one): its head replaces what came before.
    r.headers.clear();
    r.head_done = false;
    size_t sp = line.find(' ');
    unsigned code = 0;
    // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a space
    // the loop does not run and the status is 0.
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      code = code * 10 + static_cast<unsigned>(line[i] - '0');
    r.status = static_cast<uint16_t>(code);
    return len;
  }
  if (line.empty()) {
    // The blank line after a 1xx reply does not finish the head, since the final reply is still to
    // come.
    if (r.status < 100 || r.status >= 200) r.head_done = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded line continues the previous value.
    r.headers.back().value += ' ';
    r.headers.back().value += std::string_view(line).substr(line.find_first_not_of(" \t"));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

// Returning the full length accepts a piece, the pause value leaves it with libcurl, and 0 makes
// libcurl end the transfer with a write error.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Impl*>(user);
  const size_t len = size * count;
  if (!r.reading) {
    // Nobody reads yet: libcurl keeps this piece until the reader asks for it.
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (r.chunked) {
    // One piece per read: a second one waits in libcurl until it is asked for.
    if (!r.sink->empty()) {
      r.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    r.sink->append(data, len);
    return len;
  }
  if (r.stop) return 0;  // decided already; end the transfer
  // With a limit of 10 and 8 bytes held, room is 2. A 5-byte piece then ends the read: truncating
  // keeps 2 of its bytes, otherwise none. A piece that fits exactly is accepted, and stops the
  // read only when truncating.
  const size_t room = r.limit - r.sink->size();
  if (len > room) {
    r.stop = true;
    r.over = true;
    if (r.truncate) r.sink->append(data, room);
    return 0;
  }
  r.sink->append(data, len);
  if (r.truncate && r.sink->size() == r.limit) r.stop = true;
  return len;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& r = *static_cast<Impl*>(user);
  // Sends at most 4096 bytes at a time and no more than the announced length, even if the file is
  // longer. With full reads, a length of 10000 goes out as 4096, 4096 and 1808.
  size_t want = std::min<uint64_t>({size * count, 4096, r.body_left});
  if (want == 0) return 0;
  for (;;) {
    ssize_t got = ::read(r.body_file->fd(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return CURL_READFUNC_ABORT;
    r.body_left -= static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

#if QUILLET_TEST_BUILD
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& r = *static_cast<Impl*>(user);
  if (type == CURLINFO_HEADER_OUT && r.client->options.test_request_head)
    r.client->options.test_request_head(std::string_view(data, size));
  return 0;
}
#endif

// `done` means only that the awaited condition holds or the transfer ended, possibly with an
// error; callers must still look at `finished` and `result`.
enum class Pump { done, cancelled, failed };

// Runs the transfer until `until` holds, the transfer ends, or the token fires.
template <class Until>
Pump pump(Impl& r, Until until, const std::stop_token* token, std::string& error) {
  for (;;) {
    if (token && token->stop_requested()) return Pump::cancelled;
    int running = 0;
    CURLMcode mc = curl_multi_perform(r.multi, &running);
    if (mc != CURLM_OK) {
      error = curl_multi_strerror(mc);
      return Pump::failed;
    }
    int left = 0;
    // Drains the messages before testing for the end, because the result of the transfer is
    // delivered only through them.
    while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == r.easy) {
        r.finished = true;
        r.result = msg->data.result;
      }
    }
    if (until() || r.finished) return Pump::done;
    // Sleeps until there is network activity, a wakeup or one second has passed. A wakeup sent
    // before the poll begins makes it return at once, so a stop request is not missed in between.
    mc = curl_multi_poll(r.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      error = curl_multi_strerror(mc);
      return Pump::failed;
    }
  }
}

Result<std::unique_ptr<Impl>> prepare(const Client& client, Request& request) {
  // libcurl is given pointers into this object (error buffer, callback data, body), so it lives on
  // the heap and only the pointer to it is moved.
  auto r = std::make_unique<Impl>();
  r->client = client.state();
  const ClientOptions& options = r->client->options;
  r->easy = curl_easy_init();
  r->multi = curl_multi_init();
  if (!r->easy || !r->multi) return fail("could not create an HTTP transfer");
  CURL* e = r->easy;
  CURLcode bad = CURLE_OK;
  // Keeps the first failure and skips every later option, so one check after the block covers them
  // all.
  auto set = [&](CURLoption opt, auto value) {
    if (bad == CURLE_OK) bad = curl_easy_setopt(e, opt, value);
  };
  {
    set(CURLOPT_ERRORBUFFER, r->errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, r->client->share);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.no_proxy) set(CURLOPT_NOPROXY, "*");
    if (options.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // Locations that do not exist are left out, which leaves libcurl's own setting in force. The
    // error code overloads keep a failed lookup from throwing.
    std::error_code ec;
    if (!r->client->ca_file.empty() && std::filesystem::is_regular_file(r->client->ca_file, ec))
      set(CURLOPT_CAINFO, r->client->ca_file.c_str());
    if (!r->client->ca_dir.empty() && std::filesystem::is_directory(r->client->ca_dir, ec))
      set(CURLOPT_CAPATH, r->client->ca_dir.c_str());
    if (options.idle_timeout.count() > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idle_timeout.count()));
    }
    // The request's own limit replaces the client's, and zero means none. It covers the whole
    // transfer, including the time spent reading the body.
    auto timeout = request.timeout.value_or(options.timeout);
    if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, r.get());
    set(CURLOPT_WRITEFUNCTION, on_write);
    set(CURLOPT_WRITEDATA, r.get());

    for (const auto& h : request.headers)
      r->header_list = curl_slist_append(r->header_list, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip before bodies.
    r->header_list = curl_slist_append(r->header_list, "Expect:");
    // A header name with nothing after the colon tells libcurl to drop the Accept line it would
    // add by itself.
    if (options.no_default_accept && !find_header(request.headers, "Accept"))
      r->header_list = curl_slist_append(r->header_list, "Accept:");
    set(CURLOPT_HTTPHEADER, r->header_list);

    // A POST counts as having a body even when it is empty, so that it is sent with a length of
    // zero.
    const bool has_body = request.body_file.has_value() || !request.body.empty() || request.method == "POST";
    if (request.method == "GET" && !has_body) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (has_body) {
      set(CURLOPT_POST, 1L);
      if (request.body_file) {
        // The descriptor moves into the transfer because libcurl reads from it during later pumps,
        // after the request is gone.
        r->body_file = std::move(request.body_file);
        r->body_left = request.body_file_length;
        set(CURLOPT_READFUNCTION, on_read);
        set(CURLOPT_READDATA, r.get());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_file_length));
      } else {
        // CURLOPT_POSTFIELDS does not copy the bytes, so the string has to be owned by the
        // transfer and left untouched until it ends.
        r->body = std::move(request.body);
        set(CURLOPT_POSTFIELDS, r->body.c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->body.size()));
      }
      // A body always uses libcurl's POST handling; for a PUT, say, only the method name on the
      // request line is replaced.
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
#if QUILLET_TEST_BUILD
    for (const auto& route : options.test_connect_to)
      r->connect_to = curl_slist_append(r->connect_to, route.c_str());
    if (r->connect_to) {
      set(CURLOPT_CONNECT_TO, r->connect_to);
      // The routes lead to loopback fakes, which no proxy could reach.
      set(CURLOPT_NOPROXY, "*");
    }
    if (options.test_request_head) {
      set(CURLOPT_DEBUGFUNCTION, on_debug);
      set(CURLOPT_DEBUGDATA, r.get());
      set(CURLOPT_VERBOSE, 1L);
    }
#endif
  }
  if (bad != CURLE_OK) return fail(r->failure(bad));
  CURLMcode mc = curl_multi_add_handle(r->multi, e);
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  return r;
}

}  // namespace

// A Response is just the owner of its transfer, so destroying it mid-body abandons the rest. After
// a move the source holds no transfer and must not be asked for anything.
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

uint16_t Response::status() const { return impl_->status; }
const Headers& Response::headers() const { return impl_->headers; }

// Collects the body up to `limit` in a single use. An oversized body comes back as refused and
// empty, or cut to the limit when `truncate` is set; neither counts as an error.
Result<Response::Body> Response::read_body(size_t limit, bool truncate, std::stop_token token) {
  Impl& r = *impl_;
  if (r.body_read) return fail("the reply body was read already");
  r.body_read = true;
  Body body;
  r.sink = &body.bytes;
  r.limit = limit;
  r.truncate = truncate;
  r.reading = true;
  std::string error;
  if (r.paused) {
    // Cleared before resuming, because libcurl may call on_write from within curl_easy_pause. The
    // sink and limit must be in place by then for the same reason.
    r.paused = false;
    // Hands over the piece held back at the head; it may already decide the read.
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  Pump outcome = Pump::done;
  if (!r.stop) {
    std::stop_callback wake(token, [multi = r.multi] { curl_multi_wakeup(multi); });
    outcome = pump(r, [&] { return r.stop; }, token.stop_possible() ? &token : nullptr, error);
  }
  r.reading = false;
  r.sink = nullptr;
  if (outcome == Pump::cancelled) return fail(std::string(kBodyReadCancelled));
  if (r.over && !truncate) {
    body.refused = true;
    body.bytes.clear();
    return body;
  }
  // Tested ahead of the transfer's result: stopping on purpose makes libcurl report a write error,
  // which must not be returned as a failure.
  if (r.stop) {
    body.stopped_at_limit = true;
    return body;
  }
  if (outcome == Pump::failed) return fail(error);
  if (r.result != CURLE_OK) return fail(r.failure(r.result));
  return body;
}

// Gives the next piece of the body; an empty string means it ended normally, and no value means
// the token fired. It may be called repeatedly, but not after read_body.
std::optional<Result<std::string>> Response::read_chunk(std::stop_token token) {
  Impl& r = *impl_;
  if (r.body_read && !r.chunked) return Result<std::string>(fail("the reply body was read already"));
  r.body_read = true;
  r.chunked = true;
  r.reading = true;
  std::string chunk;
  r.sink = &chunk;
  // Clears the sink on every way out, before the local string it points at is destroyed.
  struct Unsink {
    Impl& r;
    ~Unsink() { r.sink = nullptr; }
  } unsink{r};
  // Checked before resuming, so a piece held back stays with libcurl instead of being lost to a
  // cancelled read.
  if (token.stop_requested()) return std::nullopt;
  if (r.paused) {
    r.paused = false;
    // Hands over the piece held back since the last read.
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
  // Resuming may already have delivered a piece, in which case there is nothing to wait for.
  if (chunk.empty() && !r.finished) {
    std::stop_callback wake(token, [multi = r.multi] { curl_multi_wakeup(multi); });
    std::string error;
    Pump outcome = pump(r, [&] { return !chunk.empty(); }, &token, error);
    if (outcome == Pump::cancelled) return std::nullopt;
    if (outcome == Pump::failed) return Result<std::string>(fail(error));
  }
  // Bytes that arrived before a failure are handed out first; the following call finds no more and
  // reports the error.
  if (chunk.empty() && r.finished && r.result != CURLE_OK) return Result<std::string>(fail(r.failure(r.result)));
  return Result<std::string>(std::move(chunk));
}

// Returns once the reply head is in. No value means cancelled, an error means no usable head
// arrived, and any HTTP status, 404 or 500 included, is a success.
std::optional<Result<Response>> cancellable_http_send(std::stop_token token, const Client& client,
                                                      Request request) {
  auto prepared = prepare(client, request);
  if (!prepared) return Result<Response>(prepared.take_error());
  Impl& r = **prepared;
  // The callback only wakes the poll; the loop sees the token itself.
  std::stop_callback wake(token, [multi = r.multi] { curl_multi_wakeup(multi); });
  std::string error;
  Pump outcome = pump(r, [&] { return r.head_done; }, &token, error);
  if (outcome == Pump::cancelled) return std::nullopt;
  if (outcome == Pump::failed) return Result<Response>(fail(error));
  // Asks about the head, not the result: if the transfer breaks after a complete head, the caller
  // gets the Response and meets the error when reading the body. An end without either a head or
  // an error is reported as an empty reply.
  if (!r.head_done) {
    CURLcode code = r.result != CURLE_OK ? r.result : CURLE_GOT_NOTHING;
    return Result<Response>(fail(r.failure(code)));
  }
  return Result<Response>(Response(std::move(*prepared)));
}

Result<Response> send(const Client& client, Request request) {
  // The dereference relies on the token not firing, since cancellation is the only case that
  // yields no value.
  return *cancellable_http_send(never_stopped(), client, std::move(request));
}

}  // namespace quillet::http
