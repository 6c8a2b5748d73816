// Keyword lists, batch edits, selection summaries and analysis: the worked
// examples as one table, each result shown as the JSON the commands send.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "lib/json/codec.h"
#include "models/metadata/keyword_lists.h"
#include "models/metadata/selection_summary.h"

namespace quillet::models {
namespace {

using List = std::vector<std::string>;

// Results of different types are turned into JSON text so that one table of strings can hold every
// case.
std::string js(const auto& v) { return json::to_json(v); }

BatchKeywordEdit kw(BatchKeywordMode mode, List values, List remove = {}) {
  return BatchKeywordEdit{mode, std::move(values), std::move(remove)};
}
// The separator comes before the find text, so a find-and-replace case has to pass an empty
// separator to reach the fourth argument.
BatchTextEdit tx(BatchTextMode mode, std::string value, std::string separator = "", std::string find = "") {
  return BatchTextEdit{mode, std::move(value), std::move(separator), std::move(find)};
}
// Builds assets a0, a1 and so on from two parallel lists that may differ in length. The longer
// list sets the count, and the shorter one leaves the fields of the remaining assets empty: no
// texts with keyword lists {"a"} and {} gives two untitled assets, the second without keywords.
std::vector<AssetMetadata> items(std::vector<std::pair<std::string, std::string>> texts, std::vector<List> keywords = {}) {
  std::vector<AssetMetadata> out;
  for (size_t i = 0; i < std::max(texts.size(), keywords.size()); ++i) {
    AssetMetadata m;
    m.asset_id = "a" + std::to_string(i);
    // The tie assigns both halves of the pair at once, first to the title and then to the
    // description.
    if (i < texts.size()) std::tie(m.title, m.description) = texts[i];
    if (i < keywords.size()) m.keywords = keywords[i];
    out.push_back(std::move(m));
  }
  return out;
}

// Greek "ΟΔΟΣ" in capitals, in small letters with final and with medial sigma.
const std::string kOdosCaps = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";
// This ends in U+03C2, the final sigma, and the next constant in U+03C3, the medial one. The
// capital U+03A3 can fold to either, depending on where it stands in the word.
const std::string kOdosFinal = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82";
const std::string kOdosMedial = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";

// Two kinds of comparison run through the table. Keywords and the analysis compare by a folded
// key, so "Sunset" and "sunset" count as one title used twice; the common-metadata summary
// compares titles exactly, so the same pair is mixed and its title is left empty.
TEST(MetadataLists, WorkedExamples) {
  struct Case {
    std::string name;
    // The call is deferred so that each case runs inside the checking loop, while the expected
    // text is computed as the table is built.
    std::function<std::string()> result;
    std::string expected;
  };
  std::vector<std::string> twelve;
  std::vector<std::pair<std::string, std::string>> twelve_twice;
  // The titles are made from "l" down to "a", the reverse of the expected order, so a result that
  // merely kept the input order would fail.
  for (char c = 'l'; c >= 'a'; --c) twelve.push_back(std::string("Title ") + c);
  // Each title goes in twice because a text used once does not count as frequent.
  for (const std::string& t : twelve) twelve_twice.insert(twelve_twice.end(), {{t, ""}, {t, ""}});

  // For duplicates the first spelling stays, trimmed: " Sky " gives "Sky". dedupe_keywords also
  // folds inner white space, so "SKY  blue" absorbs "sky blue", while unique_keywords keeps "sea
  // view" and "Sea view" apart. Text averages divide by the number of texts, empty ones included:
  // "" and "Two words" give 2 / 2 = 1.0 words and 9 / 2 = 4.5 characters though filledCount is 1.
  // Lengths are taken after trimming, and the ideographic space both counts as a character and
  // splits words, so the accented sample has 5 characters and 2 words.
  const std::vector<Case> cases = {
      // Keyword lists and batch edits.
      {"dedupe", [] { return js(dedupe_keywords({" Sky ", "sky", "", "  ", "SKY  blue", "sky blue"})); },
       R"(["Sky","SKY  blue"])"},
      {"unique_keywords: case only, inner white space counts",
       [] { return js(unique_keywords({" Sunset ", "SUNSET", "", "sunset  ", "sea  view", "Sea view", "Sea"})); },
       R"(["Sunset","sea  view","Sea view","Sea"])"},
      {"keep trims and de-duplicates", [] { return js(apply_batch_keyword_edit({"a", "A", " b "}, kw(BatchKeywordMode::Keep, {}))); },
       R"(["a","b"])"},
      {"append", [] { return js(apply_batch_keyword_edit({"sky", "Blue"}, kw(BatchKeywordMode::Append, {"blue", "sea"}))); },
       R"(["sky","Blue","sea"])"},
      {"prepend: the spelling of the values wins", [] { return js(apply_batch_keyword_edit({"sky", "Blue"}, kw(BatchKeywordMode::Prepend, {"blue", "sea"}))); },
       R"(["blue","sea","sky"])"},
      {"remove by match key", [] { return js(apply_batch_keyword_edit({"sky blue", "Sky Blue", "skyblue"}, kw(BatchKeywordMode::Remove, {" SKY   blue "}))); },
       R"(["skyblue"])"},
      {"replace with nothing", [] { return js(apply_batch_keyword_edit({"a"}, kw(BatchKeywordMode::Replace, {}, {"x"}))); }, R"([])"},
      {"remove list after append", [] { return js(apply_batch_keyword_edit({"a"}, kw(BatchKeywordMode::Append, {"b"}, {"B"}))); },
       R"(["a"])"},
      {"remove_matching_keywords neither trims nor de-duplicates", [] { return js(remove_matching_keywords({" a ", "a", "b", " "}, {"B", ""})); },
       R"([" a ","a"])"},
      {"match key folds white space and case only", [] { return js(List{keyword_match_key(" E-Mail\t\xE2\x80\x83" "Box "), keyword_match_key("caf\xC3\xA9")}); },
       R"(["e-mail box","café"])"},
      {"final sigma", [&] { return js(List{keyword_match_key(kOdosCaps), keyword_match_key("\xCE\xA3"), text_match_key(kOdosCaps + " X")}); },
       js(List{kOdosFinal, "\xCF\x83", kOdosFinal + " x"})},
      {"final sigma matches final, not medial", [&] {
         // The capital word ends in sigma, so its key has the final form and equals the second
         // entry, which is dropped. The third keeps its medial sigma, has a different key and
         // stays. The survivors are shown in their own spelling, not as keys.
         return js(dedupe_keywords({kOdosCaps, kOdosFinal, kOdosMedial}));
       }, js(List{kOdosCaps, kOdosMedial})},
      {"text replace trims", [] { return js(List{apply_batch_text_edit("x", tx(BatchTextMode::Replace, "  New title  ")), apply_batch_text_edit("x", tx(BatchTextMode::Replace, "   "))}); },
       R"(["New title",""])"},
      {"text keep leaves the text as it is", [] { return apply_batch_text_edit(" Old ", tx(BatchTextMode::Keep, "x")); }, " Old "},
      {"append and prepend", [] {
         // An empty value adds nothing, not even the separator, and an empty text takes the value
         // without one. Both tests are for truly empty strings: two blanks count as text, hence "
         // |x". Unlike Replace, these modes do not trim, so " x" keeps its blank.
         return js(List{apply_batch_text_edit("Old", tx(BatchTextMode::Append, "", ", ")),
                        apply_batch_text_edit("", tx(BatchTextMode::Append, " x", ", ")),
                        apply_batch_text_edit("Old", tx(BatchTextMode::Append, "new", ". ")),
                        apply_batch_text_edit("Old", tx(BatchTextMode::Prepend, "new", ". ")),
                        apply_batch_text_edit("  ", tx(BatchTextMode::Append, "x", "|"))});
       }, R"(["Old"," x","Old. new","new. Old","  |x"])"},
      {"find and replace", [] {
         // The first text after the mode is the replacement and the last is what to look for. An
         // empty search text changes nothing. The search respects case, so "A" survives. It runs
         // from left to right without overlap and does not look again at what it inserted: "aaa"
         // with "aa" to "b" gives "ba", and "aa" with "a" to "aa" stops at "aaaa". An empty
         // replacement deletes the match.
         return js(List{apply_batch_text_edit("a.A.a", tx(BatchTextMode::FindReplace, "b", "", "")),
                        apply_batch_text_edit("a.A.a", tx(BatchTextMode::FindReplace, "b", "", "a")),
                        apply_batch_text_edit("aa", tx(BatchTextMode::FindReplace, "aa", "", "a")),
                        apply_batch_text_edit("aaa", tx(BatchTextMode::FindReplace, "b", "", "aa")),
                        apply_batch_text_edit("a-b", tx(BatchTextMode::FindReplace, "", "", "-"))});
       }, R"(["a.A.a","b.A.b","aaaa","ba","ab"])"},
      {"batch edit of items", [] {
         // The edit changes the list in place. Keywords are de-duplicated on the way, so "X" falls
         // to "x" and the result is z, x, y.
         auto list = items({{"Old", " d "}}, {{"x", "X", "y"}});
         // The request's own id list is empty, yet a0 is edited: this function works on the items
         // it is handed and does not select them by id.
         apply_batch_edit_to_items(list, BatchMetadataRequest{{}, tx(BatchTextMode::Append, "new", " "),
                                                              tx(BatchTextMode::Keep, ""), kw(BatchKeywordMode::Prepend, {"z"})});
         return js(list);
       }, R"([{"assetId":"a0","title":"Old new","description":" d ","keywords":["z","x","y"]}])"},

      // Selection summaries and analysis.
      {"empty summary", [] { return js(summarize_common_metadata({})); },
       R"({"selectedCount":0,"title":"","titleMixed":false,"description":"","descriptionMixed":false,"commonKeywords":[],"keywordUnionCount":0,"keywordMinCount":0,"keywordMaxCount":0})"},
      {"empty analysis", [] { return js(analyze_metadata_selection({})); },
       R"({"selectedCount":0,"keywordMinCount":0,"keywordMaxCount":0,"keywordAvgCount":0.0,"keywordUniqueCount":0,"keywordAvgUniquenessPercent":0.0,"commonKeywords":[],"usedOnceKeywords":[],"repeatingKeywords":[],"allKeywords":[],)"
       R"("titleStats":{"filledCount":0,"uniqueCount":0,"minWords":0.0,"minChars":0.0,"avgWords":0.0,"avgChars":0.0,"maxWords":0.0,"maxChars":0.0},)"
       R"("descriptionStats":{"filledCount":0,"uniqueCount":0,"minWords":0.0,"minChars":0.0,"avgWords":0.0,"avgChars":0.0,"maxWords":0.0,"maxChars":0.0},)"
       R"("combinedUniqueTextCount":0,"titleDescriptionMatchCount":0,"frequentTitles":[],"frequentDescriptions":[]})"},
      {"one item", [] { return js(summarize_common_metadata(items({{"T", "D"}}, {{"b", "B", " a"}}))); },
       R"({"selectedCount":1,"title":"T","titleMixed":false,"description":"D","descriptionMixed":false,"commonKeywords":["b","a"],"keywordUnionCount":2,"keywordMinCount":2,"keywordMaxCount":2})"},
      {"titles differing in case are mixed", [] { return js(summarize_common_metadata(items({{"Sunset", "D"}, {"sunset", "D"}}))); },
       R"({"selectedCount":2,"title":"","titleMixed":true,"description":"D","descriptionMixed":false,"commonKeywords":[],"keywordUnionCount":0,"keywordMinCount":0,"keywordMaxCount":0})"},
      {"but one title with count 2 in the analysis", [] { return js(analyze_metadata_selection(items({{"Sunset", ""}, {"sunset", ""}})).frequent_titles); },
       R"([{"keyword":"Sunset","count":2}])"},
      {"keyword summary", [] { return js(summarize_common_metadata(items({}, {{"a", "b"}, {"A", "c"}}))); },
       R"({"selectedCount":2,"title":"","titleMixed":false,"description":"","descriptionMixed":false,"commonKeywords":["a"],"keywordUnionCount":3,"keywordMinCount":2,"keywordMaxCount":2})"},
      {"keyword analysis", [] {
         // The items share "a" in two spellings, and the first one seen is reported. That leaves
         // three distinct keywords, two per item on average. In each item one keyword of two is
         // used nowhere else, which gives 50 percent.
         MetadataAnalysis a = analyze_metadata_selection(items({}, {{"a", "b"}, {"A", "c"}}));
         return js(a.all_keywords) + js(a.common_keywords) + js(a.repeating_keywords) + js(a.used_once_keywords) +
                " " + std::to_string(a.keyword_unique_count) + " " + js(a.keyword_avg_count) + " " +
                js(a.keyword_avg_uniqueness_percent);
       }, R"([{"keyword":"a","count":2},{"keyword":"b","count":1},{"keyword":"c","count":1}])"
          R"([{"keyword":"a","count":2}][{"keyword":"a","count":2}][{"keyword":"b","count":1},{"keyword":"c","count":1}] 3 2.0 50.0)"},
      {"an item without keywords", [] {
         // An item with no keywords still takes part: nothing can be common to both items, and the
         // minimum count drops to 0.
         auto list = items({}, {{"a"}, {}});
         MetadataAnalysis a = analyze_metadata_selection(list);
         return js(summarize_common_metadata(list).common_keywords) + js(a.common_keywords) + " " +
                std::to_string(a.keyword_min_count);
       }, "[][] 0"},
      {"text stats", [] { return js(text_field_stats({"", "Two words"})); },
       R"({"filledCount":1,"uniqueCount":1,"minWords":0.0,"minChars":0.0,"avgWords":1.0,"avgChars":4.5,"maxWords":2.0,"maxChars":9.0})"},
      {"characters are scalar values, words split at any white space", [] { return js(text_field_stats({" \xC3\xA9t\xC3\xA9\xE3\x80\x80x ", "\xF0\x9F\x98\x80"})); },
       R"({"filledCount":2,"uniqueCount":2,"minWords":1.0,"minChars":1.0,"avgWords":1.5,"avgChars":3.0,"maxWords":2.0,"maxChars":5.0})"},
      {"title matching its description", [] {
         // Trimming, folding case and joining the double blank make both texts "red car", so they
         // match, and title and description together hold one unique text.
         MetadataAnalysis a = analyze_metadata_selection(items({{"Red Car ", "red  car"}}));
         return std::to_string(a.title_description_match_count) + " " + std::to_string(a.combined_unique_text_count);
       }, "1 1"},
      {"ten most frequent titles in lower-cased order", [&] {
         // The items have twelve titles with equal counts. The list is cut to ten after sorting,
         // so "Title k" and "Title l" are the ones left out.
         return js(analyze_metadata_selection(items(twelve_twice)).frequent_titles);
       }, [&] {
         // This lambda is called on the spot to build the expected JSON; each of the ten titles
         // has count 2.
         std::vector<KeywordCount> first_ten;
         for (char c = 'a'; c <= 'j'; ++c) first_ten.push_back({std::string("Title ") + c, 2});
         return js(first_ten);
       }()},
      {"frequency order: count, then lower-cased text, a prefix first", [] {
         // Each entry pairs the lower-cased text with the spelling to show and its count. Ties are
         // ordered by the lower-cased text: sorted by spelling, "AB" would come before "a",
         // because capitals have smaller byte values. "once" is dropped for its count of 1.
         return js(frequent_texts({{"b", {"b", 2}}, {"ab", {"AB", 2}}, {"a", {"a", 2}}, {"z", {"z", 3}}, {"once", {"once", 1}}}));
       }, R"([{"keyword":"z","count":3},{"keyword":"a","count":2},{"keyword":"AB","count":2},{"keyword":"b","count":2}])"},
  };
  // A mismatch prints the case name and the loop goes on, so one run shows every failing case.
  for (const Case& c : cases) EXPECT_EQ(c.result(), c.expected) << c.name;
}

TEST(MetadataLists, BatchEditJsonForms) {
  // The find key may be absent even in findReplace mode and then reads as an empty text, which
  // equals the default in the helper above.
  auto text = json::from_text<BatchTextEdit>(R"({"mode":"findReplace","value":"b","separator":""})");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, tx(BatchTextMode::FindReplace, "b"));
  // The remove list is optional in the same way and comes back empty.
  auto keywords = json::from_text<BatchKeywordEdit>(R"({"mode":"remove","values":["x"]})");
  ASSERT_TRUE(keywords.ok()) << keywords.error();
  EXPECT_EQ(*keywords, kw(BatchKeywordMode::Remove, {"x"}));
  // The separator has no such default: without it the read fails. An unknown keyword mode fails
  // too and does not fall back to keep.
  EXPECT_FALSE(json::from_text<BatchTextEdit>(R"({"mode":"append","value":"b"})").ok());
  EXPECT_FALSE(json::from_text<BatchKeywordEdit>(R"({"mode":"drop","values":[]})").ok());
  auto request = json::from_text<BatchMetadataRequest>(
      R"({"assetIds":["1"],"title":{"mode":"keep","value":"","separator":""},)"
      R"("description":{"mode":"replace","value":"d","separator":" "},"keywords":{"mode":"append","values":[],"remove":["r"]}})");
  // The check has to stop the test here, because the next line reaches into the result.
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->keywords.remove, List{"r"});
}

}  // namespace
}  // namespace quillet::models
