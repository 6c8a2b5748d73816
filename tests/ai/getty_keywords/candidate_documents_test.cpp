/*
 * Tests the two JSON documents exchanged with a keyword connector: the job written for it and the
 * result read back. Small string builders assemble result documents from the inside out, terms
 * into groups, groups into items and items under a head, so that a case can spoil one spot and
 * leave the rest valid. One table pins the refusal text for each fault; a valid document is then
 * followed from parsing through grouping to the final candidates and their JSON. The remaining
 * tests cover failure texts, job writing and the file read that comes before parsing.
 */
#include "ai/getty_keywords/candidate_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "support/placed_file.h"
#include "support/temp_dir.h"

namespace quillet::ai::getty_keywords {
namespace {

// The tokens that the parsing tests expect results for. A document must bring one item per token,
// so a case that tests something inside an item still needs all three.
const std::vector<std::string> kTokens = {"K1", "K2", "K3"};

// Both arguments are pasted in unescaped: the token must need no JSON escaping, and groups must be
// JSON text already. The default of {} gives an item with no terms that still parses.
std::string ok_item(const std::string& token, const std::string& groups = "{}") {
  return R"({"token":")" + token + R"(","status":"ok","groups":)" + groups + "}";
}

// The head is a list of members without braces, so a case can replace the schema, version or job
// id as a whole. The default head matches the job id "J" that the tests pass to the reader.
std::string result_doc(const std::string& items, const std::string& head =
                                                      R"("schema":"quillet-keyword-candidates-result","version":1,"jobId":"J")") {
  return "{" + head + R"(,"items":[)" + items + "]}";
}

// Puts the groups under test in K1 and leaves K2 and K3 plain, which keeps the item count right
// and makes the expected errors start with "K1: ".
std::string three_ok_with(const std::string& first_groups) {
  return result_doc(ok_item("K1", first_groups) + "," + ok_item("K2") + "," + ok_item("K3"));
}

// Takes each text as a JSON literal with its own quotes, so callers write R"("Sun")". Ids count up
// from 1 in every call, so the same id recurs across groups of one document.
std::string terms(std::initializer_list<const char*> texts) {
  std::string out = "[";
  int id = 1;
  for (const char* t : texts) {
    // The opening bracket already makes the size 1, so the first term gets no comma.
    if (out.size() > 1) out += ",";
    out += R"({"termId":")" + std::to_string(id++) + R"(","text":)" + t + "}";
  }
  return out + "]";
}

// Makes n terms with differing ids and texts, such as id 1 with t0 and id 2 with t1, so that a
// limit is reached by real entries and not by repeats.
std::string many_terms(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"termId":")" + std::to_string(i + 1) + R"(","text":"t)" + std::to_string(i) + R"("})";
  }
  return out + "]";
}

