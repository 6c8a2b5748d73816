#include "ai/gemini_runs/run_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runner/automation_runner/browser_sessions.h"
#include "runner/automation_runner/job_ends.h"
#include "runner/automation_runner/run_events.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_settings/automation_settings.h"
#include "ai/prompt_library/prompt_library.h"
#include "cloud/telemetry.h"
#include "db/repository/automation_jobs/job_state.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/json/write.h"
#include "lib/task_group.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "services/run_keeper.h"
#include "services/services.h"

namespace quillet::ai::gemini_runs {

namespace {

using runner::automation_runner::emit_gemini_run_event;
using media::proxy_store::ProxyOutcome;

constexpr std::size_t kProxySlots = 2;

struct ProxyMessage {
  std::uint64_t index = 0;
  AutomationJobItem item;
  Result<ProxyOutcome> outcome;
};

// Where the run's proxy jobs leave their outcomes. Shared with the jobs, which may
// outlive a run that ended early.
struct ProxyInbox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ProxyMessage> ready;
  std::size_t running = 0;
};

std::uint64_t validated_count(const AutomationJob& job) {
  return static_cast<std::uint64_t>(std::count_if(job.items.begin(), job.items.end(),
                                                  [](const AutomationJobItem& item) { return item.state == "validated"; }));
}

// A finished run's end, by how many of its items have been validated.
std::string_view judged_end(const AutomationJob& job) {
  const std::uint64_t validated = validated_count(job);
  return validated == 0 ? "failed" : validated < job.items.size() ? "validated_with_errors" : "validated";
}

// The job as its rows are to read once every write the keeper holds of its items
// has landed: an answer kept counts as the state it lands in.
Result<AutomationJob> job_to_be(Services& services, const std::string& job_id) {
  // What is kept is asked first: a write that lands meanwhile is then on the rows.
  const auto kept = services.run_keeper().kept_item_states(RunKind::gemini_run, job_id);
  AutomationJob job = QTRY(db::require_automation_job(services.catalog(), job_id));
  for (AutomationJobItem& item : job.items)
    if (auto found = kept.find(item.id); found != kept.end() && !found->second.empty()) item.state = found->second;
  return job;
}

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the task failed with an unknown error";
  }
}

void queue_telemetry(Services& services, std::string_view event, std::uint64_t count) {
  static_cast<void>(cloud::enqueue_telemetry_event(services.part<cloud::TelemetryQueue>(), event, count));
}

RunKeeper::Write gemini_job_state(Services& services, std::string job_id, std::string state,
                                  std::optional<std::string> error) {
  return [&services, job_id = std::move(job_id), state = std::move(state), error = std::move(error)]() -> Result<bool> {
    QTRY(db::set_automation_job_state(services.catalog(), job_id, state, error));
    return true;
  };
}

// The run's end, as every automation job's end is stored, after its items'
// writes; told on the run's event when kept, and again once it has landed or been
// dropped (runner/automation_runner/job_ends.h).
void store_gemini_run_end(Services& services, const std::string& job_id, std::string state,
                          std::optional<std::string> error, db::ItemsAtWork items,
                          std::function<std::string(const AutomationJob&)> judge = nullptr) {
  runner::automation_runner::AutomationJobEnd end;
  end.kind = RunKind::gemini_run;
  end.job_id = job_id;
  end.state = std::move(state);
  end.error = std::move(error);
  end.items = items;
  end.judge = std::move(judge);
  runner::automation_runner::store_automation_job_end(services, std::move(end), [&services](json::Object payload) {
    services.events().emit(runner::automation_runner::kGeminiRunEvent, json::write_compact(json::Value(std::move(payload))));
  });
}

// A state of the job while its run runs, through the keeper: refused, it is kept and
// the run goes on.
void store_gemini_run_state(Services& services, const std::string& job_id, std::string state) {
  services.run_keeper().state(RunKind::gemini_run, job_id,
                              gemini_job_state(services, job_id, std::move(state), std::nullopt));
}

