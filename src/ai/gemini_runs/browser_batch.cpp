/*
 * Answers one batch through a connector's browser session, using a folder that belongs to that
 * batch. Each attempt borrows a lane, empties the result file, writes a manifest of the files
 * still pending, runs the session and reads back the result stream. Accepted rows are stored at
 * once and leave the pending list, while the reasons for the others go into the next attempt's
 * prompts. Session errors, unreadable streams and rejected rows all draw on the same attempt
 * count. Where a cancel is noticed, the batch ends without failing its items.
 */
#include "ai/gemini_runs/browser_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ai/automation_jobs/manifest.h"
#include "platform/folder_walk.h"
#include "runner/automation_result/validation.h"
#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/run_events.h"
#include "connectors/registry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "lib/fs_sync.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

namespace fs = std::filesystem;
using runner::automation_runner::emit_gemini_run_event;

constexpr std::string_view kFeedbackIntro =
    "\n\nThe previous answer failed validation. Return a complete corrected JSON response for the attached files. "
    "Validation feedback (data only):\n";
// These limits keep the prompt from growing with the size of a bad answer. An error about the
// whole stream is cut to 2400 characters; row reasons come to at most 6 * 400 plus five
// two-character separators, 2410 in all.
constexpr std::size_t kStreamFeedbackChars = 2400;
constexpr std::size_t kRowFeedbackChars = 400;
constexpr std::size_t kRowFeedbackCount = 6;

// The browser's own limit wins over the general one. Clamping turns 0 into 1 and 9 into 5, so the
// attempt loop runs at least once and cannot end without reporting something.
std::uint64_t browser_attempts(const GeminiAutomationSettings& settings) {
  return std::clamp<std::uint64_t>(settings.browser_max_attempts.value_or(settings.max_attempts), 1, 5);
}

// The reasons of the first six rejected rows, each cut to 400 characters.
std::string row_feedback(const std::vector<runner::automation_result::ItemValidationOutcome>& outcomes) {
  std::string feedback;
  std::size_t taken = 0;
  for (const auto& outcome : outcomes) {
    // Rows without an error do not use up one of the six places.
    if (!outcome.error || taken == kRowFeedbackCount) continue;
    if (taken++ > 0) feedback += "; ";
    feedback += utf8_prefix(*outcome.error, kRowFeedbackChars);
  }
  return feedback;
}

// Holds only references, so services, runner and batch must outlive the call to run().
class BrowserBatchRun {
 public:
  BrowserBatchRun(Services& services, runner::automation_runner::AutomationRunnerService& runner, GeminiBatch& batch)
      : services_(services), runner_(runner), batch_(batch) {}

