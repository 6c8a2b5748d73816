/*
 * Pins the JSON sent to Gemini's generateContent call and the way its reply is reduced to text and
 * token counts. The plain tests call the builders and readers directly, without a server. The
 * Generation tests send whole requests to the fixture's local server_, which answers through the
 * handler last passed to on() and keeps the requests for inspection. A handler therefore has to be
 * installed before generate() runs, except where the test shows that nothing is sent.
 */
#include "ai/gemini_api/generate.h"

#include <gtest/gtest.h>

#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_api/fake_gemini.h"
#include "lib/json/write.h"

namespace quillet::ai::gemini_api {
namespace {

using test::FakeGemini;
using test::parse_json;

TEST(MetadataRowsSchema, KeepsItsKeyOrder) {
  // The comparison is on written text, so moving a property fails the test even though the JSON
  // would mean the same.
  EXPECT_EQ(json::write_compact(metadata_rows_schema()),
            R"({"type":"object","properties":{"rows":{"type":"array","items":{"type":"object","properties":)"
            R"({"filename":{"type":"string"},"title":{"type":"string"},"description":{"type":"string"},)"
            R"("keywords":{"type":"array","items":{"type":"string"}}},)"
            R"("required":["filename","title","description","keywords"]}}},"required":["rows"]})");
}

// Names in the 2.5 family turn the level into a numeric budget, while the newer families and the
// two bare "latest" aliases pass the level on in upper case. The family is matched without regard
// to case, but the "models/" prefix is not: "Models/gemini-2.5-pro" gets no config. The prefix may
// be repeated, and a blank before the name defeats the match.
TEST(GeminiThinkingConfig, FollowsTheModelFamily) {
  struct Case {
    const char* model;
    const char* level;
    const char* config;  // nullptr: none
  };
  // The two kinds of config treat unknown levels differently. A budget needs an exact lower-case
  // level, so "Low" and "xhigh" give none for a 2.5 model. A thinkingLevel takes free text, so
  // "Weird level" becomes "WEIRD LEVEL" and even an empty level is sent. The gemini-4-hydrogen
  // names are an exception that refuses "minimal".
  const Case cases[] = {
      {"gemini-2.5-pro", "auto", nullptr},
      {"", "auto", nullptr},
      {"unknown", "auto", nullptr},
      {"models/gemini-2.5-pro", "minimal", R"({"thinkingBudget":128})"},
      {"models/models/gemini-2.5-pro", "minimal", R"({"thinkingBudget":128})"},
      {"gemini-2.5-flash", "minimal", R"({"thinkingBudget":0})"},
      {"gemini-2.5-flash", "low", R"({"thinkingBudget":1024})"},
      {"gemini-2.5-flash", "medium", R"({"thinkingBudget":8192})"},
      {"gemini-2.5-flash", "high", R"({"thinkingBudget":24576})"},
      {"gemini-2.5-flash", "xhigh", nullptr},
      {"GEMINI-2.5-PRO", "low", R"({"thinkingBudget":1024})"},
      {"gemini-2.5-pro", "Low", nullptr},
      {"Models/gemini-2.5-pro", "high", nullptr},
      {"gemini-2.5-pro-latest", "high", R"({"thinkingBudget":24576})"},
      {"gemini-4-hydrogen", "minimal", nullptr},
      {"gemini-4-hydrogen", "xhigh", R"({"thinkingLevel":"XHIGH"})"},
      {"models/Gemini-4-Hydrogen", "low", R"({"thinkingLevel":"LOW"})"},
      {"gemini-4-hydrogen-2", "minimal", nullptr},
      {"gemini-3-pro-preview", "minimal", R"({"thinkingLevel":"MINIMAL"})"},
      {"gemini-3-pro-preview", "", R"({"thinkingLevel":""})"},
      {"gemini-3-flash", "Weird level", R"({"thinkingLevel":"WEIRD LEVEL"})"},
      {"gemini-flash-latest", "high", R"({"thinkingLevel":"HIGH"})"},
      {"gemini-latest", "low", R"({"thinkingLevel":"LOW"})"},
      {"gemini-2.0-flash-latest", "high", nullptr},
      {"gemini-1.5-pro", "high", nullptr},
      {"models/", "high", nullptr},
      {"models/models/", "high", nullptr},
      {" gemini-3-pro", "high", nullptr},
  };
  for (const auto& c : cases) {
    auto config = gemini_thinking_config(c.model, c.level);
    if (c.config) {
      // A fatal assertion, because the next line dereferences the optional.
      ASSERT_TRUE(config.has_value()) << c.model << " / " << c.level;
      EXPECT_EQ(json::write_compact(*config), c.config) << c.model << " / " << c.level;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when config
      // holds a value, so dereferencing it here is valid.
      EXPECT_FALSE(config.has_value()) << c.model << " / " << c.level << " gave " << json::write_compact(*config);
    }
  }
}

TEST(GenerateContentBody, MembersInOrder) {
  const std::vector<json::Value> contents = {
      parse_json(R"({"role":"user","parts":[{"text":"hi"}]})"),
  };
  const json::Value schema = parse_json(R"({"type":"object"})");
  // The capital M keeps the model from being recognised, so "high" adds no thinkingConfig. With no
  // system instruction, that member is left out rather than written as null.
  EXPECT_EQ(generate_content_body("Models/gemini-2.5-pro", "high", contents, schema, std::nullopt),
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
            R"("generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"object"}}})");
  // With the lower-case prefix the same level yields a budget of 24576, nested inside
  // generationConfig. The instruction is trimmed at both ends before it is wrapped in a part.
  EXPECT_EQ(generate_content_body("models/gemini-2.5-pro", "high", contents, schema, "  Be brief.\n"),
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
            R"("generationConfig":{"responseMimeType":"application/json","responseSchema":{"type":"object"},)"
            R"("thinkingConfig":{"thinkingBudget":24576}},)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]}})");
  // An instruction of blanks alone counts as absent, but empty contents are still written as an
  // empty array.
  EXPECT_EQ(generate_content_body("gemini-1.5-pro", "high", {}, schema, " \n\t "),
            R"({"contents":[],"generationConfig":{"responseMimeType":"application/json",)"
            R"("responseSchema":{"type":"object"}}})");
}

