#include "ai/getty_keywords/run_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_runs/run_service.h"
#include "ai/getty_keywords/candidate_collection.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/run_tasks.h"
#include "ai/getty_keywords/selection.h"
#include "ai/getty_keywords/selection_lists.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "lib/task_group.h"
#include "lib/text.h"
#include "media/keyword_stills.h"
#include "tools/tools.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStillPermits = 2;
constexpr std::size_t kProxyPermitsMax = 4;
constexpr std::size_t kApiPermitsMax = 16;

std::string proxy_media_type(const fs::path& path) {
  const std::string extension = ascii_lower(path.extension().string());
  return extension == ".jpg" || extension == ".jpeg" ? "image/jpeg" : "video/mp4";
}

class GettyRun {
 public:
  GettyRun(GettyRunContext& context, const std::vector<models::Asset>& assets)
      : context_(context), services_(context.services), run_id_(context.launch.run_id), assets_(assets) {}

  Status work() {
    const fs::path stills = context_.launch.work_dir / kGettyStillsFolder;
    std::error_code ec;
    fs::create_directories(stills, ec);
    if (ec) return Error{coded_error(err::automationRunnerStart, io_error_to_string(ec))};
    QTRY(load_files());
    candidates_ = check_getty_candidate_cache(context_, files_);
    make_stills(stills);
    if (context_.cancelled()) return getty_cancelled_error();

    set_getty_run_state(services_, run_id_, "collecting");
    QTRY(collect_getty_candidates(context_, files_, candidates_));
    if (context_.cancelled()) return getty_cancelled_error();
    set_getty_run_state(services_, run_id_, "preparing");

    std::vector<GettyRefineJob> jobs = make_proxies();
    if (jobs.empty()) return {};
    set_getty_run_state(services_, run_id_, "refining");
    if (context_.launch.transport.transport == AiTransport::browser) return refine_on_lanes(jobs);
    refine_with_permits(jobs);
    return {};
  }

 private:
  Status load_files() {
    std::vector<std::string> ids;
    for (const models::Asset& asset : assets_) ids.push_back(asset.id);
    const GettySourceMetadata metadata = QTRY(run_and_wait<GettySourceMetadata>(
        services_.blocking_pool(), [&] { return load_getty_source_metadata(services_, ids); }, "getty-metadata"));
    std::unordered_map<std::string, const models::MetadataSetDraft*> sets;
    for (const models::MetadataSetDraft& set : metadata.sets) sets.emplace(set.asset_id, &set);
    std::unordered_map<std::string, const models::AssetMetadata*> common;
    for (const models::AssetMetadata& entry : metadata.common) common.emplace(entry.asset_id, &entry);

    for (std::size_t i = 0; i < assets_.size(); ++i) {
      const models::Asset& asset = assets_[i];
      GettySourceItem file;
      file.asset = asset;
      file.token = fmt::format("K{}", i + 1);
      std::vector<std::string> set_keywords;
      if (auto set = sets.find(asset.id); set != sets.end()) {
        file.title = trim_unicode_whitespace(set->second->title.value);
        file.description = trim_unicode_whitespace(set->second->description.value);
        set_keywords = set->second->keywords.value;
      }
      const auto found = common.find(asset.id);
      file.keywords = source_keywords(found != common.end() ? found->second->keywords : std::vector<std::string>{},
                                      set_keywords);
      set_getty_item_source_metadata(services_, run_id_, asset.id, file.title, std::move(set_keywords));
      files_.push_back(std::move(file));
    }
    return {};
  }

  // Stills two at a time; a file from the cache needs none. A still that cannot be
  // made only costs the source its visual suggestions.
  void make_stills(const fs::path& stills) {
    auto permits = std::make_shared<CancellableSemaphore>(kStillPermits);
    std::mutex mu;
    std::vector<GettySourceItem> done;
    {
      // Whatever way the stage is left, no task outlives it.
      TaskGroup tasks(services_.blocking_pool(), "getty-still", context_.launch.cancel);
      for (GettySourceItem& file : files_) {
        if (file.from_cache) {
          std::lock_guard lock(mu);
          done.push_back(file);
          continue;
        }
        mark_getty_item_preparing(services_, run_id_, file.asset.id);
        std::optional<SemaphorePermit> permit = cancellable_permit(context_.launch.cancel, permits);
        if (!permit) break;
        tasks.spawn(
            [this, &mu, &done, file, path = stills / (file.token + ".jpg"),
             permit = std::make_shared<SemaphorePermit>(std::move(*permit))](std::stop_token) mutable {
              Status made = Error{std::string()};
              try {
                made = media::prepare_ai_media_proxy(services_.part<media::FfmpegLimit>(), services_.tools(),
                                                     file.asset, path, context_.launch.cancel);
              } catch (const std::exception& e) {
                made = Error{std::string(e.what())};
              }
              permit->reset();
              mark_getty_item_source_queued(services_, run_id_, file.asset.id);
              if (made.ok()) {
                file.still_path = path;
                record_getty_run_event(services_, run_id_, std::nullopt, "info", "still_ready",
                                       fmt::format("{}: ZuvuRove preview prepared.", file.asset.file_name));
              } else {
                record_getty_run_event(
                    services_, run_id_, std::nullopt, "warning", "still_failed",
                    fmt::format("{}: no still image for visual suggestions ({}).", file.asset.file_name, made.error()));
              }
              std::lock_guard lock(mu);
              done.push_back(std::move(file));
            },
            file.asset.file_name);
      }
      tasks.join();
    }
    std::sort(done.begin(), done.end(), [](const GettySourceItem& a, const GettySourceItem& b) {
      return position(a) < position(b);
    });
    files_ = std::move(done);
  }

