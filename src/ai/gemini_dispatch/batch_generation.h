#pragma once
// One batch of an AI metadata run on the API transport, on a key the run has
// already chosen: every item's media proxy is uploaded and processed, then one
// request asks for one JSON row per item; a rejected answer is asked for again
// with the reasons, up to the attempt limit, and each request is retried on
// transient server failures. The caller deletes every uploaded file afterwards,
// whatever the outcome: the uploaded-files list tells it which.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/client.h"
#include "ai/gemini_api/files.h"
#include "lib/clock.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/jobs.h"
#include "models/automation/prompts.h"
#include "models/automation/result_rows.h"

namespace quillet::ai::gemini_dispatch {

struct GeneratedBatch {
  std::vector<GeminiRow> rows;
  // Summed over every answer received in the call, saturating.
  uint64_t prompt_tokens = 0;
  uint64_t candidate_tokens = 0;
};

// (item id or none for batch-wide reports, stage, message).
using GeminiBatchProgress =
    std::function<void(const std::optional<std::string>& item_id, std::string_view stage, std::string_view message)>;

// The prompt the rules of a batch come from: the video prompt for videos only,
// both under headings for a mix of images and videos, else the photo prompt.
std::string batch_rules_text(const AutomationPrompts& prompts, const std::vector<AutomationJobItem>& items);

// Uploads each item's proxy in batch order (display name: its identity token),
// appending its file to `uploaded` as soon as the upload names it, waits until
// each is processed, then generates. `uploaded` keeps every entry on failure.
gemini_api::GeminiResult<GeneratedBatch> gemini_upload_proxy(
    const GeminiBatchProgress& progress, std::string_view api_key, const std::vector<AutomationJobItem>& items,
    const http::Client& client, std::stop_token cancel, std::vector<gemini_api::GeminiUploadedFile>& uploaded,
    const GeminiAutomationSettings& settings, const AutomationPrompts& prompts, const Clock& clock = Clock::system());

// The answer attempts over files already uploaded (entry i belongs to item i).
gemini_api::GeminiResult<GeneratedBatch> gemini_generate_content(
    const http::Client& client, std::string_view api_key, const GeminiAutomationSettings& settings,
    const AutomationPrompts& prompts, const std::vector<AutomationJobItem>& items,
    const std::vector<gemini_api::GeminiUploadedFile>& uploaded, std::stop_token cancel,
    const GeminiBatchProgress& progress, const Clock& clock = Clock::system());

}  // namespace quillet::ai::gemini_dispatch
