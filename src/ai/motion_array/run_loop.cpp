#include "ai/motion_array/run_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/motion_array/run_store.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "lib/text.h"
#include "models/catalog/stock_agencies.h"
#include "models/metadata/keyword_lists.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLanesMax = 16;
constexpr std::string_view kMotionArraySet = models::stock_agency_id(models::StockAgency::motionarray);

MotionArrayWorkEnd failed_with(std::string text) { return MotionArrayWorkEnd{std::move(text), false}; }

std::size_t clamp_lanes(std::uint64_t count) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, kLanesMax));
}

class MotionArrayWork {
 public:
  explicit MotionArrayWork(const MotionArrayRunContext& context)
      : context_(context), services_(context.services), run_(context.run) {}

  MotionArrayWorkEnd work() {
    record_motionarray_run_event(services_, run_.run_id, std::nullopt, "info", "metadata_loading",
                                 fmt::format("Reading source metadata for {} files.", run_.assets.size()));
    mark_motionarray_items_loading(services_, run_.run_id);
    emit_motionarray_keywords_event(services_, run_.run_id, "item_updated");

    Result<std::vector<MotionArrayWorkItem>> work = work_items();
    if (!work.ok()) return failed_with(work.error());
    if (work->empty()) return {};
    if (run_.transport == AiTransport::browser) return on_browser_lanes(std::move(*work));
    const std::size_t lanes = run_.transport == AiTransport::local ? 1 : clamp_lanes(run_.settings.parallelism);
    return run_motionarray_lane_pipeline(context_, std::move(*work), lanes,
                                         motionarray_pipeline_steps(context_, std::nullopt));
  }

 private:
  // Every file's source values stored on its item; a file that already fits the
  // shortening limits is done, one without anything to judge by has failed, and the
  // others are the work of the AI.
  Result<std::vector<MotionArrayWorkItem>> work_items() {
    const bool shortening = run_.shortening.has_value();
    const std::string source_set = shortening ? run_.shortening->source_set : std::string(kMotionArraySet);
    std::vector<std::string> ids;
    ids.reserve(run_.assets.size());
    for (const models::Asset& asset : run_.assets) ids.push_back(asset.id);
    Services& services = services_;
    const std::vector<models::AssetMetadata> records = QTRY(run_and_wait<std::vector<models::AssetMetadata>>(
        services_.blocking_pool(),
        [&services, &source_set, &ids] { return load_motionarray_source_metadata(services, source_set, ids); },
        "motionarray-metadata"));
    std::unordered_map<std::string, const models::AssetMetadata*> by_asset;
    for (const models::AssetMetadata& record : records) by_asset.emplace(record.asset_id, &record);

    const MotionArrayLaneContext lane = context_.plain_lane();
    std::vector<MotionArrayWorkItem> work;
    for (const models::Asset& asset : run_.assets) {
      if (context_.cancelled()) return motionarray_cancelled_error();
      MotionArrayItemContext item{asset.id, asset.file_name, "", "", {}};
      if (const auto found = by_asset.find(asset.id); found != by_asset.end()) {
        const models::AssetMetadata& record = *found->second;
        // Shortening measures the title as stored, so a padded title that only fits
        // once trimmed still counts as too long.
        item.title = shortening ? record.title : trim_unicode_whitespace(record.title);
        item.description = trim_unicode_whitespace(record.description);
        item.candidate_keywords = shortening ? record.keywords : models::unique_keywords(record.keywords);
      }
      queue_motionarray_item_proxy(services_, run_.run_id, asset.id, item.title, item.candidate_keywords);
      if (shortening && item.candidate_keywords.size() <= run_.keyword_limit &&
          utf8_scalar_count(item.title) <= run_.title_limit) {
        complete_motionarray_item_unchanged(services_, run_.run_id, asset.id, item.title, item.candidate_keywords);
        continue;
      }
      if (!shortening && item.candidate_keywords.empty()) {
        mark_motionarray_item_failed(lane, asset.id, asset.file_name,
                                     "The Motion Array set has no keywords to choose from.");
        continue;
      }
      if (item.title.empty() && item.description.empty()) {
        mark_motionarray_item_failed(lane, asset.id, asset.file_name,
                                     "The Motion Array set has neither a title nor a description to judge keywords by.");
        continue;
      }
      work.push_back(MotionArrayWorkItem{asset, std::move(item)});
    }
    return work;
  }

