#pragma once
// The one way a classification's media work runs: its proxies, contact sheets and
// the media parts a local server is sent, each step a job on the blocking pool.
// Nothing but the program's exit cancels a classification, and a tool the exit
// kills fails as a broken medium would (a probe without a duration, a frame that
// never came); so once the program is leaving, whichever step failed and however,
// the step answers the exit's cancel error.

#include <functional>
#include <string>
#include <utility>

#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "lib/result.h"
#include "services/services.h"

namespace quillet::ai::classification {

template <class T>
Result<T> run_classification_media_step(Services& services, std::function<Result<T>()> step,
                                        const std::string& task_name) {
  Result<T> outcome = run_and_wait<T>(services.blocking_pool(), std::move(step), task_name);
  if (!outcome && services.exit_token().stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  return outcome;
}

}  // namespace quillet::ai::classification
