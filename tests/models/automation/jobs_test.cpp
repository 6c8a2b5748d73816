/*
 * Covers the rules for result keywords and the JSON of automation jobs, their summaries, events,
 * cache figures and stored results. sample_job supplies one item with its optional fields unset
 * and one with a result, so the writer tests can see both nulls and nested objects. Stored results
 * are also read back, with the error messages and columns fixed exactly.
 */
#include "models/automation/jobs.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/catalog/asset_metadata.h"

namespace quillet {
namespace {

TEST(CleanResultKeywords, TrimsAndRefusesDirtyLists) {
  using List = std::vector<std::string>;
  // Trimming covers Unicode white space too: the no-break space and the ideographic space around
  // "sky" are removed.
  auto ok = clean_result_keywords({"  sea ", "\u00a0sky\u3000", "sea", "Boat"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (List{"sea", "sky", "sea", "Boat"})) << "duplicates and case kept";
  EXPECT_EQ(*clean_result_keywords({}), List{});
  // Trimming comes before the control character check, so an outer tab or newline is harmless
  // while "a\tb" below is refused. The inner space stays.
  EXPECT_EQ(*clean_result_keywords({"\tsun set\n"}), List{"sun set"});

  // One bad entry refuses the whole list. Entries fail by being empty after trimming, as with a
  // lone U+2028, or by keeping a control character, as with U+0085 between letters or a trailing
  // DEL, which trimming does not remove.
  for (const List& bad : {List{"ok", "   "}, List{""}, List{"a\tb"}, List{"a\nb"},
                          List{"x\u0085y"}, List{"del\x7f"}, List{"ok", "\u2028"}}) {
    auto r = clean_result_keywords(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "quillet:automationResultKeywordsInvalid");
  }
  // Ill-formed bytes are neither white space nor control characters: an overlong
  // space is kept, not trimmed, and an overlong line feed does not count as one.
  EXPECT_EQ(*clean_result_keywords({" \xC0\xA0sea\xC0\x8A "}), List{"\xC0\xA0sea\xC0\x8A"});
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// The second item is a copy of the first with a new id, type, proxy path and result, so the unset
// fields are covered by the first one alone.
AutomationJob sample_job() {
  AutomationJob job{"j1", "metadata", "gemini-web", std::nullopt, "running", 5, "2026-01-01T00:00:00.000Z",
                    "2026-01-01T00:00:01.000Z", std::nullopt, {}};
  AutomationJobItem bare{"i1", "j1", "a1", "a.jpg", models::AssetType::Unknown, "queued", "tok",
                         std::nullopt, std::nullopt, std::nullopt};
  AutomationJobItem done = bare;
  done.id = "i2";
  done.asset_type = models::AssetType::Video;
  done.proxy_path = "/cache/p.mp4";
  done.result = AutomationMetadataResult{"a.mp4", "T", "D", {"k1", "k2"}};
  job.items = {bare, done};
  return job;
}

TEST(AutomationJobJson, CompactAndPrettyWriting) {
  AutomationJob job = sample_job();
  // Keeps just the bare item, so its optional fields must appear as explicit nulls.
  job.items.resize(1);
  EXPECT_EQ(automation_job_to_json_string(job),
            R"({"id":"j1","kind":"metadata","connectorId":"gemini-web","connectorVersion":null,)"
            R"("state":"running","batchSize":5,"createdAtUtc":"2026-01-01T00:00:00.000Z",)"
            R"("updatedAtUtc":"2026-01-01T00:00:01.000Z","error":null,"items":[{"id":"i1","jobId":"j1",)"
            R"("assetId":"a1","fileName":"a.jpg","assetType":"unknown","state":"queued",)"
            R"("identityToken":"tok","proxyPath":null,"result":null,"error":null}]})");
  job.items.clear();
  EXPECT_NE(automation_job_to_json_string(job).find(R"("items":[]})"), std::string::npos);

  AutomationJob full = sample_job();
  std::string pretty = serialize_automation_job_pretty(full);
  EXPECT_EQ(pretty.substr(0, 22), "{\n  \"id\": \"j1\",\n  \"kin");
  // Two spaces a level: job members at 2, items at 4, item members at 6, and the result's own
  // members at 8.
  EXPECT_NE(pretty.find("      \"result\": {\n        \"filename\": \"a.mp4\",\n"), std::string::npos) << pretty;
  // The same keys in the same order as the compact form.
  auto compact = *json::parse_json_value(automation_job_to_json_string(full));
  auto reparsed = *json::parse_json_value(pretty);
  // Writing both trees compactly removes the layout differences and leaves keys, order and values
  // to compare.
  EXPECT_EQ(json::to_json(reparsed), json::to_json(compact));
}

TEST(AutomationJobJson, SummaryEventAndCacheStats) {
  // The five counts at the end are all different, so two swapped fields would show in the text.
  AutomationJobSummary s{"j", "metadata", "c", "1.0.0", "done", 10, "t0", "t1", std::nullopt, 4, 3, 2, 1, 0};
  EXPECT_EQ(json::to_json(s),
            R"({"id":"j","kind":"metadata","connectorId":"c","connectorVersion":"1.0.0","state":"done",)"
            R"("batchSize":10,"createdAtUtc":"t0","updatedAtUtc":"t1","error":null,"itemCount":4,)"
            R"("readyItemCount":3,"validatedItemCount":2,"failedItemCount":1,"cachedItemCount":0})");
  AutomationEvent e{-3, "j", "t", "info", "batch", "m", std::nullopt};
  EXPECT_EQ(json::to_json(e),
            R"({"id":-3,"jobId":"j","atUtc":"t","level":"info","eventType":"batch","message":"m","details":null})");
  // Details are embedded as JSON and not as a quoted string, and their keys keep the given order,
  // "b" before "a".
  e.details = *json::parse_json_value(R"({"b":[1,2],"a":"x"})");
  EXPECT_TRUE(json::to_json(e).ends_with(R"("details":{"b":[1,2],"a":"x"}})"));
  EXPECT_EQ(json::to_json(AutomationCacheStats{0, 2, 300, 1024}),
            R"({"jobs":0,"files":2,"bytes":300,"limitBytes":1024})");
}

TEST(AutomationJobJson, StoredResultText) {
  AutomationMetadataResult r{"a.jpg", "T \"q\"", "D", {"k", "é"}};
  std::string text = serialize_automation_metadata_result(r);
  EXPECT_EQ(text, R"({"filename":"a.jpg","title":"T \"q\"","description":"D","keywords":["k","é"]})");
  EXPECT_EQ(*parse_automation_metadata_result_json(text), r);
  EXPECT_EQ(*parse_automation_metadata_result_json(text + "\n"), r);
  // Unknown keys are skipped, key order is free, and empty strings and an empty keyword list are
  // valid.
  EXPECT_EQ(*parse_automation_metadata_result_json(
                R"({"confidence":0.9,"keywords":[],"description":"","title":"","filename":"f"})"),
            (AutomationMetadataResult{"f", "", "", {}}));
  EXPECT_EQ(*parse_automation_metadata_result_json(R"(["f","t","d",["k"]])"),
            (AutomationMetadataResult{"f", "t", "d", {"k"}}));

  // Missing fields are reported at the closing brace, and the first one in record order is named:
  // title, not keywords. An array that is too long fails at its extra element, column 17 here.
  // Columns count bytes: `text` holds a two-byte "é", and the comma after it is still expected at
  // size() + 1.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"filename":"f","description":"d"})", "missing field `title` at line 1 column 34"},
      {R"({"filename":"f","title":"t","description":"d","keywords":null})",
       "invalid type: null, expected a sequence at line 1 column 61"},
      {R"({"filename":"f","title":"t","description":"d","keywords":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 59"},
      {R"({"filename":"f","filename":"g"})", "duplicate field `filename` at line 1 column 26"},
      {R"(["f","t","d"])", "invalid length 3, expected struct AutomationMetadataResult with 4 elements at line 1 column 13"},
      {R"(["f","t","d",[],5])", "trailing characters at line 1 column 17"},
      {R"({"Title":"t","filename":"f","description":"d","keywords":[]})", "missing field `title` at line 1 column 60"},
      {text + ",", "trailing characters at line 1 column " + std::to_string(text.size() + 1)},
  };
  for (const auto& [in, message] : errors) EXPECT_EQ(parse_automation_metadata_result_json(in).error(), message) << in;

  // The catalog's AssetMetadata, read from stored text, reports its position the same way.
  EXPECT_EQ(json::from_text<models::AssetMetadata>("5").error(),
            "invalid type: integer `5`, expected struct AssetMetadata at line 1 column 1");
}

}  // namespace
}  // namespace quillet
