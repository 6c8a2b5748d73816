/*
 * Checks the step between a model's answer and accepted metadata. validate_gemini_rows compares
 * the answer with the batch's identity tokens and returns either cleaned rows or a list of
 * reasons. regeneration_feedback_prompt turns such reasons into the request for a corrected
 * answer, so their wording and order are part of what the model reads.
 */
#include "ai/gemini_dispatch/answer_validation.h"

#include <gtest/gtest.h>

namespace quillet::ai::gemini_dispatch {
namespace {

using Strings = std::vector<std::string>;

std::vector<AutomationJobItem> batch(const Strings& tokens) {
  std::vector<AutomationJobItem> items;
  for (const auto& t : tokens) {
    AutomationJobItem item;
    // The item id differs from the token, so a reason that named the wrong one would fail the
    // comparison.
    item.id = "item-" + t;
    item.identity_token = t;
    items.push_back(item);
  }
  return items;
}

std::string row(const std::string& filename, const std::string& keywords = R"(["sea"])") {
  return R"({"filename":")" + filename + R"(","title":"T","description":"D","keywords":)" + keywords + "}";
}

// The failed expectation does not stop the test; an answer accepted by mistake gives an empty
// list, which the caller's comparison then reports too.
Strings reasons(std::string_view answer, const Strings& tokens) {
  auto r = validate_gemini_rows(answer, batch(tokens));
  EXPECT_FALSE(r.ok()) << answer;
  return r.ok() ? Strings{} : r.error();
}

TEST(AnswerValidation, ReasonsComeInTheOrderFound) {
  // Checking goes on past the first problem: the count comes first, then faults row by row, then
  // the tokens no row supplied.
  EXPECT_EQ(reasons(R"({"rows":[)" + row("t1") + "," + row("t2") + "]}", {"t1", "t2", "t3"}),
            (Strings{"expected 3 rows, got 2", "missing row t3"}));

  struct Case {
    std::string answer;
    Strings expected;
  };
  // Tokens match by exact case, so T1 is unknown and t1 is missing as well. A row without a
  // filename has an empty token, and a second such row is also a duplicate, so unknown tokens are
  // remembered too. A row that is not an object is reported like an empty one.
  const Case cases[] = {
      {"```json\n{\"rows\":[]}\n```", {"invalid JSON: "}},
      {R"({"rows":[]} x)", {"invalid JSON: "}},
      {"[]", {"missing rows array"}},
      {R"({"rows":{}})", {"missing rows array"}},
      {R"({"rows":[)" + row("T1") + "]}", {"unknown filename token T1", "missing row t1"}},
      {R"({"rows":[)" + row("t1") + "," + row("t1") + "]}", {"expected 1 rows, got 2", "duplicate token t1"}},
      {R"({"rows":[{},{}]})",
       {"expected 1 rows, got 2", "unknown filename token ", ": invalid title", ": invalid description",
        ": invalid keywords", "unknown filename token ", "duplicate token ", ": invalid title",
        ": invalid description", ": invalid keywords", "missing row t1"}},
      {R"({"rows":[7]})",
       {"unknown filename token ", ": invalid title", ": invalid description", ": invalid keywords",
        "missing row t1"}},
      {R"({"rows":[{"filename":"t1","title":" ","description":1,"keywords":["a",2]}]})",
       {"t1: invalid title", "t1: invalid description", "t1: invalid keywords"}},
      {R"({"rows":[)" + row("t1", R"(["red red car","big big sky"])") + "]}",
       {R"(t1: keyword "red red car" repeats a word; list each keyword once, without repeated words)"}},
  };
  for (const auto& c : cases) {
    Strings got = reasons(c.answer, {"t1"});
    // A lone "invalid JSON: " stands for a prefix. The rest is the parser's own text, of which the
    // test requires just the word "line".
    if (c.expected.size() == 1 && c.expected[0] == "invalid JSON: ") {
      ASSERT_EQ(got.size(), 1u) << c.answer;
      EXPECT_TRUE(got[0].starts_with("invalid JSON: ") && got[0].find("line") != std::string::npos) << got[0];
    } else {
      EXPECT_EQ(got, c.expected) << c.answer;
    }
  }
}

TEST(AnswerValidation, AcceptedRowsAreTrimmedAndCleaned) {
  // Blanks around the whole answer are allowed, unlike the code fence above. "boats" and "BOAT"
  // fold into the first spelling, "Boat", and the blank keyword disappears. An empty keyword list
  // is valid.
  auto rows = validate_gemini_rows(
      " \n{\"rows\":[{\"filename\":\" t1 \",\"title\":\" Sea \",\"description\":\"Waves\\n\","
      "\"keywords\":[\" Boat \",\"boats\",\"  \",\"BOAT\",\"sky\"]},"
      "{\"filename\":\"t2\",\"title\":\"x\",\"description\":\"y\",\"keywords\":[]}]}\r\n",
      batch({"t1", "t2"}));
  ASSERT_TRUE(rows.ok()) << ::testing::PrintToString(rows.error());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (GeminiRow{"t1", "Sea", "Waves", {"Boat", "sky"}}));
  EXPECT_EQ((*rows)[1], (GeminiRow{"t2", "x", "y", {}}));
}

TEST(AnswerValidation, AttemptPromptListsAtMostTwelveReasons) {
  const std::string instruction =
      "\n\nReturn exactly 2 rows. Copy each explicit Quillet identity token unchanged into filename. Return JSON "
      R"(only as {"rows":[{"filename":"...","title":"...","description":"...","keywords":["..."]}]}.)";
  EXPECT_EQ(regeneration_feedback_prompt("P", 2, {"r1"}),
            "P" + instruction + "\n\nThe previous answer was invalid. Regenerate the complete batch and fix:\n- r1");
  // Without reasons the prompt ends after the instruction, with no feedback heading.
  EXPECT_EQ(regeneration_feedback_prompt("P", 2, {}), "P" + instruction);
  EXPECT_NE(regeneration_feedback_prompt("", 0, {}).find("Return exactly 0 rows."), std::string::npos);

  Strings many;
  for (int i = 1; i <= 15; ++i) many.push_back("r" + std::to_string(i));
  many[1] = "r1";  // duplicates stay
  const std::string prompt = regeneration_feedback_prompt("P", 2, many);
  // The cut is by position: r1 takes two of the twelve places, so the list ends at r12. Dropping
  // the duplicate first would have let r13 in.
  EXPECT_TRUE(prompt.ends_with("\n- r1\n- r1\n- r3\n- r4\n- r5\n- r6\n- r7\n- r8\n- r9\n- r10\n- r11\n- r12")) << prompt;
}

}  // namespace
}  // namespace quillet::ai::gemini_dispatch
