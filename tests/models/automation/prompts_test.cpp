#include "models/automation/prompts.h"

#include <gtest/gtest.h>

#include "models/settings/record_test_support.h"

namespace quillet {
namespace {

using namespace record_test;

constexpr const char* kVariant = R"({"id":"v1","name":"","text":"t","updatedAtUtc":"2026-01-01T00:00:00+00:00"})";

Result<PortablePromptSlot> slot(std::string_view text) {
  return read_portable_prompt_slot(*json::parse_json_value(text));
}

TEST(PromptRecords, VariantAndSlotForms) {
  PromptVariant v = read_both_and_round_trip<PromptVariant>(kVariant);
  EXPECT_EQ(json::to_json(v), kVariant);
  EXPECT_EQ(value_read<PromptVariant>(R"(["v1","","t","2026-01-01T00:00:00+00:00"])"), v);

  PortablePromptSlot only_slot = *slot(R"({"slot":"getty.final","extra":{"x":[null]}})");
  EXPECT_TRUE(only_slot.variants.empty());
  EXPECT_FALSE(only_slot.active_id);
  EXPECT_EQ(json::to_json(only_slot), R"({"slot":"getty.final","variants":[],"activeId":null})");
  EXPECT_EQ(*slot(R"(["getty.final"])"), only_slot);
  EXPECT_EQ(*slot(R"(["getty.final",[],null])"), only_slot);

  PortablePromptSlot dangling = *slot(std::string(R"({"slot":"s","activeId":"nope","variants":[)") + kVariant + "]}");
  EXPECT_EQ(dangling.active_id, "nope") << "read unchanged";
  EXPECT_EQ(dangling.variants, std::vector<PromptVariant>{v});
  EXPECT_EQ(json::to_json_pretty(dangling), R"({
  "slot": "s",
  "variants": [
    {
      "id": "v1",
      "name": "",
      "text": "t",
      "updatedAtUtc": "2026-01-01T00:00:00+00:00"
    }
  ],
  "activeId": "nope"
})");

