/*
 * Checks how a complete reply is turned into an answer, for chat completions and for LM Studio's
 * native result. Both paths end in a text that must be JSON plus two token counts, and a failure
 * is either incomplete (the model did not finish properly) or invalid (the reply cannot be used).
 * The helpers parse literal replies and flatten the result into one string, so the tables can list
 * answers and errors side by side.
 */
#include "ai/local_ai_stream/answer.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/parse.h"

namespace quillet::ai::local_ai_stream {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the default
// value lets the test go on, with the failure already recorded.
json::Value doc(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error();
  return v.ok() ? std::move(*v) : json::Value();
}

// The outcome as one text: the answer's text, or the error.
std::string answer_outcome(const Result<LocalAiAnswer>& r) { return r.ok() ? r->text : "error " + r.error(); }

// The finish reason is good and the usage is empty, so the content alone decides the outcome.
json::Value completion_with(const std::string& content) {
  return local_ai_completion("stop", content, json::Value());
}

TEST(LocalAiAnswerFromCompletion, ContentIsTrimmedUnfencedAndMustBeJson) {
  const std::string invalid = "error quillet:localAiResponseInvalid";
  // A fence may be tagged json or JSON or have no tag; "Json", "yaml" and a space before the tag
  // are refused, as is a fence that is not closed or shares its line with the content. The U+3000
  // row shows that trimming knows Unicode spaces, which JSON itself does not accept around a
  // value.
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  \n```json  \n\n  {\"a\": 1}  \n\n  ```  \n", "{\"a\": 1}"},
      {"```JSON\n[1]\n```", "[1]"},
      {"```\n[1]\n```", "[1]"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"\u3000 42 \u3000", "42"},
      {"```yaml\n{}\n```", invalid},
      {"```Json\n{}\n```", invalid},
      {"``` json\n{}\n```", invalid},
      {"```{\"a\":1}```", invalid},
      {"```json\n{\"a\":1}", invalid},
      {"", invalid},
      {" \n\t ", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_outcome(local_ai_answer_from_completion(completion_with(c.content))), c.expected)
      << c.content;

  // Text around the JSON is not searched for an object. The parser fails on the H at column 1, and
  // its message follows the code after a |.
  auto prose = local_ai_answer_from_completion(completion_with("Here it is: {\"a\":1}"));
  ASSERT_FALSE(prose.ok());
  EXPECT_TRUE(prose.error().starts_with("quillet:localAiResponseInvalid|expected value at line 1 column 1"))
      << prose.error();
}

TEST(LocalAiAnswerFromCompletion, OnlyAFinishedUnrefusedChoiceCounts) {
  const std::string incomplete = "error quillet:localAiResponseIncomplete";
  const std::string invalid = "error quillet:localAiResponseInvalid";
  // The finish reason is judged before the content: "length", null or a missing reason gives
  // incomplete even though "[1,2]" would parse. A null refusal counts as none. Once the choice is
  // finished, content that is missing or not a string gives invalid.
  struct Case {
    const char* completion;
    std::string expected;
  } cases[] = {
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"[1,2]","refusal":null}}]})", "[1,2]"},
      {R"({"choices":[{"finish_reason":"length","message":{"content":"[1,2]"}}]})", incomplete},
      {R"({"choices":[{"finish_reason":null,"message":{"content":"[1,2]"}}]})", incomplete},
      {R"({"choices":[{"message":{"content":"[1,2]"}}]})", incomplete},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"[1]","refusal":"no"}}]})", incomplete},
      {R"({"choices":[]})", incomplete},
      {R"({"choices":{}})", incomplete},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":7}}]})", invalid},
      {R"({"choices":[{"finish_reason":"stop"}]})", invalid},
      {R"({"choices":[{"finish_reason":"stop","message":{}}]})", invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_outcome(local_ai_answer_from_completion(doc(c.completion))), c.expected) << c.completion;
}

TEST(LocalAiAnswerFromCompletion, TokenCountsAreNonNegativeIntegersOrZero) {
  // A count that cannot be used becomes 0 and does not fail the answer. 12.0 is a float, so it
  // gives 0 just as -1 and "5" do.
  struct Case {
    const char* usage;
    uint64_t prompt;
    uint64_t completion;
  } cases[] = {
      {R"({"prompt_tokens":12,"completion_tokens":34})", 12, 34},
      {R"({"prompt_tokens":12.0,"completion_tokens":-1})", 0, 0},
      {R"({"prompt_tokens":"5"})", 0, 0},
      {"null", 0, 0},
  };
  for (const auto& c : cases) {
    auto answer = local_ai_answer_from_completion(local_ai_completion("stop", "{}", doc(c.usage)));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->prompt_tokens, c.prompt) << c.usage;
    EXPECT_EQ(answer->completion_tokens, c.completion) << c.usage;
  }
}

TEST(LmStudioNativeAnswer, MessagesJoinedWithinTheTokenLimit) {
  const std::string incomplete = "error quillet:localAiResponseIncomplete";
  const std::string invalid = "error quillet:localAiResponseInvalid";
  // The limit is 8192 output tokens: 8191 passes, while 8192 means the reply may have been cut off
  // and gives incomplete. Reasoning items are skipped and message texts are joined before parsing,
  // so "[1," and "2]" become "[1,2]". An item of another type, or with none, gives incomplete, but
  // a missing or negative total gives invalid.
  struct Case {
    const char* result;
    std::string expected;
  } cases[] = {
      {R"({"output":[{"type":"reasoning","content":"hmm"},{"type":"message","content":"[1,"},
          {"type":"message","content":"2]"}],"stats":{"input_tokens":5,"total_output_tokens":8191}})",
       "[1,2]"},
      {R"({"output":[{"type":"message","content":"[1]"}],"stats":{"total_output_tokens":8192}})", incomplete},
      {R"({"output":[{"type":"tool_call"},{"type":"message","content":"[1]"}],"stats":{"total_output_tokens":3}})",
       incomplete},
      {R"({"output":[{"content":"[1]"}],"stats":{"total_output_tokens":3}})", incomplete},
      {R"({"output":[{"type":"message","content":"[1]"}],"stats":{"total_output_tokens":-3}})", invalid},
      {R"({"output":[{"type":"message","content":"[1]"}],"stats":{}})", invalid},
      {R"({"output":{},"stats":{"total_output_tokens":3}})", invalid},
      {R"({"output":[],"stats":{"total_output_tokens":3}})", invalid},
      {"null", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_outcome(lmstudio_native_answer(doc(c.result))), c.expected) << c.result;

  auto counted = lmstudio_native_answer(
      doc(R"({"output":[{"type":"message","content":"{}"}],"stats":{"input_tokens":5,"total_output_tokens":9}})"));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(counted->prompt_tokens, 5u);
  EXPECT_EQ(counted->completion_tokens, 9u);
}

}  // namespace
}  // namespace quillet::ai::local_ai_stream
