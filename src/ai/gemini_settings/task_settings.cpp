/*
 * Gives each AI feature its own copy of the settings, stored as a versioned document. A load finds
 * the document, validates it and puts the current metadata prompts in, or else builds one from the
 * global settings, the feature's transport and the listed keys and accounts, and writes it. Stores
 * and first loads pass through the same validation, so what gets written has met the rules the
 * next load applies. The lock covers the whole of a load but only the write of a store.
 */
#include "ai/gemini_settings/task_settings.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "ai/gemini_settings/automation_settings.h"
#include "ai/gemini_settings/keyword_source_settings.h"
#include "ai/local_ai/settings.h"
#include "ai/prompt_library/metadata_prompts.h"
#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/automation/ai_transport.h"
#include "models/automation/default_prompts.h"
#include "models/automation/keyword_settings.h"
#include "models/automation/runner_records.h"
#include "services/services.h"

namespace quillet::ai::gemini_settings {

namespace {

// These names become part of the stored keys, so renaming one would leave its saved settings
// behind under the old key.
constexpr std::array<std::string_view, 6> kAiTaskScopes = {"metadata", "metadataShortening", "gettyKeywords",
                                                           "motionArray",  "people",             "categories"};

Error task_settings_invalid() { return fail_code_only(err::aiTaskSettingsInvalid); }

bool is_ai_task_scope(std::string_view scope) {
  return std::find(kAiTaskScopes.begin(), kAiTaskScopes.end(), scope) != kAiTaskScopes.end();
}

// People and category classification have no browser transport.
bool scope_without_browser(std::string_view scope) { return scope == "people" || scope == "categories"; }

// The limit is in bytes, not characters: 100 two-byte letters already fill the 200.
bool valid_id(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes && !has_control_character(id); }

// The transport is settled in steps, each overriding the one before: global settings, the
// feature's own record, a recognised legacy value, and last the rule for scopes without a browser.
// For "people" with a legacy "browser", the third step sets browser and the last turns it into
// api.
Result<GeminiAutomationSettings> derive_ai_task_settings(Services& services, std::string_view scope,
                                                         std::optional<std::string_view> legacy_transport) {
  GeminiAutomationSettings settings = QTRY(load_gemini_automation_settings(services));
  db::CatalogPool& pool = services.catalog();
  // Metadata shortening has no transport record of its own here and shares the one of Motion
  // Array.
  if (scope == "metadataShortening" || scope == "motionArray")
    settings.preferred_transport = QTRY(load_motionarray_settings(services)).transport;
  else if (scope == "gettyKeywords")
    settings.preferred_transport = QTRY(load_getty_keyword_settings(services)).transport;
  if (legacy_transport && parse_ai_transport(*legacy_transport))
    settings.preferred_transport = std::string(*legacy_transport);
  // Has to follow the legacy override. A browser transport left in place would be refused by the
  // validation after it, and the first load of the scope would fail.
  if (scope_without_browser(scope) && parse_ai_transport(settings.preferred_transport) == AiTransport::browser)
    settings.preferred_transport = std::string(ai_transport_name(AiTransport::api));

  // The order list takes all keys, disabled ones too, while the id list takes the enabled ones.
  // With a and c enabled and b disabled, the order is a, b, c and the ids are a, c.
  const std::vector<GeminiApiKey> keys = QTRY(db::list_gemini_api_keys(pool));
  settings.api_key_order.clear();
  for (const auto& key : keys) settings.api_key_order.push_back(key.id);
  settings.api_key_ids = enabled_api_key_ids(keys);
  std::vector<GeminiAccount> accounts = QTRY(db::list_gemini_accounts(pool));
  std::erase_if(accounts, [](const GeminiAccount& account) { return !account.enabled; });
  settings.browser_account_ids = gemini_account_ids(accounts);
  return settings;
}

}  // namespace

Result<std::string> ai_task_settings_key(std::string_view scope) {
  if (!is_ai_task_scope(scope)) return task_settings_invalid();
  return std::string(kAiTaskSettingsKeyPrefix) + std::string(scope);
}

// An empty list passes, an absent one does not. The key order is a plain vector, so it always
// arrives as present.
bool valid_id_list(const std::optional<std::vector<std::string>>& ids) {
  if (!ids || ids->size() > kMaxIdListEntries) return false;
  // Holds views of the strings in the list, which is not changed while the set exists. The
  // insertion reports false for an id already seen.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : *ids)
    if (!valid_id(id) || !seen.insert(id).second) return false;
  return true;
}

Result<GeminiAutomationSettings> validate_ai_task_settings(std::string_view scope, GeminiAutomationSettings settings) {
  if (!is_ai_task_scope(scope)) return task_settings_invalid();
  GeminiAutomationSettings s = QTRY(validate_gemini_automation_settings(std::move(settings)));
  // Refused here rather than switched to api as in the derivation, because these settings were
  // chosen by the caller or read from storage.
  if (scope_without_browser(scope) && parse_ai_transport(s.preferred_transport) == AiTransport::browser)
    return task_settings_invalid();
  if (!valid_id_list(s.api_key_ids) || !valid_id_list(s.browser_account_ids) || !valid_id_list(s.api_key_order))
    return task_settings_invalid();
  if (utf8_scalar_count(s.photo_prompt) > kMetadataPromptMaxChars ||
      utf8_scalar_count(s.video_prompt) > kMetadataPromptMaxChars || s.local_ai_profiles.size() > kMaxLocalAiProfiles)
    return task_settings_invalid();

  AutomationPrompts prompts = prompt_library::upgrade_default_metadata_prompts({s.photo_prompt, s.video_prompt});
  // Trimming serves only the test for a blank text; a prompt that has content keeps its outer
  // blanks.
  s.photo_prompt = trim_unicode_whitespace(prompts.photo).empty() ? default_photo_prompt() : std::move(prompts.photo);
  s.video_prompt = trim_unicode_whitespace(prompts.video).empty() ? default_video_prompt() : std::move(prompts.video);

  // Walks by reference, so each normalised profile replaces the one in the map. The provider
  // inside must match its map key, or the profile would come back for another provider.
  for (auto& [provider, profile] : s.local_ai_profiles) {
    if (provider != profile.provider) return task_settings_invalid();
    profile = QTRY(local_ai::normalize_local_ai_settings(profile, false));
  }
  // The last settings used with each provider come back when the user switches to it.
  s.local_ai_profiles.insert_or_assign(s.local_ai.provider, s.local_ai);
  return s;
}

// Neither validates nor locks; the callers here do both first. The version written has to be the
// one the load accepts.
Status write_ai_task_settings(db::CatalogPool& pool, std::string_view scope, const GeminiAutomationSettings& settings) {
  const std::string key = QTRY(ai_task_settings_key(scope));
  return db::upsert_rule_setting(pool, key, serialize_ai_task_profile(AiTaskProfile{1, settings}));
}

Result<GeminiAutomationSettings> load_ai_task_settings(Services& services, std::string_view scope,
                                                       std::optional<std::string_view> legacy_transport) {
  const std::string key = QTRY(ai_task_settings_key(scope));
  // Taken before the read, since a second first load could otherwise also find nothing and write
  // over the first one's result.
  auto guard = services.shared<AiTaskSettingsLock>().mutex.lock();
  if (!guard) return task_settings_invalid();

  const std::optional<std::string> stored = QTRY(db::load_rule_setting(services.catalog(), key));
  if (stored) {
    auto profile = parse_ai_task_profile_json(*stored);
    if (!profile || profile->version != 1) return task_settings_invalid();
    // The normalised form goes to the caller only; the stored document is not rewritten by a load.
    GeminiAutomationSettings settings = QTRY(validate_ai_task_settings(scope, std::move(profile->settings)));
    // The prompt library owns the metadata prompts; the copy in the document may be stale.
    AutomationPrompts prompts = QTRY(prompt_library::load_metadata_prompts(services));
    settings.photo_prompt = std::move(prompts.photo);
    settings.video_prompt = std::move(prompts.video);
    return settings;
  }

  // The legacy transport counts only here. Once a document exists for the scope, the argument is
  // ignored.
  GeminiAutomationSettings derived = QTRY(derive_ai_task_settings(services, scope, legacy_transport));
  derived = QTRY(validate_ai_task_settings(scope, std::move(derived)));
  QTRY(write_ai_task_settings(services.catalog(), scope, derived));
  return derived;
}

// Validation runs before the lock, so refused settings never wait for it. Unlike a load, the
// answer carries the caller's prompts after validation, and the prompt library is not updated.
Result<GeminiAutomationSettings> store_ai_task_settings(Services& services, std::string_view scope,
                                                        const GeminiAutomationSettings& settings) {
  GeminiAutomationSettings valid = QTRY(validate_ai_task_settings(scope, settings));
  auto guard = services.shared<AiTaskSettingsLock>().mutex.lock();
  if (!guard) return task_settings_invalid();
  QTRY(write_ai_task_settings(services.catalog(), scope, valid));
  return valid;
}

}  // namespace quillet::ai::gemini_settings
