// Automation jobs for connectors as the front end makes them: creating a job from a
// selection (its inputs are then prepared in the background) and cancelling that
// preparation.

#include <string>
#include <vector>

#include "ai/automation_jobs/job_creation.h"
#include "ai/automation_jobs/preparation.h"
#include "ai/automation_jobs/selection_lookup.h"
#include "lib/errors.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace jobs = quillet::ai::automation_jobs;

namespace {

Result<quillet::AutomationJob> create_automation_job(App& app, const jobs::AutomationJobRequest& request) {
  if (request.batch_size == 0 || request.batch_size > 10)
    return quillet::fail_bare(quillet::err::automation_batch_size_must_be_1_to_10);
  if (request.asset_ids.size() < request.batch_size)
    return quillet::fail_bare(quillet::err::automation_not_enough_selected_assets);
  // Ids after the first batch take no part in the job.
  const std::vector<std::string> first(request.asset_ids.begin(),
                                       request.asset_ids.begin() + static_cast<std::ptrdiff_t>(request.batch_size));
  quillet::Services& services = app.services();
  const std::vector<quillet::models::Asset> assets =
      QTRY(quillet::ai::automation_jobs::look_up_selection(services, first));
  return jobs::create_and_prepare_automation_job(services, request, assets);
}

}  // namespace

QUILLET_COMMANDS(automation_jobs) {
  list.add("create_automation_job", Mode::awaited, {"request"},
           [](App& app, jobs::AutomationJobRequest request) { return create_automation_job(app, request); });
  list.add("cancel_automation_preparation", Mode::awaited, {"jobId"}, [](App& app, std::string job_id) {
    return jobs::request_preparation_cancel(app.services(), job_id);
  });
}
