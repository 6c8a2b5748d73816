#pragma once
// The events of an AI metadata run: kept with the job (its newest 2,000) and sent
// to the front end as "gemini-run-event". Connector messages of a browser run and
// the run's own steps both come through here.

#include <optional>
#include <string_view>

#include "lib/json/value.h"

namespace quillet {
class Services;
}

namespace quillet::runner::automation_runner {

inline constexpr std::string_view kGeminiRunEvent = "gemini-run-event";

// Stores and emits {jobId, level, type, message, details}; neither failure is
// reported: a lost event must not stop the run.
void emit_gemini_run_event(Services& services, std::string_view job_id, std::string_view level,
                           std::string_view type, std::string_view message,
                           const std::optional<json::Value>& details);

}  // namespace quillet::runner::automation_runner
