#include "runner/automation_runner/run_events.h"

#include "db/automation_v2/automation_events.h"
#include "lib/json/write.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

void emit_gemini_run_event(Services& services, std::string_view job_id, std::string_view level,
                           std::string_view type, std::string_view message,
                           const std::optional<json::Value>& details) {
  static_cast<void>(db::append_automation_event(services.catalog(), job_id, level, type, message, details));
  const json::Value payload = json::Object{{"jobId", json::Value(job_id)},
                                           {"level", json::Value(level)},
                                           {"type", json::Value(type)},
                                           {"message", json::Value(message)},
                                           {"details", details.value_or(json::Value())}};
  services.events().emit(kGeminiRunEvent, json::write_compact(payload));
}

}  // namespace quillet::runner::automation_runner