  static std::size_t position(const GettySourceItem& file) { return std::stoul(file.token.substr(1)); }

  std::vector<GettyRefineJob> make_proxies() {
    const std::uint64_t parallelism = context_.launch.ai_settings.parallelism;
    auto permits = std::make_shared<CancellableSemaphore>(std::clamp<std::uint64_t>(parallelism, 1, kProxyPermitsMax));
    std::mutex mu;
    std::vector<std::pair<std::size_t, GettyRefineJob>> ready;
    {
      TaskGroup tasks(services_.blocking_pool(), "getty-proxy", context_.launch.cancel);
      for (const GettySourceItem& file : files_) {
        auto found = candidates_.find(file.token);
        if (found == candidates_.end()) continue;
        Candidates candidates = std::move(found->second);
        candidates_.erase(found);
        mark_getty_item_proxy_queued(services_, run_id_, file.asset.id);
        std::optional<SemaphorePermit> permit = cancellable_permit(context_.launch.cancel, permits);
        if (!permit) break;
        tasks.spawn(
            [this, &mu, &ready, file, candidates = std::move(candidates),
             permit = std::make_shared<SemaphorePermit>(std::move(*permit))](std::stop_token) mutable {
              const std::string& name = file.asset.file_name;
              mark_getty_item_proxy_preparing(services_, run_id_, file.asset.id);
              record_getty_run_event(services_, run_id_, std::nullopt, "info", "proxy_started",
                                     fmt::format("{}: preparing AI media proxy.", name));
              Result<media::proxy_store::ProxyOutcome> proxy = Error{std::string()};
              try {
                proxy = prepare_getty_item_proxy(services_, file.asset, context_.launch.cancel);
              } catch (const std::exception& e) {
                proxy = Error{std::string(e.what())};
              }
              permit->reset();
              if (!proxy.ok()) {
                mark_getty_item_failed(context_.log, std::nullopt, file.asset.id, name,
                                       fmt::format("Could not prepare the Gemini media proxy: {}", proxy.error()));
                return;
              }
              mark_getty_item_ai_queued(services_, run_id_, file.asset.id);
              record_getty_run_event(services_, run_id_, std::nullopt, "info", "proxy_ready",
                                     fmt::format("{}: Gemini proxy ready ({}).", name,
                                                 proxy->reused ? "cache" : "created"));
              GettyRefineJob job;
              job.asset_id = file.asset.id;
              job.file_name = name;
              job.title = file.title;
              job.description = file.description;
              job.before_keywords = file.keywords;
              job.candidates = std::move(candidates);
              job.proxy_path = proxy->proxy.proxy_path;
              job.proxy_media_type = proxy_media_type(proxy->proxy.proxy_path);
              job.proxy_hold = std::make_shared<media::proxy_store::AiMediaProxyHold>(services_, job.proxy_path);
              std::lock_guard lock(mu);
              ready.emplace_back(position(file), std::move(job));
            },
            file.asset.file_name);
      }
      tasks.join();
    }
    std::sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<GettyRefineJob> jobs;
    for (auto& [index, job] : ready) jobs.push_back(std::move(job));
    return jobs;
  }

  void refine_with_permits(const std::vector<GettyRefineJob>& jobs) {
    const bool local = context_.launch.transport.transport == AiTransport::local;
    const std::uint64_t parallelism = context_.launch.ai_settings.parallelism;
    auto permits =
        std::make_shared<CancellableSemaphore>(local ? 1 : std::clamp<std::uint64_t>(parallelism, 1, kApiPermitsMax));
    spawn_with_permits(jobs, permits, "getty-refine",
                       [this](const GettyRefineJob& job, SemaphorePermit permit) {
                         refine_getty_file(context_, job, std::move(permit));
                       });
  }

  // One task per job, each spawned only once it holds a permit; waits for all of
  // them. A cancelled run stops spawning; the jobs not started are left as they are.
  template <typename Work>
  void spawn_with_permits(const std::vector<GettyRefineJob>& jobs, const std::shared_ptr<CancellableSemaphore>& permits,
                          const char* name, Work work) {
    TaskGroup tasks(services_.task_pool(), name, context_.launch.cancel);
    for (const GettyRefineJob& job : jobs) {
      std::optional<SemaphorePermit> permit = cancellable_permit(context_.launch.cancel, permits);
      if (!permit) break;
      tasks.spawn(
          [&job, &work, permit = std::make_shared<SemaphorePermit>(std::move(*permit))](std::stop_token) {
            work(job, std::move(*permit));
          },
          job.file_name);
    }
    tasks.join();
  }

