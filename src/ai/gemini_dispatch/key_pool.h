#pragma once
// What every user of the stored Gemini keys shares: which keys a request may use
// and in which order, when a key is cooling down after a rate limit, how key
// outcomes are recorded on the key rows, and the context a dispatcher runs in (key
// rows, key texts, gates, the service's address, and a clock whose waits a test
// can shorten).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/connection/catalog_connection.h"
#include "ai/gemini_api/client.h"
#include "ai/gemini_dispatch/key_gates.h"
#include "lib/clock.h"
#include "lib/result.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/runner_records.h"

namespace quillet {
class Services;
}

namespace quillet::ai::gemini_dispatch {

struct GeminiKeyPool {
  GeminiKeyPool(db::CatalogPool& catalog, automation_secrets::SecretStore secrets, GeminiKeyGates& gates,
                const gemini_api::GeminiEndpoint& endpoint, const Clock& clock, std::stop_token exiting)
      : catalog(catalog),
        secrets(std::move(secrets)),
        gates(gates),
        endpoint(endpoint),
        clock(clock),
        exiting(std::move(exiting)) {}

  db::CatalogPool& catalog;
  automation_secrets::SecretStore secrets;
  GeminiKeyGates& gates;
  const gemini_api::GeminiEndpoint& endpoint;
  const Clock& clock;
  // The program's exit: the one stop an upload's deletion heeds, as it must still
  // go out after the caller's cancel.
  std::stop_token exiting;
};

// The program's pool: its catalog, secrets, gates and endpoint, and the service
// context's clock and exit token.
GeminiKeyPool gemini_key_pool(Services& services);

// With `apiKeyIds` present, only the rows it names, in its order (unknown ids
// skipped; an empty list keeps nothing); then the rows named in `apiKeyOrder`
// first, in that order, the others after them in their previous order.
std::vector<GeminiApiKey> order_gemini_api_keys(const GeminiAutomationSettings& settings,
                                                std::vector<GeminiApiKey> rows);

// Without `ids` the rows unchanged; with them, the rows they name in their order
// (unknown ids skipped, an empty list keeps nothing).
std::vector<GeminiApiKey> pick_rows_by_ids(std::vector<GeminiApiKey> rows,
                                           const std::optional<std::vector<std::string>>& ids);

// The rows a request may use: enabled, state not "invalid", in the settings' order.
Result<std::vector<GeminiApiKey>> usable_gemini_keys(db::CatalogPool& catalog,
                                                     const GeminiAutomationSettings& settings);

// Whether the key's cooldown end parses (RFC 3339, leniently) and lies strictly
// after `now`. A text that does not parse holds nothing back.
bool gemini_key_cooling(const GeminiApiKey& key, std::chrono::system_clock::time_point now);

// The end of the cooldown after a rate limit: `retry_after_secs` raised to 5 and
// lowered to 3,600, or 60 s without it; "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string gemini_cooldown_end(std::chrono::system_clock::time_point now, std::optional<uint64_t> retry_after_secs);

// The end of the cooldown that a manual key check records after a rate limit:
// `retry_after_secs` (60 s without it) within 1 s and 86,400 s; the same text form.
std::string gemini_check_cooldown_end(std::chrono::system_clock::time_point now,
                                      std::optional<uint64_t> retry_after_secs);

// Writes a key's state; a failed write is only logged, the dispatch goes on.
void record_gemini_key_state(db::CatalogPool& catalog, std::string_view key_id, std::string_view state,
                             const std::optional<std::string>& cooldown_until = std::nullopt,
                             const std::optional<std::string>& last_error = std::nullopt);

// Pauses between key passes.
inline constexpr std::chrono::milliseconds kGeminiBusyPause{250};
inline constexpr std::chrono::seconds kGeminiCoolingPause{5};
// Transport retries of one call, the pause before retry n being n times the step.
inline constexpr int kGeminiTransportRetries = 2;
inline constexpr std::chrono::seconds kGeminiRetryStep{5};

}  // namespace quillet::ai::gemini_dispatch
