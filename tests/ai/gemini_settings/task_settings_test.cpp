// Per-scope AI settings: a first load derives and stores them, later loads only read;
// validation refuses each bad part with the scope's own error and nothing is written
// then; a broken lock refuses everything until restart.

#include "ai/gemini_settings/task_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/gemini_settings/automation_settings.h"
#include "ai/prompt_library/metadata_prompts.h"
#include "ai/prompt_library/prompt_library.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/definitions.h"
#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "models/automation/default_prompts.h"
#include "models/automation/keyword_settings.h"

namespace quillet::ai::gemini_settings {
namespace {

using db::testing::ok;

// Lets the tests reach the stored documents without the load and store under test, and write the
// records from which a scope's first load derives its settings: the global settings, the keys and
// the accounts.
class AiTaskSettings : public db::testing::RepositoryFixture {
 protected:
  std::optional<std::string> stored(std::string_view scope) {
    // Joins the prefix and the scope itself instead of asking ai_task_settings_key, so a wrong key
    // from that function would show as a missing document.
    return ok(db::load_rule_setting(pool(), std::string(kAiTaskSettingsKeyPrefix) + std::string(scope)));
  }
  // The error expected for an unknown scope, an unreadable document and a broken lock alike;
  // checks with an error of their own keep theirs.
  static std::string refusal() { return coded_error_code_only(err::aiTaskSettingsInvalid); }
  // Valid settings for any scope: the defaults with empty selections.
  static GeminiAutomationSettings valid_settings() {
    GeminiAutomationSettings s = default_gemini_automation_settings();
    // Both lists are set because an absent list is refused, while an empty one is accepted.
    s.api_key_ids = std::vector<std::string>{};
    s.browser_account_ids = std::vector<std::string>{};
    return s;
  }
  // Replaces the whole global record, so everything except the transport goes back to the
  // defaults.
  void set_global_transport(std::string_view transport) {
    GeminiAutomationSettings global = default_gemini_automation_settings();
    global.preferred_transport = std::string(transport);
    ok(db::upsert_rule_setting(pool(), kGeminiSettingsKey, gemini_settings_to_json_string(global)));
  }
  void add_account(std::string id, bool enabled) {
    GeminiAccount account;
    account.id = std::move(id);
    account.label = account.id;
    // Asked for anew at each insert, which keeps the accounts in the order in which a test adds
    // them.
    account.position = ok(db::next_gemini_account_position(pool()));
    account.enabled = enabled;
    account.created_at_utc = account.updated_at_utc = "2026-01-01T00:00:00+00:00";
    ok(db::insert_gemini_account(pool(), account));
  }
};

TEST_F(AiTaskSettings, ScopesAreMatchedExactly) {
  for (std::string_view scope : {"metadata", "metadataShortening", "gettyKeywords", "motionArray", "people", "categories"})
    EXPECT_EQ(ok(ai_task_settings_key(scope)), "ai_task_settings_v1:" + std::string(scope));
  // Neither another case, a trailing space, an empty name nor the full storage key is forgiven,
  // and the key lookup, the load and the store all have to refuse alike.
  for (std::string_view scope : {"Metadata", "metadata ", "", "ai_task_settings_v1:metadata", "getty"}) {
    EXPECT_EQ(ai_task_settings_key(scope).error(), refusal()) << scope;
    EXPECT_EQ(load_ai_task_settings(services(), scope, std::nullopt).error(), refusal()) << scope;
    EXPECT_EQ(store_ai_task_settings(services(), scope, valid_settings()).error(), refusal()) << scope;
  }
  // The pattern matches by the start of the key, so a row written under one of the misspelt scopes
  // would be counted as well.
  EXPECT_EQ(db::testing::int_of(db_, "SELECT COUNT(*) FROM rule_settings WHERE key LIKE 'ai_task%'"), 0);
}

TEST_F(AiTaskSettings, FirstLoadDerivesTransportKeysAndAccountsOnceAndStoresThem) {
  // All three source records have to be in place before any scope is loaded, because the first
  // load settles a scope's transport for good.
  set_global_transport("browser");
  GettyKeywordSettings getty = default_getty_keyword_settings();
  getty.transport = "local";
  ok(db::upsert_rule_setting(pool(), "getty_keyword_settings_v4", getty_settings_to_json_string(getty)));
  MotionArraySettings motion = default_motionarray_settings();
  motion.transport = "browser";
  ok(db::upsert_rule_setting(pool(), "motionarray_keyword_settings_v1", motionarray_settings_to_json(motion)));

  struct Case {
    std::string_view scope;
    std::optional<std::string_view> legacy;
    std::string_view transport;
  };
  const Case cases[] = {
      {"metadata", std::nullopt, "browser"},
      {"people", std::nullopt, "api"},               // the global "browser" is not theirs
      {"categories", "browser", "api"},              // nor a legacy one
      {"gettyKeywords", "gemini", "local"},          // not a transport: the Getty settings hold
      {"motionArray", std::nullopt, "browser"},
      {"metadataShortening", "api", "api"},          // a legacy transport wins over the feature's
  };
  for (const Case& c : cases) {
    const GeminiAutomationSettings first = ok(load_ai_task_settings(services(), c.scope, c.legacy));
    EXPECT_EQ(first.preferred_transport, c.transport) << c.scope;
    const auto doc = stored(c.scope);
    // Stops the test when nothing was stored, as the document is dereferenced next.
    ASSERT_TRUE(doc) << c.scope;
    const AiTaskProfile profile = ok(parse_ai_task_profile_json(*doc));
    EXPECT_EQ(profile.version, 1u);
    // The answer and the stored document must agree, because later loads only read: a difference
    // would make the second load answer something else than the first.
    EXPECT_EQ(profile.settings, first) << c.scope;
  }

  // Once stored, neither the global settings nor a legacy transport move a scope.
  set_global_transport("local");
  // By now the global transport is "local" and the legacy argument is "api", so "browser" can only
  // come from the stored document.
  EXPECT_EQ(ok(load_ai_task_settings(services(), "metadata", "api")).preferred_transport, "browser");
  // This time the legacy argument is a real transport, unlike the "gemini" of the first load, and
  // it still changes nothing.
  EXPECT_EQ(ok(load_ai_task_settings(services(), "gettyKeywords", "browser")).preferred_transport, "local");
}

TEST_F(AiTaskSettings, DerivedSelectionsNameEveryKeyInOrderAndOnlyEnabledKeysAndAccounts) {
  ok(db::insert_gemini_api_key(pool(), "key-a", "A"));
  ok(db::insert_gemini_api_key(pool(), "key-b", "B"));
  ok(db::insert_gemini_api_key(pool(), "key-c", "C"));
  // The new order differs from both the order of insertion and the alphabet, so the expected lists
  // can come only from the stored order.
  ok(db::update_gemini_api_key_order(pool(), {"key-c", "key-a", "key-b"}));
  ok(db::update_gemini_api_key_enabled(pool(), "key-a", false));
  add_account("acc-1", true);
  add_account("acc-2", false);
  add_account("acc-3", true);

  const GeminiAutomationSettings s = ok(load_ai_task_settings(services(), "metadata", std::nullopt));
  // The disabled key-a keeps its place in the order but is left out of the selected ids, so the
  // order covers more keys than the selection. For accounts there is only the selection, without
  // the disabled acc-2.
  EXPECT_EQ(s.api_key_order, (std::vector<std::string>{"key-c", "key-a", "key-b"}));
  EXPECT_EQ(s.api_key_ids, (std::vector<std::string>{"key-c", "key-b"}));
  EXPECT_EQ(s.browser_account_ids, (std::vector<std::string>{"acc-1", "acc-3"}));
}

TEST_F(AiTaskSettings, IdListRulesApplyToEachList) {
  auto ids = [](std::size_t n) {
    std::vector<std::string> out;
    // The ids are numbered to keep them distinct; equal ids would be refused as duplicates,
    // whatever their count.
    for (std::size_t i = 0; i < n; ++i) out.push_back("id-" + std::to_string(i));
    return out;
  };
  struct Case {
    std::string_view what;
    std::optional<std::vector<std::string>> list;
    bool valid;
  };
  // The limits are tried from both sides: 1000 and 1001 ids, 200 and 201 bytes. Ids are compared
  // exactly, so "a" and "A" are two. U+0085 and U+00A0 both start with the byte C2 in UTF-8, so
  // the control check has to judge the whole character and not its first byte.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", std::vector<std::string>{}, true},
      {"1000 ids", ids(1000), true},
      {"1001 ids", ids(1001), false},
      {"an id twice", std::vector<std::string>{"a", "b", "a"}, false},
      {"ids differing in case", std::vector<std::string>{"a", "A"}, true},
      {"200 bytes", std::vector<std::string>{std::string(200, 'x')}, true},
      {"201 bytes", std::vector<std::string>{std::string(201, 'x')}, false},
      {"empty id", std::vector<std::string>{""}, false},
      {"C0 control", std::vector<std::string>{"a\tb"}, false},
      {"DEL", std::vector<std::string>{"a\x7f"}, false},
      {"C1 control U+0085", std::vector<std::string>{"a\xc2\x85"}, false},
      {"U+00A0 is no control", std::vector<std::string>{"a\xc2\xa0"}, true},
  };
  using Setter = std::function<void(GeminiAutomationSettings&, const std::optional<std::vector<std::string>>&)>;
  // Each setter fills one list and leaves the other empty, which is valid, so a refusal can only
  // be due to the list under test.
  const std::pair<std::string_view, Setter> lists[] = {
      {"apiKeyIds", [](auto& s, const auto& l) { s.api_key_ids = l; }},
      {"browserAccountIds", [](auto& s, const auto& l) { s.browser_account_ids = l; }},
  };
  for (const Case& c : cases) {
    // The rule is tried by itself and then through the store, so a list that the store failed to
    // check would show.
    EXPECT_EQ(valid_id_list(c.list), c.valid) << c.what;
    for (const auto& [name, set] : lists) {
      GeminiAutomationSettings s = valid_settings();
      set(s, c.list);
      const auto result = store_ai_task_settings(services(), "metadata", s);
      EXPECT_EQ(result.ok(), c.valid) << name << ": " << c.what;
      if (!result.ok()) {
        EXPECT_EQ(result.error(), refusal()) << name << ": " << c.what;
      }
    }
    // The key order may be empty but follows the same rules otherwise.
    if (c.list) {
      GeminiAutomationSettings s = valid_settings();
      // The order is a plain list and not an optional one, so the absent case cannot be put to it
      // and is skipped.
      s.api_key_order = *c.list;
      EXPECT_EQ(store_ai_task_settings(services(), "metadata", s).ok(), c.valid) << "apiKeyOrder: " << c.what;
    }
  }
}

TEST_F(AiTaskSettings, RefusalsWriteNothingAndKeepTheErrorOfTheCheckThatRefused) {
  // Stores a good document first, so that the refusals have something they could damage; its text
  // is compared again after all of them.
  const GeminiAutomationSettings saved = ok(store_ai_task_settings(services(), "people", valid_settings()));
  const auto before = stored("people");
  ASSERT_TRUE(before);

  struct Case {
    std::string_view what;
    std::function<void(GeminiAutomationSettings&)> change;
    std::string error;
  };
  // The transport "browser" is known but not available to this scope, hence the scope's own error,
  // while "API" is no transport at all and keeps the error of the general rule. The last case
  // shows that a profile has to name the provider it is filed under.
  const Case cases[] = {
      {"browser transport", [](auto& s) { s.preferred_transport = "browser"; }, refusal()},
      {"global rule", [](auto& s) { s.preferred_transport = "API"; }, "automation.invalid_settings"},
      {"photo prompt of 20001 characters", [](auto& s) { s.photo_prompt = std::string(20001, 'p'); }, refusal()},
      {"three local profiles",
       [](auto& s) {
         // Each copy names the provider it is filed under, so this case cannot fail through the
         // mismatch that the next one tests.
         for (std::string_view p : {"ollama", "lmstudio", "other"}) {
           LocalAiSettings l = s.local_ai;
           l.provider = std::string(p);
           s.local_ai_profiles[std::string(p)] = l;
         }
       },
       refusal()},
      {"profile filed under another provider",
       [](auto& s) {
         LocalAiSettings l = s.local_ai;
         l.provider = "lmstudio";
         s.local_ai_profiles["ollama"] = l;
       },
       refusal()},
  };
  for (const Case& c : cases) {
    GeminiAutomationSettings s = valid_settings();
    c.change(s);
    EXPECT_EQ(store_ai_task_settings(services(), "people", s).error(), c.error) << c.what;
    // Validation on its own must give the same error as the store, so that settings checked
    // beforehand are not refused for another reason when they are saved.
    EXPECT_EQ(validate_ai_task_settings("people", s).error(), c.error) << c.what;
  }
  // A profile whose own settings are bad fails with the local server's error.
  GeminiAutomationSettings bad_url = valid_settings();
  LocalAiSettings remote = bad_url.local_ai;
  remote.provider = "lmstudio";
  // The profile is filed under its own provider, so only the address is wrong: it names another
  // host, while the accepted profiles in these tests point to the local machine.
  remote.base_url = "http://example.com/v1";
  bad_url.local_ai_profiles["lmstudio"] = remote;
  // Takes only the code out of the error, whereas the cases above compare the whole text.
  EXPECT_EQ(coded_error_code(store_ai_task_settings(services(), "people", bad_url).error()), "localAiEndpointInvalid");

  EXPECT_EQ(stored("people"), before);
  EXPECT_EQ(ok(load_ai_task_settings(services(), "people", std::nullopt)), saved);
  // The browser is refused only where there is none.
  GeminiAutomationSettings browser = valid_settings();
  browser.preferred_transport = "browser";
  EXPECT_TRUE(store_ai_task_settings(services(), "metadata", browser).ok());
}

TEST_F(AiTaskSettings, PromptsAreCheckedOnSaveButComeFromTheLibraryOnLoad) {
  // The library's first use migrates the metadata scope's prompts; let it happen first.
  ok(prompt_library::load_metadata_prompts(services()));
  GeminiAutomationSettings s = valid_settings();
  // Exactly at the limit; the refusal test uses one character more.
  s.photo_prompt = std::string(20000, 'p');
  s.video_prompt = " \n\t ";
  const GeminiAutomationSettings saved = ok(store_ai_task_settings(services(), "metadata", s));
  // The store answers with the prompts it was given, not with the library's, and puts the built-in
  // text in place of the blank video prompt.
  EXPECT_EQ(saved.photo_prompt, std::string(20000, 'p'));
  EXPECT_EQ(saved.video_prompt, default_video_prompt());
  EXPECT_EQ(ok(parse_ai_task_profile_json(*stored("metadata"))).settings, saved);

  ok(prompt_library::upsert_prompt_variant(services(), "metadata.video", std::nullopt, "", "Library video", true));
  const GeminiAutomationSettings loaded = ok(load_ai_task_settings(services(), "metadata", std::nullopt));
  // The 20,000 characters are still in the stored document but are not used: the library existed
  // before that save and still has the built-in photo prompt.
  EXPECT_EQ(loaded.photo_prompt, default_photo_prompt());
  EXPECT_EQ(loaded.video_prompt, "Library video");
}

TEST_F(AiTaskSettings, TheCurrentLocalProfileIsKeptUnderItsProvider) {
  GeminiAutomationSettings s = valid_settings();
  s.local_ai.provider = "ollama";
  s.local_ai.base_url = "http://127.0.0.1:11434/v1";
  s.local_ai.model = "llava";
  // An older entry for the current provider that differs only in its model, so the result shows
  // whether the store replaces it with local_ai or keeps it.
  LocalAiSettings earlier = s.local_ai;
  earlier.model = "old";
  s.local_ai_profiles["ollama"] = earlier;
  LocalAiSettings studio = s.local_ai;
  studio.provider = "lmstudio";
  studio.base_url = "http://localhost:1234";
  s.local_ai_profiles["lmstudio"] = studio;

  const GeminiAutomationSettings saved = ok(store_ai_task_settings(services(), "categories", s));
  // Still two entries: the current settings take the place of the older "ollama" entry and do not
  // become a third.
  ASSERT_EQ(saved.local_ai_profiles.size(), 2u);
  EXPECT_EQ(saved.local_ai_profiles.at("ollama"), saved.local_ai);
  EXPECT_EQ(saved.local_ai_profiles.at("ollama").model, "llava");
  // Each kept profile is normalised as the server client would see it.
  EXPECT_EQ(saved.local_ai_profiles.at("lmstudio").base_url, "http://localhost:1234/v1");
}

TEST_F(AiTaskSettings, AStoredDocumentThatCannotBeReadFailsEveryLoadUntilSaved) {
  for (std::string_view bad : {R"({"version":2,"settings":{}})", "{"}) {
    const GeminiAutomationSettings good = ok(load_ai_task_settings(services(), "motionArray", std::nullopt));
    // The version 2 text in the loop only marks the case. What gets planted is a complete profile
    // with nothing unusual but its version, so missing settings cannot be the reason for the
    // refusal.
    std::string doc = bad == "{" ? std::string(bad) : serialize_ai_task_profile(AiTaskProfile{2, good});
    ok(db::upsert_rule_setting(pool(), "ai_task_settings_v1:motionArray", doc));
    // Loads twice, because a failed load that repaired or replaced the document would let the
    // second one pass. The legacy "api" must not start a new derivation either.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(load_ai_task_settings(services(), "motionArray", "api").error(), refusal()) << doc;
    EXPECT_EQ(stored("motionArray"), doc);
    // A save gets the scope out of this state, since it overwrites the document without having to
    // read it.
    ok(store_ai_task_settings(services(), "motionArray", good));
    EXPECT_EQ(ok(load_ai_task_settings(services(), "motionArray", std::nullopt)), good);
    // Clears the stored value, so that the load at the top of the next round derives the settings
    // anew.
    ok(db::upsert_rule_setting(pool(), "ai_task_settings_v1:motionArray", std::nullopt));
  }
}

TEST_F(AiTaskSettings, BrokenLockRefusesLoadAndStoreButNotValidation) {
  ok(store_ai_task_settings(services(), "metadata", valid_settings()));
  const auto before = stored("metadata");
  try {
    // The guard has to be alive when the exception is thrown: its release during unwinding is what
    // leaves the lock broken.
    auto guard = services().shared<AiTaskSettingsLock>().mutex.lock();
    throw std::runtime_error("holder ends abnormally");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(load_ai_task_settings(services(), "metadata", std::nullopt).error(), refusal());
  // One lock serves every scope, so "people" is refused too, though nothing was ever stored for
  // it.
  EXPECT_EQ(load_ai_task_settings(services(), "people", std::nullopt).error(), refusal());
  EXPECT_EQ(store_ai_task_settings(services(), "metadata", valid_settings()).error(), refusal());
  EXPECT_TRUE(validate_ai_task_settings("metadata", valid_settings()).ok());
  EXPECT_EQ(stored("metadata"), before);
  // This would have been the first load of "people", and a refused first load must not leave
  // derived settings behind.
  EXPECT_EQ(stored("people"), std::nullopt);
  // The prompt library has a lock of its own and still works.
  EXPECT_TRUE(prompt_library::load_metadata_prompts(services()).ok());
}

}  // namespace
}  // namespace quillet::ai::gemini_settings
