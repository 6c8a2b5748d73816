/*
 * Runs the HTTP side of a local model request against a server inside the test. The first test
 * reads plain JSON replies and checks how status, body and size turn into a value or an error
 * text. The fixture then sends full streaming requests, with flags for the server's native
 * formats, and checks which reader handles the reply, what was sent and which progress was
 * reported. The last test covers a request that gets no reply at all.
 */
#include "ai/local_ai_stream/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/json/write.h"
#include "lib/never_stopped.h"
#include "support/fake_http.h"

namespace quillet::ai::local_ai_stream {
namespace {

using test::FakeHttpServer;

// Proxies are turned off so that a proxy set up on the machine cannot come between the test and
// its local server.
http::Client direct_client() {
  http::ClientOptions options;
  options.no_proxy = true;
  auto client = http::Client::create(options);
  EXPECT_TRUE(client.ok());
  return std::move(*client);
}

http::Response get(const http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  auto reply = http::send(client, std::move(request));
  // An error status is still a reply and passes here; this fails when the exchange itself breaks
  // down.
  EXPECT_TRUE(reply.ok()) << reply.error();
  return std::move(*reply);
}

// The "json " prefix keeps a parsed value apart from an error text.
std::string response_outcome(const Result<json::Value>& r) { return r ? "json " + json::write_compact(*r) : r.error(); }

// A JSON document of exactly `size` bytes: a string of x.
std::string json_of_size(size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// The message is taken from error.message, then from error if it is a string, and otherwise from
// the body as it came, with its spaces and line feeds.
TEST(ReadLocalAiJsonResponse, ErrorRepliesCarryStatusReasonAndMessage) {
  FakeHttpServer server;
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The message is cut at 1000 characters, not bytes: 999 letters and two é keep the first é
  // whole, which makes 1001 bytes. A byte that is not UTF-8 becomes U+FFFD. "not json" fails at
  // column 2 because the n could begin null but the o does not fit.
  const std::vector<Case> cases = {
      {200, "{\"models\":[]}", "json {\"models\":[]}"},
      {200, "not json", "quillet:localAiResponseInvalid|expected ident at line 1 column 2"},
      {200, "", "quillet:localAiResponseInvalid|EOF while parsing a value at line 1 column 0"},
      {404, "{\"error\":{\"message\":\"model not found\"}}",
       "quillet:localAiRequestFailed|HTTP 404 Not Found: model not found"},
      {400, "{\"error\":\"bad request body\"}", "quillet:localAiRequestFailed|HTTP 400 Bad Request: bad request body"},
      {400, "{\"error\":{\"code\":1}}", "quillet:localAiRequestFailed|HTTP 400 Bad Request: {\"error\":{\"code\":1}}"},
      {500, " out of memory \n", "quillet:localAiRequestFailed|HTTP 500 Internal Server Error:  out of memory \n"},
      {500, std::string(1500, 'e'), "quillet:localAiRequestFailed|HTTP 500 Internal Server Error: " + std::string(1000, 'e')},
      {503, std::string(999, 'e') + "\xC3\xA9\xC3\xA9", "quillet:localAiRequestFailed|HTTP 503 Service Unavailable: " +
                                                           std::string(999, 'e') + "\xC3\xA9"},
      {502, "bad \xFF byte", "quillet:localAiRequestFailed|HTTP 502 Bad Gateway: bad \xEF\xBF\xBD byte"},
      {599, "odd", "quillet:localAiRequestFailed|HTTP 599 <unknown status code>: odd"},
      {302, "moved", "quillet:localAiRequestFailed|HTTP 302 Found: moved"},
      // The cap comes before the status, for error replies too.
      {200, json_of_size(kLocalAiMaxReplyBytes), "json " + json_of_size(kLocalAiMaxReplyBytes)},
      {200, json_of_size(kLocalAiMaxReplyBytes + 1), "quillet:localAiResponseInvalid"},
      {500, std::string(kLocalAiMaxReplyBytes, 'e'),
       "quillet:localAiRequestFailed|HTTP 500 Internal Server Error: " + std::string(1000, 'e')},
      {500, std::string(kLocalAiMaxReplyBytes + 1, 'e'), "quillet:localAiResponseInvalid"},
  };
  const http::Client client = direct_client();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The handler refers to the row, which lives in the table until the test ends, and it replaces
    // the handler of the row before.
    server.on([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "/elsewhere");
      res.set_content(c.body, "application/json");
    });
    const std::string got =
        response_outcome(read_local_ai_json_response(get(client, server.base() + "/api/tags"), never_stopped()));
    // Compares the first 300 bytes and then the full size, so a failure on a body as large as the
    // cap does not print the whole of it.
    EXPECT_EQ(got.substr(0, 300), c.expected.substr(0, 300)) << "case " << i;
    EXPECT_EQ(got.size(), c.expected.size()) << "case " << i;
  }
}

// The exchange itself: what goes out, which reader the reply gets, and failures
// before any reply.
class LocalAiExchange : public ::testing::Test {
 protected:
  // Builds a new tracker for each call, so reports from an earlier exchange in the same test do
  // not mix in. The caller's list is replaced, not added to.
  Result<LocalAiAnswer> exchange(bool ollama_native, bool lmstudio_native,
                                 std::vector<std::string>* reports = nullptr) {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto callback = std::make_shared<const std::function<void(LocalAiProgressUpdate)>>(
        [seen](LocalAiProgressUpdate u) { seen->push_back(u.state + ":" + u.delta); });
    LocalAiRequestProgress progress = start_local_ai_request_progress(callback);
    json::Value body(json::Object{{"model", "m"}, {"stream", true}});
    auto result = local_ai_stream_response(client_, server_.base() + "/v1/chat/completions", body, ollama_native,
                                           lmstudio_native, progress, {});
    if (reports) *reports = *seen;
    return result;
  }