// One wrong value refuses the document as a whole, even when the other items are good, and the
// error names what was wrong.
TEST(CandidatesResult, RefusesTheWholeDocumentAtItsFirstFault) {
  // Ends at the version key so that a case can append the raw value: 1.0 and "1" are both refused
  // where the integer 1 passes.
  const std::string head_v = R"("schema":"quillet-keyword-candidates-result","jobId":"J","version":)";
  // The cases also pin the order of checks. The head cases carry a single item yet report the
  // head's fault, so the head is judged before the item count. The repeated K2 comes with three
  // items, so the count passes and the duplicate is what gets reported.
  const struct {
    const char* label;
    std::string doc;
    std::string error;
  } cases[] = {
      {"version 1.0", result_doc(ok_item("K1"), head_v + "1.0"), "unsupported result schema or version"},
      {"version text", result_doc(ok_item("K1"), head_v + "\"1\""), "unsupported result schema or version"},
      {"schema case", result_doc(ok_item("K1"), R"("schema":"Quillet-keyword-candidates-result","version":1,"jobId":"J")"),
       "unsupported result schema or version"},
      {"other job", result_doc(ok_item("K1"), R"("schema":"quillet-keyword-candidates-result","version":1,"jobId":"X")"),
       "the result belongs to another job"},
      {"job id number", result_doc(ok_item("K1"), R"("schema":"quillet-keyword-candidates-result","version":1,"jobId":1)"),
       "the result belongs to another job"},
      {"no items", R"({"schema":"quillet-keyword-candidates-result","version":1,"jobId":"J"})", "missing items array"},
      {"two of three", result_doc(ok_item("K1") + "," + ok_item("K2")), "expected 3 items, got 2"},
      {"K2 twice", result_doc(ok_item("K1") + "," + ok_item("K2") + "," + ok_item("K2")), "duplicate token K2"},
      {"unknown token", result_doc(ok_item("K1") + "," + ok_item("K2") + "," + ok_item("K4")),
       "an item has an unknown token"},
      {"item not an object", result_doc(ok_item("K1") + "," + ok_item("K2") + ",3"), "an item has an unknown token"},
      {"status OK", result_doc(ok_item("K1") + "," + ok_item("K2") + R"(,{"token":"K3","status":"OK"})"),
       "K3: invalid status"},
      {"ok without groups", result_doc(ok_item("K1") + "," + ok_item("K2") + R"(,{"token":"K3","status":"ok"})"),
       "K3: groups must be an object"},
      {"fifth group key", three_ok_with(R"({"validTerms":[],"textual":[],"visual":[],"perWord":[],"extra":[]})"),
       "K1: unknown group extra"},
      {"51 perWord terms", three_ok_with(R"({"perWord":[{"word":"w","terms":)" + many_terms(51) + "}]}"),
       "K1: perWord terms has too many terms"},
      {"301 valid terms", three_ok_with(R"({"validTerms":)" + many_terms(301) + "}"),
       "K1: validTerms has too many terms"},
      {"perWord object", three_ok_with(R"({"perWord":{}})"), "K1: perWord must be an array"},
      {"textual object", three_ok_with(R"({"textual":{}})"), "K1: textual must be an array"},
      {"blank word", three_ok_with(R"({"perWord":[{"word":"  ","terms":[]}]})"), "K1: perWord: invalid word"},
      {"21-digit termId", three_ok_with(R"({"visual":[{"termId":"123456789012345678901","text":"a"}]})"),
       "K1: visual: invalid termId"},
      {"numeric termId", three_ok_with(R"({"visual":[{"termId":12,"text":"a"}]})"), "K1: visual: invalid termId"},
      {"letter in termId", three_ok_with(R"({"visual":[{"termId":"12a","text":"a"}]})"), "K1: visual: invalid termId"},
      {"empty termId", three_ok_with(R"({"visual":[{"termId":"","text":"a"}]})"), "K1: visual: invalid termId"},
      {"tab in text", three_ok_with(R"({"textual":[{"termId":"1","text":"a\tb"}]})"), "K1: textual: invalid term text"},
      {"spaces text", three_ok_with(R"({"textual":[{"termId":"1","text":"   "}]})"), "K1: textual: invalid term text"},
      {"121 chars", three_ok_with(R"({"textual":[{"termId":"1","text":")" + std::string(121, 'e') + "\"}]}"),
       "K1: textual: invalid term text"},
  };
  for (const auto& c : cases) {
    auto out = read_candidates_result(c.doc, "J", kTokens);
    ASSERT_FALSE(out.ok()) << c.label;
    EXPECT_EQ(out.error(), c.error) << c.label;
  }
  // The text after the prefix comes from the JSON parser, so only the start of the message is
  // compared.
  auto not_json = read_candidates_result("{", "J", kTokens);
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().rfind("invalid JSON: ", 0), 0u) << not_json.error();
}

// Items may come in another order than the tokens: K3 stands first here. A failed item does not
// spoil the others, and K2 shows that an id of 20 digits is accepted and that an error text on an
// ok item does not turn it into a failure.
TEST(CandidatesResult, GivesEveryTokenItsOutcome) {
  const std::string groups = R"({"validTerms":)" + terms({R"("Sun")", R"(" Sun ")", R"("sun")"}) +
                             R"(,"textual":)" + terms({R"("Sun")", R"("Sky")"}) + R"(,"visual":)" +
                             terms({R"("sun")", R"("Beach")"}) + R"(,"perWord":[{"word":"bank","terms":)" +
                             terms({R"("River Bank")", R"("Bank - Financial")"}) +
                             R"(,"x":1},{"word":"BANK","terms":)" + terms({R"("Other")"}) +
                             R"(},{"word":"light","terms":[]}]})";
  const std::string doc = result_doc(
      R"({"token":"K3","status":"failed","error":"\u0007 timeout\n"},)" + ok_item("K1", groups) +
      R"(,{"token":"K2","status":"ok","groups":{"validTerms":[{"termId":"12345678901234567890","text":"a"}]},"error":"ignored"})");
  auto out = read_candidates_result(doc, "J", kTokens);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_FALSE(out->at("K3").ok);
  EXPECT_EQ(out->at("K3").message, "timeout");
  ASSERT_TRUE(out->at("K2").ok);
  const CandidateGroups& g = out->at("K1").groups;
  // Texts are trimmed before repeats are dropped, and case counts at this stage: " Sun " falls to
  // "Sun", while "sun" stays.
  EXPECT_EQ(g.valid_terms, (std::vector<std::string>{"Sun", "sun"}));
  // Words are compared without regard to case, so "BANK" is dropped with its terms and "bank"
  // keeps its own. The unknown key x in an entry is tolerated, unlike an unknown group, and
  // "light" stays though it has no terms.
  ASSERT_EQ(g.per_word.size(), 2u);
  EXPECT_EQ(g.per_word[0], (WordTerms{"bank", {"River Bank", "Bank - Financial"}}));
  EXPECT_EQ(g.per_word[1], (WordTerms{"light", {}}));

  // The second stage is stricter. Repeats now fall regardless of case, so "sun" leaves keywords_1.
  // keywords_2 takes textual before visual: Sun, Sky, then Beach, with the visual "sun" dropped. A
  // word without terms, here "light", gets no heading.
  const Candidates c = candidates_from_groups(g);
  EXPECT_EQ(c.keywords_1, (std::vector<std::string>{"Sun"}));
  EXPECT_EQ(c.keywords_2, (std::vector<std::string>{"Sun", "Sky", "Beach"}));
  EXPECT_EQ(c.right_column, (std::vector<Heading>{{"bank", {"River Bank", "Bank - Financial"}}}));
  EXPECT_EQ(json::write_compact(candidates_to_json(c)),
            R"({"keywords_1":["Sun"],"keywords_2":["Sun","Sky","Beach"],"right_column":[{"heading":"bank","terms":["River Bank","Bank - Financial"]}]})");
}

