#pragma once
// A fake Gemini service for the client's tests: an HTTPS server on 127.0.0.1 with
// a certificate for the service's three hosts from a test CA, and an endpoint that
// routes the real host names' port 443 to it, so every URL keeps the real host.
// Each request is answered by the test's handler and recorded; the heads of the
// requests as libcurl sent them are kept too, for header order.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/client.h"
#include "lib/json/parse.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace quillet::test {

// A JSON value from test text; a parse failure fails the test.
inline json::Value parse_json(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? std::move(*v) : json::Value();
}

class FakeGemini : public ::testing::Test {
 protected:
  FakeGemini()
      : tls_(make_test_tls(dir_.path(),
                           {std::string(ai::gemini_api::kGeminiApiHost), std::string(ai::gemini_api::kGeminiUploadHost),
                            std::string(ai::gemini_api::kGeminiSecondApiHost)})),
        server_(tls_) {
#if QUILLET_TEST_BUILD
    endpoint_.test_ca_file = tls_.ca_cert.string();
    endpoint_.test_port = server_.port();
    endpoint_.test_request_head = [this](std::string_view head) {
      std::lock_guard lock(heads_mu_);
      heads_.emplace_back(head);
    };
#endif
  }

  void SetUp() override {
#if !QUILLET_TEST_BUILD
    GTEST_SKIP() << "the fake service needs the test build's routing";
#endif
  }

  http::Client client() {
    auto c = ai::gemini_api::gemini_http_client(endpoint_);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  std::vector<std::string> heads() {
    std::lock_guard lock(heads_mu_);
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

  TempDir dir_;
  TestTls tls_;
  FakeHttpServer server_;
  ai::gemini_api::GeminiEndpoint endpoint_;
  std::mutex heads_mu_;
  std::vector<std::string> heads_;
};

}  // namespace quillet::test
