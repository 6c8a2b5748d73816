#include "runner/automation_runner/run_owner.h"

#include "lib/errors.h"

namespace quillet::runner::automation_runner {

const std::vector<std::string_view>& cancellable_job_states() {
  static const std::vector<std::string_view> states{"starting", "running", "waiting_for_user"};
  return states;
}

void RunOwner::record_message(const AutomationRunnerStatus&, std::string_view, const json::Value&) {}

void RunOwner::hear_message(const RunMessage&) {}

Result<std::string> RunOwner::commit_item(const json::Value&) {
  return fail_code_only(err::destinationResultInvalid);
}

bool RunOwner::finish(AutomationRunnerStatus&) { return false; }

}  // namespace quillet::runner::automation_runner
