#pragma once
// The host side of the line conversation with a connector: each message of a
// running process moves its status and its job rows, is answered when it is a
// request, and is forwarded to the front end.

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace quillet::ai::automation_runner {

class AutomationRunnerService;

// The first line of a connector's text, trimmed, at most 1,000 characters.
std::string clip_connector_text(std::string_view text);
// The item state a delivery message puts its item in; none for other types.
std::optional<std::string> item_state_for_event(std::string_view type);
// "uploadId" when it is a text of 1 to 100 bytes.
std::optional<std::string> event_upload_id(const json::Value& message);

// One message of the process with the key; dropped once the process has ended.
// Called by both readers and by the host-transfer uploads of the run, possibly
// at the same time.
void run_connector_protocol(AutomationRunnerService& runner, const std::string& key, json::Value message);

}  // namespace quillet::ai::automation_runner