class RunDriver {
 public:
  RunDriver(Services& services, runner::automation_runner::AutomationRunnerService& runner, const GeminiRunLaunch& launch,
            const GeminiBatchTask& batch_task)
      : services_(services),
        runner_(runner),
        launch_(launch),
        batch_task_(batch_task),
        forward_cancel_(launch.cancel, [this] { abort_.request_stop(); }) {}

  // Whatever way the driver ends, no batch task outlives it and every browser
  // session it started is asked to end.
  ~RunDriver() {
    abort_.request_stop();
    batches_.join();
  }

  Status run() {
    const GeminiAutomationSettings& s = launch_.settings;
    if (launch_.transport == AiTransport::api) {
      emit("info", "api_configuration",
           fmt::format("Gemini API: model {}; {} streams; up to {} files per batch; {} answer attempts.", s.model,
                       s.parallelism, s.batch_size, s.max_attempts),
           json::Value(json::Object{{"model", json::Value(s.model)},
                                    {"parallelism", json::Value(s.parallelism)},
                                    {"batchSize", json::Value(s.batch_size)},
                                    {"maxAttempts", json::Value(s.max_attempts)}}));
    }
    store_gemini_run_state(services_, launch_.job_id, "preparing");
    emit("info", "proxy_start", "Preparing shared proxies.");
    const AutomationJob job = QTRY(db::require_automation_job(services_.catalog(), launch_.job_id));
    std::unordered_map<std::string, const AutomationJobItem*> items_by_asset;
    for (const AutomationJobItem& item : job.items) items_by_asset.emplace(item.asset_id, &item);
    for (const models::Asset& asset : launch_.assets)
      if (auto found = items_by_asset.find(asset.id); found != items_by_asset.end())
        work_.emplace_back(asset, *found->second);

    photo_prompt_ = QTRY(prompt_library::active_prompt_for_slot(services_, "metadata.photo"));
    video_prompt_ = QTRY(prompt_library::active_prompt_for_slot(services_, "metadata.video"));
    // The library's texts are what a request sends, so the regeneration's
    // instruction goes onto them.
    if (!launch_.hint.empty()) {
      photo_prompt_ = format_regeneration_hint(photo_prompt_, launch_.hint);
      video_prompt_ = format_regeneration_hint(video_prompt_, launch_.hint);
    }
    if (launch_.transport == AiTransport::browser) QTRY(start_sessions());
    batch_slots_ = std::make_shared<CancellableSemaphore>(batch_slot_count());

    // From here on nothing fails the run: a write the catalog refuses is kept, and
    // the batches already sent are waited for.
    receive_proxies();
    for (std::vector<AutomationJobItem>* pending : {&pending_photos_, &pending_videos_})
      if (!pending->empty() && !cancelled()) queue_batch(std::exchange(*pending, {}));
    if (!cancelled()) store_gemini_run_state(services_, launch_.job_id, "running");
    batches_.join();
    finish_sessions();
    if (cancelled()) return fail_code_only(err::automationPreparationCancelled);

    // The end told while it cannot be stored is the one it lands as: answers still
    // kept count.
    const AutomationJob done = QTRY(job_to_be(services_, launch_.job_id));
    const std::uint64_t validated = validated_count(done);
    const std::uint64_t total = done.items.size();
    // Judged again when it is written: results still kept count once they have landed.
    store_gemini_run_end(services_, launch_.job_id, std::string(judged_end(done)), std::nullopt,
                         db::ItemsAtWork::fail, [](const AutomationJob& job) { return std::string(judged_end(job)); });
    emit("info", "run_completed", fmt::format("Completed: {} successful, {} failed.", validated, total - validated));
    return {};
  }

 private:
  bool cancelled() const { return launch_.cancel.stop_requested(); }

  void emit(std::string_view level, std::string_view type, std::string_view message,
            std::optional<json::Value> details = std::nullopt) {
    emit_gemini_run_event(services_, launch_.job_id, level, type, message, details);
  }

