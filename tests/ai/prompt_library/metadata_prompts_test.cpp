/*
 * Tests for two steps that handle the saved photo and video prompts: replacing stored copies of
 * earlier built-in texts, and saving the pair. The upgrade is a plain function of the stored pair
 * and a list of earlier texts, while saving goes through the settings table and then answers with
 * what the prompt library holds.
 */
#include "ai/prompt_library/metadata_prompts.h"

#include <gtest/gtest.h>

#include <string>

#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/automation/default_prompts.h"

namespace quillet::ai::prompt_library {
namespace {

using db::testing::ok;

// Earlier built-in texts are not on record; the rule is the same for any.
const EarlierMetadataPrompts kEarlier{{"Old photo prompt\nline two", "Older photo prompt"}, {"Old video prompt"}};

// Each field is judged by itself and against its own kind's list only, and a text that does not
// match comes back byte for byte, its line ends included.
TEST(MetadataPromptUpgrade, OnlyCopiesOfAnEarlierBuiltInOfTheSameKindAreReplaced) {
  const std::string photo = default_photo_prompt(), video = default_video_prompt();
  struct Case {
    const char* what;
    AutomationPrompts stored, expected;
  };
  // In the first case "Old photo prompt\r\nline two\r\n\r\n" matches the earlier text once its
  // line ends and outer white space are evened out, while the "x" beside it stays.
  const Case cases[] = {
      {"CR LF and a trailing blank line", {"Old photo prompt\r\nline two\r\n\r\n", "x"}, {photo, "x"}},
      {"outer Unicode white space", {"\u3000 Older photo prompt\t", " Old video prompt\u00a0"}, {photo, video}},
      {"one word changed keeps its CR LF",
       {"Old photo prompt\r\nline 2", "Old video prompt!"},
       {"Old photo prompt\r\nline 2", "Old video prompt!"}},
      {"an earlier text of the other kind", {"Old video prompt", "Older photo prompt"},
       {"Old video prompt", "Older photo prompt"}},
      {"empty", {"", ""}, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_default_metadata_prompts(c.stored, kEarlier), c.expected) << c.what;
}

TEST(MetadataPromptUpgrade, WithoutEarlierTextsStoredPromptsStayAsTheyAre) {
  // Called without a list, the function must not even trim: the leading space and the CR LF come
  // back as stored.
  const AutomationPrompts stored{" Old photo prompt\r\n", ""};
  EXPECT_EQ(upgrade_default_metadata_prompts(stored), stored);
}

class MetadataPrompts : public db::testing::RepositoryFixture {};

TEST_F(MetadataPrompts, SavedTextsShowOnlyUntilTheLibraryExists) {
  // 20,000 characters of any script are accepted; one more refuses both texts.
  std::string at_max;
  // This character takes three bytes in UTF-8, so 20,000 of them are 60,000 bytes; a limit on
  // bytes would refuse the text.
  for (int i = 0; i < 20000; ++i) at_max += "\u4e00";
  auto answered = ok(store_automation_prompts(services(), {at_max, "Video text"}));
  EXPECT_EQ(answered, (AutomationPrompts{at_max, "Video text"})) << "the library is built from the saved texts";

  // The photo text alone would be accepted, but the pair is stored or refused as one.
  EXPECT_EQ(store_automation_prompts(services(), {"short", at_max + "a"}).error(),
            coded_error_code_only(err::automationPromptInvalid));
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "automation_prompt_photo")), at_max) << "nothing stored";

  // Once the library exists the two keys take the texts but the answer is the library's.
  answered = ok(store_automation_prompts(services(), {"", "Other"}));
  // The empty photo text and "Other" do not reach the library, which was built by the first call.
  EXPECT_EQ(answered, (AutomationPrompts{at_max, "Video text"}));
  EXPECT_EQ(ok(db::load_rule_setting(pool(), "automation_prompt_video")), "Other");
  EXPECT_EQ(ok(load_metadata_prompts(services())), answered);
}

}  // namespace
}  // namespace quillet::ai::prompt_library
