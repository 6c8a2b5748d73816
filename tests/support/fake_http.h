#pragma once
// Fake HTTP and HTTPS servers on 127.0.0.1 (cpp-httplib), started and stopped by
// the test, with one scripted handler for every request and a record of what came
// in. The TLS kind uses a certificate for the given host names, signed by a test
// CA made here with the openssl program.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet::test {

struct TestTls {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// A CA and a server certificate for `hosts` (and 127.0.0.1), both EC P-256.
inline TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  TestTls tls{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string names;
  for (const auto& h : hosts) names += "DNS:" + h + ",";
  names += "IP:127.0.0.1";
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string d = dir.string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::vector<std::string> steps = {
      "openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + d +
          "/ca.pem' -days 2 -subj '/CN=Quillet Test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + ec + " -keyout '" + d + "/server.key' -out '" + d + "/server.csr' -subj '/CN=" +
          (hosts.empty() ? std::string("localhost") : hosts.front()) + "'",
      "openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
          "/ca.key' -set_serial 1 -days 2 -out '" + d + "/server.pem' -extfile '" + d + "/server.ext'",
  };
  for (const auto& step : steps)
    if (std::system((step + quiet).c_str()) != 0) throw std::runtime_error("openssl failed: " + step);
  return tls;
}

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?", empty when none
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// A reply sent as the given pieces, each written as it comes (chunked transfer),
// for readers that must cope with bodies that arrive bit by bit.
inline void reply_in_pieces(httplib::Response& res, const std::string& content_type, std::vector<std::string> pieces) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  auto next = std::make_shared<size_t>(0);
  res.set_chunked_content_provider(content_type, [shared, next](size_t, httplib::DataSink& sink) {
    if (*next == shared->size()) {
      sink.done();
      return true;
    }
    const std::string& piece = (*shared)[(*next)++];
    return sink.write(piece.data(), piece.size());
  });
}

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  FakeHttpServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  // HTTPS with the given certificate.
  explicit FakeHttpServer(const TestTls& tls)
      : server_(std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
    start();
  }
  ~FakeHttpServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The handler for every request from now on; a request without one gets 500.
  void on(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  void start() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        std::string query;
        if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
        requests_.push_back({req.method, req.path, query, req.body, req.headers});
        handler = handler_;
      }
      if (handler)
        handler(req, res);
      else
        res.status = 500;
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Delete(".*", handle);
    server_->Put(".*", handle);
    port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
    if (port_ == 0) throw std::runtime_error("fake server could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the accept loop runs would be lost and the join would hang.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

// Requests that wait until the test lets them go (at most a minute) and are then
// answered with a status; each one is counted as it arrives. The state is shared
// with the servers' handler threads, which may still be waking up after a test body
// ends.
class HeldRequests {
 public:
  using Pick = std::function<bool(const httplib::Request&)>;
  // Holds what `held` picks; `other` answers the rest (404 without one).
  FakeHttpServer::Handler handler(Pick held, FakeHttpServer::Handler other = {}) {
    return [self = *this, held = std::move(held), other = std::move(other)](const httplib::Request& req,
                                                                           httplib::Response& res) {
      if (!held(req)) {
        if (other) other(req, res);
        else res.status = 404;
        return;
      }
      self.hold(res, 503);
    };
  }
  // Holds this request until released (at most a minute), then answers `status`.
  void hold(httplib::Response& res, int status) const {
    pass();
    res.status = status;
  }
  // Holds the calling handler until released (at most a minute); it answers as it will.
  void pass() const {
    std::unique_lock lock(state_->mu);
    ++state_->arrived;
    state_->cv.wait_for(lock, std::chrono::seconds(60), [state = state_.get()] { return state->released; });
  }
  // Answers `status` with its head and the first byte of a JSON body, then holds
  // the rest until released (at most a minute) and breaks the connection: a server
  // that stalls mid-reply. The request counts as arrived once that byte went out.
  void hold_body(httplib::Response& res, int status) const {
    res.status = status;
    res.set_chunked_content_provider("application/json", [state = state_](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("{", 1);
      std::unique_lock lock(state->mu);
      ++state->arrived;
      state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
      return false;
    });
  }
  std::size_t arrived() const {
    std::lock_guard lock(state_->mu);
    return state_->arrived;
  }
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  // Holds the requests that come from now on again, until the next release.
  void hold_again() {
    std::lock_guard lock(state_->mu);
    state_->released = false;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillet::test