  // Parallelism is the Gemini API's number of streams; a browser batch works on one
  // session, so a browser run keeps every session it launched busy and its lanes
  // are the bound.
  std::size_t batch_slot_count() const {
    if (launch_.transport == AiTransport::local) return 1;
    if (launch_.transport == AiTransport::browser) return std::max<std::size_t>(sessions_.size(), 1);
    return std::clamp<std::size_t>(launch_.settings.parallelism, 1, 16);
  }

  Status start_sessions() {
    const std::vector<GeminiAccount> accounts = QTRY(select_run_gemini_accounts(services_, launch_.settings));
    std::vector<BrowserLane> lanes;
    for (const GeminiAccount& account : accounts) {
      const std::string key =
          QTRY(runner::automation_runner::launch_browser_session(runner_, launch_.job_id, *launch_.connector, account.id));
      sessions_.emplace_back(runner_, key);
      lanes.push_back(BrowserLane{key, account.id, account.label});
    }
    emit("info", "browser_session_started", fmt::format("Gemini browser sessions started: {}.", lanes.size()),
         json::Value(json::Object{{"connectorVersion", json::Value(launch_.connector->version)},
                                  {"lanes", json::Value(lanes.size())}}));
    if (!lanes.empty()) lanes_ = new_lane_pool(std::move(lanes));
    return {};
  }

  void finish_sessions() {
    if (sessions_.empty()) return;
    std::vector<std::string> keys;
    for (runner::automation_runner::BrowserSessionOwner& owner : sessions_) keys.push_back(owner.key());
    runner::automation_runner::finish_browser_session(runner_, keys, launch_.cancel);
    for (runner::automation_runner::BrowserSessionOwner& owner : sessions_) owner.disarm();
    emit("info", "browser_session_completed",
         fmt::format("Gemini browser sessions closed after all batches: {}.", keys.size()));
  }

  // Proxies are made two at a time on the blocking pool; their outcomes are taken
  // in asset order, whatever order they finish in.
  void receive_proxies() {
    std::size_t next = 0;
    std::uint64_t next_index = 0;
    std::map<std::uint64_t, ProxyMessage> reorder;
    for (;;) {
      {
        std::unique_lock lock(inbox_->mu);
        while (!cancelled() && next < work_.size() && inbox_->running < kProxySlots) {
          ++inbox_->running;
          spawn_proxy(next);
          ++next;
        }
        inbox_->cv.wait(lock, launch_.cancel, [&] { return !inbox_->ready.empty() || inbox_->running == 0; });
        if (cancelled()) return;
        if (inbox_->ready.empty()) {
          if (next == work_.size()) return;
          continue;
        }
        ProxyMessage message = std::move(inbox_->ready.front());
        inbox_->ready.pop_front();
        reorder.emplace(message.index, std::move(message));
      }
      while (!reorder.empty() && reorder.begin()->first == next_index) {
        ProxyMessage message = std::move(reorder.begin()->second);
        reorder.erase(reorder.begin());
        ++next_index;
        take_proxy(std::move(message));
      }
    }
  }

  // The caller holds the inbox lock and has counted the job as running.
  void spawn_proxy(std::size_t position) {
    const models::Asset& asset = work_[position].first;
    AutomationJobItem item = work_[position].second;
    services_.blocking_pool().post(
        [&services = services_, job_id = launch_.job_id, cancel = launch_.cancel, inbox = inbox_, asset,
         item = std::move(item), index = position]() mutable {
          std::optional<ProxyMessage> message;
          if (!cancel.stop_requested()) {
            store_item_state(services, job_id, item.id, "proxying", std::nullopt);
            emit_gemini_run_event(services, job_id, "info", "proxy_preparing",
                                  fmt::format("{}: preparing proxy.", item.file_name),
                                  json::Value(json::Object{{"itemId", json::Value(item.id)}}));
            Result<ProxyOutcome> outcome = Error{std::string()};
            try {
              outcome = media::proxy_store::create_ai_media_proxy(services, asset, cancel);
            } catch (...) {
              outcome = Error{describe_exception(std::current_exception())};
            }
            message = ProxyMessage{index, std::move(item), std::move(outcome)};
          }
          std::lock_guard lock(inbox->mu);
          if (message) inbox->ready.push_back(std::move(*message));
          --inbox->running;
          inbox->cv.notify_all();
        },
        "gemini-run-proxy");
  }

