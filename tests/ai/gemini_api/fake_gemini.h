#pragma once
// A fake Gemini service for the client's tests: an HTTPS server on 127.0.0.1 with
// a certificate for the service's three hosts from a test CA, and an endpoint that
// routes the real host names' port 443 to it, so every URL keeps the real host.
//
// Each request is sorted onto the route of the service it calls and answered, in
// this order, by the next answer queued for the route and the request's API key,
// the next queued for the route and any key, the route's standing handler, or the
// route's usual answer. Every request is recorded, and the heads of the requests as
// libcurl sent them are kept too, for header order.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ai/gemini_api/client.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace quillet::test {

// A JSON value from test text; a parse failure fails the test.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(*v) : json::Value();
}

enum class GeminiRoute {
  upload_start,  // POST /upload/v1beta/files: answers with the upload URL
  upload_bytes,  // POST to an upload URL (it carries `upload_id`): answers with the file
  file_state,    // GET /v1beta/files/<id>
  delete_file,   // DELETE /v1beta/files/<id>
  generate,      // POST /v1beta/models/<model>:generateContent
  list_models,   // GET /v1beta/models
  other,         // anything else: 404
};

// A scripted answer. A 200 without a body is the route's normal answer (its
// standing handler, else its usual answer), sent after the delay: a slow answer.
struct GeminiReply {
  GeminiReply(int status = 200, std::string body = {}, std::string retry_after = {},
              std::chrono::milliseconds delay = {})
      : status(status), body(std::move(body)), retry_after(std::move(retry_after)), delay(delay) {}
  int status;
  std::string body;
  std::string retry_after;  // the Retry-After header, none when empty
  std::chrono::milliseconds delay;
};

class FakeGeminiService {
 public:
  using Handler = FakeHttpServer::Handler;

