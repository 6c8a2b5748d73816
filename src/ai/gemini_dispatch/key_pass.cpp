#include "ai/gemini_dispatch/key_pass.h"

#include <optional>
#include <utility>

#include "lib/errors.h"
#include "lib/runtime.h"

namespace quillet::ai::gemini_dispatch {

using gemini_api::GeminiApiError;

std::string gemini_dispatch_cancelled() { return coded_error_code_only(err::automationPreparationCancelled); }

GeminiKeyPassEnd run_gemini_key_pass(const GeminiKeyPass& pass) {
  GeminiKeyPassEnd end;
  const size_t n = pass.keys.size();
  for (size_t i = 0; i < n; ++i) {
    const GeminiApiKey& key = pass.keys[(i + pass.offset % n) % n];
    if (gemini_key_cooling(key, pass.pool.clock.now())) {
      ++end.cooling;
      continue;
    }
    std::optional<SemaphorePermit> permit = try_permit(gemini_key_gate(pass.pool.gates, key.id));
    if (!permit) continue;  // another request uses this key
    auto api_key = automation_secrets::read_gemini_api_key(pass.pool.secrets, key.id);
    if (!api_key) {
      record_gemini_key_state(pass.pool.catalog, key.id, "invalid", std::nullopt, api_key.error());
      continue;
    }

    auto outcome = pass.attempt(key, *api_key);
    if (outcome) {
      record_gemini_key_state(pass.pool.catalog, key.id, "ready");
      end.kind = GeminiKeyPassEnd::answered;
      end.answer = std::move(*outcome);
      return end;
    }
    GeminiApiError error = outcome.take_error();
    if (pass.cancel.stop_requested()) {
      end.kind = GeminiKeyPassEnd::failed;
      end.error = gemini_dispatch_cancelled();
      return end;
    }
    const uint16_t status = error.status.value_or(0);
    if (status == 429) {
      record_gemini_key_state(pass.pool.catalog, key.id, "cooldown",
                              gemini_cooldown_end(pass.pool.clock.now(), error.retry_after_secs), error.message);
      if (pass.notice) pass.notice(key.label + std::string(pass.rate_limited_note));
      continue;
    }
    if (status == 401 || status == 403) {
      record_gemini_key_state(pass.pool.catalog, key.id, "invalid", std::nullopt, error.message);
      if (pass.notice) pass.notice(key.label + " was rejected: " + error.message);
      continue;
    }
    if ((error.status && status < 500) || pass.retries >= kGeminiTransportRetries) {
      end.kind = GeminiKeyPassEnd::failed;
      end.error = std::move(error.message);
      return end;
    }
    ++pass.retries;
    if (pass.notice) pass.notice("Gemini API: " + error.message + "; retrying.");
    end.kind = GeminiKeyPassEnd::retry;
    return end;
  }
  return end;
}

std::chrono::milliseconds gemini_pass_pause(const GeminiKeyPassEnd& end, size_t key_count, int retries) {
  if (end.kind == GeminiKeyPassEnd::retry) return kGeminiRetryStep * retries;
  if (end.cooling == key_count) return kGeminiCoolingPause;
  return kGeminiBusyPause;
}

}  // namespace quillet::ai::gemini_dispatch
