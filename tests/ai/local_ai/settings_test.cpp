/*
 * Pins how the settings for a local model server are checked and rewritten, and how the helpers
 * around them behave. A builder makes a record whose defaults pass the checks, and a second helper
 * folds a result into one string, so accepted and refused inputs can share a table. The later
 * tests cover parsing of reasoning options, native URLs made from the base URL, telling answer
 * errors from other errors, and an HTTP client that hands a redirect back to its caller.
 */
#include "ai/local_ai/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/parse.h"
#include "support/fake_http.h"

namespace quillet::ai::local_ai {
namespace {

// Model and effort default to values that pass, so a failing row fails for the field it sets.
// Parallelism starts at 4 so that the rewrite to 1 can be seen.
LocalAiSettings settings(std::string provider, std::string base_url, std::string model = "m",
                         std::string effort = "auto") {
  LocalAiSettings s;
  s.provider = std::move(provider);
  s.base_url = std::move(base_url);
  s.model = std::move(model);
  s.reasoning_effort = std::move(effort);
  s.parallelism = 4;
  return s;
}

// Success and failure cannot be confused in one string: a base URL starts with http, an error code
// with quillet:.
std::string outcome(const Result<LocalAiSettings>& r) { return r ? r->base_url : r.error(); }

// The URL loses its outer spaces and trailing slashes and gets a lower-case host, so "/v1///" ends
// as "/v1".
TEST(NormalizeLocalAiSettings, TrimsAndRewritesTheRecord) {
  auto normal = normalize_local_ai_settings(
      settings("ollama", "  http://LocalHost:11434/v1///  ", " m ", " high "), true);
  ASSERT_TRUE(normal.ok()) << normal.error();
  EXPECT_EQ(normal->provider, "ollama");
  EXPECT_EQ(normal->base_url, "http://localhost:11434/v1");
  EXPECT_EQ(normal->model, "m");
  EXPECT_EQ(normal->reasoning_effort, "high");
  EXPECT_EQ(normal->parallelism, 1u);
}

TEST(NormalizeLocalAiSettings, OnlyLoopbackV1EndpointsPass) {
  const std::string endpoint = "quillet:localAiEndpointInvalid";
  struct Case {
    const char* base_url;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:1234", "http://127.0.0.1:1234/v1"},
      {"http://localhost:80/", "http://localhost/v1"},
      {"https://[::1]:8443/v1", "https://[::1]:8443/v1"},
      {"https://[::1]:443", "https://[::1]/v1"},
      {"http://127.1:11434", "http://127.0.0.1:11434/v1"},
      {"http://127.255.0.9/v1", "http://127.255.0.9/v1"},
      {"http://0x7f000001/", "http://127.0.0.1/v1"},
      {"http://[0:0:0:0:0:0:0:1]/v1", "http://[::1]/v1"},
      {"HTTP://LOCALHOST:11434/v1", "http://localhost:11434/v1"},
      {"http://192.168.1.10:11434/v1", endpoint},
      {"http://[::ffff:127.0.0.1]/v1", endpoint},
      {"http://localhost./v1", endpoint},
      {"http://128.0.0.1/v1", endpoint},
      {"http://localhost.example/v1", endpoint},
      {"ftp://localhost/v1", endpoint},
      {"file:///v1", endpoint},
      {"localhost:11434/v1", endpoint},
      {"http://user@localhost/v1", endpoint},
      {"http://:pw@localhost/v1", endpoint},
      {"http://localhost/v1?", endpoint},
      {"http://localhost/v1?x=1", endpoint},
      {"http://localhost/v1#", endpoint},
      {"http://localhost/v1#top", endpoint},
      {"http://localhost/api", endpoint},
      {"http://localhost/V1", endpoint},
      {"http://localhost/v1/chat", endpoint},
      {"", endpoint},
      {"   ", endpoint},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(normalize_local_ai_settings(settings("lmstudio", c.base_url), true)), c.expected)
        << c.base_url;
}

// The first row has both a bad provider and a bad URL and expects the settings error, which fixes
// the order of the checks. The provider is compared exactly, without the trimming that the model
// gets.
TEST(NormalizeLocalAiSettings, ProviderModelAndEffortAreCheckedFirst) {
  const std::string invalid = "quillet:localAiSettingsInvalid";
  const std::string ok = "http://localhost:11434/v1";
  // The model may not hold control characters, neither a tab nor U+0085. That literal is split in
  // two because a b right after \x85 would be read as another hex digit.
  struct Case {
    LocalAiSettings input;
    // An empty model passes when this is false. When it is true, a model of spaces fails as well,
    // because trimming leaves nothing.
    bool require_model;
    std::string expected;
  } cases[] = {
      {settings("Ollama", "http://192.168.1.10/v1"), true, invalid},
      {settings(" ollama", "http://localhost:11434"), true, invalid},
      {settings("auto", "http://localhost:11434"), true, invalid},
      {settings("ollama", "http://localhost:11434", std::string(200, 'm')), true, ok},
      {settings("ollama", "http://localhost:11434", std::string(201, 'm')), true, invalid},
      {settings("ollama", "http://localhost:11434", [] {
         std::string s;
         // Two bytes a turn make 300 bytes but 150 characters, so the refusal shows that the limit
         // of 200 counts bytes.
         for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
         return s;
       }()), true, invalid},
      {settings("ollama", "http://localhost:11434", "a\tb"), true, invalid},
      {settings("ollama", "http://localhost:11434", "a\xC2\x85" "b"), true, invalid},
      {settings("ollama", "http://localhost:11434", ""), false, ok},
      {settings("ollama", "http://localhost:11434", ""), true, invalid},
      {settings("ollama", "http://localhost:11434", "   "), true, invalid},
      {settings("ollama", "http://localhost:11434", "m", "reasoning_effort-2"), true, ok},
      {settings("ollama", "http://localhost:11434", "m", "on"), true, ok},
      {settings("ollama", "http://localhost:11434", "m", ""), false, invalid},
      {settings("ollama", "http://192.168.1.10", "m", "a b"), true, invalid},
      {settings("ollama", "http://localhost:11434", "m", "h\xC3\xA9gh"), true, invalid},
      {settings("ollama", "http://localhost:11434", "m", std::string(32, 'x')), true, ok},
      {settings("ollama", "http://localhost:11434", "m", std::string(33, 'x')), true, invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(normalize_local_ai_settings(c.input, c.require_model)), c.expected)
        << c.input.provider << " / " << c.input.model << " / " << c.input.reasoning_effort;
}

TEST(ParseReasoningOptions, ListKeyFollowsTheProvider) {
  auto doc = [](const char* text) { return *json::parse_json_value(text); };
  // Under ollama, true and false turn into "on" and "off", while the number 3 and the "a b" with a
  // space are dropped: six entries give four, in their old order.
  const auto description = doc(R"({"values":["low",true,3,"high","a b",false],"default":"low"})");
  auto ollama = parse_reasoning_options(description, "ollama");
  EXPECT_EQ(ollama.options, (std::vector<std::string>{"low", "on", "high", "off"}));
  EXPECT_EQ(ollama.default_, "low");
  EXPECT_TRUE(ollama.known);
  auto lmstudio = parse_reasoning_options(description, "lmstudio");
  EXPECT_TRUE(lmstudio.options.empty());
  EXPECT_EQ(lmstudio.default_, "low");
  EXPECT_FALSE(lmstudio.known);

  // An empty list still counts as known. The default 7 is not a string, so it is treated as absent
  // and written as null.
  auto empty = parse_reasoning_options(doc(R"({"allowed_options":[],"default":7})"), "lmstudio");
  EXPECT_TRUE(empty.known);
  EXPECT_TRUE(empty.options.empty());
  EXPECT_EQ(empty.default_, std::nullopt);
  EXPECT_EQ(serialize_reasoning_options(empty), R"({"options":[],"default":null,"known":true})");
  auto none = parse_reasoning_options(json::Value(), "ollama");
  EXPECT_FALSE(none.known);
  EXPECT_EQ(none.default_, std::nullopt);
}

TEST(LocalAiEndpoints, NativeUrlsAndAnswerErrors) {
  LocalAiSettings s = settings("ollama", "http://localhost:11434/v1");
  EXPECT_EQ(local_ai_native_url(s, "/api/show"), "http://localhost:11434/api/show");
  // Both trailing /v1 parts go before the native path is added; the one left in the result comes
  // from "/api/v1/models".
  s.base_url = "http://127.0.0.1:1234/v1/v1";
  EXPECT_EQ(local_ai_native_url(s, "/api/v1/models"), "http://127.0.0.1:1234/api/v1/models");

  // The code must end the text or be followed by |, so a longer code that begins with the same
  // letters does not match.
  EXPECT_TRUE(is_local_ai_answer_error("quillet:localAiResponseIncomplete"));
  EXPECT_TRUE(is_local_ai_answer_error("quillet:localAiResponseInvalid|expected value"));
  EXPECT_TRUE(is_local_ai_answer_error("quillet:localAiResponseInvalid|"));
  EXPECT_FALSE(is_local_ai_answer_error("quillet:localAiResponseInvalidX"));
  EXPECT_FALSE(is_local_ai_answer_error("quillet:localAiRequestFailed|HTTP 500"));
  EXPECT_FALSE(is_local_ai_answer_error("localAiResponseInvalid"));
}

TEST(LocalAiHttpClient, FollowsNoRedirect) {
  test::FakeHttpServer server;
  server.on([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/tags") {
      res.status = 307;
      res.set_header("Location", "/elsewhere");
    }
  });
  auto client = local_ai_http_client(kLocalAiProbeTimeout);
  ASSERT_TRUE(client.ok()) << client.error();
  http::Request request;
  request.url = server.base() + "/api/tags";
  auto reply = http::send(*client, std::move(request));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status(), 307);
  // A followed redirect would show up here as a second request, to /elsewhere.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Accept"));
}

}  // namespace
}  // namespace quillet::ai::local_ai
