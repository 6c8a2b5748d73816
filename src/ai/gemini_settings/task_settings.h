#pragma once
// Per-feature AI settings ("AI task scopes"): each AI feature keeps its own
// GeminiAutomationSettings under "ai_task_settings_v1:<scope>". A scope never saved
// is derived once from the global settings (and the feature's own transport) and
// stored at once, so later changes to the global settings no longer move it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/poisoning_mutex.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"

namespace quillet {
class Services;
}

namespace quillet::ai::gemini_settings {

inline constexpr std::string_view kAiTaskSettingsKeyPrefix = "ai_task_settings_v1:";
inline constexpr std::size_t kMaxIdListEntries = 1000;
inline constexpr std::size_t kMaxIdBytes = 200;
inline constexpr std::size_t kMaxLocalAiProfiles = 2;

// Held by a load from its read to its write and by a store around its write, so two
// first loads of a scope derive it once. Taken before the prompt library's lock.
// Owned by the service context.
struct AiTaskSettingsLock {
  PoisoningMutex mutex;
};

// "ai_task_settings_v1:" and the scope for metadata, metadataShortening,
// gettyKeywords, motionArray, people and categories (exact case);
// "quillet:aiTaskSettingsInvalid" for anything else.
Result<std::string> ai_task_settings_key(std::string_view scope);

// Present, at most 1000 ids, none repeated, each 1 to 200 bytes without control
// characters.
bool valid_id_list(const std::optional<std::vector<std::string>>& ids);

// The normalised settings: the global validation first (its error unchanged), then
// this scope's own rules, each refusal "quillet:aiTaskSettingsInvalid". Blank prompts
// become the built-in ones, copies of earlier built-ins the current ones, and
// localAiProfiles always holds localAi under its provider. Takes no lock.
Result<GeminiAutomationSettings> validate_ai_task_settings(std::string_view scope, GeminiAutomationSettings settings);

// Writes the {version 1, settings} document as it stands.
Status write_ai_task_settings(db::CatalogPool& pool, std::string_view scope, const GeminiAutomationSettings& settings);

// The stored settings with the prompt library's active metadata prompts; nothing
// stored derives them (a legacy transport "api", "browser" or "local" wins over the
// derived one; anything else is ignored), stores and answers them. An unreadable
// stored document or another version fails, it is never replaced silently.
Result<GeminiAutomationSettings> load_ai_task_settings(Services& services, std::string_view scope,
                                                       std::optional<std::string_view> legacy_transport);

// Validates, then writes under the lock; answers what was written.
Result<GeminiAutomationSettings> store_ai_task_settings(Services& services, std::string_view scope,
                                                        const GeminiAutomationSettings& settings);

}  // namespace quillet::ai::gemini_settings
