#include "ai/gemini_runs/api_readiness.h"

#include <utility>

#include "ai/gemini_api/models.h"
#include "ai/gemini_settings/api_keys.h"
#include "automation_secrets/secrets_store.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "lib/errors.h"

namespace quillet::ai::gemini_runs {

Result<std::vector<std::string>> check_gemini_api_ready(const gemini_dispatch::GeminiKeyPool& pool,
                                                        const std::optional<GeminiAutomationSettings>& settings,
                                                        std::stop_token stop) {
  std::vector<GeminiApiKey> rows = QTRY(db::list_gemini_api_keys(pool.catalog));
  std::erase_if(rows, [](const GeminiApiKey& row) { return !row.enabled; });
  if (settings) rows = gemini_dispatch::order_gemini_api_keys(*settings, std::move(rows));
  std::string last_error = coded_error_code_only(err::automationApiKeyMissing);
  if (rows.empty()) return fail(last_error);

  for (const GeminiApiKey& row : rows) {
    Result<std::string> key = automation_secrets::read_gemini_api_key(pool.secrets, row.id);
    if (!key.ok()) {
      last_error = key.error();
      continue;
    }
    const auto listing = gemini_api::list_gemini_models_paged(pool.endpoint, *key, stop);
    if (!listing && stop.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
    // Every outcome goes on the key's row. A failed write of a failure does not stop
    // the search for a working key; a failed write of the success is the answer.
    auto recorded = gemini_settings::record_gemini_key_check(pool, row.id, listing);
    if (listing) return recorded;
    last_error = listing.error().message;
  }
  return fail(last_error);
}

}  // namespace quillet::ai::gemini_runs
