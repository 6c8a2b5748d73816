#include "ai/motion_array/run_store.h"

#include <algorithm>
#include <utility>

#include "ai/keyword_sources/run_log.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "services/services.h"

namespace quillet::ai::motion_array {

namespace {

std::string now_text(Services& services) { return motionarray_run_slot(services).now_text(); }

template <class Change>
bool with_run(Services& services, std::string_view run_id, Change&& change) {
  return motionarray_run_slot(services).with_run(run_id, std::forward<Change>(change));
}

template <class Change>
void update_item(Services& services, std::string_view run_id, std::string_view asset_id, Change&& change) {
  motionarray_run_slot(services).update_item(run_id, asset_id, std::forward<Change>(change));
}

std::optional<std::string> lane_account(const MotionArrayLaneContext& lane) {
  if (!lane.account_id) return std::nullopt;
  const auto found = lane.account_labels.find(*lane.account_id);
  if (found == lane.account_labels.end()) return std::nullopt;
  return found->second;
}

}  // namespace

MotionArrayRunSlot::MotionArrayRunSlot(Services& services, run_slots::RunSlots& list)
    : RecordSlot(services, list, "motionarray-run", kMotionArrayEvent) {}

MotionArrayRunSlot& add_motionarray_run_slot(Services& services, run_slots::RunSlots& list) {
  return services.add_part<MotionArrayRunSlot>(services, list);
}

MotionArrayRunSlot& motionarray_run_slot(Services& services) { return services.part<MotionArrayRunSlot>(); }

void emit_motionarray_keywords_event(Services& services, std::string_view run_id, std::string_view kind) {
  motionarray_run_slot(services).emit(run_id, kind);
}

void mark_motionarray_item_running(Services& services, std::string_view run_id, std::string_view asset_id) {
  update_item(services, run_id, asset_id, [](MotionArrayRunItem& item) { item.state = "running"; });
}

void queue_motionarray_item_proxy(Services& services, std::string_view run_id, std::string_view asset_id,
                                  std::string title, std::vector<std::string> keywords) {
  update_item(services, run_id, asset_id, [&](MotionArrayRunItem& item) {
    item.before_title = std::move(title);
    item.before_keywords = std::move(keywords);
    item.state = "proxy_queued";
  });
}

void mark_motionarray_item_title_retry(Services& services, std::string_view run_id, std::string_view asset_id) {
  update_item(services, run_id, asset_id, [](MotionArrayRunItem& item) { item.state = "title_retry"; });
}

void complete_motionarray_item_unchanged(Services& services, std::string_view run_id, std::string_view asset_id,
                                         std::string title, std::vector<std::string> keywords) {
  update_item(services, run_id, asset_id, [&](MotionArrayRunItem& item) {
    item.final_title = std::move(title);
    item.final_keywords = std::move(keywords);
    item.state = "done";
  });
}

void complete_motionarray_item_title(Services& services, std::string_view run_id, std::string_view asset_id,
                                     std::string title, const MotionArrayItemContext& context) {
  update_item(services, run_id, asset_id, [&](MotionArrayRunItem& item) {
    item.title_shortened = title != context.title;
    item.final_title = std::move(title);
    item.final_keywords = context.candidate_keywords;
    item.state = "done";
  });
}

void complete_motionarray_item(Services& services, std::string_view run_id, std::string_view asset_id,
                               std::string title, std::vector<std::string> final_keywords,
                               std::vector<std::string> removed_keywords, bool title_shortened, std::string note) {
  update_item(services, run_id, asset_id, [&](MotionArrayRunItem& item) {
    item.final_title = std::move(title);
    item.final_keywords = std::move(final_keywords);
    item.removed_keywords = std::move(removed_keywords);
    item.title_shortened = title_shortened;
    item.note = std::move(note);
    item.state = "done";
  });
}

void mark_motionarray_item_failed(const MotionArrayLaneContext& lane, std::string_view asset_id,
                                  std::string_view file_name, std::string_view error) {
  update_item(lane.services, lane.run_id, asset_id, [&](MotionArrayRunItem& item) {
    item.state = "failed";
    item.error = std::string(error);
  });
  record_motionarray_lane_event(lane, "error", "item_failed", std::string(file_name) + ": " + std::string(error));
}

void set_motionarray_item_step(const MotionArrayLaneContext& lane, const MotionArrayItemContext& context,
                               std::string_view step, std::string_view message) {
  update_item(lane.services, lane.run_id, context.asset_id,
              [&](MotionArrayRunItem& item) { item.state = std::string(step); });
  record_motionarray_lane_event(lane, "info", step, context.file_name + ": " + std::string(message));
}

bool mark_motionarray_items_loading(Services& services, std::string_view run_id) {
  return with_run(services, run_id, [&](MotionArrayRun& run) {
    for (MotionArrayRunItem& item : run.items) item.state = "metadata_loading";
    run.updated_at_utc = now_text(services);
  });
}

void add_motionarray_run_tokens(Services& services, std::string_view run_id, std::uint64_t input,
                                std::uint64_t output) {
  with_run(services, run_id, [&](MotionArrayRun& run) {
    run.input_tokens = keyword_sources::saturating_add(run.input_tokens, input);
    run.output_tokens = keyword_sources::saturating_add(run.output_tokens, output);
    run.updated_at_utc = now_text(services);
  });
}

std::optional<MotionArrayFinish> finish_motionarray_run_items(Services& services, std::string_view run_id,
                                                              bool cancelled,
                                                              const std::optional<std::string>& error) {
  std::optional<MotionArrayFinish> finish;
  with_run(services, run_id, [&](MotionArrayRun& run) {
    const keyword_sources::RunItemsClosed closed =
        keyword_sources::close_run_items(run, cancelled, error, [](const MotionArrayRunItem&) {});
    run.state = closed.state;
    run.updated_at_utc = now_text(services);
    finish = MotionArrayFinish{closed.done, closed.failed, closed.state};
  });
  return finish;
}

void record_motionarray_run_event(Services& services, std::string_view run_id,
                                  const std::optional<std::string>& account, std::string_view level,
                                  std::string_view kind, std::string_view message) {
  motionarray_run_slot(services).record_event(run_id, account, level, kind, message);
}

void record_motionarray_lane_event(const MotionArrayLaneContext& lane, std::string_view level, std::string_view kind,
                                   std::string_view message) {
  record_motionarray_run_event(lane.services, lane.run_id, lane_account(lane), level, kind, message);
}

void forward_motionarray_connector_event(Services& services, std::string_view job_id, std::string_view level,
                                         std::string_view type, const std::optional<std::string>& message,
                                         const std::optional<std::string>& account) {
  if (!message) return;
  const std::string text = trim_unicode_whitespace(*message);
  if (text.empty()) return;
  {
    MotionArrayRunSlot& slot = motionarray_run_slot(services);
    auto guard = slot.lock();
    if (!guard || !slot.holds(*guard, job_id)) return;
  }
  const std::string_view kept = level == "error" || level == "warning" ? level : std::string_view("info");
  record_motionarray_run_event(services, job_id, account, kept, "connector_" + std::string(type), text);
}

void MotionArrayConnectorRuns::hear_message(const runner::automation_runner::RunMessage& message) {
  forward_motionarray_connector_event(services_, message.job_id, message.level, message.type, message.text,
                                      message.lane_label);
}

Error motionarray_cancelled_error() { return fail_code_only(err::automationPreparationCancelled); }

Result<std::vector<models::AssetMetadata>> load_motionarray_source_metadata(Services& services,
                                                                            std::string_view source_set,
                                                                            const std::vector<std::string>& asset_ids) {
  if (source_set.empty()) return db::load_effective_metadata_many(services.catalog(), asset_ids);
  const std::vector<models::MetadataSetDraft> sets =
      QTRY(db::load_effective_metadata_sets(services.catalog(), asset_ids, source_set, true));
  std::vector<models::AssetMetadata> out;
  out.reserve(sets.size());
  for (const models::MetadataSetDraft& set : sets)
    out.push_back(models::AssetMetadata{set.asset_id, set.title.value, set.description.value, set.keywords.value});
  return out;
}

}  // namespace quillet::ai::motion_array