  // One browser session per usable account (no more than there are files), each a
  // lane of the pool; the sessions end once the pipeline has, whatever its end.
  MotionArrayWorkEnd on_browser_lanes(std::vector<MotionArrayWorkItem> work) {
    if (!run_.runner) return failed_with(coded_error_code_only(err::automationRunnerStart));
    runner::automation_runner::AutomationRunnerService& runner = *run_.runner;
    const MotionArrayRunOptions& options = services_.shared<MotionArrayRunOptions>();
    Status idle = keyword_sources::wait_for_idle_runner(runner, run_.cancel, options.runner_wait, [&] {
      record_motionarray_run_event(services_, run_.run_id, std::nullopt, "warning", "runner_busy",
                                   "Waiting for another automation process to finish.");
    });
    if (!idle.ok()) return failed_with(idle.error());
    Result<std::vector<GeminiAccount>> accounts = gemini_runs::select_run_gemini_accounts(services_, run_.settings);
    if (!accounts.ok()) return failed_with(accounts.error());
    if (!run_.connector) return failed_with(coded_error_code_only(err::motionArrayBrowserOutdated));

    // Dropped while armed (a launch that failed), each owner takes its session off
    // the runner.
    std::vector<runner::automation_runner::BrowserSessionOwner> sessions;
    std::vector<gemini_runs::BrowserLane> lanes;
    const std::size_t count = std::min(accounts->size(), work.size());
    for (std::size_t i = 0; i < count; ++i) {
      const GeminiAccount& account = (*accounts)[i];
      Result<std::string> key = runner::automation_runner::launch_browser_session(runner, run_.run_id, *run_.connector,
                                                                          account.id);
      if (!key.ok()) return failed_with(key.error());
      sessions.emplace_back(runner, *key);
      lanes.push_back(gemini_runs::BrowserLane{*key, account.id, account.label});
    }
    record_motionarray_run_event(
        services_, run_.run_id, std::nullopt, "info", "browser_session_started",
        fmt::format("Gemini Web sessions started: {}; one media-backed prompt per request.", lanes.size()));
    const std::size_t lane_count = clamp_lanes(lanes.size());
    MotionArrayWorkEnd end = run_motionarray_lane_pipeline(
        context_, std::move(work), lane_count,
        motionarray_pipeline_steps(context_, gemini_runs::new_lane_pool(std::move(lanes))));

    std::vector<std::string> keys;
    keys.reserve(sessions.size());
    for (const runner::automation_runner::BrowserSessionOwner& owner : sessions) keys.push_back(owner.key());
    runner::automation_runner::finish_browser_session(runner, keys, run_.cancel);
    for (runner::automation_runner::BrowserSessionOwner& owner : sessions) owner.disarm();
    return end;
  }

  const MotionArrayRunContext& context_;
  Services& services_;
  const MotionArrayRunStart& run_;
};

}  // namespace

MotionArrayWorkEnd work_motionarray_run(const MotionArrayRunContext& context) {
  return MotionArrayWork(context).work();
}

void run_motionarray_keywords(Services& services, MotionArrayRunStart start, MotionArrayRequestSender send) {
  const std::string run_id = start.run_id;
  const std::stop_token cancel = start.cancel;
  const MotionArrayRunContext context{services, std::move(start), std::move(send)};
  MotionArrayWorkEnd end;
  try {
    end = work_motionarray_run(context);
  } catch (const std::exception& e) {
    end = failed_with(fmt::format("The Motion Array run failed: {}", e.what()));
  } catch (...) {
    end = failed_with("The Motion Array run failed with an unknown error.");
  }

  // The token alone does not tell who tripped it: a run stopped by its own broken
  // selection is counted as usual and keeps the description as its error. A run
  // stopped by the program's exit is not the user's cancel, and closes nothing.
  const bool cancelled = cancel.stop_requested() && !end.stopped_run;
  if (!(cancelled && services.exiting())) {
    const MotionArrayFinish finish = finish_motionarray_run_items(services, run_id, cancelled, end.failure)
                                         .value_or(MotionArrayFinish{0, 0, "failed"});
    record_motionarray_run_event(
        services, run_id, std::nullopt, cancelled || finish.failed > 0 ? "warning" : "info", "run_completed",
        cancelled ? std::string("Run cancelled by user.")
                  : fmt::format("Completed: {} successful, {} failed.", finish.done, finish.failed));
  }
  (void)platform::remove_tree_inside(services.profile().root(), services.profile().browser_runs_dir() / run_id);
}

MotionArrayRunLoop motionarray_run_loop(MotionArrayRequestSender send) {
  return [send = std::move(send)](Services& services, MotionArrayRunStart start) {
    run_motionarray_keywords(services, std::move(start), send);
  };
}

}  // namespace quillet::ai::motion_array
