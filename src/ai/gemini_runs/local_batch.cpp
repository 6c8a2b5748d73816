/*
 * Answers one batch with a single conversation on a local AI server. The media parts are built
 * once and reused, and each attempt sends the same rules with the reasons the previous answer was
 * refused. An answer is accepted or refused as a whole, so no item is written until one passes
 * validation. Rows are then matched to items by identity token, not by file name or position.
 */
#include "ai/gemini_runs/local_batch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "runner/automation_runner/run_events.h"
#include "ai/gemini_api/answer_schema.h"
#include "ai/gemini_dispatch/answer_validation.h"
#include "ai/gemini_dispatch/batch_generation.h"
#include "ai/local_ai/chat.h"
#include "ai/local_ai/preparation.h"
#include "ai/local_ai/reporters.h"
#include "ai/local_ai/settings.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/errors.h"
#include "lib/json/value.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

using runner::automation_runner::emit_gemini_run_event;

// Compares against the room left, so the test itself cannot overflow. With the sum 5 below the
// maximum, adding 10 gives the maximum instead of wrapping round to 4.
void add_saturating(std::uint64_t& sum, std::uint64_t more) {
  sum = more > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + more;
}

// The local limit wins over the general one; 0 becomes 1, so at least one request is tried.
std::uint64_t local_attempt_limit(const GeminiAutomationSettings& settings) {
  return std::clamp<std::uint64_t>(settings.local_max_attempts.value_or(settings.max_attempts), 1, 5);
}

// The identity token of every item ahead of its media, in batch order.
Result<json::Array> batch_media_parts(Services& services, const GeminiBatch& batch) {
  json::Array parts;
  for (const AutomationJobItem& item : batch.items) {
    // The token comes directly before its media because it is the name the answer must give back
    // in `filename`; out of step, titles would land on the wrong files.
    parts.push_back(json::Value(json::Object{
        {"type", json::Value("text")},
        {"text", json::Value("Quillet identity token for the following media: " + item.identity_token)}}));
    // One item whose media cannot be built ends the batch here, before any request is sent.
    json::Array media =
        QTRY(local_ai::build_local_ai_media_parts(services, item.proxy_path.value_or(std::string()), batch.cancel));
    for (json::Value& part : media) parts.push_back(std::move(part));
  }
  return parts;
}

struct LocalOutcome {
  std::vector<GeminiRow> rows;
  // Totals over every answer received, refused ones included.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

Result<LocalOutcome> answer_batch(Services& services, const GeminiBatch& batch) {
  local_ai::LocalAiConversation conversation =
      QTRY(local_ai::prepare_local_ai_settings(batch.settings.local_ai, batch.cancel));
  conversation.media_parts = QTRY(batch_media_parts(services, batch));
  std::vector<std::string> files;
  for (const AutomationJobItem& item : batch.items) files.push_back(item.file_name);
  local_ai::set_local_ai_progress_sink(
      conversation, local_ai::local_ai_reasoning_reporter(services, "metadata", batch.job_id, std::move(files),
                                                          conversation.settings.reasoning_effort));

  const std::string rules =
      gemini_dispatch::batch_rules_text(AutomationPrompts{batch.photo_prompt, batch.video_prompt}, batch.items);
  const json::Value schema = gemini_api::metadata_rows_schema();
  auto& slot = services.shared<local_ai::LocalAiRequestSlot>();
  LocalOutcome outcome;
  std::vector<std::string> reasons;
  const std::uint64_t attempts = local_attempt_limit(batch.settings);
  for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
    // `reasons` is empty on the first attempt and afterwards holds only those of the attempt just
    // before.
    const std::string prompt = gemini_dispatch::regeneration_feedback_prompt(rules, batch.items.size(), reasons);
    auto answer = local_ai::send_local_ai_chat(slot, conversation, prompt, schema, batch.cancel);
    if (!answer) {
      // Only a fault in the answer itself is worth asking again about; any other error ends the
      // batch at once, whatever attempts are left.
      if (!local_ai::is_local_ai_answer_error(answer.error())) return Error{answer.error()};
      reasons = {answer.error()};
      continue;
    }
    // Counted before validation, because a refused answer has used its tokens too.
    add_saturating(outcome.input_tokens, answer->prompt_tokens);
    add_saturating(outcome.output_tokens, answer->completion_tokens);
    auto rows = gemini_dispatch::validate_gemini_rows(answer->text, batch.items);
    if (!rows) {
      reasons = rows.error();
      continue;
    }
    outcome.rows = std::move(*rows);
    return outcome;
  }
  // Reached when every attempt was refused; the message joins the reasons of the last one.
  return fail_coded(err::localAiResponseInvalid, fmt::format("{}", fmt::join(reasons, "; ")));
}

}  // namespace

void run_local_batch(Services& services, GeminiBatch& batch) {
  Result<LocalOutcome> outcome = answer_batch(services, batch);
  // Tested before the outcome is looked at, so a cancelled run gets neither a failure nor a late
  // answer written onto its items.
  if (batch.cancel.stop_requested()) return;
  if (!outcome) {
    fail_batch_items(services, batch.job_id, batch.batch_index, batch.items, outcome.error());
    return;
  }
  for (const AutomationJobItem& item : batch.items) {
    // `filename` in a row holds the identity token sent ahead of the media, not the item's file
    // name.
    auto row = std::find_if(outcome->rows.begin(), outcome->rows.end(),
                            [&](const GeminiRow& r) { return r.filename == item.identity_token; });
    if (row == outcome->rows.end()) continue;
    store_item_result(services, batch.job_id, item.id, "validated",
                      AutomationMetadataResult{row->filename, row->title, row->description, row->keywords},
                      std::nullopt);
  }
  const std::uint64_t n = batch.batch_index + 1;
  emit_gemini_run_event(services, batch.job_id, "info", "batch_completed",
                        fmt::format("Local AI batch {} completed.", n),
                        json::Value(json::Object{{"batch", json::Value(n)},
                                                 {"inputTokens", json::Value(outcome->input_tokens)},
                                                 {"outputTokens", json::Value(outcome->output_tokens)}}));
}

}  // namespace quillet::ai::gemini_runs
