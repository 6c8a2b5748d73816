/*
 * Checks how plain text, headers and HTTP replies turn into a GeminiApiError, and how much of a
 * reply's body is read. The first tests call the text and header helpers directly. Those on
 * GeminiReplies send real requests to a local fake server, whose handler a test sets before it
 * calls fetch(). A reply that is not a success becomes an error at once, while a successful one is
 * judged only when its body is read.
 */
#include "ai/gemini_api/errors.h"

#include <gtest/gtest.h>

#include "ai/gemini_api/client.h"
#include "ai/gemini_api/fake_gemini.h"
#include "lib/never_stopped.h"
#include "lib/text.h"

namespace quillet::ai::gemini_api {
namespace {

using test::FakeGemini;

TEST(GeminiError, KeepsTheFirstLineUpToAThousandCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string long_line(1500, 'x');
  std::string wide;  // 1,200 two-byte characters: cut by characters, not bytes
  for (int i = 0; i < 1200; ++i) wide += "\xC3\xA9";
  std::string wide_cut;
  for (int i = 0; i < 1000; ++i) wide_cut += "\xC3\xA9";
  // Text that opens with a line break gives an empty message; later lines are not searched for
  // one. A carriage return is dropped only as part of "\r\n", so one at the very end stays.
  const Case cases[] = {
      {"plain", "plain"},
      {"first\r\nsecond", "first"},
      {"first\nsecond\n", "first"},
      {"\nsecond", ""},
      {"ends in cr\r", "ends in cr\r"},
      {long_line, std::string(1000, 'x')},
      {wide, wide_cut},
  };
  for (const auto& c : cases) {
    GeminiApiError e = gemini_error(c.in);
    EXPECT_EQ(e.message, c.out);
    // An error made from text alone carries no status and no waiting time, so neither can be taken
    // for something the service sent.
    EXPECT_FALSE(e.status.has_value());
    EXPECT_FALSE(e.retry_after_secs.has_value());
  }
  // Both helpers end in the same kind of message: the first keeps only the first line, the second
  // puts its prefix in front.
  EXPECT_EQ(gemini_error_from(Error{"Couldn't connect to server\ndetail"}).message, "Couldn't connect to server");
  EXPECT_EQ(gemini_parse_error(Error{"bad at line 1"}).message, "Gemini response parse error: bad at line 1");
}

TEST(ParseRetryAfter, AcceptsOnlyPlainSeconds) {
  struct Case {
    const char* value;
    std::optional<uint64_t> seconds;
  };
  // One leading plus is accepted, but spaces are not trimmed. The largest 64-bit number is still
  // read, while one more gives no value instead of wrapping to 0. The date form of the header
  // counts as no value as well.
  const Case cases[] = {
      {"120", 120},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5.0", std::nullopt},
      {"-1", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x80", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_retry_after({{"Retry-After", c.value}}), c.seconds) << '"' << c.value << '"';
  EXPECT_EQ(parse_retry_after({}), std::nullopt);
  // The first header counts, its name matched in any case.
  EXPECT_EQ(parse_retry_after({{"X-Other", "1"}, {"retry-AFTER", "7"}, {"Retry-After", "9"}}), 7u);
}

class GeminiReplies : public FakeGemini {
 protected:
  // Sends one GET to the API base and passes the reply through `read_gemini_error`.
  GeminiResult<http::Response> fetch() {
    return gemini_send(client(), gemini_request("GET", std::string(gemini_api_base) + "/v1beta/models", "k"),
                       never_stopped());
  }
};

TEST_F(GeminiReplies, NonSuccessRepliesBecomeOneError) {
  struct Case {
    int status;
    std::string retry_after;
    std::string body;
    std::string content_type;
    std::string message;
    std::optional<uint64_t> retry;
  };
  std::string page = "<html>\n  <head><title>Bad   Gateway</title></head>\n<body>";
  while (page.size() < 2000) page += "<p>lorem ipsum\tdolor</p>\n";
  // The message is expected to hold the page with its runs of whitespace collapsed, cut to 697
  // characters plus "...", which makes 700.
  const std::string collapsed = collapse_whitespace(page);
  // The detail is the JSON error's message if it has one that is not blank. Without that field the
  // body itself is shown, as for the 500; with a blank message or an empty body the status's
  // standard phrase is used, and "request failed" where the status has none, as for 599. A
  // no-break space counts as whitespace and comes out as a plain space. The retry value "soon" is
  // ignored without spoiling the error.
  const Case cases[] = {
      {429, "17", R"({"error":{"message":"Quota exceeded.\n  Try later."}})", "application/json",
       "Gemini API 429: Quota exceeded. Try later.", 17},
      {503, "", "", "text/plain", "Gemini API 503: Service Unavailable", std::nullopt},
      {599, "", "", "text/plain", "Gemini API 599: request failed", std::nullopt},
      {500, "soon", R"({"error":{"code":500}})", "application/json",
       R"(Gemini API 500: {"error":{"code":500}})", std::nullopt},
      {400, "", R"({"error":{"message":"   "}})", "application/json", "Gemini API 400: Bad Request", std::nullopt},
      {502, "", page, "text/html", "Gemini API 502: " + collapsed.substr(0, 697) + "...", std::nullopt},
      {404, "", R"({"error":{"message":"Not\u00a0here"}})", "application/json", "Gemini API 404: Not here",
       std::nullopt},
      {307, "", "", "text/plain", "Gemini API 307: Temporary Redirect", std::nullopt},
  };
  for (const auto& c : cases) {
    // The handler refers to the current row, so it is set anew on each pass, before the request
    // that uses it.
    server_.on([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
      // Gives a client that follows redirects somewhere to go; the count of requests after the
      // loop shows whether it did.
      if (c.status == 307) res.set_header("Location", "https://elsewhere.example/");
      res.set_content(c.body, c.content_type.c_str());
    });
    auto reply = fetch();
    ASSERT_FALSE(reply.ok()) << c.status;
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(reply.error().status, c.status);
    EXPECT_EQ(reply.error().retry_after_secs, c.retry);
  }
  // The redirect was not followed: the key went nowhere else.
  EXPECT_EQ(server_.request_count(), std::size(cases));
}

TEST_F(GeminiReplies, ErrorBodiesAreReadOnlyToSixtyFourKiB) {
  // Puts a two-byte character across the cap: its first byte is number 65536 and its second falls
  // outside. Decoding then turns the lone first byte into U+FFFD. The filler makes the body longer
  // than the cap, so the cut really happens.
  std::string body(65535, 'a');
  body += "\xC3\xA9";
  body.resize(100 * 1024, 'b');
  server_.on([&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(body, "text/plain");
  });
  // Sent with http::send and not fetch(), which would have turned the 500 into an error before its
  // body could be read here.
  auto sent = http::send(client(), gemini_request("GET", std::string(gemini_api_base) + "/v1beta/x", "k"));
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto bytes = read_capped_body(*sent, 65536, true, never_stopped());
  ASSERT_TRUE(bytes.ok());
  // In this call a body past the cap comes back cut; gemini_read_body, tested below, refuses one
  // instead.
  ASSERT_EQ(bytes->size(), 65536u);
  EXPECT_EQ(utf8_lossy(*bytes), std::string(65535, 'a') + "\xEF\xBF\xBD");

  // The same reply through read_gemini_error: the detail is that text, cut to 700.
  auto again = http::send(client(), gemini_request("GET", std::string(gemini_api_base) + "/v1beta/x", "k"));
  // The first reply's body has already been read, so a second one is requested for this check.
  ASSERT_TRUE(again.ok());
  auto error = read_gemini_error(std::move(*again), never_stopped());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, "Gemini API 500: " + std::string(697, 'a') + "...");
}

TEST_F(GeminiReplies, SuccessBodiesAreCappedAtFourMiBAndMustBeJson) {
  const size_t limit = 4 * 1024 * 1024;
  // A JSON string padded to an exact byte size.
  auto json_of_size = [](size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  // The handler refers to this string, so assigning to it changes the next reply without setting a
  // new handler. It must be filled before each fetch().
  std::string body;
  server_.on([&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });

  body = json_of_size(limit);
  auto exact = fetch();
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  auto value = gemini_read_body(*exact, never_stopped());
  ASSERT_TRUE(value.ok()) << value.error().message;
  // The two bytes missing from the limit are the quotes around the string.
  EXPECT_EQ(value->as_string().size(), limit - 2);

  // One byte past the limit. fetch() still succeeds, as the size is checked only when the body is
  // read.
  body = json_of_size(limit + 1);
  auto over = fetch();
  ASSERT_TRUE(over.ok());
  auto refused = gemini_read_body(*over, never_stopped());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Gemini response exceeded the allowed size.");
  // The reply itself was a success, so the refusal carries no HTTP status.
  EXPECT_FALSE(refused.error().status.has_value());

  // An empty body is a parse error, not an empty value.
  body = "";
  auto empty = fetch();
  ASSERT_TRUE(empty.ok());
  auto unparsed = gemini_read_body(*empty, never_stopped());
  ASSERT_FALSE(unparsed.ok());
  EXPECT_TRUE(unparsed.error().message.starts_with("Gemini response parse error: ")) << unparsed.error().message;
  // Requires some detail after the prefix without fixing the parser's wording.
  EXPECT_GT(unparsed.error().message.size(), std::string("Gemini response parse error: ").size());

  // A 2xx reply passes read_gemini_error untouched, whatever its body.
  body = "<not json>";
  auto passed = fetch();
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed->status(), 200);
}

TEST_F(GeminiReplies, TheKeyTravelsInAHeaderOnly) {
  server_.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ASSERT_TRUE(fetch().ok());
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "k");
  // The Host header names the real API although the request lands on the local server.
  EXPECT_EQ(seen[0].header("Host"), std::string(kGeminiApiHost));
  // The key is the single letter "k", so the query may not contain that letter at all. A parameter
  // added to this request with a "k" in it would fail here without leaking the key.
  EXPECT_EQ(seen[0].query.find("k"), std::string::npos);
}

}  // namespace
}  // namespace quillet::ai::gemini_api
