#pragma once
// Starting, reading, cancelling and reviewing the Getty keyword run, and emptying
// the candidate cache while no run works. Creation checks everything before it
// touches the slot; the run loop then works the run on the task pool, and the
// slot is released (running flag, cancel) however the loop returns.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/automation_jobs/manifest.h"
#include "ai/getty_keywords/candidate_cache.h"
#include "lib/result.h"
#include "models/automation/ai_transport.h"
#include "models/automation/gemini_settings.h"
#include "models/automation/getty_keyword_run.h"
#include "models/automation/keyword_settings.h"
#include "models/automation/local_ai_settings.h"
#include "models/automation/resolved_connector.h"
#include "models/automation/runner_records.h"
#include "models/catalog/asset.h"

namespace quillet {
class ProfileLayout;
class Services;
}

namespace quillet::runner::automation_runner {
class AutomationRunnerService;
}

namespace quillet::ai::getty_keywords {

// How the run reaches its AI: the keys of an API run, the web connector with its
// mode and accounts of a browser run, the normalised server settings of a local
// run.
struct GettyTransportData {
  AiTransport transport = AiTransport::api;
  std::vector<GeminiApiKey> api_keys;
  std::optional<models::ResolvedConnector> web_connector;
  automation_jobs::ConnectorBrowserMode browser_mode;
  std::vector<GeminiAccount> accounts;
  std::optional<LocalAiSettings> local_ai;
};

// automation inputs / "getty-keywords": one work folder a run, named by its id.
std::filesystem::path getty_runs_dir(const ProfileLayout& profile);
// The stills of a run's work folder, for the keyword source: they go at the run's
// end, the rest of a run that did not succeed stays for a look at what went wrong.
inline constexpr std::string_view kGettyStillsFolder = "stills";

struct GettyRunLaunch {
  // The run's cancel is known only once its slot's task starts, so the launch is
  // made there.
  explicit GettyRunLaunch(std::stop_token cancel) : cancel(std::move(cancel)) {}

  std::string run_id;
  std::filesystem::path work_dir;  // automation inputs / "getty-keywords" / run id; not created
  std::stop_token cancel;
  GettyKeywordSettings settings;
  GeminiAutomationSettings ai_settings;
  GettyTransportData transport;
  models::ResolvedConnector source;
  std::vector<models::Asset> assets;
};
// Works the run to its end with finish_getty_run_items and its closing events. The
// launcher clears the running flag and announces "finished" after it returns.
using GettyRunLoop =
    std::function<void(Services&, runner::automation_runner::AutomationRunnerService&, const GettyRunLaunch&)>;

Result<GettyKeywordRun> create_getty_keyword_run(Services& services, runner::automation_runner::AutomationRunnerService& runner,
                                                 const GettyRunLoop& loop, const std::vector<models::Asset>& assets,
                                                 std::string_view transport,
                                                 const std::optional<GeminiAutomationSettings>& ai_settings);

// A copy of the slot's run; none before the first run or when the slot's lock broke.
std::optional<GettyKeywordRun> get_getty_keyword_run(Services& services);
// Trips the running run's cancel and answers the run as it stands.
Result<GettyKeywordRun> cancel_getty_keyword_run(Services& services, std::string_view run_id);
// Moves keywords of a done item between its final and removed lists; the two lists
// must cover the item's candidates exactly, at most 49 kept.
Result<GettyKeywordRun> update_getty_keyword_run_item_keywords(Services& services, std::string_view run_id,
                                                               std::string_view asset_id,
                                                               const std::vector<std::string>& final_keywords,
                                                               const std::vector<std::string>& removed_keywords);
// Refused while a run works: the cache is in use then.
Result<CandidateCacheStats> clear_getty_candidate_cache(Services& services);

Error getty_lock_broken_error();

}  // namespace quillet::ai::getty_keywords
