/*
 * Tests reading a connector's answer from a stream of JSON lines. read_result_stream bounds the
 * file, picks out the one gemini_response line, and parses the JSON held as text in its response
 * into rows; unwrap_answer takes that text out of a Markdown code fence. The helpers build from
 * the inside out: row_json makes a row, envelope wraps rows, answer_line wraps the envelope as a
 * stream line. The fixture writes the text to one file and reads it back, so each case states only
 * the stream and the expected rows or error.
 */
#include "runner/automation_result/result_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/codec.h"
#include "support/placed_file.h"
#include "support/temp_dir.h"

namespace quillet::runner::automation_result {
namespace {

// An answer row naming token `n`.
std::string row_json(int n, const std::string& description = "A description") {
  return R"({"filename":"QL-AI-)" + std::to_string(n) + R"(","title":"Title","description":)" +
         json::to_json(description) + R"(,"keywords":["one","two"]})";
}
// Tokens count from 0, so envelope(2) holds QL-AI-0 and QL-AI-1.
std::string envelope(int rows) {
  std::string out = R"({"rows":[)";
  for (int i = 0; i < rows; ++i) out += (i ? "," : "") + row_json(i);
  return out + "]}";
}
// The answer is JSON inside a JSON string, so to_json escapes it a second time and adds the quotes
// around it.
std::string answer_line(const std::string& response) {
  return R"({"type":"gemini_response","response":)" + json::to_json(response) + "}";
}

class ResultStreamTest : public ::testing::Test {
 protected:
  // The rows read from a stream holding `text`, or the error.
  Result<std::vector<GeminiRow>> read(const std::string& text) {
    test::write_text(path_, text);
    return read_result_stream(path_);
  }
  // Turns success into text as well, so that a case which wrongly passes shows up as a readable
  // mismatch.
  std::string error_of(const std::string& text) {
    auto rows = read(text);
    return rows.ok() ? "<ok: " + std::to_string(rows->size()) + " rows>" : rows.error();
  }
  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path path_ = dir_ / "job" / "result.ndjson";
};

TEST_F(ResultStreamTest, ReadsTheSingleAnswerAmongOtherEvents) {
  // Mixes CRLF and LF endings, blank lines of white space, other event types on both sides of the
  // answer, and a last line without an ending.
  const std::string text = "{\"type\":\"progress\",\"step\":1}\r\n\n  \t\n" + answer_line(envelope(2)) +
                           "\r\n{\"type\":\"done\",\"extra\":[1,2]}";
  auto rows = read(text);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1], (GeminiRow{"QL-AI-1", "Title", "A description", {"one", "two"}}));

  // Rows may come in the positional form too.
  rows = read(answer_line(R"({"rows":[["QL-AI-7","T","D",["k"]]]})"));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ((*rows)[0], (GeminiRow{"QL-AI-7", "T", "D", {"k"}}));
}

TEST_F(ResultStreamTest, StreamAndAnswerSizesAreBounded) {
  // Padding with a blank line keeps the answer intact while the size grows.
  const std::string line = answer_line(envelope(1)) + "\n";
  // The spaces follow the line feed and so form a blank last line. The limit itself is allowed:
  // 2097152 bytes pass and 2097153 are refused.
  const std::string at_limit = line + std::string(kResultStreamMaxBytes - line.size(), ' ');
  ASSERT_EQ(at_limit.size(), 2097152u);
  EXPECT_EQ(error_of(at_limit), "<ok: 1 rows>");
  EXPECT_EQ(error_of(at_limit + " "), "quillet:automationResultTooLarge|2097153 bytes");

  // The answer's own white space counts towards its size; trimmed before parsing.
  const std::string json = envelope(1);
  // The size is that of the decoded text, not of its escaped form in the stream: 1048576 bytes
  // pass and one more space gives 1048577. The stream stays below its own limit, so the second
  // error can only come from the response.
  const std::string response = json + std::string(kResultResponseMaxBytes - json.size(), ' ');
  EXPECT_EQ(error_of(answer_line(response)), "<ok: 1 rows>");
  EXPECT_EQ(error_of(answer_line(response + " ")), "quillet:automationResultTooLarge|response 1048577 bytes");
}