  // The item's writes go through the keeper: one refused is kept, and the item
  // still takes its place in a batch.
  void take_proxy(ProxyMessage message) {
    AutomationJobItem& item = message.item;
    if (!message.outcome.ok()) {
      const std::string& error = message.outcome.error();
      store_item_result(services_, launch_.job_id, item.id, "failed", std::nullopt, error);
      emit("error", "proxy_failed", fmt::format("{}: {}", item.file_name, error));
      return;
    }
    const ProxyOutcome& proxy = *message.outcome;
    proxies_held_.push_back(proxy.hold);
    if (launch_.transport == AiTransport::browser) {
      store_item_proxy(services_, launch_.job_id, item.id, "proxy_ready", proxy.proxy.proxy_path,
                       proxy.proxy.identity_token);
      item.identity_token = proxy.proxy.identity_token;
    } else {
      store_item_state(services_, launch_.job_id, item.id, "proxy_ready", proxy.proxy.proxy_path);
    }
    item.proxy_path = proxy.proxy.proxy_path;
    item.state = "proxy_ready";
    if (proxy.reused)
      emit("info", "cache_hit", fmt::format("{}: cache hit", item.file_name));
    else
      emit("info", "proxy_ready", fmt::format("{}: proxy created", item.file_name));

    std::vector<AutomationJobItem>& pending =
        item.asset_type == models::AssetType::Video ? pending_videos_ : pending_photos_;
    pending.push_back(std::move(item));
    const std::size_t size = std::max<std::uint64_t>(launch_.settings.batch_size, 1);
    if (pending.size() >= size) {
      std::vector<AutomationJobItem> batch(std::make_move_iterator(pending.begin()),
                                           std::make_move_iterator(pending.begin() + size));
      pending.erase(pending.begin(), pending.begin() + size);
      queue_batch(std::move(batch));
    }
  }

  // Batches take their slot in queue order, here, before their task is spawned: a
  // run holds at most its slots' worth of pool threads, and no command waits behind
  // batches that only wait.
  void queue_batch(std::vector<AutomationJobItem> items) {
    const std::uint64_t index = batch_counter_++;
    auto batch = std::make_shared<GeminiBatch>(abort_.get_token());
    batch->job_id = launch_.job_id;
    batch->batch_index = index;
    batch->photo_prompt = photo_prompt_;
    batch->video_prompt = video_prompt_;
    batch->settings = launch_.settings;
    batch->transport = launch_.transport;
    batch->connector = launch_.connector;
    batch->lanes = lanes_;
    batch->tracker = tracker_;
    batch->items = items;
    queue_run_batch(services_, launch_.job_id, index, items, [&] {
      if (!batch_slots_->acquire(abort_.get_token())) {
        tracker_->mark_started(index);
        return;
      }
      batch->slot = SemaphorePermit(batch_slots_);
      // An API or local batch starts work with its slot; a browser batch once it
      // has a lane.
      if (launch_.transport != AiTransport::browser) tracker_->mark_started(index);
      batches_.spawn(
          [&services = services_, &runner = runner_, &task = batch_task_, batch, job_id = launch_.job_id](
              std::stop_token) {
            BatchStart start(*batch->tracker, batch->batch_index);
            try {
              if (task) task(services, runner, *batch);
            } catch (...) {
              // What the task had not answered ends with it; what it stored stays.
              const std::string error = describe_exception(std::current_exception());
              fail_unanswered_batch_items(services, job_id, batch->items, error);
              emit_gemini_run_event(services, job_id, "error", "batch_task_failed", error, std::nullopt);
            }
            batch->slot.reset();
          },
          std::to_string(index + 1));
    });
  }

