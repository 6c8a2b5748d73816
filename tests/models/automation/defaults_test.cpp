/*
 * Guards the built-in prompt texts and the default settings records assembled from them, and
 * checks how the browser reasoning level and the older-style flag are brought into agreement.
 * Prompts are checked by length, opening, ending and placeholders, so most edits to a fixed text
 * show up here. The record tests then compare each prompt field they cover with the function that
 * supplies it, which keeps the two from drifting apart.
 */
#include <gtest/gtest.h>

#include "models/automation/default_prompts.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/keyword_settings.h"
#include "models/automation/prompts.h"

namespace quillet {
namespace {

TEST(AutomationDefaults, FixedPromptTexts) {
  // The texts whose wording is fixed word for word have their exact lengths.
  EXPECT_EQ(default_motionarray_title_retry_prompt().size(), 826u);
  // These are byte counts, so a deliberate change of wording has to update the number as well.
  EXPECT_EQ(default_shortening_title_prompt().size(), 819u);
  EXPECT_EQ(default_shortening_keyword_prompt().size(), 278u);
  EXPECT_EQ(default_getty_selection_prompt().size(), 712u);
  EXPECT_EQ(default_getty_final_prompt().size(), 295u);

  std::string title = default_shortening_title_prompt();
  EXPECT_EQ(title.find("Motion Array"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(title.rfind("You are editing a stock asset title.", 0), 0u);
  // The double-brace placeholder has to survive edits to the text literally.
  EXPECT_NE(title.find("{{title_limit}}-character limit"), std::string::npos);
  EXPECT_TRUE(title.ends_with("Return JSON only:\n{\"title\":\"corrected title\"}"));

  for (const std::string& p :
       {default_photo_prompt(), default_video_prompt(), default_getty_selection_prompt(),
        default_getty_final_prompt(), default_motionarray_keyword_prompt(),
        default_motionarray_title_retry_prompt()}) {
    // No carriage returns and no final newline, so line endings picked up from an edited source
    // would fail here.
    EXPECT_EQ(p.find('\r'), std::string::npos);
    EXPECT_NE(p.back(), '\n');
  }
  std::string keyword = default_motionarray_keyword_prompt();
  EXPECT_EQ(keyword.rfind("You are a senior Motion Array metadata editor.\n\n", 0), 0u);
  EXPECT_NE(keyword.find("{{target_keywords}}"), std::string::npos);
  EXPECT_NE(keyword.find("{{title_instruction}}"), std::string::npos);
  EXPECT_NE(default_video_prompt().find("If the video is vertical"), std::string::npos);
  EXPECT_EQ(default_video_prompt().find("ILLUSTRATIONS"), std::string::npos);
  EXPECT_NE(default_photo_prompt().find("ILLUSTRATIONS"), std::string::npos);
}

TEST(AutomationDefaults, DefaultRecords) {
  MetadataShorteningPrompts shortening = get_metadata_shortening_prompt_defaults();
  EXPECT_EQ(shortening.keyword_prompt, default_shortening_keyword_prompt());
  EXPECT_EQ(shortening.title_prompt, default_shortening_title_prompt());

  GettyKeywordSettings getty = default_getty_keyword_settings();
  EXPECT_EQ(getty.transport, "api");
  EXPECT_EQ(getty.source_connector_id, "didazuze-darurede");
  EXPECT_EQ(getty.selection_prompt, default_getty_selection_prompt());

  MotionArraySettings ma = default_motionarray_settings();
  EXPECT_EQ(ma.transport, "api");
  EXPECT_EQ(ma.title_retry_prompt, default_motionarray_title_retry_prompt());

  // The single preset of each kind must carry the same text as the default settings, so choosing
  // "default" gives back the default prompt.
  MotionArrayPromptPresets presets = motionarray_prompt_presets();
  ASSERT_EQ(presets.keywords.size(), 1u);
  ASSERT_EQ(presets.title.size(), 1u);
  EXPECT_EQ(presets.keywords[0].id, "default");
  EXPECT_EQ(presets.keywords[0].template_, ma.keyword_prompt);
  EXPECT_EQ(presets.title[0].template_, ma.title_retry_prompt);

  LocalAiSettings local = default_local_ai_settings();
  EXPECT_EQ(local.provider, "ollama");
  EXPECT_EQ(local.base_url, "http://localhost:11434/v1");
  EXPECT_EQ(local.model, "");
  EXPECT_EQ(local.parallelism, 1u);
  EXPECT_EQ(local.reasoning_effort, "auto");

  GeminiAutomationSettings g = default_gemini_automation_settings();
  EXPECT_EQ(g.model, "gemini-flash-latest");
  // 10 GiB: 10 * 1024 * 1024 * 1024.
  EXPECT_EQ(g.cache_limit_bytes, 10737418240ull);
  EXPECT_EQ(g.browser_reasoning_level, "high");
  EXPECT_EQ(g.local_ai, local);
  EXPECT_EQ(AutomationPrompts({g.photo_prompt, g.video_prompt}), default_metadata_prompts());
  // Both lists must be unset; a list that is present but empty would fail this check too.
  EXPECT_FALSE(g.api_key_ids || g.browser_account_ids);
}

TEST(NormalizeBrowserReasoning, LevelAndFlagAgree) {
  struct Case {
    std::optional<std::string> level;
    bool flag;
    std::string want_level;
    bool want_flag;
  };
  // Without a level the flag chooses it: false gives "low", true gives "high". With a level the
  // flag is overwritten: {"low", true} ends as false, while "medium", "" and "LOW" end as true,
  // because the comparison with "low" is exact and other text is left as it was.
  const Case cases[] = {
      {std::nullopt, false, "low", false}, {std::nullopt, true, "high", true},
      {"medium", false, "medium", true},   {"low", true, "low", false},
      {"", false, "", true},               {"LOW", false, "LOW", true},
  };
  for (const Case& c : cases) {
    GeminiAutomationSettings s;
    s.browser_reasoning_level = c.level;
    s.browser_extended_thinking = c.flag;
    normalize_browser_reasoning(s);
    EXPECT_EQ(s.browser_reasoning_level, c.want_level) << c.level.value_or("<none>");
    EXPECT_EQ(s.browser_extended_thinking, c.want_flag) << c.level.value_or("<none>");
  }
}

}  // namespace
}  // namespace quillet
