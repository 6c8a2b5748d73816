/*
 * Checks the steps that turn candidate lists into a numbered prompt and a model's answer back into
 * terms. The valid terms decide which headings stay open, the distinct terms of those headings fix
 * the numbering, and the body builders print it. Validation maps an answer onto a list by
 * position, so it has to be given the same list in the same order as the prompt showed. The
 * functions work on plain values, so the tests need no fixture.
 */
#include "ai/getty_keywords/selection_prompts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai/getty_keywords/selection_lists.h"

namespace quillet::ai::getty_keywords {
namespace {

using Texts = std::vector<std::string>;

// The list that the answers refer to, counted from 1: Street is 1 and Transportation is 5.
const Texts kFive = {"Street", "Urban Scene", "Nobody", "Bicycle", "Transportation"};

TEST(GettySelectionAnswer, MapsNumbersAndTermsOntoTheList) {
  // Results follow the order of the answer, not of the list: [3,1,3] gives Nobody, Street, with
  // the repeat dropped. A text may hold a number, so " +4 " gives Bicycle, or a term in its exact
  // case, so "nobody" is ignored. One usable entry is enough: [7, 2] gives Urban Scene. The limit
  // cuts last, so [4,1,2] with limit 2 gives Bicycle, Street.
  const struct {
    const char* label;
    std::string answer;
    std::optional<size_t> limit;
    Texts expected;
  } cases[] = {
      {"ids with a repeat", R"({"ids":[3,1,3]})", std::nullopt, {"Nobody", "Street"}},
      {"bare array", "[2]", std::nullopt, {"Urban Scene"}},
      {"plus and digit in a text", R"({"ids":[" +4 "]})", std::nullopt, {"Bicycle"}},
      {"a term's text", R"({"ids":["Transportation","nobody"]})", std::nullopt, {"Transportation"}},
      {"invalid beside valid", "[7, 2]", std::nullopt, {"Urban Scene"}},
      {"empty", R"({"ids":[]})", std::nullopt, {}},
      {"keywords key", R"({"keywords":[5]})", std::nullopt, {"Transportation"}},
      {"ids win over keywords", R"({"keywords":[5],"ids":[1]})", std::nullopt, {"Street"}},
      {"fenced, prose before", "Here you go:\n```json\n{\"ids\": [1, 2]}\n```", std::nullopt, {"Street", "Urban Scene"}},
      {"fenced", "```JSON\n[5]\n``````", std::nullopt, {"Transportation"}},
      {"limit keeps answer order", "[4,1,2]", 2, {"Bicycle", "Street"}},
      {"limit zero", "[4]", 0, {}},
  };
  for (const auto& c : cases) {
    auto out = validate_getty_selection_answer(c.answer, kFive, c.limit);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error();
    EXPECT_EQ(*out, c.expected) << c.label;
  }
}

TEST(GettySelectionAnswer, RejectsAnswersWithTheMessageTheModelSees) {
  // An answer is refused when none of its entries can be used. The message quotes them as JSON, so
  // 2.0 keeps its fraction and texts keep their quotes, and it lists at most twelve: of 6 to 18,
  // the 18 is left out.
  const struct {
    const char* label;
    std::string answer;
    std::string error;
  } cases[] = {
      {"out of range", "[0,7]", "these answers are not numbers from the list: 0, 7. Use only the numbers shown (1 to 5)"},
      {"texts, negatives, fractions", R"({"ids":["Tram",-1,2.0,null,"99999999999999999999"]})",
       R"(these answers are not numbers from the list: "Tram", -1, 2.0, null, "99999999999999999999". Use only the numbers shown (1 to 5))"},
      {"thirteen invalid", "[6,7,8,9,10,11,12,13,14,15,16,17,18]",
       "these answers are not numbers from the list: 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17. Use only the numbers "
       "shown (1 to 5)"},
      {"no ids", R"({"answer":[1]})", "the answer has no ids array"},
      {"ids not array", R"({"ids":1})", "the answer has no ids array"},
      {"prose", "I like 1 and 3", "the model did not return JSON"},
      {"braces hold an array", "see {[1]} here", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto out = validate_getty_selection_answer(c.answer, kFive, std::nullopt);
    ASSERT_FALSE(out.ok()) << c.label;
    // The text after "invalid JSON: " comes from the parser, so this case compares just the start
    // of the message.
    if (std::string(c.label) == "braces hold an array")
      EXPECT_EQ(out.error().rfind(c.error, 0), 0u) << out.error();
    else
      EXPECT_EQ(out.error(), c.error) << c.label;
  }
  // Two objects in one answer are refused; neither is picked over the other.
  auto two_objects = validate_getty_selection_answer(R"(x {"ids":[1]} y {"ids":[2]})", kFive, std::nullopt);
  ASSERT_FALSE(two_objects.ok());
  EXPECT_EQ(two_objects.error().rfind("invalid JSON: ", 0), 0u);
}

TEST(GettySelectionPrompt, BuildsTheStageOneTextOfTheSample) {
  const Candidates sample = sample_getty_candidates();
  const Texts keywords = {"bicycle", "red", "vintage", "brick wall"};
  // The reference order decides, so Bicycle comes before Red. Vintage and brick wall are not among
  // the valid terms, which leaves their headings open.
  const Texts valid = order_by_reference(sample.keywords_1, keywords);
  EXPECT_EQ(valid, (Texts{"Bicycle", "Red"}));
  const auto open = open_headings(sample.right_column, valid);
  const Texts terms = distinct_heading_terms(open);
  // The instruction loses its outer spaces and line end, the empty description becomes "(none)",
  // and empty feedback adds no block about a rejected answer.
  const std::string prompt =
      assemble_getty_prompt("  Pick terms.\r\n", build_term_selection_body(" Red bike ", "", open, terms), {},
                            term_selection_instruction());
  EXPECT_EQ(prompt,
            "Pick terms.\n\nTitle: Red bike\nDescription: (none)\n\nTerms:\n"
            "vintage: 1 = Vintage - Style; 2 = Retro Style; 3 = Old-fashioned\n"
            "brick wall: 4 = Brick Wall; 5 = Brick\n\n"
            R"(Answer with JSON only: {"ids": [...]} where ... are the chosen numbers. Answer {"ids": []} if nothing fits.)");
}

// River stands under both headings but keeps number 1 in each, so Coast gets 3 and not 4. One
// number thus means one term wherever it is shown.
TEST(GettySelectionPrompt, NumbersASharedTermOnceAndCapsTheFeedback) {
  const std::vector<Heading> open = {{"bank", {"River", "Money"}}, {"shore", {"River", "Coast"}}};
  const Texts terms = distinct_heading_terms(open);
  EXPECT_EQ(terms, (Texts{"River", "Money", "Coast"}));
  EXPECT_EQ(build_term_selection_body("t", "d", open, terms),
            "Title: t\nDescription: d\n\nTerms:\nbank: 1 = River; 2 = Money\nshore: 1 = River; 3 = Coast");

  Texts feedback;
  // Fifteen reasons go in and twelve come out. The block sits between the body and the closing
  // instruction, so "- m12" is followed directly by "I".
  for (int i = 1; i <= 15; ++i) feedback.push_back("m" + std::to_string(i));
  const std::string prompt = assemble_getty_prompt("T", "B", feedback, "I");
  EXPECT_NE(prompt.find("\n\nYOUR PREVIOUS ANSWER WAS REJECTED. Fix this:\n- m1\n- m2\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n- m12\n\nI"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("m13"), std::string::npos);
}

TEST(GettySelectionPrompt, StageTwoOfTheSampleOffersTheRemainingSuggestions) {
  const Candidates sample = sample_getty_candidates();
  // An empty reference leaves the terms in their source order. The merged list is what the
  // suggestions are then checked against.
  const Texts current = merge_keyword_lists(order_by_reference(sample.keywords_1, {}));
  const Texts suggestions = suggestions_excluding(sample.keywords_2, current);
  EXPECT_EQ(suggestions, (Texts{"Street", "Urban Scene", "Nobody", "Transportation"}));
  // The sample keeps two terms, so 49 - 2 leaves 47 places.
  const std::string instruction = suggestion_selection_instruction(free_places(current.size()));
  EXPECT_EQ(instruction.rfind("Choose at most 47 numbers, the best first. Answer with JSON only", 0), 0u) << instruction;
  EXPECT_EQ(build_suggestion_selection_body("", "d", suggestions),
            "Title: (none)\nDescription: d\n\nSuggested keywords:\n1 = Street\n2 = Urban Scene\n3 = Nobody\n4 = "
            "Transportation");
  EXPECT_EQ(free_places(48), 1u);
  EXPECT_EQ(free_places(49), 0u);
  // A list that is already too long gives 0 places, not a negative or wrapped number.
  EXPECT_EQ(free_places(60), 0u);
}

TEST(GettyKeywordLists, MergeOrderAndExclude) {
  // Terms are trimmed, empty ones dropped, and repeats found without regard to case. The first
  // spelling wins, so " Red " and "red" become Red.
  EXPECT_EQ(merge_keyword_lists(Texts{" Red ", "red", "", "Brick"}), (Texts{"Red", "Brick"}));
  const Texts a = {"Sun"}, b = {"sun", "Sky"};
  // This form takes pointers to the lists, and an earlier list wins over a later one.
  EXPECT_EQ(merge_keyword_lists({&a, &b}), (Texts{"Sun", "Sky"}));
  // Terms named by the reference come first, in its order and in any case. The rest follow in
  // their own order.
  EXPECT_EQ(order_by_reference({"Street", "Bicycle", "Nobody"}, {"bicycle", "street"}),
            (Texts{"Bicycle", "Street", "Nobody"}));
  EXPECT_EQ(remove_listed_keywords({"A", "b", "C"}, {"a", "c"}), (Texts{"b"}));
  EXPECT_EQ(source_keywords({" ", "x"}, {"g"}), (Texts{"x"}));
  // The second list is used when the first holds nothing but blanks, and it is passed on as it is,
  // including its empty entry.
  EXPECT_EQ(source_keywords({" ", ""}, {"g", ""}), (Texts{"g", ""}));
}

TEST(GettyKeywordLists, AHeadingWhoseWordIsAValidTermIsNotOpen) {
  const std::vector<Heading> headings = {{" Vintage ", {"Retro Style"}}, {"brick", {"Brick Wall", "Brick"}},
                                         {"sky", {"Sky"}}};
  // The heading word is trimmed and compared without case, so " Vintage " is closed by "vintage".
  EXPECT_EQ(open_headings(headings, {"vintage", "brick", "SKY"}), (std::vector<Heading>{}));
  // Here "brick" itself is not a valid term, so its heading stays open but loses Brick Wall, which
  // is. An open heading keeps its word as given, spaces included.
  EXPECT_EQ(open_headings(headings, {"brick wall", "sky"}),
            (std::vector<Heading>{{" Vintage ", {"Retro Style"}}, {"brick", {"Brick"}}}));
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
