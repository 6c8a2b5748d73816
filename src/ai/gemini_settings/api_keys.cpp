#include "ai/gemini_settings/api_keys.h"

#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "ai/gemini_api/models.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace quillet::ai::gemini_settings {

using gemini_api::GeminiResult;
using gemini_dispatch::GeminiKeyPool;

namespace {

Status mark_key_checking(const GeminiKeyPool& pool, std::string_view id) {
  return db::update_gemini_api_key_state(pool.catalog, id, "checking", std::nullopt, std::nullopt);
}

// A check whose listing failed once the token had fired never finished: its key
// keeps "checking", as when the process ends during a check.
bool cut_short(const gemini_api::GeminiKeyModelsCheck& check, const std::stop_token& stop) {
  return !check.outcome && stop.stop_requested();
}

}  // namespace

Result<std::vector<GeminiApiKey>> register_gemini_api_key(const GeminiKeyPool& pool, std::string_view label,
                                                          std::string_view api_key) {
  const std::string trimmed = trim_unicode_whitespace(label);
  const size_t chars = utf8_scalar_count(trimmed);
  if (chars == 0 || chars > kMaxKeyLabelChars) return fail_bare(err::automation_invalid_key_label);
  const std::string id = new_uuid_v4();
  QTRY(automation_secrets::store_gemini_api_key(pool.secrets, id, api_key));
  if (Status inserted = db::insert_gemini_api_key(pool.catalog, id, trimmed); !inserted) {
    (void)automation_secrets::remove_gemini_api_key(pool.secrets, id);
    return inserted.take_error();
  }
  return db::list_gemini_api_keys(pool.catalog);
}

Result<std::vector<GeminiApiKey>> set_gemini_api_key_enabled(const GeminiKeyPool& pool, std::string_view id,
                                                             bool enabled) {
  QTRY(db::update_gemini_api_key_enabled(pool.catalog, id, enabled));
  return db::list_gemini_api_keys(pool.catalog);
}

Result<std::vector<GeminiApiKey>> reorder_api_key_rows(const GeminiKeyPool& pool,
                                                       const std::vector<std::string>& ids) {
  const std::vector<GeminiApiKey> rows = QTRY(db::list_gemini_api_keys(pool.catalog));
  std::set<std::string_view> stored;
  for (const auto& row : rows) stored.insert(row.id);
  std::set<std::string_view> named(ids.begin(), ids.end());
  if (ids.size() != rows.size() || named.size() != ids.size() || named != stored)
    return fail_bare(err::automation_invalid_key_order);
  QTRY(db::update_gemini_api_key_order(pool.catalog, ids));
  return db::list_gemini_api_keys(pool.catalog);
}

Result<std::vector<std::string>> record_gemini_key_check(const GeminiKeyPool& pool, std::string_view key_id,
                                                         const GeminiResult<std::vector<std::string>>& outcome) {
  if (outcome) {
    QTRY(db::update_gemini_api_key_state(pool.catalog, key_id, "ready", std::nullopt, std::nullopt));
    return *outcome;
  }
  const gemini_api::GeminiApiError& error = outcome.error();
  std::string_view state = "unchecked";
  std::optional<std::string> cooldown_until;
  if (error.status == 429) {
    state = "cooldown";
    cooldown_until = gemini_dispatch::gemini_check_cooldown_end(pool.catalog.clock().now(), error.retry_after_secs);
  } else if (error.status == 401 || error.status == 403) {
    state = "invalid";
  }
  QTRY(db::update_gemini_api_key_state(pool.catalog, key_id, state, cooldown_until, error.message));
  return fail(error.message);
}

Result<std::vector<std::string>> check_gemini_api_key(const GeminiKeyPool& pool, std::string_view id,
                                                      std::stop_token stop) {
  QTRY(mark_key_checking(pool, id));
  auto check = gemini_api::check_gemini_key_models(pool.endpoint, pool.secrets, id, stop);
  if (cut_short(check, stop)) return fail_code_only(err::automationPreparationCancelled);
  return record_gemini_key_check(pool, id, check.outcome);
}

Result<std::vector<GeminiApiKey>> check_all_gemini_api_keys(const GeminiKeyPool& pool, std::stop_token stop) {
  const std::vector<GeminiApiKey> rows = QTRY(db::list_gemini_api_keys(pool.catalog));
  for (const auto& row : rows) QTRY(mark_key_checking(pool, row.id));
  std::vector<std::future<gemini_api::GeminiKeyModelsCheck>> checks;
  checks.reserve(rows.size());
  for (const auto& row : rows) {
    auto listing = [&pool, id = row.id, stop] {
      return gemini_api::check_gemini_key_models(pool.endpoint, pool.secrets, id, stop);
    };
    try {
      checks.push_back(std::async(std::launch::async, listing));
    } catch (const std::system_error&) {
      // No thread to spare: this key's listing runs when its outcome is collected.
      checks.push_back(std::async(std::launch::deferred, listing));
    }
  }
  // A key whose outcome cannot be written keeps "checking"; the others are still
  // recorded and the call answers the rows as they are. Checks the token cut
  // short are not recorded, and the call answers its cancellation.
  bool cut = false;
  for (auto& pending : checks) {
    const gemini_api::GeminiKeyModelsCheck check = pending.get();
    if (cut_short(check, stop)) {
      cut = true;
      continue;
    }
    (void)record_gemini_key_check(pool, check.key_id, check.outcome);
  }
  if (cut) return fail_code_only(err::automationPreparationCancelled);
  return db::list_gemini_api_keys(pool.catalog);
}

}  // namespace quillet::ai::gemini_settings
