/*
 * Loads, repairs and saves the settings records of the two keyword-source runs, and works out the
 * text limits for Motion Array. Both loads follow one path: defaults, then a readable stored
 * record, then normalising, then the prompt library's texts over whatever prompts the record held.
 * Both saves refuse bad input before they normalise, since normalising would quietly swap it for
 * defaults, and then answer with a fresh load. The limits come from the stock definitions and not
 * from these records.
 */
#include "ai/gemini_settings/keyword_source_settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "ai/gemini_settings/automation_settings.h"
#include "ai/prompt_library/prompt_library.h"
#include "catalog/readiness/condition.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "models/automation/ai_transport.h"
#include "models/catalog/stock_agencies.h"
#include "services/services.h"

namespace quillet::ai::gemini_settings {

namespace {

bool known_transport(std::string_view transport) { return parse_ai_transport(transport).has_value(); }

Error invalid_settings() { return fail_bare(err::automation_invalid_settings); }
Error prompt_invalid() { return fail_code_only(err::automationPromptInvalid); }

// The first stored value of `key` that `parse` reads; an unreadable one counts as none.
template <class Parse>
Result<std::optional<std::invoke_result_t<Parse, std::string_view>>> stored_record(Services& services,
                                                                                    std::string_view key,
                                                                                    Parse parse) {
  // Only a failing catalog read is an error for the caller; a missing record and one that does not
  // parse both come back as no value.
  const std::optional<std::string> stored = QTRY(db::load_rule_setting(services.catalog(), key));
  if (!stored) return std::nullopt;
  auto parsed = parse(*stored);
  if (!parsed.ok()) return std::nullopt;
  // The optional wraps the parser's whole result, not just its value, which is why callers
  // dereference twice to reach the settings.
  return std::optional(std::move(parsed));
}

}  // namespace

// Nothing is trimmed or lower-cased first: "source-1" passes, "Source-1" and "source 1" do not. As
// only ASCII can pass, the byte count equals the character count.
bool valid_keyword_source_connector_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The length is taken after normalising, so outer blanks do not count: with a limit of 5, "  abcde
// " is kept as "abcde". A text of six letters is not cut but replaced whole. The fallback is
// returned as given, without being normalised or measured itself.
std::string normalize_prompt_or_default(std::string_view text, std::string_view fallback, std::size_t max_chars) {
  std::string normalized = prompt_library::normalize_prompt_text(text);
  if (normalized.empty() || utf8_scalar_count(normalized) > max_chars) return std::string(fallback);
  return normalized;
}

std::string normalize_getty_prompt(std::string_view text, std::string_view fallback) {
  return normalize_prompt_or_default(text, fallback, kGettyPromptMaxChars);
}

// Repairs each field on its own, so a bad connector id does not cost the user a good transport.
GettyKeywordSettings normalize_getty_keyword_settings(GettyKeywordSettings settings) {
  const GettyKeywordSettings defaults = default_getty_keyword_settings();
  if (!valid_keyword_source_connector_id(settings.source_connector_id))
    settings.source_connector_id = defaults.source_connector_id;
  if (!known_transport(settings.transport)) settings.transport = defaults.transport;
  settings.selection_prompt = normalize_getty_prompt(settings.selection_prompt, defaults.selection_prompt);
  settings.final_prompt = normalize_getty_prompt(settings.final_prompt, defaults.final_prompt);
  return settings;
}

Result<GettyKeywordSettings> load_getty_keyword_settings(Services& services) {
  GettyKeywordSettings settings = default_getty_keyword_settings();
  // The older record is looked at only when the newer one is missing or does not parse; a readable
  // newer record is taken whole and the two are never merged.
  if (auto v4 = QTRY(stored_record(services, kGettySettingsKey, parse_getty_keyword_settings_json))) {
    settings = std::move(**v4);
  } else if (auto v3 = QTRY(stored_record(services, kGettySettingsV3Key, parse_getty_keyword_settings_json))) {
    // The earlier record's prompt texts are not carried over.
    settings.transport = std::move((*v3)->transport);
    settings.source_connector_id = std::move((*v3)->source_connector_id);
  }
  settings = normalize_getty_keyword_settings(std::move(settings));
  // These replace the prompts just normalised, so a prompt text in the record has no effect on
  // what is returned. An error from the library fails the load.
  settings.selection_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "getty.selection"));
  settings.final_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "getty.final"));
  return settings;
}

