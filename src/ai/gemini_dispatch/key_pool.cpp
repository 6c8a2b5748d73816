#include "ai/gemini_dispatch/key_pool.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "db/automation_v2/gemini_api_keys.h"
#include "lib/text.h"
#include "models/automation/pick_by_ids.h"
#include "models/catalog/marker_time.h"
#include "services/services.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiEndpoint;

namespace {

constexpr uint64_t kMinCooldownSecs = 5;
constexpr uint64_t kMaxCooldownSecs = 3600;
constexpr uint64_t kDefaultCooldownSecs = 60;
constexpr uint64_t kMinCheckCooldownSecs = 1;
constexpr uint64_t kMaxCheckCooldownSecs = 86400;

std::string key_cooldown_end_after(std::chrono::system_clock::time_point now, std::optional<uint64_t> retry_after_secs,
                         uint64_t min_secs, uint64_t max_secs) {
  const uint64_t secs = retry_after_secs ? std::clamp(*retry_after_secs, min_secs, max_secs) : kDefaultCooldownSecs;
  return catalog_timestamp(now + std::chrono::seconds(secs));
}

}  // namespace

GeminiKeyPool gemini_key_pool(Services& services) {
  return GeminiKeyPool{services.catalog(), automation_secrets::secret_store(services),
                       services.shared<GeminiKeyGates>(), services.shared<GeminiEndpoint>(), services.clock(),
                       services.exit_token()};
}

std::vector<GeminiApiKey> order_gemini_api_keys(const GeminiAutomationSettings& settings,
                                                std::vector<GeminiApiKey> rows) {
  rows = pick_rows_by_ids(std::move(rows), settings.api_key_ids);
  if (settings.api_key_order.empty()) return rows;
  std::vector<std::string> ids = settings.api_key_order;
  for (const auto& row : rows)
    if (std::find(settings.api_key_order.begin(), settings.api_key_order.end(), row.id) == settings.api_key_order.end())
      ids.push_back(row.id);
  return pick_rows_by_ids(std::move(rows), ids);
}

std::vector<GeminiApiKey> pick_rows_by_ids(std::vector<GeminiApiKey> rows,
                                           const std::optional<std::vector<std::string>>& ids) {
  return pick_by_ids(std::move(rows), ids);
}

Result<std::vector<GeminiApiKey>> usable_gemini_keys(db::CatalogPool& catalog,
                                                     const GeminiAutomationSettings& settings) {
  std::vector<GeminiApiKey> rows = QTRY(db::list_gemini_api_keys(catalog));
  std::erase_if(rows, [](const GeminiApiKey& row) { return !row.enabled || row.state == "invalid"; });
  return order_gemini_api_keys(settings, std::move(rows));
}

bool gemini_key_cooling(const GeminiApiKey& key, std::chrono::system_clock::time_point now) {
  if (!key.cooldown_until_utc) return false;
  auto until = models::parse_rfc3339(*key.cooldown_until_utc);
  if (!until) return false;
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const models::Instant current{secs.count(), static_cast<uint32_t>(duration_cast<nanoseconds>(since - secs).count())};
  return *until > current;
}

std::string gemini_cooldown_end(std::chrono::system_clock::time_point now, std::optional<uint64_t> retry_after_secs) {
  return key_cooldown_end_after(now, retry_after_secs, kMinCooldownSecs, kMaxCooldownSecs);
}

std::string gemini_check_cooldown_end(std::chrono::system_clock::time_point now,
                                      std::optional<uint64_t> retry_after_secs) {
  return key_cooldown_end_after(now, retry_after_secs, kMinCheckCooldownSecs, kMaxCheckCooldownSecs);
}

void record_gemini_key_state(db::CatalogPool& catalog, std::string_view key_id, std::string_view state,
                             const std::optional<std::string>& cooldown_until,
                             const std::optional<std::string>& last_error) {
  Status written = db::update_gemini_api_key_state(catalog, key_id, state, cooldown_until, last_error);
  if (!written)
    std::fprintf(stderr, "gemini key %.*s: state not recorded: %s\n", static_cast<int>(key_id.size()),
                 key_id.data(), written.error().c_str());
}

}  // namespace quillet::ai::gemini_dispatch
