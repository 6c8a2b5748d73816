/*
 * Runs hand-written model replies through the checks that turn them into usable results: cutting a
 * JSON object out of loose text, mapping answered keywords back onto the candidate list, and
 * accepting or refusing a title. Cases sit in tables whose rows are streamed into the assertions,
 * so a failure names its row. Objects are compared as compact JSON and errors as literal text, so
 * rewording a message means changing rows here.
 */
#include "ai/motion_array/answer_checks.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::ai::motion_array {
namespace {

// Bad JSON records a non-fatal failure and yields a default Value, so the remaining cases still
// run and a failed result is not dereferenced.
json::Value parsed(std::string_view text) {
  auto value = json::parse_json_value(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

TEST(MotionArrayAnswers, FindsTheJsonObject) {
  // The nested row needs the cut to run to the last brace: stopping at the first } would leave
  // {"a":{"b":[1]} unclosed.
  const std::pair<std::string_view, std::string_view> objects[] = {
      {R"({"title":"T","keywords":["a"]})", R"({"title":"T","keywords":["a"]})"},
      {"  ```json\n{\"title\":\"T\"}\n```  ", R"({"title":"T"})"},
      {"```\n{\"a\":1}\n``````", R"({"a":1})"},
      {"```JSON {\"a\":1}\n```\nHope this helps.", R"({"a":1})"},  // prose after the fence: first { to last }
      {"x {} y", "{}"},
      {"Here: {\"a\":{\"b\":[1]}} done", R"({"a":{"b":[1]}})"},
  };
  for (const auto& [answer, object] : objects) {
    auto read = parse_model_json_object(answer);
    ASSERT_TRUE(read.ok()) << answer << ": " << read.error();
    EXPECT_EQ(json::write_compact(json::Value(*read)), object) << answer;
  }

  // "{1}" has both braces, so it passes the cut and fails in the parser; the size check then
  // requires the parser's own detail after the prefix.
  EXPECT_TRUE(parse_model_json_object("{1}").error().starts_with("invalid JSON: ")) << parse_model_json_object("{1}").error();
  EXPECT_GT(parse_model_json_object("{1}").error().size(), std::string_view("invalid JSON: ").size());
  // "} before {" has both braces but in the wrong order, so there is no span to cut. The last row
  // does give a span, from {"a":1} through {"b":2}, but that is not one JSON value.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"[1,2]", "the model did not return JSON"},
      {"no json here", "the model did not return JSON"},
      {"} before {", "the model did not return JSON"},
      {"", "the model did not return JSON"},
      {"see {\"a\":1} and [2] {\"b\":2}", "invalid JSON: "},
  };
  for (const auto& [answer, message] : refusals)
    EXPECT_TRUE(parse_model_json_object(answer).error().starts_with(message)) << answer;
}

TEST(MotionArrayAnswers, KeywordsMapOntoTheCandidates) {
  struct Case {
    std::string_view answer;
    std::vector<std::string> candidates;
    std::uint64_t target;
    std::vector<std::string> matched;
  };
  const std::vector<std::string> sky = {"Sunset", "Beach", "sea", "sky", "sand"};
  // The target is a ceiling, not a quota: " Sunset " and "SUNSET" fold into one keyword, so row
  // one gives two of five. Row two is cut to three in the answer's order. Unknown words and
  // non-strings are skipped without losing the valid "Sea".
  const Case cases[] = {
      {R"([" Sunset ","SUNSET","beach"])", sky, 5, {"Sunset", "Beach"}},
      {R"(["sea","sky","sand","Beach","Sunset"])", sky, 3, {"sea", "sky", "sand"}},
      {R"(["moon",7,null,"Sea"])", sky, 5, {"sea"}},
      {R"("sea")", sky, 5, {}},
      {R"(["sea"])", {}, 5, {}},
      // A padded candidate matches the answer that follows the schema's enum, and
      // of two spellings of one keyword the first is kept.
      {R"(["sunset"])", {"sunset ", "Beach"}, 1, {"sunset "}},
      {R"(["sunset","beach"])", {"Sunset", "sunset ", "Beach"}, 2, {"Sunset", "Beach"}},
  };
  for (const Case& c : cases) {
    const json::Value answer = parsed(c.answer);
    EXPECT_EQ(match_answer_keywords(&answer, c.candidates, c.target), c.matched) << c.answer;
  }
  EXPECT_TRUE(match_answer_keywords(nullptr, sky, 3).empty());

  // Matching ignores case and outer spaces, so "SUNSET" accounts for both "Sunset" and "sunset ".
  // What remains keeps its order and is not deduplicated.
  EXPECT_EQ(removed_candidate_keywords({"Sunset", "beach", "Beach", "sunset ", "sky"}, {"SUNSET"}),
            (std::vector<std::string>{"beach", "Beach", "sky"}));
  EXPECT_EQ(removed_candidate_keywords({"a", "b"}, {"a", "b"}), std::vector<std::string>{});
}

TEST(MotionArrayAnswers, Titles) {
  const std::string eighty(80, 'x');
  const json::Value other("Another title");
  EXPECT_EQ(*resolve_motionarray_title(&other, eighty, 80), eighty) << "a fitting source title is kept";
  EXPECT_EQ(*resolve_motionarray_title(nullptr, eighty, 80), eighty);
  EXPECT_EQ(*resolve_motionarray_title(&other, eighty + "y", 80), "Another title");
  EXPECT_EQ(resolve_motionarray_title(nullptr, eighty + "y", 80).error(), "the model returned no shortened title.");

  struct Case {
    json::Value title;
    std::uint64_t limit;
    std::string result;  // the title, or the error
    bool ok;
  };
  // Whitespace is collapsed before counting, so "Red car" is 7 characters and fails only at limit
  // 6. "Café bar" takes 9 bytes yet fits a limit of 8, because characters are counted.
  const Case cases[] = {
      {json::Value("  Red   car  "), 7, "Red car", true},
      {json::Value("  Red   car  "), 6, "the shortened title has 7 characters instead of at most 6.", false},
      {json::Value("Caf\xC3\xA9\tbar\n"), 8, "Caf\xC3\xA9 bar", true},
      {json::Value(" \n "), 10, "the model returned an empty shortened title.", false},
      {json::Value(5), 10, "the model returned no shortened title.", false},
      {json::Value(), 10, "the model returned no shortened title.", false},
  };
  for (const Case& c : cases) {
    auto checked = check_shortened_title(&c.title, c.limit);
    EXPECT_EQ(checked.ok(), c.ok) << c.result;
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.result);
  }
}

}  // namespace
}  // namespace quillet::ai::motion_array