Result<GettyKeywordSettings> save_getty_keyword_settings(Services& services, const GettyKeywordSettings& settings) {
  if (!known_transport(settings.transport) || !valid_keyword_source_connector_id(settings.source_connector_id))
    return invalid_settings();
  // Measured on the text as sent, before trimming, so blanks count here. Without this test the
  // normalising below would replace an overlong prompt by the default and report success.
  if (utf8_scalar_count(settings.selection_prompt) > kGettyPromptMaxChars ||
      utf8_scalar_count(settings.final_prompt) > kGettyPromptMaxChars)
    return prompt_invalid();
  // Transport and connector id have passed their tests, so this can change only the prompts: they
  // are trimmed, and a blank one becomes the default.
  const GettyKeywordSettings normalized = normalize_getty_keyword_settings(settings);
  QTRY(db::upsert_rule_setting(services.catalog(), kGettySettingsKey, getty_settings_to_json_string(normalized)));
  // The answer takes its prompts from the library's slots, so they can differ from the texts
  // passed in and written to the record.
  return load_getty_keyword_settings(services);
}

MotionArraySettings normalize_motionarray_settings(MotionArraySettings settings) {
  const MotionArraySettings defaults = default_motionarray_settings();
  if (!known_transport(settings.transport)) settings.transport = defaults.transport;
  settings.keyword_prompt = normalize_prompt_or_default(settings.keyword_prompt, defaults.keyword_prompt);
  settings.title_retry_prompt = normalize_prompt_or_default(settings.title_retry_prompt, defaults.title_retry_prompt);
  return settings;
}

Result<MotionArraySettings> load_motionarray_settings(Services& services) {
  MotionArraySettings settings = default_motionarray_settings();
  if (auto stored = QTRY(stored_record(services, kMotionArraySettingsKey, parse_motionarray_settings_json)))
    settings = std::move(**stored);
  settings = normalize_motionarray_settings(std::move(settings));
  settings.keyword_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "motionArray.keywords"));
  settings.title_retry_prompt = QTRY(prompt_library::active_prompt_for_slot(services, "motionArray.title"));
  return settings;
}

Result<MotionArraySettings> save_motionarray_settings(Services& services, const MotionArraySettings& settings) {
  if (!known_transport(settings.transport)) return invalid_settings();
  if (utf8_scalar_count(settings.keyword_prompt) > kMotionArrayPromptMaxChars ||
      utf8_scalar_count(settings.title_retry_prompt) > kMotionArrayPromptMaxChars)
    return prompt_invalid();
  const MotionArraySettings normalized = normalize_motionarray_settings(settings);
  QTRY(db::upsert_rule_setting(services.catalog(), kMotionArraySettingsKey, motionarray_settings_to_json(normalized)));
  return load_motionarray_settings(services);
}

Result<MotionArrayLimits> load_motionarray_limits(Services& services) {
  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(services.catalog()));
  const auto found = std::find_if(definitions.begin(), definitions.end(), [](const models::StockDefinition& d) {
    return models::stock_agency_named(d.name) == models::StockAgency::motionarray;
  });
  // A view into the definitions vector, which has to stay alive and unchanged while the lambda
  // below is in use. It stays empty when there is no definition or no rule.
  std::string_view rule;
  if (found != definitions.end() && found->metadata_check_rule_set_raw) rule = *found->metadata_check_rule_set_raw;
  // With no bound in the rule, a maximum of 49 gives 49, while 0 or no maximum gives the fallback.
  // The test for a positive value comes before the cast, because -1 as an unsigned number would be
  // an enormous limit.
  auto limit = [&](std::string_view metric, const std::optional<std::int32_t>& maximum, std::uint64_t fallback) {
    if (auto bound = catalog::readiness::rule_upper_limit(rule, metric)) return *bound;
    if (found != definitions.end() && maximum && *maximum > 0) return static_cast<std::uint64_t>(*maximum);
    return fallback;
  };
  MotionArrayLimits limits;
  // The iterator may be the end one, which must not be dereferenced, so the maximum is read only
  // when a definition was found.
  limits.keywords = limit("len(meta.keywords)", found != definitions.end() ? found->max_number_keywords : std::nullopt, 20);
  limits.title =
      limit("len(meta.title)", found != definitions.end() ? found->max_number_chars_in_title : std::nullopt, 80);
  return limits;
}

}  // namespace quillet::ai::gemini_settings
