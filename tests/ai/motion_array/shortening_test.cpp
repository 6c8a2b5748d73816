/*
 * Checks how stored prompts, limits and transport decide the shortening request for one file. The
 * tests build a file with request() and pass it to build_shortening_prompt_preview, which gives an
 * error, no request when the file already fits, or a title or keywords request whose text is then
 * examined. Prompts and AI settings come from the fixture's repository unless the request brings
 * its own, so tests that store something affect the previews they build afterwards.
 */
#include "ai/motion_array/shortening.h"

#include <gtest/gtest.h>

#include "ai/gemini_settings/task_settings.h"
#include "ai/local_ai/chat.h"
#include "ai/motion_array/request_builders.h"
#include "ai/prompt_library/prompt_library.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "support/result_text.h"

namespace quillet::ai::motion_array {
namespace {

using quillet::test::error_of;

// Supplies requests whose defaults suit the API with a preview attached; a test varies the limits,
// the title length and the keyword count, since those decide the kind of request.
class ShorteningTest : public db::testing::RepositoryFixture {
 protected:
  // A request for a file with `keywords` keywords and the given title.
  static MetadataShorteningPreviewRequest request(std::size_t keywords, std::string title,
                                                  std::optional<std::uint64_t> keyword_limit,
                                                  std::optional<std::uint64_t> title_limit,
                                                  std::string transport = "api", bool attach = true) {
    // The keywords are all different (kw0, kw1 and so on), so the count asked for is also the
    // distinct count. The blanks around the description are there to show that the prompt gets it
    // trimmed.
    MetadataShorteningPreviewRequest r;
    r.source.asset_id = "a1";
    r.source.title = std::move(title);
    r.source.description = "  A description.  ";
    for (std::size_t i = 0; i < keywords; ++i) r.source.keywords.push_back("kw" + std::to_string(i));
    r.file_name = "a1.jpg";
    r.options.keyword_limit = keyword_limit;
    r.options.title_limit = title_limit;
    r.options.attach_preview = attach;
    r.transport = std::move(transport);
    return r;
  }
  // Reads the saved record itself, past the prompt library, so a test can tell what was written
  // from what the runs would use.
  std::optional<std::string> stored_prompts() {
    return db::testing::ok(db::load_rule_setting(pool(), kShorteningPromptsKey));
  }
};

TEST_F(ShorteningTest, PromptsAreNormalisedSavedAndReadFromTheLibrary) {
  const MetadataShorteningPrompts defaults = get_metadata_shortening_prompt_defaults();
  EXPECT_EQ(db::testing::ok(get_metadata_shortening_prompts(services())), defaults);

  // Prompts of nothing but white space are replaced by the defaults, and it is the defaults that
  // get written, not the blanks.
  EXPECT_EQ(db::testing::ok(save_metadata_shortening_prompts(services(), {" \r\n\t", "  "})), defaults);
  EXPECT_EQ(stored_prompts(), shortening_prompts_to_json_string(defaults));

  // Normalising trims the ends and turns CRLF into LF. The placeholder stays as it is, since it is
  // filled in only when a request is built.
  const MetadataShorteningPrompts own{"  Keep {{target_keywords}}.\r\nNow.  ", "Title\r\n"};
  EXPECT_EQ(db::testing::ok(save_metadata_shortening_prompts(services(), own)),
            (MetadataShorteningPrompts{"Keep {{target_keywords}}.\nNow.", "Title"}));
  // Once the library exists, the runs read its active texts, not the saved record.
  EXPECT_EQ(db::testing::ok(get_metadata_shortening_prompts(services())), defaults);

  // Exactly the maximum is accepted, and one character more is refused in either of the two
  // prompts.
  const std::string longest(kShorteningPromptMaxChars, 'k');
  EXPECT_EQ(db::testing::ok(normalize_shortening_prompts({longest, "t"})).keyword_prompt, longest);
  EXPECT_EQ(error_of(save_metadata_shortening_prompts(services(), {longest + "k", "t"})),
            coded_error_code_only(err::automationPromptInvalid));
  // The appended bytes are a single two-byte character, which takes the title prompt just over the
  // maximum.
  EXPECT_EQ(error_of(save_metadata_shortening_prompts(services(), {"k", longest + "\xC3\xA9"})),
            coded_error_code_only(err::automationPromptInvalid));
  EXPECT_EQ(stored_prompts(), R"({"keywordPrompt":"Keep {{target_keywords}}.\nNow.","titlePrompt":"Title"})")
      << "a refused save writes nothing";

  // Storing an active variant in the library changes what is read at once, while the saved record
  // plays no part.
  db::testing::ok(prompt_library::upsert_prompt_variant(services(), "shortening.title", std::nullopt, "Mine",
                                                        "My title prompt", true));
  EXPECT_EQ(db::testing::ok(get_metadata_shortening_prompts(services())).title_prompt, "My title prompt");
}

// The bounds show in pairs: a title limit of 10000 passes and 10001 does not, a keyword limit of
// 1000 passes and 1001 does not, and 0 is refused for both. At least one limit must be given.
// Transport names are matched exactly, so "API" is refused.
TEST_F(ShorteningTest, LimitsAndTransportAreCheckedBeforeAnythingIsBuilt) {
  const std::string long_title(81, 't');
  struct Case {
    std::optional<std::uint64_t> keywords;
    std::optional<std::uint64_t> title;
    std::string transport;
    std::string error;  // "<ok>" when accepted
  };
  const std::string invalid(kInvalidShorteningLimits);
  const Case cases[] = {
      {std::nullopt, std::nullopt, "api", invalid},
      {std::nullopt, 0, "api", invalid},
      {std::nullopt, 10001, "api", invalid},
      {0, 80, "api", invalid},
      {1001, 80, "api", invalid},
      {std::nullopt, 10000, "api", "<ok>"},
      {1000, std::nullopt, "browser", "<ok>"},
      {25, 80, "API", coded_error_code_only(err::automationTransportInvalid)},
      {std::nullopt, std::nullopt, "gemini", invalid},  // the limits come first
  };
  // Accepted means only that there is no error. With a title limit of 10000 and no keyword limit
  // the file already fits, so the result is good but holds no request.
  for (const Case& c : cases)
    EXPECT_EQ(error_of(build_shortening_prompt_preview(services(), request(30, long_title, c.keywords, c.title,
                                                                           c.transport))),
              c.error)
        << c.transport << " " << c.keywords.value_or(0) << " " << c.title.value_or(0);
  EXPECT_TRUE(shortening_limits_valid(MetadataShorteningOptions{"", 10000, std::nullopt, true, std::nullopt}));
}

// The limits are 25 keywords and 80 characters. Too many keywords give a keywords request whatever
// the title is; 25 keywords with 81 characters give a title request; exactly 25 and 80 are within
// the limits and give none.
TEST_F(ShorteningTest, PreviewPicksTheRequestTheFileNeeds) {
  const std::string long_title(81, 't');
  const std::string exact_title(80, 't');
  struct Case {
    std::size_t keywords;
    std::string title;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {30, exact_title, "keywords"}, {30, long_title, "keywords"}, {25, long_title, "title"},
      {25, exact_title, std::nullopt}, {0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto preview = db::testing::ok(build_shortening_prompt_preview(services(), request(c.keywords, c.title, 25, 80)));
    EXPECT_EQ(preview ? std::optional<std::string>(preview->kind) : std::nullopt, c.kind)
        << c.keywords << " keywords, title " << c.title.size();
  }

  // The result is unwrapped first and then the optional inside it, so this form is only for files
  // known to need a request.
  const auto keywords = *db::testing::ok(build_shortening_prompt_preview(services(), request(30, long_title, 25, 80)));
  EXPECT_EQ(keywords.system_instruction, std::string(selection_system_instruction()));
  EXPECT_TRUE(keywords.attach_preview);
  // One keywords request covers both jobs: as the title is too long as well, the prompt also asks
  // for it to be rewritten.
  EXPECT_TRUE(keywords.prompt.starts_with("Edit stock metadata. Rewrite the supplied title")) << keywords.prompt;
  EXPECT_NE(keywords.prompt.find("Select exactly 25 distinct"), std::string::npos);
  EXPECT_NE(keywords.prompt.find("\"description\": \"A description.\""), std::string::npos) << "trimmed";

  // Without a keyword limit the number of keywords cannot call for a selection, so the long title
  // decides alone.
  const auto title = *db::testing::ok(build_shortening_prompt_preview(services(), request(3, long_title, std::nullopt, 80)));
  EXPECT_EQ(title.kind, "title");
  EXPECT_EQ(title.system_instruction, std::string(title_system_instruction()));
  EXPECT_TRUE(title.prompt.starts_with("You are editing a stock asset title.")) << title.prompt;
  // A preview shows the first request, when no title has been rejected yet.
  EXPECT_NE(title.prompt.find("\"rejected_title\": \"\""), std::string::npos);

  auto own = request(30, long_title, 25, 80);
  // The file has 30 keywords, so the blank keyword prompt is the one in use. It falls back to the
  // built-in text on its own, without regard to the title prompt beside it.
  own.options.prompts = MetadataShorteningPrompts{"  ", "T"};
  EXPECT_TRUE(db::testing::ok(build_shortening_prompt_preview(services(), own))->prompt.starts_with("Edit stock metadata."))
      << "a blank prompt of the request is the built-in one";
}

TEST_F(ShorteningTest, PreviewShapesTheRequestForTheTransport) {
  // The browser has no separate field for the system instruction, so the instruction goes in front
  // of the prompt with an empty line between.
  const auto browser =
      *db::testing::ok(build_shortening_prompt_preview(services(), request(30, "Short", 25, 80, "browser")));
  EXPECT_FALSE(browser.system_instruction);
  EXPECT_TRUE(browser.prompt.starts_with(std::string(selection_system_instruction()) + "\n\nEdit stock metadata."));

  // Without a preview even the API request carries its instruction inside the prompt, in the
  // wording adapted for text only.
  const auto text_only =
      *db::testing::ok(build_shortening_prompt_preview(services(), request(30, "Short", 25, 80, "api", false)));
  EXPECT_FALSE(text_only.system_instruction);
  EXPECT_FALSE(text_only.attach_preview);
  EXPECT_TRUE(text_only.prompt.starts_with(adapt_prompt_for_text_only(selection_system_instruction(), false) +
                                           "\n\nEdit stock metadata."));

  // "local" without aiSettings reads the stored settings of the shortening scope.
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.local_ai.provider = "ollama";
  settings.local_ai.model = "qwen3-cloud";  // a cloud model takes the schema in the prompt
  // Must succeed, or the preview below would be built from other settings than the ones meant
  // here.
  ASSERT_EQ(error_of(gemini_settings::store_ai_task_settings(services(), "metadataShortening", settings)), "<ok>");
  const auto local =
      *db::testing::ok(build_shortening_prompt_preview(services(), request(30, "Short", 25, 80, "local")));
  EXPECT_NE(local.prompt.find(local_ai::kLocalAiInlineSchemaInstruction), std::string::npos) << local.prompt;
  EXPECT_FALSE(local.system_instruction);

  // The stored settings still name the cloud model, so the missing schema text in this prompt
  // shows that the settings in the request are preferred.
  auto given = request(30, "Short", 25, 80, "local");
  given.ai_settings = settings;
  given.ai_settings->local_ai = default_local_ai_settings();
  const auto with_given = *db::testing::ok(build_shortening_prompt_preview(services(), given));
  EXPECT_EQ(with_given.prompt.find(local_ai::kLocalAiInlineSchemaInstruction), std::string::npos)
      << "the request's own settings (Ollama, automatic effort) take the schema as a field";
}

}  // namespace
}  // namespace quillet::ai::motion_array
