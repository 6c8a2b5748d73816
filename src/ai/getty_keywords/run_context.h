#pragma once
// What every task of one Getty keyword run shares: the launch the run was created
// with, the services and runner it works through, the counters that number its
// API chats and Gemini Web requests, the labels of its browser lanes, and the
// waits that tests shorten. One file's way into the AI selection is its refine job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/getty_keywords/run_service.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/getty_keywords/source_item.h"

namespace quillet::media::proxy_store {
class AiMediaProxyHold;
}

namespace quillet::ai::getty_keywords {

// How long a run waits for the runner to go idle before a connector job or the
// browser sessions, and how often it looks.
struct GettyRunOptions {
  std::chrono::milliseconds runner_idle_wait{600000};
  std::chrono::milliseconds runner_poll{500};
};

struct GettyRunContext {
  GettyRunContext(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                  const GettyRunLaunch& launch, GettyRunOptions options = {})
      : services(services), runner(runner), launch(launch), options(options), log{services, launch.run_id, {}} {}
  GettyRunContext(const GettyRunContext&) = delete;
  GettyRunContext& operator=(const GettyRunContext&) = delete;

  bool cancelled() const { return launch.cancel.stop_requested(); }

  Services& services;
  runner::automation_runner::AutomationRunnerService& runner;
  const GettyRunLaunch& launch;
  GettyRunOptions options;
  // Numbers the Gemini Web request folders of the whole run (request-0001, ...):
  // conversations on parallel lanes never share one.
  std::atomic<std::uint64_t> request_counter{0};
  // Spreads the run's API chats over the keys: each chat starts its key scan one on.
  std::atomic<std::uint64_t> chat_counter{0};
  // The run's log with the labels of its web accounts, and each browser session's
  // account; both filled before any conversation starts and only read afterwards.
  GettyLaneContext log;
  std::unordered_map<std::string, std::string> lane_accounts;  // session key -> account id
};

// One file that reached the AI selection, with its candidates and media proxy. It
// is always the only file of its conversation, hence the label "F1".
struct GettyRefineJob {
  std::string label = "F1";
  std::string asset_id;
  std::string file_name;
  std::string title;
  std::string description;
  std::vector<std::string> before_keywords;
  Candidates candidates;
  std::string proxy_path;
  std::string proxy_media_type;
  // Keeps the proxy from every cache prune until the file's selection is over.
  std::shared_ptr<media::proxy_store::AiMediaProxyHold> proxy_hold;
};

// The run's log line with the account label of the lane when there is one.
void record_getty_conversation_event(const GettyRunContext& context, const std::optional<std::string>& lane_key,
                                     std::string_view level, std::string_view kind, std::string_view message);

}  // namespace quillet::ai::getty_keywords