TEST(CollectAnswerText, FirstCandidateTextPartsOnly) {
  // Parts without a text string are skipped without ending the walk: "a" and "b" are joined across
  // the inlineData part, the numeric text is ignored, and "c" is left out because it belongs to
  // the second candidate.
  EXPECT_EQ(collect_answer_text(parse_json(R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}},)"
                                      R"({"text":"b"},{"text":3}]}},{"content":{"parts":[{"text":"c"}]}}]})")),
            "ab");
  EXPECT_EQ(collect_answer_text(parse_json(R"({"candidates":[]})")), "");
  // An object where the parts array belongs reads as no text, not as an error.
  EXPECT_EQ(collect_answer_text(parse_json(R"({"candidates":[{"content":{"parts":{}}}]})")), "");
  EXPECT_EQ(collect_answer_text(parse_json(R"({})")), "");
}

// Fixes the key, thinking level, prompt and schema, so that a test varies just the model, the stop
// token and the server's reply.
class Generation : public FakeGemini {
 protected:
  GeminiResult<GeminiAnswer> generate(std::string_view model, std::stop_token cancel = {}) {
    const std::vector<json::Value> contents = {parse_json(R"({"role":"user","parts":[{"text":"Describe."}]})")};
    return generate_content(client(), "gen-key", model, "minimal", contents, metadata_rows_schema(), cancel,
                            std::nullopt);
  }
  void reply_with(std::string body) {
    // The body is captured by value because the handler runs after reply_with has returned.
    server_.on([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }
};

TEST_F(Generation, PostsTheBodyAndReadsTheAnswer) {
  // The answer is split over two text parts with blanks at both ends. They must come back joined
  // and untrimmed, since the expected text keeps those blanks. The 9 thought tokens are not added
  // to the 33 candidate tokens.
  reply_with(R"({"candidates":[{"content":{"parts":[{"text":"  {\"rows\":[]}"},{"text":" "}]}}],)"
             R"("usageMetadata":{"promptTokenCount":120,"candidatesTokenCount":33,"thoughtsTokenCount":9}})");
  auto answer = generate("models/models/gemini-2.5-pro");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->text, "  {\"rows\":[]} ");
  EXPECT_EQ(answer->prompt_tokens, 120u);
  EXPECT_EQ(answer->candidate_tokens, 33u);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The doubled "models/" prefix is reduced to one in the path.
  EXPECT_EQ(seen[0].path, "/v1beta/models/gemini-2.5-pro:generateContent");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "gen-key");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The budget of 128 comes from the "minimal" level that generate() passes, applied to a 2.5 pro
  // model.
  EXPECT_EQ(seen[0].body, R"({"contents":[{"role":"user","parts":[{"text":"Describe."}]}],)"
                          R"("generationConfig":{"responseMimeType":"application/json","responseSchema":)" +
                              json::write_compact(metadata_rows_schema()) +
                              R"(,"thinkingConfig":{"thinkingBudget":128}}})");
}

