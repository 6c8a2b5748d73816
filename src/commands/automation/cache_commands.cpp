// The two caches of AI automation as the settings screen trims them: the shared
// AI media proxies (counted from their catalog rows, pruned by age and size, never
// a proxy that a run is using) and one job's input folder.

#include <string>
#include <string_view>

#include "ai/automation_jobs/cache.h"
#include "ai/automation_jobs/preparation.h"
#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_settings/automation_settings.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace jobs = quillet::ai::automation_jobs;
namespace runner_ns = quillet::runner::automation_runner;
namespace proxies = quillet::media::proxy_store;

namespace {

// The connector version of jobs whose inputs live in the shared proxy cache.
constexpr std::string_view kSharedCacheConnectorVersion = "builtin-v2";

quillet::Error cache_active() { return quillet::fail_code_only(quillet::err::automationCacheActive); }

// Job states whose inputs may still be read or written.
bool job_at_work(std::string_view state) {
  return state == "preparing" || state == "starting" || state == "running" || state == "cancelling";
}

Result<proxies::CacheCleanupResult> prune_proxies(App& app) {
  quillet::Services& services = app.services();
  const quillet::GeminiAutomationSettings settings =
      QTRY(quillet::ai::gemini_settings::load_gemini_automation_settings(services));
  return quillet::run_and_wait<proxies::CacheCleanupResult>(
      services.blocking_pool(),
      [&services, settings] {
        return proxies::prune_ai_media_proxies(services, settings.cache_limit_bytes, settings.cache_retention_days);
      },
      "proxy cache cleanup");
}

// Refused while anything may still use the job's inputs: the runner's current job,
// the job being prepared, and a job whose state says it is at work.
Result<proxies::CacheCleanupResult> cleanup_job_cache(App& app, const std::string& job_id) {
  quillet::Services& services = app.services();
  const quillet::AutomationRunnerStatus status =
      QTRY(runner_ns::runner_status_snapshot(services.part<runner_ns::AutomationRunnerService>()));
  if (status.active && status.job_id == job_id) return cache_active();
  {
    jobs::PreparationRunSlot& slot = jobs::preparation_slot(services);
    auto guard = slot.lock();
    if (guard && slot.holds(*guard, job_id)) return cache_active();
  }
  return quillet::run_and_wait<proxies::CacheCleanupResult>(
      services.blocking_pool(),
      [&services, &job_id]() -> Result<proxies::CacheCleanupResult> {
        const quillet::AutomationJob job = QTRY(quillet::db::require_automation_job(services.catalog(), job_id));
        if (job_at_work(job.state)) return cache_active();
        if (job.connector_version == kSharedCacheConnectorVersion)
          return quillet::fail_bare(quillet::err::automation_shared_cache_requires_global_cleanup);
        return jobs::remove_job_cache(services, job_id);
      },
      "cleanup_automation_job_cache");
}

}  // namespace

QUILLET_COMMANDS(automation_cache) {
  list.add("automation_cache_stats", Mode::awaited, {}, [](App& app) -> Result<proxies::AutomationProxyStats> {
    quillet::Services& services = app.services();
    const quillet::GeminiAutomationSettings settings =
        QTRY(quillet::ai::gemini_settings::load_gemini_automation_settings(services));
    return quillet::run_and_wait<proxies::AutomationProxyStats>(
        services.blocking_pool(),
        [&services, limit = settings.cache_limit_bytes] {
          return proxies::automation_proxy_cache_stats(services.catalog(), limit);
        },
        "proxy cache statistics");
  });
  list.add("cleanup_automation_cache", Mode::awaited, {}, [](App& app) -> Result<proxies::CacheCleanupResult> {
    QTRY(runner_ns::runner_status_snapshot(app.services().part<runner_ns::AutomationRunnerService>()));
    return prune_proxies(app);
  });
  list.add("cleanup_gemini_proxy_cache", Mode::awaited, {}, [](App& app) { return prune_proxies(app); });
  list.add("cleanup_automation_job_cache", Mode::awaited, {"jobId"},
           [](App& app, std::string job_id) { return cleanup_job_cache(app, job_id); });
}
