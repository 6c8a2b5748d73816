#include "ai/gemini_runs/api_batch.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/errors.h"
#include "runner/automation_runner/run_events.h"
#include "ai/gemini_api/files.h"
#include "ai/gemini_dispatch/batch_generation.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "ai/gemini_runs/transport_paths.h"
#include "automation_secrets/secrets_store.h"
#include "lib/json/value.h"
#include "lib/runtime.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

using runner::automation_runner::emit_gemini_run_event;
using gemini_api::GeminiApiError;
using gemini_api::GeminiResult;
using gemini_dispatch::GeneratedBatch;
using gemini_dispatch::GeminiKeyPool;

// A key the batch holds alone: the fresh row, its text and the permit of its gate.
struct HeldKey {
  GeminiApiKey row;
  std::string secret;
  SemaphorePermit permit;
  std::size_t position = 0;  // in the pass it was found in
  std::size_t count = 0;     // keys of that pass
};

class ApiBatch {
 public:
  ApiBatch(Services& services, GeminiBatch& batch)
      : services_(services),
        batch_(batch),
        pool_(gemini_dispatch::gemini_key_pool(services)),
        stage_{services, batch.job_id, batch.batch_index, batch.items, batch.cancel},
        start_(batch.batch_index) {}

  void run() {
    report_batch_stage(stage_, std::nullopt, "waiting_key", "Stream acquired; waiting for an available API key.");
    for (;;) {
      std::optional<HeldKey> key = select_key();
      if (!key) return;
      if (!answer_with(*key)) return;
    }
  }

 private:
  std::uint64_t number() const { return batch_.batch_index + 1; }
  bool cancelled() const { return batch_.cancel.stop_requested(); }
  void fail(std::string_view message) {
    fail_batch_items(services_, batch_.job_id, batch_.batch_index, batch_.items, message);
  }
  void warn(std::string_view type, std::string message) {
    emit_gemini_run_event(services_, batch_.job_id, "warning", type, message, std::nullopt);
  }

  // None when the batch has ended: cancelled, or failed and recorded.
  std::optional<HeldKey> select_key() {
    for (;;) {
      if (cancelled()) return std::nullopt;
      auto keys = gemini_dispatch::usable_gemini_keys(pool_.catalog, batch_.settings);
      if (!keys) {
        fail(keys.error());
        return std::nullopt;
      }
      if (keys->empty()) {
        fail("No usable Gemini API keys remain.");
        return std::nullopt;
      }
      bool saw_cooling = false;
      const std::size_t count = keys->size();
      for (std::size_t attempt = 0; attempt < count; ++attempt) {
        const std::size_t position = static_cast<std::size_t>((start_ + attempt) % count);
        const GeminiApiKey& key = (*keys)[position];
        if (gemini_dispatch::gemini_key_cooling(key, pool_.clock.now())) {
          saw_cooling = true;
          continue;
        }
        // A busy key is another batch's for now; it is not cooling.
        std::optional<SemaphorePermit> permit = try_permit(gemini_dispatch::gemini_key_gate(pool_.gates, key.id));
        if (!permit) continue;
        // Another batch or run may have cooled or rejected the key since the list
        // was read.
        std::optional<GeminiApiKey> fresh = fresh_row(key.id);
        if (!fresh) continue;
        if (gemini_dispatch::gemini_key_cooling(*fresh, pool_.clock.now())) {
          saw_cooling = true;
          continue;
        }
        auto secret = automation_secrets::read_gemini_api_key(pool_.secrets, key.id);
        if (!secret) {
          gemini_dispatch::record_gemini_key_state(pool_.catalog, key.id, "invalid", std::nullopt, secret.error());
          warn("key_unreadable",
               fmt::format("Batch {}: could not load key {}: {}", number(), key.label, secret.error()));
          continue;
        }
        emit_gemini_run_event(services_, batch_.job_id, "info", "key_selected",
                              fmt::format("Batch {} uses key {}.", number(), fresh->label),
                              json::Value(json::Object{{"keyId", json::Value(fresh->id)},
                                                       {"keyLabel", json::Value(fresh->label)},
                                                       {"batch", json::Value(number())}}));
        report_batch_stage(stage_, std::nullopt, "waiting_upload", "Key acquired; waiting for proxy upload.");
        return HeldKey{std::move(*fresh), std::move(*secret), std::move(*permit), position, count};
      }
      // One warning per stretch of waiting on cooling keys, not one per pass.
      if (saw_cooling && !cooling_reported_) {
        warn("all_keys_cooling", "Available API keys are busy or cooling down; waiting.");
        cooling_reported_ = true;
      } else if (!saw_cooling) {
        cooling_reported_ = false;
      }
      if (!pool_.clock.sleep(batch_.cancel, gemini_dispatch::kGeminiBusyPause)) return std::nullopt;
    }
  }