  // GoogleTest builds a new fixture for each test, so the requests recorded here come from the
  // current test alone.
  FakeHttpServer server_;
  http::Client client_ = direct_client();
};

// A charset after text/event-stream makes no difference, but the upper-case spelling is not
// recognised. Replies of other types are read as one JSON document, and the same stream then fails
// on the d of "data:" at column 1.
TEST_F(LocalAiExchange, TheReplyTypeChoosesTheReader) {
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"{}\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  struct Case {
    const char* content_type;
    std::string expected;
  } cases[] = {
      {"text/event-stream", "{}"},
      {"text/event-stream; charset=utf-8", "{}"},
      {"TEXT/EVENT-STREAM", "quillet:localAiResponseInvalid|expected value at line 1 column 1"},
      {"application/json", "quillet:localAiResponseInvalid|expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    server_.on([&](const httplib::Request&, httplib::Response& res) {
      // The cut after 20 bytes falls inside the first event, so the reader has to join the two
      // parts.
      test::reply_in_pieces(res, c.content_type, {stream.substr(0, 20), stream.substr(20)});
    });
    auto result = exchange(false, false);
    EXPECT_EQ(result ? result->text : result.error(), c.expected) << c.content_type;
  }

  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  // The compact body with its members in this order is what the server receives, and no
  // authorization header goes with it.
  EXPECT_EQ(requests[0].body, "{\"model\":\"m\",\"stream\":true}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

// A reply in one document goes through the same states as a stream: its reasoning is reported as
// thinking, then the state changes to answering.
TEST_F(LocalAiExchange, OneDocumentRepliesReportTheirReasoningFirst) {
  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "{\"choices\":[{\"message\":{\"reasoning_content\":\"mulling\",\"content\":\"[1]\"},\"finish_reason\":\"stop\"}],"
        "\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}",
        "application/json");
  });
  std::vector<std::string> reports;
  auto openai = exchange(false, false, &reports);
  ASSERT_TRUE(openai.ok()) << openai.error();
  EXPECT_EQ(*openai, (LocalAiAnswer{"[1]", 4, 2}));
  EXPECT_EQ(reports, (std::vector<std::string>{"waiting:", "thinking:mulling", "answering:"}));

  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "{\"output\":[{\"type\":\"reasoning\",\"content\":\"r1\"},{\"type\":\"message\",\"content\":\"{\\\"a\\\":1}\"}],"
        "\"stats\":{\"input_tokens\":9,\"total_output_tokens\":3}}",
        "application/json");
  });
  // The flag makes the reply count as LM Studio's native result, whose token counts come from
  // "stats" and not from "usage".
  auto lmstudio = exchange(false, true, &reports);
  ASSERT_TRUE(lmstudio.ok()) << lmstudio.error();
  EXPECT_EQ(*lmstudio, (LocalAiAnswer{"{\"a\":1}", 9, 3}));
  EXPECT_EQ(reports, (std::vector<std::string>{"waiting:", "thinking:r1", "answering:"}));
}

TEST_F(LocalAiExchange, OllamaLinesAndErrorStatuses) {
  server_.on([](const httplib::Request&, httplib::Response& res) {
    // The second object is spread over three pieces and also has a line feed inside it, so it can
    // be read only once its last line has arrived. The reply has no prompt count, which gives 0 in
    // the answer.
    test::reply_in_pieces(res, "application/x-ndjson",
                          {"{\"message\":{\"content\":\"[1,\"},\"done\":false}\n{\"message\":", "\n{\"content\":\"2]\"},",
                           "\"done\":true,\"done_reason\":\"stop\",\"eval_count\":5}\n"});
  });
  auto lines = exchange(true, false);
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_EQ(*lines, (LocalAiAnswer{"[1,2]", 0, 5}));

  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"model 'm' not found\"}", "application/json");
  });
  auto missing = exchange(true, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "quillet:localAiRequestFailed|HTTP 404 Not Found: model 'm' not found");

  // An error status is never read as a stream.
  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // Read as a stream this body would give the error "x" without a status. The expected text has
    // the HTTP status and the raw body, since the body is not JSON and has no message to take out.
    res.set_content("data: {\"error\":\"x\"}\n\n", "text/event-stream");
  });
  auto failed = exchange(false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "quillet:localAiRequestFailed|HTTP 500 Internal Server Error: data: {\"error\":\"x\"}\n\n");
}

TEST(LocalAiExchangeTransport, NoServerIsARequestFailure) {
  uint16_t closed_port;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was free a
    // moment ago and where nothing should be listening.
    FakeHttpServer probe;
    closed_port = probe.port();
  }
  LocalAiRequestProgress progress = start_local_ai_request_progress(nullptr);
  auto result = local_ai_stream_response(direct_client(), "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/x",
                                         json::Value(json::Object{}), false, false, progress, {});
  ASSERT_FALSE(result.ok());
  // Compares just the code, because the text behind it comes from the transport and can differ
  // between systems.
  EXPECT_TRUE(result.error().starts_with("quillet:localAiRequestFailed|")) << result.error();
}

}  // namespace
}  // namespace quillet::ai::local_ai_stream