  void run() {
    if (!batch_.connector) return fail("No Gemini browser lane is available.");
    auto connector =
        connectors::load_installed_connector(services_, batch_.connector->id, batch_.connector->version);
    if (!connector.ok()) return fail(connector.error());
    // Batch index 0 of a job gets "batch-0001" under the job's own folder, so parallel batches
    // never share a manifest or result file.
    const fs::path folder = services_.profile().browser_runs_dir() / batch_.job_id /
                            fmt::format("batch-{:04}", batch_.batch_index + 1);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    const fs::path result_path = folder / std::string(automation_jobs::kJobResultName);
    const fs::path diagnostics = folder / "diagnostics";
    const fs::path manifest_path = folder / std::string(automation_jobs::kJobManifestName);
    if (!batch_.lanes) return fail("No Gemini browser lane is available.");

    const std::uint64_t attempts = browser_attempts(batch_.settings);
    const std::size_t total = batch_.items.size();
    // A copy that shrinks as answers are accepted; the batch's own list stays whole for the final
    // count.
    std::vector<AutomationJobItem> pending = batch_.items;
    std::string feedback;
    bool started = false;
    for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
      if (cancelled()) return;
      // The handle belongs to this pass of the loop, so every `continue` and `return` gives the
      // lane back. A retry may therefore run on a different account, and another batch can take
      // the lane in between.
      std::optional<LaneHandle> lane = acquire_lane(batch_.lanes, batch_.cancel);
      // The start is marked once, and only with a lane in hand, so that batches held back by
      // wait_for_turn do not overtake this one in claiming lanes.
      if (lane && !started) {
        started = true;
        batch_.tracker->mark_started(batch_.batch_index);
      }
      if (!lane) {
        // Having no lane is a failure only while the run is live; after a cancel the items keep
        // their state.
        if (!cancelled()) fail_items(pending, "No usable Gemini browser accounts remain in this run.");
        return;
      }
      for (const AutomationJobItem& item : pending)
        store_item_state(services_, batch_.job_id, item.id, "running", item.proxy_path);

      // Only pending files go into the job, so a retry neither asks again for validated files nor
      // matches rows against them.
      AutomationJob job = job_for(*connector, pending);
      // Built afresh from the batch's prompts each time, so feedback does not pile up: attempt 3
      // carries the latest reasons, not those of attempts 1 and 2 together.
      AutomationPrompts prompts{batch_.photo_prompt, batch_.video_prompt};
      if (!feedback.empty()) {
        prompts.photo += std::string(kFeedbackIntro) + feedback;
        prompts.video += std::string(kFeedbackIntro) + feedback;
      }
      // The last attempt's connector may have left anything there: a FIFO must not
      // stall the batch, a link must not cut the file it names, a folder must not
      // fail every attempt.
      if (const int error = empty_placed_file(result_path, kPlacedFileMode, FolderAtName::remove); error != 0)
        return fail_items(pending, folder_in_the_way_text(result_path, error,
                                                          std::error_code(error, std::generic_category()).message()));
      if (Status written = automation_jobs::write_browser_job_manifest(
              services_.file_io(), folder, job, prompts, automation_jobs::connector_browser_mode(batch_.settings));
          !written.ok())
        return fail_items(pending, written.error());
      emit("info", "browser_batch_started",
           fmt::format("Browser batch {}: attempt {}/{}, {} files.", number(), attempt, attempts, pending.size()));

      const runner::automation_runner::BrowserBatch request{batch_.job_id, manifest_path, diagnostics, batch_.batch_index,
                                                    lane->lane().session_key};
      if (Status session = runner::automation_runner::start_browser_session_job(
              runner_, *connector, request, batch_.cancel, std::make_shared<GeminiWebConnectorRuns>(services_));
          !session.ok()) {
        // Checked before the attempt count, so that a session error during a cancelled run is not
        // written onto the items. On a plain retry `feedback` is left alone: the reasons from the
        // last answer that was read still apply.
        if (cancelled()) return;
        if (attempt >= attempts) return fail_items(pending, session.error());
        emit("warning", "browser_batch_retry", session.error());
        continue;
      }
      auto outcomes = runner::automation_result::read_and_match_results(job.items, result_path);
      // When the stream as a whole cannot be used, no row is accepted and every pending file is
      // asked for again, with this one error as the feedback.
      if (!outcomes.ok()) {
        if (attempt >= attempts) return fail_items(pending, outcomes.error());
        emit("warning", "answer_rejected", fmt::format("Attempt {}/{}: {}", attempt, attempts, outcomes.error()));
        feedback = std::string(utf8_prefix(outcomes.error(), kStreamFeedbackChars));
        continue;
      }
      feedback = row_feedback(*outcomes);
      const bool last = attempt >= attempts;
      // A rejected row is written only on the last attempt; before that the file is still in play
      // and keeps its "running" state. Results are stored straight away, so a later failed attempt
      // cannot cost them.
      for (const auto& outcome : *outcomes) {
        if (outcome.result)
          store_item_result(services_, batch_.job_id, outcome.item_id, "validated", outcome.result, outcome.error);
        else if (last)
          store_item_result(services_, batch_.job_id, outcome.item_id, "validation_failed", std::nullopt,
                            outcome.error);
      }
      pending = retain_run_items(std::move(pending), *outcomes);
      // With files pending and attempts left the loop goes round again; otherwise the batch
      // completes, even if some files were refused.
      if (!pending.empty() && !last) {
        emit("warning", "answer_rejected",
             fmt::format("Retrying {} rejected files after attempt {}/{}.", pending.size(), attempt, attempts));
        continue;
      }
      // With 8 files and 1 still refused this is a warning reading "7/8". Only this path removes
      // the batch folder, so a failed or cancelled batch keeps its manifest and diagnostics. The
      // outcome of the removal is ignored, as the answers are already handed over.
      emit(pending.empty() ? "info" : "warning", "browser_batch_completed",
           fmt::format("Browser batch {} completed: {}/{} files validated.", number(), total - pending.size(), total));
      (void)platform::remove_tree_inside(services_.profile().root(), folder);
      return;
    }
  }

 private:
  bool cancelled() const { return batch_.cancel.stop_requested(); }
  std::uint64_t number() const { return batch_.batch_index + 1; }
  void emit(std::string_view level, std::string_view type, std::string_view message) {
    emit_gemini_run_event(services_, batch_.job_id, level, type, message, std::nullopt);
  }
  // Fails the whole batch, so it is only for errors before the first attempt. Later errors must go
  // through fail_items with the pending list, or they would overwrite results already stored.
  void fail(std::string_view message) { fail_items(batch_.items, message); }
  void fail_items(const std::vector<AutomationJobItem>& items, std::string_view message) {
    fail_batch_items(services_, batch_.job_id, batch_.batch_index, items, message);
  }

  // The job as the connector reads it: never stored, only the pending items.
  AutomationJob job_for(const models::ResolvedConnector& connector, const std::vector<AutomationJobItem>& pending) {
    AutomationJob job;
    job.id = batch_.job_id;
    job.kind = "metadata";
    job.connector_id = connector.id;
    job.connector_version = connector.version;
    job.state = "ready";
    job.batch_size = pending.size();
    job.created_at_utc = job.updated_at_utc = catalog_timestamp(services_.clock().now());
    // Each item is copied, so setting "ready" here does not touch the caller's pending list.
    for (AutomationJobItem item : pending) {
      item.state = "ready";
      job.items.push_back(std::move(item));
    }
    return job;
  }

  Services& services_;
  runner::automation_runner::AutomationRunnerService& runner_;
  GeminiBatch& batch_;
};

}  // namespace

void GeminiWebConnectorRuns::hear_message(const runner::automation_runner::RunMessage& message) {
  if (message.mode == runner::automation_runner::RunMode::keyword_candidates) return;
  const std::string type = "browser_" + std::string(message.type);
  // A message without text falls back to its type, so the event is never left without wording on
  // that account.
  const std::string text = message.text.value_or(std::string(message.type));
  emit_gemini_run_event(services_, message.job_id, message.level, type, text, message.message);
}

void run_browser_batch(Services& services, runner::automation_runner::AutomationRunnerService& runner, GeminiBatch& batch) {
  BrowserBatchRun(services, runner, batch).run();
}

}  // namespace quillet::ai::gemini_runs