  const std::pair<const char*, const char*> errors[] = {
      {R"({"slot":"s","variants":null})", "invalid type: null, expected a sequence"},
      {R"({"slot":"s","variants":{}})", "invalid type: map, expected a sequence"},
      {R"({"slot":"s","variants":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"slot":"s","variants":[{"id":"a","name":"n","text":"t"}]})", "missing field `updatedAtUtc`"},
      {R"({"slot":"s","variants":[{"id":"a","name":null,"text":"t","updatedAtUtc":""}]})",
       "invalid type: null, expected a string"},
      {R"({"slot":"s","variants":[["a","n","t"]]})", "invalid length 3, expected struct PromptVariant with 4 elements"},
      {R"(["s",[],null,1])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct PortablePromptSlot with 3 elements"},
      {R"("s")", R"(invalid type: string "s", expected struct PortablePromptSlot)"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(slot(text).error(), message) << text;
  EXPECT_EQ(read_prompt_variant_list(json::Value()).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_prompt_variant_list(*json::parse_json_value("[]"))->size(), 0u);
}

TEST(PromptRecords, AutomationPrompts) {
  auto read = [](std::string_view text) { return read_automation_prompts(*json::parse_json_value(text)); };
  EXPECT_EQ(*read(R"({"video":"v","photo":"p","Photo":1})"), (AutomationPrompts{"p", "v"}));
  EXPECT_EQ(*read(R"({"photo":"","video":""})"), (AutomationPrompts{"", ""}));
  EXPECT_EQ(*read(R"(["p","v"])"), (AutomationPrompts{"p", "v"}));
  EXPECT_EQ(automation_prompts_to_json({"p", "v"}), R"({"photo":"p","video":"v"})");
  const std::pair<const char*, const char*> errors[] = {
      {R"({"photo":"p"})", "missing field `video`"},
      {R"({"video":"v"})", "missing field `photo`"},
      {"{}", "missing field `photo`"},
      {R"({"photo":null,"video":"v"})", "invalid type: null, expected a string"},
      {R"(["p"])", "invalid length 1, expected struct AutomationPrompts with 2 elements"},
      {R"(["p","v","x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["p",1])", "invalid type: integer `1`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct AutomationPrompts"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(read(text).error(), message) << text;
}

TEST(PromptLibraryDocuments, StoredLibrary) {
  StoredPromptLibrary lib;
  lib.slots["metadata.video"] = {{PromptVariant{"b", "B", "tb", "2026"}, PromptVariant{"a", "A", "ta", "2026"}}, "a"};
  lib.slots["getty.final"] = {};
  std::string text = serialize_stored_prompt_library(lib);
  EXPECT_EQ(text,
            R"({"version":1,"slots":{"getty.final":{"variants":[],"activeId":null},)"
            R"("metadata.video":{"variants":[{"id":"b","name":"B","text":"tb","updatedAtUtc":"2026"},)"
            R"({"id":"a","name":"A","text":"ta","updatedAtUtc":"2026"}],"activeId":"a"}}})");
  EXPECT_EQ(*parse_prompt_library_json(text), lib);

  auto seven = parse_prompt_library_json(R"({"slots":{"x":{}},"version":7,"note":1})");
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->version, 7u);
  EXPECT_EQ(seven->slots.at("x"), StoredPromptSlot{});
  EXPECT_EQ(serialize_stored_prompt_library(*seven),
            R"({"version":1,"slots":{"x":{"variants":[],"activeId":null}}})")
      << "the next save writes the current version";
  EXPECT_EQ(parse_prompt_library_json(R"({"slots":{"x":{"activeId":"1"},"x":{}},"version":1})")->slots.at("x"),
            StoredPromptSlot{}) << "a slot id given twice: the last wins";
  EXPECT_EQ(parse_prompt_library_json(R"([1,{"x":[[],"v"]}])")->slots.at("x").active_id, "v");

  const std::pair<const char*, const char*> errors[] = {
      {R"({"slots":{}})", "missing field `version` at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Stored with 2 elements at line 1 column 2"},
      {R"([1,{},2])", "trailing characters at line 1 column 7"},
      {R"({"version":1,"slots":{"x":{"variants":[{"id":"a","name":"n","text":"t"}]}}})",
       "missing field `updatedAtUtc` at line 1 column 71"},
      {R"({"version":1,"slots":{"x":{"activeId":null,"activeId":null}}})",
       "duplicate field `activeId` at line 1 column 53"},
      {R"({"version":1,"slots":{"x":5}})", "invalid type: integer `5`, expected struct StoredSlot at line 1 column 27"},
      {R"("lib")", R"(invalid type: string "lib", expected struct Stored at line 1 column 5)"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_prompt_library_json(text).error(), message) << text;
}

TEST(PromptLibraryDocuments, ViewAndPreviewPart) {
  PromptLibraryView view;
  view.slots.push_back({"people.detect", "B", 1, false, {}, std::nullopt});
  EXPECT_EQ(serialize_prompt_library(view),
            R"({"slots":[{"slot":"people.detect","builtin":"B","maxChars":1,"editable":false,)"
            R"("variants":[],"activeId":null}]})");
  EXPECT_EQ(json::to_json(PromptPreviewPart{"rules", "x"}), R"({"kind":"rules","text":"x"})");
}

TEST(PromptPreviewRequests, ObjectAndArrayForms) {
  const PromptPreviewRequest without_asset{"metadata.video", "Describe.", "local", std::nullopt};
  const std::pair<const char*, PromptPreviewRequest> reads[] = {
      {R"({"slot":"metadata.video","text":"Describe.","transport":"local"})", without_asset},
      {R"({"assetId":null,"transport":"local","text":"Describe.","slot":"metadata.video","other":[1]})",
       without_asset},
      {R"(["metadata.video","Describe.","local"])", without_asset},
      {R"(["metadata.video","Describe.","local",null])", without_asset},
      {R"(["getty.final","t","api","a1"])", {"getty.final", "t", "api", "a1"}},
      {R"({"slot":"getty.final","text":"t","transport":"api","assetId":"a1"})", {"getty.final", "t", "api", "a1"}},
  };
  for (const auto& [text, expected] : reads) {
    auto value = json::parse_json_value(text);
    ASSERT_TRUE(value.ok()) << text;
    auto read = read_prompt_preview_request(*value);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }

  const std::pair<const char*, const char*> errors[] = {
      {R"({"slot":"s","text":"t"})", "missing field `transport`"},
      {R"({"transport":"api"})", "missing field `slot`"},
      {R"({"slot":"s","transport":"api"})", "missing field `text`"},
      {R"({"slot":3,"text":"t","transport":"api"})", "invalid type: integer `3`, expected a string"},
      {R"({"slot":"s","text":null,"transport":"api"})", "invalid type: null, expected a string"},
      {R"({"slot":"s","text":"t","transport":"api","assetId":7})", "invalid type: integer `7`, expected a string"},
      {R"(["s","t"])", "invalid length 2, expected struct PromptPreviewRequest with 4 elements"},
      {R"(["s","t","api",null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(["s",1,"api"])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_EQ(value_error<PromptPreviewRequest>(text), message) << text;
}

}  // namespace
}  // namespace quillet