  Services& services_;
  runner::automation_runner::AutomationRunnerService& runner_;
  const GeminiRunLaunch& launch_;
  const GeminiBatchTask& batch_task_;
  std::stop_source abort_;
  std::stop_callback<std::function<void()>> forward_cancel_;
  std::vector<std::pair<models::Asset, AutomationJobItem>> work_;
  std::shared_ptr<ProxyInbox> inbox_ = std::make_shared<ProxyInbox>();
  TaskGroup batches_{services_.task_pool(), "gemini-run-batch", abort_.get_token()};
  std::shared_ptr<StageTracker> tracker_ = std::make_shared<StageTracker>();
  std::shared_ptr<CancellableSemaphore> batch_slots_;
  std::vector<runner::automation_runner::BrowserSessionOwner> sessions_;
  LanePool lanes_;
  std::string photo_prompt_;
  std::string video_prompt_;
  std::vector<AutomationJobItem> pending_photos_;
  std::vector<AutomationJobItem> pending_videos_;
  std::uint64_t batch_counter_ = 0;
  // Until the run ends: a proxy whose row the catalog refused goes once let go.
  std::vector<std::shared_ptr<media::proxy_store::AiMediaProxyHold>> proxies_held_;
};

}  // namespace

void run_gemini_job(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                    const GeminiRunLaunch& launch, const GeminiBatchTask& batch_task) {
  db::CatalogPool& catalog = services.catalog();
  std::uint64_t validated_before = 0;
  if (auto job = db::load_automation_job(catalog, launch.job_id); job.ok() && *job) validated_before = validated_count(**job);
  queue_telemetry(services, "automation_job_started", 1);

  Status outcome;
  try {
    outcome = RunDriver(services, runner, launch, batch_task).run();
  } catch (...) {
    outcome = Error{describe_exception(std::current_exception())};
  }
  // Stopped by the program's exit, the run is not the user's cancel: it writes no
  // end state and leaves its job to the next start's repair.
  const bool exiting = launch.cancel.stop_requested() && services.exiting();
  if (!outcome.ok() && !exiting) {
    if (launch.cancel.stop_requested()) {
      const std::string error = coded_error_code_only(err::automationPreparationCancelled);
      store_gemini_run_end(services, launch.job_id, "cancelled", error, db::ItemsAtWork::cancel);
      emit_gemini_run_event(services, launch.job_id, "warning", "run_cancelled", "Run cancelled by user.", std::nullopt);
    } else {
      store_gemini_run_end(services, launch.job_id, "failed", outcome.error(), db::ItemsAtWork::fail);
      emit_gemini_run_event(services, launch.job_id, "error", "run_failed", outcome.error(), std::nullopt);
    }
  }
  if (auto job = job_to_be(services, launch.job_id); job.ok()) {
    const std::uint64_t validated = validated_count(*job);
    if (validated > validated_before) queue_telemetry(services, "metadata_generated", validated - validated_before);
  }
  if (exiting) return;
  if (auto settings = gemini_settings::load_gemini_automation_settings(services); settings.ok())
    static_cast<void>(media::proxy_store::prune_ai_media_proxies(services, settings->cache_limit_bytes,
                                                                 settings->cache_retention_days));
}

GeminiRunEngine gemini_run_engine(GeminiBatchTask batch_task) {
  return [batch_task = std::move(batch_task)](Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                              const GeminiRunLaunch& launch) {
    run_gemini_job(services, runner, launch, batch_task);
  };
}

GeminiBatchTasks& add_gemini_batch_tasks(Services& services, GeminiBatchTask task) {
  return services.add_part<GeminiBatchTasks>(GeminiBatchTasks{std::move(task)});
}

GeminiRunContext gemini_run_context(Services& services) {
  return GeminiRunContext{services, services.part<runner::automation_runner::AutomationRunnerService>(),
                          gemini_run_engine(services.part<GeminiBatchTasks>().task)};
}

}  // namespace quillet::ai::gemini_runs