// A failure text is stripped of control characters, trimmed and cut to 300 characters. An absent
// value, a non-string or a text with nothing left gives the fallback, so the message is not empty.
TEST(CandidatesResult, CleansFailureTexts) {
  const std::string fallback = "the source could not collect candidates";
  const json::Value bell(std::string("\x07word\n"));
  const json::Value long_text(std::string(400, 'x'));
  const json::Value spaces(std::string("   "));
  const json::Value number(3);
  // U+0085 is a control character above the ASCII range, two bytes in UTF-8. It is removed from
  // the middle of the text, not just from the ends.
  const json::Value c1_inside(std::string("a\u0085b "));
  EXPECT_EQ(clean_failure_text(&bell), "word");
  EXPECT_EQ(clean_failure_text(&long_text), std::string(300, 'x'));
  EXPECT_EQ(clean_failure_text(&c1_inside), "ab");
  EXPECT_EQ(clean_failure_text(nullptr), fallback);
  EXPECT_EQ(clean_failure_text(&number), fallback);
  EXPECT_EQ(clean_failure_text(&spaces), fallback);
}

// Items keep their order. A vector is announced as "image", unset texts become empty strings, and
// an absent still is written as null instead of an empty path.
TEST(CandidatesJob, PlacesEachFileAndItsStill) {
  std::vector<GettySourceItem> items(3);
  items[0].token = "K1";
  items[0].asset.asset_type = models::AssetType::Video;
  items[0].title = "Title";
  items[0].keywords = {"a", "b"};
  items[0].still_path = "/run/stills/K1.jpg";
  items[1].token = "K2";
  items[1].asset.asset_type = models::AssetType::Vector;
  items[2].token = "K12";
  items[2].asset.asset_type = models::AssetType::Image;
  auto job = write_candidates_job("id-1", "/run/source-001/result.json", items);
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(json::write_compact(*job),
            R"({"schema":"quillet-keyword-candidates-job","version":1,"jobId":"id-1","resultPath":"/run/source-001/result.json","items":[)"
            R"({"token":"K1","mediaType":"video","title":"Title","description":"","keywords":["a","b"],"stillPath":"/run/stills/K1.jpg"},)"
            R"({"token":"K2","mediaType":"image","title":"","description":"","keywords":[],"stillPath":null},)"
            R"({"token":"K12","mediaType":"image","title":"","description":"","keywords":[],"stillPath":null}]})");

  // The byte 0xff cannot occur in UTF-8, so this path has no JSON form. One such still fails the
  // whole job rather than being dropped from it.
  items[1].still_path = std::filesystem::path("/run/stills/K\xff.jpg");
  auto bad = write_candidates_job("id-1", "/run/source-001/result.json", items);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("pathNotUtf8"), std::string::npos) << bad.error();
}

TEST(CandidatesResultFile, ReadsUpTo16MiBAndNoFurther) {
  test::TempDir dir;
  const auto path = dir / "result.json";
  auto missing = read_candidates_result_file(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("result.json is missing: ", 0), 0u) << missing.error();

  // Spaces are enough here because the reader returns raw text and leaves parsing to
  // read_candidates_result. The limit is inclusive: exactly kResultFileMaxBytes passes and one
  // byte more does not.
  test::write_text(path, std::string(kResultFileMaxBytes, ' '));
  auto exact = read_candidates_result_file(path);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), kResultFileMaxBytes);

  test::write_text(path, std::string(kResultFileMaxBytes + 1, ' '));
  auto over = read_candidates_result_file(path);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "result.json is too large");

  // The connector wrote the file: a link in its place, even to a good result, is
  // not followed, and a FIFO is not read.
  for (test::PlacedKind kind : {test::PlacedKind::link_elsewhere, test::PlacedKind::fifo}) {
    SCOPED_TRACE(test::placed_kind_name(kind));
    ASSERT_TRUE(test::place(kind, path, dir / "elsewhere.json", "{}"));
    auto placed = read_candidates_result_file(path);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "not a regular file");
  }
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
