// Validation of a metadata job's connector answer, on demand (the runner validates
// on its own when a run ends).

#include <string>

#include "runner/automation_result/validation.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace automation_result = quillet::runner::automation_result;

QUILLET_COMMANDS(automation_validation) {
  list.add("validate_automation_job", Mode::blocking, {"jobId"}, [](App& app, std::string job_id) {
    return automation_result::validate_job_results(app.services().catalog(), app.services().profile(), job_id);
  });
}
