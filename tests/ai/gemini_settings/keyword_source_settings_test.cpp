// The Getty and Motion Array settings: stored content never fails a load (the earlier
// Getty record, unreadable text and bad fields fall back), saves refuse before
// writing anything, the prompt library's texts always win, and the Motion Array
// limits come from the motionarray stock definition.

#include "ai/gemini_settings/keyword_source_settings.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_settings/automation_settings.h"
#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "models/automation/keyword_settings.h"
#include "support/result_text.h"

namespace quillet::ai::gemini_settings {
namespace {

using db::testing::ok;
using test::error_of;

// Gives each test direct access to the stored rule settings beside the load and save functions, so
// it can plant text that no save would write and compare the stored text with what a load answers.
class KeywordSourceSettingsStore : public db::testing::RepositoryFixture {
 protected:
  // Answers nullopt when nothing is stored under the key, which is how the tests see that a load
  // or a refused save wrote nothing.
  std::optional<std::string> stored(std::string_view key) { return ok(db::load_rule_setting(pool(), key)); }
  void store(std::string_view key, const std::string& text) { ok(db::upsert_rule_setting(pool(), key, text)); }
  // An oversized prompt is refused with this coded error, while a bad transport or connector gives
  // automation.invalid_settings, so a test can tell which check refused.
  static std::string prompt_refusal() { return coded_error_code_only(err::automationPromptInvalid); }
};

TEST_F(KeywordSourceSettingsStore, GettyLoadUpgradesTheEarlierRecordWithoutWritingIt) {
  const GettyKeywordSettings defaults = default_getty_keyword_settings();
  EXPECT_EQ(ok(load_getty_keyword_settings(services())), defaults);

  // The prompts differ from the built-in ones on purpose: only the transport and the connector are
  // carried over from the earlier record, so neither "old one" nor "old two" may appear in the
  // result.
  const std::string v3 =
      R"({"transport":"browser","selectionPrompt":"old one","finalPrompt":"old two","sourceConnectorId":"my-source-2"})";
  store(kGettySettingsV3Key, v3);
  GettyKeywordSettings loaded = ok(load_getty_keyword_settings(services()));
  EXPECT_EQ(loaded.transport, "browser");
  EXPECT_EQ(loaded.source_connector_id, "my-source-2");
  EXPECT_EQ(loaded.selection_prompt, defaults.selection_prompt);
  EXPECT_EQ(loaded.final_prompt, defaults.final_prompt);
  // The load has no side effect: the upgraded settings are not saved under the current key, and
  // the earlier record keeps its exact text.
  EXPECT_EQ(stored(kGettySettingsKey), std::nullopt);
  EXPECT_EQ(stored(kGettySettingsV3Key), v3);

  // A v4 value that does not read falls back to the earlier record, not to an error.
  store(kGettySettingsKey, "{");
  EXPECT_EQ(ok(load_getty_keyword_settings(services())).transport, "browser");

  // Stored fields outside the rules are repaired on load; blank prompts are defaults.
  const std::string prompts = R"("selectionPrompt":" ","finalPrompt":"",)";
  struct Case {
    std::string value;
    std::string transport;
    std::string connector;
  };
  // Each bad field is repaired by itself: "local" survives beside an 81-character connector id,
  // and an 80-character id survives beside the unknown transport "API". The replacements are "api"
  // and "didazuze-darurede", not the "browser" and "my-source-2" of the earlier record that is
  // still stored.
  for (const Case& c : std::vector<Case>{
           {R"({"transport":"gemini-web",)" + prompts + R"("sourceConnectorId":"Upper-Case"})", "api", "didazuze-darurede"},
           {R"({"transport":"local",)" + prompts + R"("sourceConnectorId":")" + std::string(81, 'a') + R"("})", "local",
            "didazuze-darurede"},
           {R"({"transport":"API",)" + prompts + R"("sourceConnectorId":")" + std::string(80, 'a') + R"("})", "api",
            std::string(80, 'a')},
       }) {
    store(kGettySettingsKey, c.value);
    loaded = ok(load_getty_keyword_settings(services()));
    EXPECT_EQ(loaded.transport, c.transport) << c.value;
    EXPECT_EQ(loaded.source_connector_id, c.connector) << c.value;
    EXPECT_EQ(loaded.selection_prompt, defaults.selection_prompt) << c.value;
  }
  // A record without its prompts does not read: the earlier record answers.
  store(kGettySettingsKey, R"({"transport":"local","sourceConnectorId":"abc"})");
  EXPECT_EQ(ok(load_getty_keyword_settings(services())).source_connector_id, "my-source-2");
}

TEST_F(KeywordSourceSettingsStore, GettySaveRefusesBeforeWritingAndNormalisesWhatItStores) {
  GettyKeywordSettings settings = default_getty_keyword_settings();
  struct Refusal {
    std::string transport;
    std::string connector;
    std::size_t prompt_chars;
    std::string error;
  };
  // Saving is stricter than loading: "gemini-web", "API" and the 81-character id, which a load
  // would replace, are refused here. The last row is one character over the prompt limit.
  for (const Refusal& r : std::vector<Refusal>{
           {"gemini-web", "didazuze-darurede", 10, "automation.invalid_settings"},
           {"API", "didazuze-darurede", 10, "automation.invalid_settings"},
           {"api", std::string(81, 'a'), 10, "automation.invalid_settings"},
           {"api", "", 10, "automation.invalid_settings"},
           {"api", "didazuze-darurede", 50001, prompt_refusal()},
       }) {
    // Works on a copy, so that settings still holds the defaults when the accepted saves further
    // down start from it.
    GettyKeywordSettings s = settings;
    s.transport = r.transport;
    s.source_connector_id = r.connector;
    s.final_prompt = std::string(r.prompt_chars, 'x');
    EXPECT_EQ(error_of(save_getty_keyword_settings(services(), s)), r.error) << r.transport << " " << r.connector;
  }
  // Nothing was stored before the loop, so a write by any one of the refused saves would show
  // here.
  EXPECT_EQ(stored(kGettySettingsKey), std::nullopt);

  // Exactly 50,000 characters (two bytes each here) is accepted; blank becomes the
  // built-in prompt; CR LF is stored as LF.
  const std::string long_prompt = [] {
    std::string s;
    // Each round adds one character of two bytes, 100,000 bytes in the end, so a limit counted in
    // bytes would refuse this prompt.
    for (int i = 0; i < 50000; ++i) s += "\xC3\xA9";
    return s;
  }();
  settings.transport = "local";
  settings.selection_prompt = long_prompt;
  settings.final_prompt = " \r\n\t ";
  ok(save_getty_keyword_settings(services(), settings));
  // Parses the stored text instead of using what the save answers, because that answer takes its
  // prompts from the prompt library.
  GettyKeywordSettings written = ok(parse_getty_keyword_settings_json(*stored(kGettySettingsKey)));
  EXPECT_EQ(written.selection_prompt, long_prompt);
  EXPECT_EQ(written.final_prompt, default_getty_keyword_settings().final_prompt);
  // A find position of 0 fixes how the stored document begins: the transport first, then the
  // selection prompt.
  EXPECT_EQ(stored(kGettySettingsKey)->find(R"({"transport":"local","selectionPrompt":)"), 0u);

  settings.final_prompt = "line one\r\nline two\r\n";
  ok(save_getty_keyword_settings(services(), settings));
  // The closing line break is gone too: the prompt is trimmed at its end besides having its line
  // breaks changed.
  EXPECT_EQ(ok(parse_getty_keyword_settings_json(*stored(kGettySettingsKey))).final_prompt, "line one\nline two");
}

TEST_F(KeywordSourceSettingsStore, ThePromptLibraryWinsOverTheStoredPrompts) {
  // Creating the library takes a stored prompt that differs from the built-in one as
  // the slot's active variant; from then on the library alone decides.
  MotionArraySettings motion = default_motionarray_settings();
  motion.keyword_prompt = "my keyword prompt";
  // Has to come before the library calls below, so that this prompt is already stored when the
  // library is created. The Getty prompt further down is saved after that and cannot enter the
  // library this way.
  ok(save_motionarray_settings(services(), motion));
  ok(prompt_library::upsert_prompt_variant(services(), "getty.final", std::nullopt, "mine", "final from library",
                                           true));
  ok(prompt_library::upsert_prompt_variant(services(), "motionArray.title", std::nullopt, "mine", "title from library",
                                           true));

  GettyKeywordSettings getty = default_getty_keyword_settings();
  getty.final_prompt = "final as saved";
  // The answer and the stored record differ here: the caller gets the library's text, while the
  // record keeps "final as saved". No variant was added for the selection prompt, so that one
  // stays the built-in text.
  const GettyKeywordSettings answered = ok(save_getty_keyword_settings(services(), getty));
  EXPECT_EQ(answered.final_prompt, "final from library");
  EXPECT_EQ(answered.selection_prompt, default_getty_keyword_settings().selection_prompt);
  EXPECT_EQ(ok(parse_getty_keyword_settings_json(*stored(kGettySettingsKey))).final_prompt, "final as saved");

  const MotionArraySettings loaded = ok(load_motionarray_settings(services()));
  // One load shows both ways into the library: the keyword prompt was taken over when the library
  // was created, the title prompt was added as a variant.
  EXPECT_EQ(loaded.keyword_prompt, "my keyword prompt");
  EXPECT_EQ(loaded.title_retry_prompt, "title from library");
}

TEST_F(KeywordSourceSettingsStore, MotionArrayLoadAndSave) {
  const MotionArraySettings defaults = default_motionarray_settings();
  EXPECT_EQ(ok(load_motionarray_settings(services())), defaults);
  // Unreadable text, a missing titleRetryPrompt and a number in its place give the defaults as a
  // whole; the readable "local" and "x" are dropped with the rest.
  for (const std::string& value : {std::string("{"), std::string(R"({"transport":"local","keywordPrompt":"x"})"),
                                  std::string(R"({"transport":"local","keywordPrompt":"x","titleRetryPrompt":5})")}) {
    store(kMotionArraySettingsKey, value);
    EXPECT_EQ(ok(load_motionarray_settings(services())), defaults) << value;
  }
  // An unknown transport loads as "api". The record then stays in place as the text that the
  // refused saves below must leave unchanged.
  store(kMotionArraySettingsKey, R"({"transport":"gemini-web","keywordPrompt":"","titleRetryPrompt":"t"})");
  EXPECT_EQ(ok(load_motionarray_settings(services())).transport, "api");

  const std::string before = *stored(kMotionArraySettingsKey);
  MotionArraySettings s = defaults;
  s.transport = "API";
  EXPECT_EQ(error_of(save_motionarray_settings(services(), s)), "automation.invalid_settings");
  s.transport = "browser";
  // One character over the Motion Array limit of 32,000, which is lower than the 50,000 of the
  // Getty prompts. The transport is valid again by now, so only the prompt can cause the refusal.
  s.title_retry_prompt = std::string(32001, 'x');
  EXPECT_EQ(error_of(save_motionarray_settings(services(), s)), prompt_refusal());
  EXPECT_EQ(stored(kMotionArraySettingsKey), before);

  s.title_retry_prompt = std::string(32000, 'x');
  s.keyword_prompt = "   ";
  EXPECT_EQ(ok(save_motionarray_settings(services(), s)).transport, "browser");
  // As with Getty, a prompt of nothing but spaces is stored as the built-in text, and a prompt of
  // exactly the limit is stored whole.
  const MotionArraySettings written = ok(parse_motionarray_settings_json(*stored(kMotionArraySettingsKey)));
  EXPECT_EQ(written.title_retry_prompt, std::string(32000, 'x'));
  EXPECT_EQ(written.keyword_prompt, defaults.keyword_prompt);
}

TEST_F(KeywordSourceSettingsStore, MotionArrayLimitsComeFromTheStockDefinition) {
  struct Case {
    std::optional<std::string> rule;
    std::optional<int> max_keywords;
    std::optional<int> max_title;
    MotionArrayLimits expected;
  };
  // A "<=" rule wins over the number column: 25.9 is cut to 25, and 150 stands against the
  // column's 60. A ">=" rule sets no upper limit, so the column's 42 counts. Columns of 0 and -3
  // are passed over for 20 and 80, yet a rule of "<= 0" is taken as it is and gives 0.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt, {20, 80}},
           {"{len(meta.keywords) <= 25.9} {len(meta.title)<=150}", 30, 60, {25, 150}},
           {"{len(meta.keywords) >= 5}", 42, std::nullopt, {42, 80}},
           {"{len(meta.keywords) >= 5}", 0, -3, {20, 80}},
           {"{len(meta.keywords) <= 0}", 42, 70, {0, 70}},
       }) {
    // Sets all three columns in every round, so no value carries over from the case before; an
    // absent one must reach SQL as a bare NULL, not as quoted text.
    db::testing::exec_ok(db_, fmt::format("UPDATE stock_definitions SET metadata_check_rule_set_raw={}, "
                                        "max_number_keywords={}, max_number_chars_in_title={} WHERE name='motionarray'",
                                        c.rule ? "'" + *c.rule + "'" : "NULL",
                                        c.max_keywords ? std::to_string(*c.max_keywords) : "NULL",
                                        c.max_title ? std::to_string(*c.max_title) : "NULL"));
    EXPECT_EQ(ok(load_motionarray_limits(services())), c.expected) << c.rule.value_or("<none>");
  }
  // Only the exact name counts.
  db::testing::exec_ok(db_, "UPDATE stock_definitions SET name='MotionArray' WHERE name='motionarray'");
  // The row still holds the last case's values, so a match that ignored case would give 0 and 70
  // here instead of the fallback.
  EXPECT_EQ(ok(load_motionarray_limits(services())), (MotionArrayLimits{20, 80}));
}

}  // namespace
}  // namespace quillet::ai::gemini_settings
