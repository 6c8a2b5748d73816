#include "ai/getty_keywords/run_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ai/getty_keywords/candidate_documents.h"
#include "ai/getty_keywords/selection_lists.h"
#include "ai/keyword_sources/run_log.h"
#include "connectors/registry.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

namespace {

constexpr std::string_view kItemProgressCapability = "keyword-item-progress-v1";

template <class Change>
bool with_run(Services& services, std::string_view run_id, Change&& change) {
  return getty_run_slot(services).with_run(run_id, std::forward<Change>(change));
}

template <class Change>
void update_item(Services& services, std::string_view run_id, std::string_view asset_id, Change&& change) {
  getty_run_slot(services).update_item(run_id, asset_id, std::forward<Change>(change));
}

void set_item_state(Services& services, std::string_view run_id, std::string_view asset_id, std::string_view state) {
  update_item(services, run_id, asset_id, [&](GettyKeywordRunItem& item) { item.state = std::string(state); });
}

std::optional<std::string> label_of(const GettyLaneContext& lane, const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  const auto found = lane.account_labels.find(*account);
  if (found == lane.account_labels.end()) return std::nullopt;
  return found->second;
}

std::string now_text(Services& services) { return getty_run_slot(services).now_text(); }

}  // namespace

GettyKeywordRunSlot::GettyKeywordRunSlot(Services& services, run_slots::RunSlots& list)
    : RecordSlot(services, list, "getty-keyword-run", kGettyKeywordsEvent) {}

GettyKeywordRunSlot& add_getty_run_slot(Services& services, run_slots::RunSlots& list) {
  return services.add_part<GettyKeywordRunSlot>(services, list);
}

GettyKeywordRunSlot& getty_run_slot(Services& services) { return services.part<GettyKeywordRunSlot>(); }

void mark_getty_item_preparing(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "preparing");
}
void set_getty_item_source_metadata(Services& services, std::string_view run_id, std::string_view asset_id,
                                    std::string title, std::vector<std::string> keywords) {
  update_item(services, run_id, asset_id, [&](GettyKeywordRunItem& item) {
    item.title = std::move(title);
    item.before_keywords = std::move(keywords);
  });
}
void mark_getty_item_source_queued(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "source_queued");
}
void queue_getty_item_source(Services& s, std::string_view run, std::string_view asset,
                             const models::ResolvedConnector& source) {
  set_item_state(s, run, asset,
                 connectors::manifest_has_capability(source, kItemProgressCapability) ? "source_queued" : "collecting");
}
void mark_getty_item_proxy_queued(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "proxy_queued");
}
void mark_getty_item_proxy_preparing(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "proxy_preparing");
}
void mark_getty_item_ai_queued(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "ai_queued");
}
void mark_getty_item_selecting(Services& s, std::string_view run, std::string_view asset) {
  set_item_state(s, run, asset, "selecting");
}

void mark_getty_item_finalizing(Services& services, std::string_view run_id, std::string_view asset_id,
                                const std::vector<std::string>& valid, const std::vector<std::string>& selected,
                                const std::vector<std::string>& suggestions,
                                const std::vector<std::string>& candidates) {
  update_item(services, run_id, asset_id, [&](GettyKeywordRunItem& item) {
    item.valid_keywords = valid;
    item.selected_keywords = selected;
    item.keywords2_count = suggestions.size();
    item.candidate_count = candidates.size();
    item.state = "finalizing";
  });
}

void complete_getty_item(Services& services, std::string_view run_id, std::string_view asset_id,
                         std::vector<std::string> final_keywords, std::vector<std::string> removed_keywords) {
  update_item(services, run_id, asset_id, [&](GettyKeywordRunItem& item) {
    item.final_keywords = std::move(final_keywords);
    item.removed_keywords = std::move(removed_keywords);
    item.note.clear();
    item.state = "done";
  });
}

void mark_getty_item_failed(const GettyLaneContext& lane, const std::optional<std::string>& account,
                            std::string_view asset_id, std::string_view file_name, std::string_view error) {
  update_item(lane.services, lane.run_id, asset_id, [&](GettyKeywordRunItem& item) {
    item.state = "failed";
    item.error = std::string(error);
  });
  record_getty_lane_event(lane, account, "error", "item_failed", fmt::format("{}: {}", file_name, error));
}

void mark_getty_item_source_ready(const GettyLaneContext& lane, std::string_view asset_id, std::string_view file_name,
                                  const Candidates& candidates, bool from_cache) {
  update_item(lane.services, lane.run_id, asset_id, [&](GettyKeywordRunItem& item) {
    item.state = "source_ready";
    item.keywords1_count = candidates.keywords_1.size();
    item.keywords2_count = suggestions_excluding(candidates.keywords_2, candidates.keywords_1).size();
    item.heading_count = candidates.right_column.size();
  });
  record_getty_run_event(lane.services, lane.run_id, std::nullopt, "info",
                         from_cache ? "source_cache_hit" : "source_ready",
                         fmt::format("{}: ZuvuRove candidates {} ({} valid, {} suggested, {} headings).", file_name,
                                     from_cache ? "reused from temporary cache" : "collected",
                                     candidates.keywords_1.size(), candidates.keywords_2.size(),
                                     candidates.right_column.size()));
}

