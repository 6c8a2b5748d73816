// Automation jobs for connectors as the front end makes them: creating a job from a
// selection (its inputs are then prepared in the background), cancelling that
// preparation, and removing one job's input folder.

#include <string>
#include <vector>

#include "ai/automation_jobs/cache.h"
#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/preparation.h"
#include "ai/automation_jobs/selection_lookup.h"
#include "ai/automation_runner/runner_service.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace jobs = quillet::ai::automation_jobs;
namespace runner_ns = quillet::ai::automation_runner;

namespace {

// The connector version of jobs whose inputs live in the shared proxy cache.
constexpr std::string_view kSharedCacheConnectorVersion = "builtin-v2";

Result<quillet::AutomationJob> create_automation_job(App& app, const jobs::AutomationJobRequest& request) {
  if (request.batch_size == 0 || request.batch_size > 10) return quillet::fail("automation.batch_size_must_be_1_to_10");
  if (request.asset_ids.size() < request.batch_size) return quillet::fail("automation.not_enough_selected_assets");
  // Ids after the first batch take no part in the job.
  const std::vector<std::string> first(request.asset_ids.begin(),
                                       request.asset_ids.begin() + static_cast<std::ptrdiff_t>(request.batch_size));
  quillet::Services& services = app.services();
  const std::vector<quillet::models::Asset> assets =
      QTRY(quillet::ai::automation_jobs::look_up_selection(services, first));
  return jobs::create_and_prepare_automation_job(services, request, assets);
}

Result<jobs::CacheCleanupResult> cleanup_job_cache(App& app, const std::string& job_id) {
  quillet::Services& services = app.services();
  const quillet::AutomationRunnerStatus status =
      QTRY(runner_ns::runner_status_snapshot(services.part<runner_ns::AutomationRunnerService>()));
  if (status.active && status.job_id == job_id)
    return quillet::Error{quillet::coded_error_code_only(quillet::err::automationCacheActive)};
  return quillet::run_and_wait<jobs::CacheCleanupResult>(
      services.blocking_pool(),
      [&services, &job_id]() -> Result<jobs::CacheCleanupResult> {
        const quillet::AutomationJob job = QTRY(quillet::db::require_automation_job(services.catalog(), job_id));
        if (job.connector_version == kSharedCacheConnectorVersion)
          return quillet::fail("automation.shared_cache_requires_global_cleanup");
        return jobs::remove_job_cache(services, job_id);
      },
      "cleanup_automation_job_cache");
}

}  // namespace

QUILLET_COMMANDS(automation_jobs) {
  list.add("create_automation_job", Mode::awaited, {"request"},
           [](App& app, jobs::AutomationJobRequest request) { return create_automation_job(app, request); });
  list.add("cancel_automation_preparation", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) {
    return jobs::request_preparation_cancel(app.services(), job_id);
  });
  list.add("cleanup_automation_job_cache", Mode::awaited, {"jobId"},
           [](App& app, std::string job_id) { return cleanup_job_cache(app, job_id); });
}
