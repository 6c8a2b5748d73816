#pragma once
// The one Motion Array (or metadata shortening) run of a service context, a run
// slot that keeps the run in memory (run_slots::RecordSlot), and the changes the
// run loop makes to its items and log.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/run_slots/record_slot.h"
#include "runner/automation_runner/run_owner.h"
#include "lib/result.h"
#include "models/automation/motion_array_run.h"
#include "models/catalog/asset_metadata.h"

namespace quillet {
class Services;
}

namespace quillet::ai::motion_array {

inline constexpr std::string_view kMotionArrayEvent = "motionarray-keywords-event";

// A part of the service context (add_motionarray_run_slot).
class MotionArrayRunSlot : public run_slots::RecordSlot<MotionArrayRun> {
 public:
  MotionArrayRunSlot(Services& services, run_slots::RunSlots& list);
};
MotionArrayRunSlot& add_motionarray_run_slot(Services& services, run_slots::RunSlots& list);

// What the run loop knows of one file.
struct MotionArrayItemContext {
  std::string asset_id;
  std::string file_name;
  std::string title;
  std::string description;
  std::vector<std::string> candidate_keywords;
};

// A lane's view for its log lines: the run, and which web account speaks.
struct MotionArrayLaneContext {
  Services& services;
  std::string run_id;
  std::optional<std::string> account_id;
  std::unordered_map<std::string, std::string> account_labels;  // account id -> label
  std::optional<std::string> session_key = std::nullopt;  // the browser session a web lane's requests run on
};

MotionArrayRunSlot& motionarray_run_slot(Services& services);
void emit_motionarray_keywords_event(Services& services, std::string_view run_id, std::string_view kind);

// Item changes: applied only to the current run with that id and an item of that
// asset; "item_updated" is emitted for the run id whatever matched.
void mark_motionarray_item_running(Services& services, std::string_view run_id, std::string_view asset_id);
void queue_motionarray_item_proxy(Services& services, std::string_view run_id, std::string_view asset_id,
                                  std::string title, std::vector<std::string> keywords);
void mark_motionarray_item_title_retry(Services& services, std::string_view run_id, std::string_view asset_id);
void complete_motionarray_item_unchanged(Services& services, std::string_view run_id, std::string_view asset_id,
                                         std::string title, std::vector<std::string> keywords);
void complete_motionarray_item_title(Services& services, std::string_view run_id, std::string_view asset_id,
                                     std::string title, const MotionArrayItemContext& context);
void complete_motionarray_item(Services& services, std::string_view run_id, std::string_view asset_id,
                               std::string title, std::vector<std::string> final_keywords,
                               std::vector<std::string> removed_keywords, bool title_shortened, std::string note);
// The same, then one log line: "item_failed" (error) "<file>: <error>", or the step
// (info) "<file>: <message>".
void mark_motionarray_item_failed(const MotionArrayLaneContext& lane, std::string_view asset_id,
                                  std::string_view file_name, std::string_view error);
void set_motionarray_item_step(const MotionArrayLaneContext& lane, const MotionArrayItemContext& item,
                               std::string_view step, std::string_view message);

// Every item "metadata_loading"; false when the run is not the current one.
bool mark_motionarray_items_loading(Services& services, std::string_view run_id);
void add_motionarray_run_tokens(Services& services, std::string_view run_id, std::uint64_t input,
                                std::uint64_t output);

struct MotionArrayFinish {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::string state;
};
// Unfinished items end "cancelled", or "failed" with the error (else "The file was
// not processed."); the run's state follows from the done count, and is set.
std::optional<MotionArrayFinish> finish_motionarray_run_items(Services& services, std::string_view run_id,
                                                              bool cancelled,
                                                              const std::optional<std::string>& error);

// Appends one log line (cut to 2,000 characters, the log to its newest 2,000) and
// emits its kind; a line for another run is dropped. With the slot's lock broken
// the line cannot be kept, and its kind is emitted all the same.
void record_motionarray_run_event(Services& services, std::string_view run_id,
                                  const std::optional<std::string>& account, std::string_view level,
                                  std::string_view kind, std::string_view message);
void record_motionarray_lane_event(const MotionArrayLaneContext& lane, std::string_view level, std::string_view kind,
                                   std::string_view message);

// A runner line of a connector run, kept in the log of the running run it belongs to
// as "connector_<type>".
void forward_motionarray_connector_event(Services& services, std::string_view job_id, std::string_view level,
                                         std::string_view type, const std::optional<std::string>& message,
                                         const std::optional<std::string>& account);
// The connector runs of Motion Array runs as their owner hears them: each message
// of a run of the running run's id goes to forward_motionarray_connector_event;
// messages of other runs are dropped.
class MotionArrayConnectorRuns final : public runner::automation_runner::RunOwner {
 public:
  explicit MotionArrayConnectorRuns(Services& services) : services_(services) {}
  void hear_message(const runner::automation_runner::RunMessage& message) override;

 private:
  Services& services_;
};

// What a wait of the run loop ends with once the run is cancelled.
Error motionarray_cancelled_error();

// Title, description and keywords of the assets in the order of the ids: the named
// metadata set's values (drafts included), or the asset's own with its draft.
Result<std::vector<models::AssetMetadata>> load_motionarray_source_metadata(Services& services,
                                                                            std::string_view source_set,
                                                                            const std::vector<std::string>& asset_ids);

}  // namespace quillet::ai::motion_array