  Status refine_on_lanes(const std::vector<GettyRefineJob>& jobs) {
    QTRY(wait_for_idle_runner(context_));
    const std::vector<GeminiAccount> accounts =
        QTRY(gemini_runs::select_run_gemini_accounts(services_, context_.launch.ai_settings));
    if (!context_.launch.transport.web_connector) return fail_code_only(err::gettyKeywordsBrowserOutdated);
    const models::ResolvedConnector& web = *context_.launch.transport.web_connector;
    std::vector<runner::automation_runner::BrowserSessionOwner> sessions;
    std::vector<gemini_runs::BrowserLane> lanes;
    const std::size_t count = std::min(accounts.size(), jobs.size());
    for (std::size_t i = 0; i < count; ++i) {
      const GeminiAccount& account = accounts[i];
      const std::string key = QTRY(runner::automation_runner::launch_browser_session(context_.runner, run_id_, web, account.id));
      sessions.emplace_back(context_.runner, key);
      context_.lane_accounts[key] = account.id;
      context_.log.account_labels[account.id] = account.label;
      lanes.push_back(gemini_runs::BrowserLane{key, account.id, account.label});
    }
    record_getty_run_event(services_, run_id_, std::nullopt, "info", "browser_session_started",
                           fmt::format("Gemini Web sessions started: {}; one file per conversation.", lanes.size()));
    // A conversation task is spawned only once a lane could serve it.
    auto permits = std::make_shared<CancellableSemaphore>(std::max<std::size_t>(lanes.size(), 1));
    const gemini_runs::LanePool pool = gemini_runs::new_lane_pool(std::move(lanes));
    // The permit is held, not used: it only keeps a task from waiting on a lane.
    spawn_with_permits(jobs, permits, "getty-conversation", [this, &pool](const GettyRefineJob& job, SemaphorePermit) {
      refine_getty_lane_conversation(context_, {job}, pool);
    });
    std::vector<std::string> keys;
    for (const runner::automation_runner::BrowserSessionOwner& owner : sessions) keys.push_back(owner.key());
    runner::automation_runner::finish_browser_session(context_.runner, keys, context_.launch.cancel);
    for (runner::automation_runner::BrowserSessionOwner& owner : sessions) owner.disarm();
    return {};
  }

  GettyRunContext& context_;
  Services& services_;
  const std::string& run_id_;
  const std::vector<models::Asset>& assets_;
  std::vector<GettySourceItem> files_;
  GettyCandidatesByToken candidates_;
};

// The run's end: closing events for the items it finished, then its folders.
void end_getty_run(GettyRunContext& context, const Status& outcome) {
  Services& services = context.services;
  const std::string& run_id = context.launch.run_id;
  const bool cancelled = context.cancelled();
  std::optional<std::string> error;
  if (!outcome.ok()) error = outcome.error();
  // Stopped by the program's exit, the run is not the user's cancel: it closes
  // nothing, and only its folders go.
  const bool exiting = cancelled && services.exiting();
  if (error && !cancelled) record_getty_run_event(services, run_id, std::nullopt, "error", "run_failed", *error);

  std::vector<GettyClosedItem> closed;
  if (const std::optional<GettyFinish> finish =
          exiting ? std::nullopt : finish_getty_run_items(services, run_id, cancelled, error, closed)) {
    for (const GettyClosedItem& item : closed) {
      const bool failed = item.state == "failed";
      record_getty_run_event(services, run_id, std::nullopt, failed ? "error" : "warning",
                             failed ? "item_failed" : "item_cancelled",
                             item.error ? fmt::format("{}: {}", item.file_name, *item.error)
                                        : fmt::format("{}: cancelled by user", item.file_name));
    }
    const bool warning = cancelled || finish->failed > 0;
    record_getty_run_event(services, run_id, std::nullopt, warning ? "warning" : "info", "run_completed",
                           cancelled ? std::string("Run cancelled by user.")
                                     : fmt::format("Completed: {} successful, {} failed.", finish->done,
                                                   finish->failed));
  }

  const fs::path& root = services.profile().root();
  (void)platform::remove_tree_inside(root, context.launch.work_dir / kGettyStillsFolder);
  if (outcome.ok()) (void)platform::remove_tree_inside(root, context.launch.work_dir);
  (void)platform::remove_tree_inside(root, services.profile().browser_runs_dir() / run_id);
}

}  // namespace

Status work_getty_run(GettyRunContext& context, const std::vector<models::Asset>& assets) {
  return GettyRun(context, assets).work();
}

void run_getty_keywords(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                        const GettyRunLaunch& launch) {
  GettyRunContext context(services, runner, launch, services.shared<GettyRunOptions>());
  Status outcome = Error{std::string()};
  try {
    outcome = work_getty_run(context, launch.assets);
  } catch (const std::exception& e) {
    outcome = Error{fmt::format("The Getty keyword run failed: {}", e.what())};
  }
  end_getty_run(context, outcome);
}

}  // namespace quillet::ai::getty_keywords
