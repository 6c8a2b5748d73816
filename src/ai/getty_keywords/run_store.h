#pragma once
// The one Getty keyword run of a service context, a run slot that keeps the run in
// memory (run_slots::RecordSlot): the changes the run loop makes to its items and
// log, and the connector's item lines.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/getty_keywords/source_item.h"
#include "ai/run_slots/record_slot.h"
#include "runner/automation_runner/run_owner.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/automation/getty_keyword_run.h"
#include "models/automation/resolved_connector.h"

namespace quillet {
class Services;
}

namespace quillet::ai::getty_keywords {

inline constexpr std::string_view kGettyKeywordsEvent = "getty-keywords-event";

// A part of the service context (add_getty_run_slot).
class GettyKeywordRunSlot : public run_slots::RecordSlot<GettyKeywordRun> {
 public:
  GettyKeywordRunSlot(Services& services, run_slots::RunSlots& list);
};
GettyKeywordRunSlot& add_getty_run_slot(Services& services, run_slots::RunSlots& list);

// The run loop's view for its log lines: the run and the labels of the web accounts.
struct GettyLaneContext {
  Services& services;
  std::string run_id;
  std::unordered_map<std::string, std::string> account_labels;  // account id -> label
};

// An item the run's end changed, for its closing event.
struct GettyClosedItem {
  std::string file_name;
  std::string state;
  std::optional<std::string> error;
};

GettyKeywordRunSlot& getty_run_slot(Services& services);

// Item changes: applied only to the current run with that id and an item of that
// asset; "item_updated" is emitted for the run id whatever matched.
void mark_getty_item_preparing(Services& services, std::string_view run_id, std::string_view asset_id);
void set_getty_item_source_metadata(Services& services, std::string_view run_id, std::string_view asset_id,
                                    std::string title, std::vector<std::string> keywords);
void mark_getty_item_source_queued(Services& services, std::string_view run_id, std::string_view asset_id);
// "source_queued" when the connector reports its items, else "collecting".
void queue_getty_item_source(Services& services, std::string_view run_id, std::string_view asset_id,
                             const models::ResolvedConnector& source);
void mark_getty_item_proxy_queued(Services& services, std::string_view run_id, std::string_view asset_id);
void mark_getty_item_proxy_preparing(Services& services, std::string_view run_id, std::string_view asset_id);
void mark_getty_item_ai_queued(Services& services, std::string_view run_id, std::string_view asset_id);
void mark_getty_item_selecting(Services& services, std::string_view run_id, std::string_view asset_id);
void mark_getty_item_finalizing(Services& services, std::string_view run_id, std::string_view asset_id,
                                const std::vector<std::string>& valid, const std::vector<std::string>& selected,
                                const std::vector<std::string>& suggestions, const std::vector<std::string>& candidates);
void complete_getty_item(Services& services, std::string_view run_id, std::string_view asset_id,
                         std::vector<std::string> final_keywords, std::vector<std::string> removed_keywords);
// The same, then one log line.
void mark_getty_item_failed(const GettyLaneContext& lane, const std::optional<std::string>& account,
                            std::string_view asset_id, std::string_view file_name, std::string_view error);
void mark_getty_item_source_ready(const GettyLaneContext& lane, std::string_view asset_id, std::string_view file_name,
                                  const Candidates& candidates, bool from_cache);

void set_getty_run_state(Services& services, std::string_view run_id, std::string_view state);
bool add_getty_run_tokens(Services& services, std::string_view run_id, std::uint64_t input, std::uint64_t output);
struct GettyFinish {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
};
// Unfinished items end "cancelled", or "failed" with the error (else "The file was
// not processed."), each listed in `closed`; the run's state follows.
std::optional<GettyFinish> finish_getty_run_items(Services& services, std::string_view run_id, bool cancelled,
                                                  const std::optional<std::string>& error,
                                                  std::vector<GettyClosedItem>& closed);

// Appends one log line and emits its kind; a line for another run is dropped. With
// the slot's lock broken the line cannot be kept, and its kind is emitted all the same.
void record_getty_run_event(Services& services, std::string_view run_id, const std::optional<std::string>& account,
                            std::string_view level, std::string_view kind, std::string_view message);
void record_getty_lane_event(const GettyLaneContext& lane, const std::optional<std::string>& account,
                             std::string_view level, std::string_view kind, std::string_view message);

// A connector line of the running run; with `item_events` (a keyword_candidates
// run) the "keyword_item_*" lines also move the item their token "K<n>" names.
void forward_getty_connector_event(Services& services, std::string_view run_id, const json::Value& line,
                                   const std::optional<std::string>& account, bool item_events);
// The connector runs of Getty runs as their owner hears them: each message of a
// run of the running run's id goes to forward_getty_connector_event, the items of
// a keyword_candidates run moved by it; messages of other runs are dropped.
class GettyConnectorRuns final : public runner::automation_runner::RunOwner {
 public:
  explicit GettyConnectorRuns(Services& services) : services_(services) {}
  void hear_message(const runner::automation_runner::RunMessage& message) override;

 private:
  Services& services_;
};
// "K1" names the first item; anything else, or a number beyond the items, none.
std::optional<std::size_t> item_index_from_token(std::string_view type, const json::Value& line,
                                                 std::size_t item_count);

Error getty_cancelled_error();

}  // namespace quillet::ai::getty_keywords
