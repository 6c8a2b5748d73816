#include "models/automation/keyword_settings.h"

#include <gtest/gtest.h>

#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

TEST(KeywordSourceSettings, GettyAndMotionArray) {
  GettyKeywordSettings g = read_both_and_round_trip<GettyKeywordSettings>(
      R"({"transport":"api","selectionPrompt":"s","finalPrompt":"f","note":"x","version":2})");
  EXPECT_EQ(g.source_connector_id, "didazuze-darurede");
  EXPECT_EQ(getty_settings_to_json_string(g),
            R"({"transport":"api","selectionPrompt":"s","finalPrompt":"f","sourceConnectorId":"didazuze-darurede"})");
  EXPECT_EQ(read_both_and_round_trip<GettyKeywordSettings>(R"(["api","s","f"])"), g);
  EXPECT_EQ(*parse_getty_keyword_settings_json(getty_settings_to_json_string(g) + "\n"), g);

  MotionArraySettings m = read_both_and_round_trip<MotionArraySettings>(
      R"({"titleRetryPrompt":"t","keywordPrompt":"k","transport":"local"})");
  EXPECT_EQ(motionarray_settings_to_json(m), R"({"transport":"local","keywordPrompt":"k","titleRetryPrompt":"t"})");
  EXPECT_EQ(*parse_motionarray_settings_json(motionarray_settings_to_json(default_motionarray_settings())),
            default_motionarray_settings());

  const std::pair<const char*, const char*> getty_errors[] = {
      {R"({"transport":"api","selectionPrompt":"s"})", "missing field `finalPrompt`"},
      {R"({"selectionPrompt":"s"})", "missing field `transport`"},
      {"{}", "missing field `transport`"},
      {R"({"transport":"api","selectionPrompt":"s","finalPrompt":"f","sourceConnectorId":null})",
       "invalid type: null, expected a string"},
      {R"(["api","s"])", "invalid length 2, expected struct GettyKeywordSettings with 4 elements"},
      {R"(["api","s","f","c","x"])", "invalid length 5, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct GettyKeywordSettings"},
  };
  for (const auto& [text, message] : getty_errors) EXPECT_EQ(value_error<GettyKeywordSettings>(text), message) << text;
  EXPECT_EQ(value_error<MotionArraySettings>(R"(["api","k"])"),
            "invalid length 2, expected struct MotionArraySettings with 3 elements");
  EXPECT_EQ(parse_motionarray_settings_json(R"({"transport":"a","transport":"b"})").error(),
            "duplicate field `transport` at line 1 column 28");
}