TEST_F(ResultStreamTest, MalformedStreams) {
  const std::string ok_line = answer_line(envelope(1));
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  // Two answers are an error rather than a choice of the first or last, and the type is matched
  // with its exact case. A row in object form may have neither more nor fewer keys than the four
  // expected. Bytes that are not UTF-8 give a read error, which comes before the complaint that no
  // answer was found.
  const std::vector<Case> cases = {
      {"empty", "", "quillet:automationResultInvalid|expected one gemini_response, found 0"},
      {"only other kinds", "{\"type\":\"Gemini_response\",\"response\":\"x\"}\n",
       "quillet:automationResultInvalid|expected one gemini_response, found 0"},
      {"two answers", ok_line + "\n" + ok_line, "quillet:automationResultInvalid|expected one gemini_response, found 2"},
      {"null response", R"({"type":"gemini_response","response":null})", "quillet:automationResultInvalid|response is missing"},
      {"absent response", R"({"type":"gemini_response"})", "quillet:automationResultInvalid|response is missing"},
      // Blank lines are counted.
      {"bad line after blanks", "\n  \n[1,2\n" + ok_line, "quillet:automationResultInvalid|line 3: ..."},
      {"type not text", R"({"type":5})", "quillet:automationResultInvalid|line 1: ..."},
      {"no type", R"({"response":"x"})", "quillet:automationResultInvalid|line 1: missing field `type`..."},
      // The first failing line ends the reading.
      {"first failure wins", R"({"type":"gemini_response"})" "\n{oops\n",
       "quillet:automationResultInvalid|response is missing"},
      {"prose before JSON", answer_line("Here you go: " + envelope(1)), "quillet:automationResultInvalid|..."},
      {"no rows", answer_line(R"({"rows":[]})"), "quillet:automationResultInvalid|rows: 0"},
      {"eleven rows", answer_line(envelope(11)), "quillet:automationResultInvalid|rows: 11"},
      {"row with an extra key",
       answer_line(R"({"rows":[{"filename":"f","title":"t","description":"d","keywords":[],"category":"c"}]})"),
       "quillet:automationResultInvalid|unknown field `category`..."},
      {"row without keywords", answer_line(R"({"rows":[{"filename":"f","title":"t","description":"d"}]})"),
       "quillet:automationResultInvalid|missing field `keywords`..."},
      {"envelope with an extra key", answer_line(R"({"rows":[],"note":1})"), "quillet:automationResultInvalid|..."},
      {"not UTF-8", "{\"type\":\"x\"}\n\xff\n", "quillet:automationResultRead|stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = error_of(c.text);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST_F(ResultStreamTest, UnreadableStream) {
  // A missing file and a folder give the same error code; the system's text after the bar is not
  // fixed.
  EXPECT_TRUE(read_result_stream(dir_ / "absent.ndjson").error().starts_with("quillet:automationResultRead|"));
  EXPECT_TRUE(read_result_stream(dir_.path()).error().starts_with("quillet:automationResultRead|"));
}

// The connector writes the stream: a link in its place, even to a valid answer, is
// not followed, and a FIFO is not read (or waited on).
TEST_F(ResultStreamTest, AnythingButARegularFileIsRefused) {
  using test::PlacedKind;
  const std::filesystem::path elsewhere = dir_ / "elsewhere.ndjson";
  // Shows first that this very answer is accepted from a regular file, so the refusals below are
  // due to the kind of file alone.
  ASSERT_TRUE(read(answer_line(envelope(1)) + "\n").ok());
  for (PlacedKind kind : {PlacedKind::link_elsewhere, PlacedKind::fifo, PlacedKind::dangling_link}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    // Each round starts without the other file, so nothing left by an earlier kind can serve a
    // later one. Removing a file that is not there is no error.
    std::filesystem::remove(elsewhere);
    ASSERT_TRUE(test::place(kind, path_, elsewhere, answer_line(envelope(1)) + "\n"));
    auto rows = read_result_stream(path_);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "quillet:automationResultRead|not a regular file");
  }
}

TEST_F(ResultStreamTest, UnwrapsFencedAnswers) {
  // A row of 1 would not pass as an answer, but unwrapping looks only at the fence and returns the
  // text unparsed.
  const std::string json = R"({"rows":[1]})";
  struct Case {
    std::string response;
    std::string result;  // the JSON text, or the error
  };
  // The opening fence needs a line of its own: with the JSON on the same line, as in "```json
  // {...}", it counts as unterminated even though the word after the backticks is otherwise free.
  // White space is trimmed both outside the fence and inside it, while other text after the
  // closing mark is an error of its own.
  const std::vector<Case> cases = {
      {"  " + json + "\n ", json},
      {"```json\n" + json + "\n```", json},
      {"```\n" + json + "\n```", json},
      {"\n ```JSON please\n  " + json + "  \n```  \n\t", json},
      // The last fence mark closes: one inside the JSON is harmless.
      {"```json\n{\"d\":\"a ``` b\"}\n```", "{\"d\":\"a ``` b\"}"},
      {"```", "quillet:automationResultInvalid|unterminated JSON fence"},
      {"```json " + json, "quillet:automationResultInvalid|unterminated JSON fence"},
      {"```json\n" + json, "quillet:automationResultInvalid|unterminated JSON fence"},
      {"```json\n" + json + "\n```\nThanks!", "quillet:automationResultInvalid|text after JSON fence"},
      // Fewer than three backticks is no fence.
      {"``" + json, "``" + json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    auto unwrapped = unwrap_answer(c.response);
    EXPECT_EQ(unwrapped.ok() ? *unwrapped : unwrapped.error(), c.result);
  }
}

}  // namespace
}  // namespace quillet::runner::automation_result