  // The test CA and the server's certificate are made in `tls_dir`.
  explicit FakeGeminiService(const std::filesystem::path& tls_dir)
      : tls_(make_test_tls(tls_dir, {std::string(ai::gemini_api::kGeminiApiHost),
                                     std::string(ai::gemini_api::kGeminiUploadHost),
                                     std::string(ai::gemini_api::kGeminiSecondApiHost)})),
        server_(tls_) {
#if QUILLET_TEST_BUILD
    endpoint_.test_ca_file = tls_.ca_cert.string();
    endpoint_.test_port = server_.port();
    endpoint_.test_request_head = [this](std::string_view head) {
      std::lock_guard lock(mu_);
      heads_.emplace_back(head);
    };
#endif
    server_.on([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  FakeGeminiService(const FakeGeminiService&) = delete;
  FakeGeminiService& operator=(const FakeGeminiService&) = delete;

  // The endpoint that reaches this server (copy it into a service context's shared one).
  ai::gemini_api::GeminiEndpoint& endpoint() { return endpoint_; }
  http::Client client() {
    auto c = ai::gemini_api::gemini_http_client(endpoint_);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  // The server itself: its `on` answers every request alike, past the routes.
  FakeHttpServer& http() { return server_; }

  // The next request of the route (and of the key, when one is named) gets this answer.
  void answer(GeminiRoute route, GeminiReply reply, std::string key = {}) {
    answer(route, reply_handler(route, std::move(reply)), std::move(key));
  }
  void answer(GeminiRoute route, Handler handler, std::string key = {}) {
    std::lock_guard lock(mu_);
    queued_[{route, std::move(key)}].push_back(std::move(handler));
  }
  // Answers the requests of the route that nothing queued answers.
  void on(GeminiRoute route, Handler handler) {
    std::lock_guard lock(mu_);
    standing_[route] = std::move(handler);
  }
  // Called with every request of the route before it is answered.
  void before(GeminiRoute route, std::function<void(const httplib::Request&)> hook) {
    std::lock_guard lock(mu_);
    before_[route] = std::move(hook);
  }
  // The `mimeType` the usual upload answer names; none when empty.
  void set_uploaded_mime_type(std::string mime_type) {
    std::lock_guard lock(mu_);
    uploaded_mime_type_ = std::move(mime_type);
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests(GeminiRoute route) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (route_of(r.method, r.path, ("&" + r.query).find("&upload_id=") != std::string::npos) == route)
        out.push_back(r);
    return out;
  }
  // The names the usual upload answer gave, in order ("files/u1", "files/u2", ...).
  std::vector<std::string> uploaded_names() const {
    std::lock_guard lock(mu_);
    return uploaded_;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

  // The request header names of a head, in the order they went out.
  static std::vector<std::string> header_names(const std::string& head) {
    std::vector<std::string> names;
    size_t start = head.find("\r\n");
    while (start != std::string::npos) {
      start += 2;
      size_t end = head.find("\r\n", start);
      if (end == std::string::npos || end == start) break;
      std::string line = head.substr(start, end - start);
      names.push_back(line.substr(0, line.find(':')));
      start = end;
    }
    return names;
  }

  // A generation answer with one candidate of `text`, and `usage` as its usage
  // metadata (JSON text; none when empty).
  static std::string generation_answer(const std::string& text,
                                       const std::string& usage = R"({"promptTokenCount":10,"candidatesTokenCount":2})") {
    json::Value part = json::Object{{"text", json::Value(text)}};
    json::Value content = json::Object{{"parts", json::Array{part}}};
    std::string body = R"({"candidates":[{"content":)" + json::write_compact(content) + "}]";
    if (!usage.empty()) body += R"(,"usageMetadata":)" + usage;
    return body + "}";
  }

  static GeminiRoute route_of(std::string_view method, std::string_view path, bool has_upload_id) {
    if (method == "POST" && has_upload_id) return GeminiRoute::upload_bytes;
    if (method == "POST" && path == "/upload/v1beta/files") return GeminiRoute::upload_start;
    if (method == "POST" && path.starts_with("/v1beta/models/")) return GeminiRoute::generate;
    if (method == "GET" && path == "/v1beta/models") return GeminiRoute::list_models;
    if (method == "GET" && path.starts_with("/v1beta/files/")) return GeminiRoute::file_state;
    if (method == "DELETE" && path.starts_with("/v1beta/files/")) return GeminiRoute::delete_file;
    return GeminiRoute::other;
  }

 private:
  Handler reply_handler(GeminiRoute route, GeminiReply reply) {
    return [this, route, reply = std::move(reply)](const httplib::Request& req, httplib::Response& res) {
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
      if (reply.status == 200 && reply.body.empty()) {
        serve_normally(route, req, res);
        return;
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    const GeminiRoute route = route_of(req.method, req.path, req.has_param("upload_id"));
    std::function<void(const httplib::Request&)> hook;
    {
      std::lock_guard lock(mu_);
      if (auto found = before_.find(route); found != before_.end()) hook = found->second;
    }
    if (hook) hook(req);
    Handler queued;
    {
      std::lock_guard lock(mu_);
      for (const std::string& key : {req.get_header_value("x-goog-api-key"), std::string()}) {
        auto found = queued_.find({route, key});
        if (found == queued_.end() || found->second.empty()) continue;
        queued = std::move(found->second.front());
        found->second.pop_front();
        break;
      }
    }
    if (queued)
      queued(req, res);
    else
      serve_normally(route, req, res);
  }

  void serve_normally(GeminiRoute route, const httplib::Request& req, httplib::Response& res) {
    Handler standing;
    {
      std::lock_guard lock(mu_);
      if (auto found = standing_.find(route); found != standing_.end()) standing = found->second;
    }
    if (standing) {
      standing(req, res);
      return;
    }
    std::lock_guard lock(mu_);
    switch (route) {
      case GeminiRoute::upload_start:
        res.set_header("X-Goog-Upload-URL", "https://" + std::string(ai::gemini_api::kGeminiUploadHost) +
                                                "/up?upload_id=" + std::to_string(uploaded_.size() + 1));
        return;
      case GeminiRoute::upload_bytes: {
        const std::string name = "files/u" + std::to_string(uploaded_.size() + 1);
        uploaded_.push_back(name);
        json::Object file{{"name", json::Value(name)}, {"uri", json::Value("https://files/" + name)}};
        if (!uploaded_mime_type_.empty()) file.insert("mimeType", json::Value(uploaded_mime_type_));
        res.set_content(json::write_compact(json::Object{{"file", json::Value(std::move(file))}}), "application/json");
        return;
      }
      case GeminiRoute::file_state:
        res.set_content(R"({"state":"ACTIVE"})", "application/json");
        return;
      case GeminiRoute::delete_file:
        res.status = 200;
        return;
      case GeminiRoute::generate:
        res.status = 500;
        res.set_content(R"({"error":{"message":"No answer was scripted."}})", "application/json");
        return;
      case GeminiRoute::list_models:
        res.set_content(R"({"models":[]})", "application/json");
        return;
      case GeminiRoute::other:
        res.status = 404;
        return;
    }
  }

  TestTls tls_;
  ai::gemini_api::GeminiEndpoint endpoint_;
  mutable std::mutex mu_;
  std::map<std::pair<GeminiRoute, std::string>, std::deque<Handler>> queued_;
  std::map<GeminiRoute, Handler> standing_;
  std::map<GeminiRoute, std::function<void(const httplib::Request&)>> before_;
  std::string uploaded_mime_type_;
  std::vector<std::string> uploaded_;
  std::vector<std::string> heads_;
  // Last, so it goes first: its end waits for the answers still being served (a
  // slow one outlives a cancelled call), and they read everything above.
  FakeHttpServer server_;
};

// A test over the fake service, with a temporary folder of its own.
class FakeGemini : public ::testing::Test {
 protected:
  FakeGemini() : gemini_(dir_.path()) {}

  void SetUp() override {
#if !QUILLET_TEST_BUILD
    GTEST_SKIP() << "the fake service needs the test build's routing";
#endif
  }

  http::Client client() { return gemini_.client(); }
  std::vector<std::string> heads() { return gemini_.heads(); }
  static std::vector<std::string> header_names(const std::string& head) {
    return FakeGeminiService::header_names(head);
  }

  TempDir dir_;
  FakeGeminiService gemini_;
  FakeHttpServer& server_ = gemini_.http();
  ai::gemini_api::GeminiEndpoint& endpoint_ = gemini_.endpoint();
};

}  // namespace quillet::test