void set_getty_run_state(Services& services, std::string_view run_id, std::string_view state) {
  with_run(services, run_id, [&](GettyKeywordRun& run) {
    run.state = std::string(state);
    run.updated_at_utc = now_text(services);
  });
  getty_run_slot(services).emit(run_id, "state");
}

bool add_getty_run_tokens(Services& services, std::string_view run_id, std::uint64_t input, std::uint64_t output) {
  return with_run(services, run_id, [&](GettyKeywordRun& run) {
    run.input_tokens = keyword_sources::saturating_add(run.input_tokens, input);
    run.output_tokens = keyword_sources::saturating_add(run.output_tokens, output);
    run.updated_at_utc = now_text(services);
  });
}

std::optional<GettyFinish> finish_getty_run_items(Services& services, std::string_view run_id, bool cancelled,
                                                  const std::optional<std::string>& error,
                                                  std::vector<GettyClosedItem>& closed) {
  std::optional<GettyFinish> finish;
  with_run(services, run_id, [&](GettyKeywordRun& run) {
    const keyword_sources::RunItemsClosed ended =
        keyword_sources::close_run_items(run, cancelled, error, [&](const GettyKeywordRunItem& item) {
          closed.push_back(GettyClosedItem{item.file_name, item.state, item.error});
        });
    run.state = ended.state;
    run.updated_at_utc = now_text(services);
    finish = GettyFinish{ended.done, ended.failed};
  });
  return finish;
}

void record_getty_run_event(Services& services, std::string_view run_id, const std::optional<std::string>& account,
                            std::string_view level, std::string_view kind, std::string_view message) {
  getty_run_slot(services).record_event(run_id, account, level, kind, message);
}

void record_getty_lane_event(const GettyLaneContext& lane, const std::optional<std::string>& account,
                             std::string_view level, std::string_view kind, std::string_view message) {
  record_getty_run_event(lane.services, lane.run_id, label_of(lane, account), level, kind, message);
}

std::optional<std::size_t> item_index_from_token(std::string_view type, const json::Value& line,
                                                 std::size_t item_count) {
  if (type != "keyword_item_started" && type != "keyword_item_completed" && type != "keyword_item_failed")
    return std::nullopt;
  const json::Value* token = line.find("token");
  const std::string* text = token ? token->if_string() : nullptr;
  if (!text || text->size() < 2 || text->size() > 7 || (*text)[0] != 'K') return std::nullopt;
  std::size_t n = 0;
  for (char c : std::string_view(*text).substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0 || n > item_count) return std::nullopt;
  return n - 1;
}

void forward_getty_connector_event(Services& services, std::string_view run_id, const json::Value& line,
                                   const std::optional<std::string>& account, bool item_events) {
  const json::Value* type_value = line.find("type");
  const std::string type =
      type_value && type_value->is_string() ? type_value->as_string() : std::string("connector_event");
  const json::Value* message_value = line.find("message");
  std::string message =
      message_value && message_value->is_string() ? trim_unicode_whitespace(message_value->as_string()) : "";
  if (message.empty()) message = type;
  {
    GettyKeywordRunSlot& slot = getty_run_slot(services);
    auto guard = slot.lock();
    if (!guard || !slot.holds(*guard, run_id)) return;
  }
  const json::Value* level_value = line.find("level");
  const std::string* level_text = level_value ? level_value->if_string() : nullptr;
  const std::string_view level =
      level_text && (*level_text == "warning" || *level_text == "error") ? std::string_view(*level_text) : "info";

  std::optional<std::string> label;
  if (item_events) {
    with_run(services, run_id, [&](GettyKeywordRun& run) {
      const auto index = item_index_from_token(type, line, run.items.size());
      if (!index) return;
      GettyKeywordRunItem& item = run.items[*index];
      label = item.file_name;
      if (item.state == "collecting" || item.state == "source_queued") {
        if (type == "keyword_item_completed") {
          item.state = "source_ready";
        } else if (type == "keyword_item_started") {
          item.state = "collecting";
        } else {
          item.state = "failed";
          item.error = clean_failure_text(line.find("error"));
        }
      }
      run.updated_at_utc = now_text(services);
    });
  }
  record_getty_run_event(services, run_id, account, level, "connector_" + type,
                         label ? fmt::format("{}: {}", *label, message) : message);
}

void GettyConnectorRuns::hear_message(const runner::automation_runner::RunMessage& message) {
  forward_getty_connector_event(services_, message.job_id, message.message, message.lane_label,
                                message.mode == runner::automation_runner::RunMode::keyword_candidates);
}

Error getty_cancelled_error() { return fail_code_only(err::automationPreparationCancelled); }

}  // namespace quillet::ai::getty_keywords
