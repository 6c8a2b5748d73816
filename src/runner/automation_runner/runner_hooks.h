#pragma once
// What the runner reaches of the subsystems above it: the delivery side (receipts,
// results, the checks of a delivery job) and the keyword sources. The program's
// set-up fills them in; until a subsystem does, its hooks answer with a clear
// refusal or do nothing, and tests put fakes in their place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/destination/destination_jobs.h"

namespace quillet::runner::automation_runner {

// What applying a delivery run's result file gave: the job's new state and message
// and the item rows as they now stand.
struct DestinationResultOutcome {
  std::string state;
  std::optional<std::string> message;
  std::vector<models::DestinationJobItem> items;
};

// The delivery job's per-item lookup, built when its run starts and handed back to
// the delivery side's telemetry when it ends; only the delivery side reads it.
using DestinationItemLookup = std::shared_ptr<const void>;

struct DeliveryHooks {
  // Writes one committed item's receipt durably and applies it; the item's asset id.
  std::function<Result<std::string>(const std::string& job_id, const json::Value& item)> receipt_apply;
  // Applies the job's receipts still marked pending; the outcome is not read.
  std::function<void(const std::string& job_id)> reapply_destination_receipt;
  std::function<Result<DestinationResultOutcome>(const std::string& job_id)> apply_destination_result;
  // Never fails: an unknown job gives an empty lookup.
  std::function<DestinationItemLookup(const std::string& job_id)> load_destination_job_for_run;
  std::function<void(const DestinationResultOutcome& outcome, const DestinationItemLookup& items)>
      report_destination_job_telemetry;
  // The host-transfer profile the job's run may use, or none.
  std::function<Result<std::optional<std::string>>(const models::DestinationJob& job)> check_destination_connector;
  std::function<Status(const models::DestinationJob& job)> check_destination_job_runnable;
};

struct KeywordHooks {
  // Every job id reaches both; each decides whether the id is one of its runs.
  std::function<void(const std::string& job_id, const json::Value& message,
                     const std::optional<std::string>& lane_label, bool keyword_run)>
      parse_connector_event;
  std::function<void(const std::string& job_id, std::string_view level, std::string_view type,
                     const std::optional<std::string>& text, const std::optional<std::string>& lane_label)>
      forward_motionarray_connector_event;
};

struct RunnerHooks {
  DeliveryHooks delivery;
  KeywordHooks keywords;
};

// Every missing hook filled with its stand-in: delivery requests are refused with
// "quillet:destinationResultInvalid" (results) or "quillet:destinationTransferNotConfigured"
// (checks), the lookups are empty and the keyword consumers do nothing.
RunnerHooks complete_runner_hooks(RunnerHooks hooks);

}  // namespace quillet::runner::automation_runner
