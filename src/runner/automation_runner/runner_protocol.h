#pragma once
// The host side of the line conversation with a connector: each message of a
// running process moves its status and, through the run's owner, its job rows, is
// answered when it is a request, and is forwarded to the front end.

#include <optional>
#include <string>
#include <string_view>

#include "lib/json/value.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// The first line of a connector's text, trimmed, at most 1,000 characters.
std::string clip_connector_text(std::string_view text);

// "requestId" as received when it is a UUID text; none otherwise, and such a
// request gets no answer since there is nothing to answer to.
std::optional<std::string> protocol_request_id(const json::Value& message);
// The answers to a request, members in the order the connector's runtime expects:
// "type", "requestId", "ok", then "result" or the clipped "error".
json::Value protocol_success(std::string_view type, const std::string& request_id, json::Value result);
json::Value protocol_failure(std::string_view type, const std::string& request_id, std::string_view error);

// One message of the process with the key; dropped once the process has ended.
// Called by both readers and by the host-transfer uploads of the run, possibly
// at the same time.
void run_connector_protocol(AutomationRunnerService& runner, const std::string& key, json::Value message);

}  // namespace quillet::runner::automation_runner