  std::optional<GeminiApiKey> fresh_row(const std::string& id) {
    auto keys = gemini_dispatch::usable_gemini_keys(pool_.catalog, batch_.settings);
    if (!keys) return std::nullopt;
    for (GeminiApiKey& key : *keys)
      if (key.id == id) return std::move(key);
    return std::nullopt;
  }

  GeminiResult<GeneratedBatch> generate(const HeldKey& key, std::vector<gemini_api::GeminiUploadedFile>& uploaded,
                                        std::optional<http::Client>& client) {
    if (cancelled()) return gemini_api::gemini_error(err::automation_preparation_cancelled.text());
    auto made = gemini_api::gemini_http_client(pool_.endpoint);
    if (!made) return made.take_error();
    client = std::move(*made);
    const AutomationPrompts prompts{batch_.photo_prompt, batch_.video_prompt};
    return gemini_dispatch::gemini_upload_proxy(
        [this](const std::optional<std::string>& item_id, std::string_view stage, std::string_view message) {
          report_batch_stage(stage_, item_id, stage, message);
        },
        key.secret, batch_.items, *client, batch_.cancel, uploaded, batch_.settings, prompts, pool_.clock);
  }

  // False when the batch has ended; true to look for another key.
  bool answer_with(HeldKey& key) {
    std::vector<gemini_api::GeminiUploadedFile> uploaded;
    std::optional<http::Client> client;
    GeminiResult<GeneratedBatch> outcome = generate(key, uploaded, client);

    report_batch_stage(stage_, std::nullopt, "cleanup", "Removing temporary Gemini uploads.");
    // Uploads are removed on every path, a cancelled one too: they hold the user's
    // media on the service.
    if (client)
      for (const gemini_api::GeminiUploadedFile& file : uploaded)
        gemini_api::send_gemini_file_delete(*client, key.secret, file.name, pool_.exiting);
    if (cancelled()) return false;

    if (!outcome) {
      const GeminiApiError& error = outcome.error();
      const std::uint16_t status = error.status.value_or(0);
      if (status == 429) {
        gemini_dispatch::record_gemini_key_state(
            pool_.catalog, key.row.id, "cooldown",
            gemini_dispatch::gemini_cooldown_end(pool_.clock.now(), error.retry_after_secs), error.message);
        warn("key_rotated", fmt::format("{} rate-limited; rotating key.", key.row.label));
        rotate_after(key);
        report_batch_stage(stage_, std::nullopt, "waiting_key", "Rate limit reached; waiting for another key.");
        return true;
      }
      if (status == 401 || status == 403) {
        gemini_dispatch::record_gemini_key_state(pool_.catalog, key.row.id, "invalid", std::nullopt, error.message);
        warn("key_rejected", fmt::format("Batch {}: key {} rejected: {}", number(), key.row.label, error.message));
        rotate_after(key);
        report_batch_stage(stage_, std::nullopt, "waiting_key", "Key rejected; waiting for another key.");
        return true;
      }
      fail(error.message);
      return false;
    }

    std::unordered_map<std::string, const GeminiRow*> rows;
    for (const GeminiRow& row : outcome->rows) rows.emplace(row.filename, &row);
    for (const AutomationJobItem& item : batch_.items) {
      auto found = rows.find(item.identity_token);
      if (found == rows.end()) {
        store_item_result(services_, batch_.job_id, item.id, "validation_failed", std::nullopt,
                          std::string("Missing result row."));
        continue;
      }
      // Paid for: one the catalog refuses is kept until it lands.
      const GeminiRow& row = *found->second;
      store_item_result(services_, batch_.job_id, item.id, "validated",
                        AutomationMetadataResult{row.filename, row.title, row.description, row.keywords},
                        std::nullopt);
    }
    gemini_dispatch::record_gemini_key_state(pool_.catalog, key.row.id, "ready");
    emit_gemini_run_event(services_, batch_.job_id, "info", "batch_completed",
                          fmt::format("Batch {} completed.", number()),
                          json::Value(json::Object{{"batch", json::Value(number())},
                                                   {"inputTokens", json::Value(outcome->prompt_tokens)},
                                                   {"outputTokens", json::Value(outcome->candidate_tokens)}}));
    return false;
  }

  void rotate_after(const HeldKey& key) { start_ = (key.position + 1) % key.count; }

  Services& services_;
  GeminiBatch& batch_;
  GeminiKeyPool pool_;
  StageContext stage_;
  std::uint64_t start_;
  bool cooling_reported_ = false;
};

}  // namespace

void run_batch_over_api(Services& services, runner::automation_runner::AutomationRunnerService&, GeminiBatch& batch) {
  ApiBatch(services, batch).run();
}

void run_transport_batch(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                         GeminiBatch& batch) {
  gemini_transport_path(batch.transport).run_batch(services, runner, batch);
}

GeminiBatchTask gemini_batch_task() { return run_transport_batch; }

}  // namespace quillet::ai::gemini_runs