// The two counts are judged separately and an unusable one becomes 0 without failing the answer:
// 5.0, -3 and the string "5" all give 0, while the 7 beside "5" is still read.
TEST_F(Generation, TokenCountsMustBeWholeNumbers) {
  struct Case {
    const char* usage;
    uint64_t prompt;
    uint64_t candidates;
  };
  const Case cases[] = {
      {"", 0, 0},
      {R"(,"usageMetadata":{"promptTokenCount":5.0,"candidatesTokenCount":-3})", 0, 0},
      {R"(,"usageMetadata":{"promptTokenCount":"5","candidatesTokenCount":7})", 0, 7},
  };
  for (const auto& c : cases) {
    // The usage text brings its own leading comma, so the empty case leaves a valid object with no
    // usageMetadata at all.
    reply_with(std::string(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}])") + c.usage + "}");
    auto answer = generate("gemini-2.5-flash");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(answer->candidate_tokens, c.candidates) << c.usage;
  }
}

TEST_F(Generation, BlankAnswersAndFailuresAreErrors) {
  // A blank text, a reply without candidates and a candidate without content all end in the same
  // error. It has no status, because the HTTP exchange itself succeeded.
  for (const char* body : {R"({"candidates":[{"content":{"parts":[{"text":" \n "}]}}]})", R"({})",
                           R"({"candidates":[{"finishReason":"SAFETY"}]})"}) {
    reply_with(body);
    auto answer = generate("gemini-2.5-flash");
    ASSERT_FALSE(answer.ok()) << body;
    EXPECT_EQ(answer.error().message, "Gemini returned an empty answer.");
    EXPECT_FALSE(answer.error().status.has_value());
  }

  // A failed exchange differs from an empty answer: the error carries the status and the
  // Retry-After seconds, and its message joins the status with the server's own text.
  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "4");
    res.set_content(R"({"error":{"message":"The model is overloaded."}})", "application/json");
  });
  auto overloaded = generate("gemini-2.5-flash");
  ASSERT_FALSE(overloaded.ok());
  EXPECT_EQ(overloaded.error().message, "Gemini API 503: The model is overloaded.");
  EXPECT_EQ(overloaded.error().status, 503);
  EXPECT_EQ(overloaded.error().retry_after_secs, 4u);

  std::stop_source stop;
  stop.request_stop();
  // Stop is requested before the call, so an unchanged request count shows that cancellation is
  // noticed before anything is sent.
  const size_t before = server_.request_count();
  auto cancelled = generate("gemini-2.5-flash", stop.get_token());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, "automation.preparation_cancelled");
  EXPECT_EQ(server_.request_count(), before);
}

}  // namespace
}  // namespace quillet::ai::gemini_api