TEST(ShorteningRecords, PromptsAndOptions) {
  MetadataShorteningPrompts p = read_both_and_round_trip<MetadataShorteningPrompts>(
      R"({"titlePrompt":"","keywordPrompt":"","note":"x"})");
  EXPECT_EQ(p, (MetadataShorteningPrompts{"", ""}));
  EXPECT_EQ(shortening_prompts_to_json_string({"k", "t"}), R"({"keywordPrompt":"k","titlePrompt":"t"})");
  EXPECT_EQ(value_error<MetadataShorteningPrompts>("{}"), "missing field `keywordPrompt`");
  EXPECT_EQ(value_error<MetadataShorteningPrompts>(R"({"keywordPrompt":"k"})"), "missing field `titlePrompt`");
  EXPECT_EQ(value_error<MetadataShorteningPrompts>(R"({"keywordPrompt":"k","titlePrompt":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(value_error<MetadataShorteningPrompts>(R"(["k"])"),
            "invalid length 1, expected struct MetadataShorteningPrompts with 2 elements");
  EXPECT_EQ(value_error<MetadataShorteningPrompts>(R"(["k","t","x"])"),
            "invalid length 3, expected fewer elements in array");

  MetadataShorteningOptions o = read_both_and_round_trip<MetadataShorteningOptions>(R"({"sourceSet":"common"})");
  EXPECT_FALSE(o.title_limit || o.keyword_limit || o.prompts);
  EXPECT_TRUE(o.attach_preview);
  EXPECT_EQ(value_read<MetadataShorteningOptions>(R"(["common",null,null])"), o);
  MetadataShorteningOptions full = value_read<MetadataShorteningOptions>(
      R"({"sourceSet":"s","titleLimit":null,"keywordLimit":25,"attachPreview":false,"prompts":["k","t"]})");
  EXPECT_EQ(full.keyword_limit, 25u);
  EXPECT_FALSE(full.title_limit);
  EXPECT_EQ(full.prompts, (MetadataShorteningPrompts{"k", "t"}));
  EXPECT_FALSE(value_read<MetadataShorteningOptions>(R"({"sourceSet":"s","prompts":null})").prompts);

  const std::pair<const char*, const char*> errors[] = {
      {R"(["s"])", "invalid length 1, expected struct MetadataShorteningOptions with 5 elements"},
      {R"({"sourceSet":"s","attachPreview":null})", "invalid type: null, expected a boolean"},
      {R"({"sourceSet":"s","titleLimit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"sourceSet":"s","titleLimit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"sourceSet":"s","keywordLimit":"20"})", R"(invalid type: string "20", expected usize)"},
      {R"(["s",null,-3])", "invalid value: integer `-3`, expected usize"},
      {R"({"sourceSet":"s","prompts":"k"})", R"(invalid type: string "k", expected struct MetadataShorteningPrompts)"},
      {R"({"sourceSet":"s","prompts":{"keywordPrompt":"k"}})", "missing field `titlePrompt`"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_EQ(value_error<MetadataShorteningOptions>(text), message) << text;
}

TEST(ShorteningRecords, PreviewRequestAndResult) {
  constexpr const char* kSource = R"({"assetId":"a","title":"T","description":"D","keywords":["k"]})";
  std::string request = std::string(R"({"source":)") + kSource +
                        R"(,"fileName":"a.jpg","options":{"sourceSet":"s"},"transport":"api"})";
  MetadataShorteningPreviewRequest r = value_read<MetadataShorteningPreviewRequest>(request);
  EXPECT_FALSE(r.ai_settings);
  EXPECT_EQ(r.source.keywords, std::vector<std::string>{"k"});
  request.insert(1, R"("aiSettings":null,)");
  EXPECT_EQ(value_read<MetadataShorteningPreviewRequest>(request), r);
  EXPECT_EQ(value_read<MetadataShorteningPreviewRequest>(
                std::string(R"([null,["a","T","D",["k"]],"a.jpg",["s",null,null],"api"])")),
            r);

  const std::pair<std::string, const char*> errors[] = {
      {R"({"fileName":"f","options":{"sourceSet":"s"},"transport":"api"})", "missing field `source`"},
      {"[]", "invalid length 1, expected struct MetadataShorteningPreviewRequest with 5 elements"},
      {R"({"source":["a","T","D"],"fileName":"f","options":["s",1,2],"transport":"t"})",
       "invalid length 3, expected struct AssetMetadata with 4 elements"},
      {R"({"aiSettings":{"model":"m"},"source":["a","T","D",[]],"fileName":"f","options":["s",1,2],"transport":"t"})",
       "missing field `thinkingLevel`"},
      {R"({"source":null,"fileName":"f","options":["s",1,2],"transport":"t"})",
       "invalid type: null, expected struct AssetMetadata"},
      {R"({"source":["a","T","D",[]],"fileName":7,"options":["s",1,2],"transport":"t"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"options":["s",1,2],"transport":"t"})", "missing field `source`"},
      {R"({"source":["a","T","D",[]],"fileName":"f","options":null,"transport":"t"})",
       "invalid type: null, expected struct MetadataShorteningOptions"},
      {R"([null,["a","T","D",[]],"f",["s",1,2],"api",1])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_EQ(value_error<MetadataShorteningPreviewRequest>(text), message) << text;

  EXPECT_EQ(shortening_preview_to_json(std::nullopt), "null");
  EXPECT_EQ(shortening_preview_to_json(MetadataShorteningPromptPreview{"title", std::nullopt, "p", true}),
            R"({"kind":"title","systemInstruction":null,"prompt":"p","attachPreview":true})");
  EXPECT_EQ(motionarray_prompt_presets_to_json({{{"default", "k"}}, {{"default", "t"}}}),
            R"({"keywords":[{"id":"default","template":"k"}],"title":[{"id":"default","template":"t"}]})");
}

TEST(ShorteningRecords, MotionArrayRunRequestAndGettyEvent) {
  MotionArrayRunRequest r = value_read<MotionArrayRunRequest>(R"({"assetIds":["a"],"transport":"api"})");
  EXPECT_FALSE(r.ai_settings || r.shortening);
  EXPECT_EQ(value_read<MotionArrayRunRequest>(R"([null,["a"],"api"])"), r);
  EXPECT_EQ(value_read<MotionArrayRunRequest>(R"([null,["a"],"api",{"sourceSet":"s"}])").shortening->source_set, "s");
  EXPECT_EQ(value_error<MotionArrayRunRequest>(R"([null,["a"]])"),
            "invalid length 2, expected struct MotionArrayRunRequest with 4 elements");

  EXPECT_EQ(json::to_json(GettyKeywordRunEvent{3, "t", "info", "e", "m", std::nullopt}),
            R"({"id":3,"atUtc":"t","level":"info","eventType":"e","message":"m","account":null})");
}

}  // namespace
}  // namespace quillet
