#pragma once
// A run slot whose run lives in memory only (the Getty and the Motion Array
// keyword runs): the run's record with its items and the log of its events behind
// the slot's lock, and the front-end event that tells that something changed. A
// finished run stays readable until the next one replaces it; nothing of it is
// stored. The log keeps the newest 2,000 events, each message cut to 2,000
// characters.
//
// `Run` has `id`, `items` (each with `asset_id`), `events` (KeywordRunEvent) and
// `updated_at_utc`.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "ai/run_slots/run_slot.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "models/automation/keyword_run_event.h"
#include "services/services.h"

namespace quillet::ai::run_slots {

inline constexpr std::size_t kRunEventCap = 2000;
inline constexpr std::size_t kEventMessageChars = 2000;

// What a start that cannot take the slot answers.
struct StartRefusals {
  Error busy;    // a run holds the slot, or the slot stops
  Error broken;  // the slot's lock broke
};

template <class Run>
class RecordSlot : public RunSlot {
 public:
  RecordSlot(Services& services, RunSlots& list, std::string task_name, std::string_view event)
      : RunSlot(services, list, std::move(task_name)), event_(event) {}
  // The run's task may use the record: it ends first.
  ~RecordSlot() { stop(); }

  // With the lock held: the record, none before the first run.
  std::optional<Run>& record(const Guard&) { return run_; }
  const std::optional<Run>& record(const Guard&) const { return run_; }

  // Takes the slot for a new run: its record replaces the last one and its log
  // starts empty. Nothing while a run holds the slot or once it stops.
  std::optional<RunClaim> open(const Guard& guard, Run run) {
    std::optional<RunClaim> claim = this->claim(guard, run.id);
    if (!claim) return std::nullopt;
    run_ = std::move(run);
    last_event_id_ = 0;
    return claim;
  }

  // Opens the slot for `run`, logs `created` as its "run_created" line and works
  // the run with `work` (given the run's cancel) on the slot's task; once `work`
  // has returned the slot lets the run go and "finished" is announced. The run as
  // it stands after the start; `gone` when it cannot be read back.
  Result<Run> start(Run run, const StartRefusals& refused, std::string_view created,
                    std::function<void(std::stop_token)> work, const Error& gone) {
    const std::string run_id = run.id;
    std::optional<RunClaim> claim;
    {
      auto guard = lock();
      if (!guard) return refused.broken;
      claim = open(*guard, std::move(run));
      if (!claim) return refused.busy;
    }
    record_event(run_id, std::nullopt, "info", "run_created", created);
    const std::stop_token cancel = claim->cancel.get_token();
    launch(
        std::move(*claim), [work = std::move(work), cancel] { work(cancel); },
        [this, run_id] { emit(run_id, "finished"); });
    std::optional<Run> current = copy();
    if (!current) return gone;
    return std::move(*current);
  }

  // A copy of the record; none before the first run or once the lock broke.
  std::optional<Run> copy() {
    auto guard = lock();
    if (!guard) return std::nullopt;
    return run_;
  }

  // Trips the running run's cancel and answers its record as it was then: once the
  // cancel is set the run may finish at any moment. `not_running` for any other
  // run id, and with the lock broken.
  Result<Run> cancel(std::string_view run_id, const Error& not_running) {
    std::optional<std::stop_source> cancel;
    Run current;
    {
      auto guard = lock();
      if (!guard || !run_ || run_->id != run_id) return not_running;
      cancel = cancel_of(*guard, run_id);
      if (!cancel) return not_running;
      current = *run_;
    }
    cancel->request_stop();
    return current;
  }

  // `change` on the record when it is the run `run_id`; false otherwise, also when
  // the lock broke.
  template <class Change>
  bool with_run(std::string_view run_id, Change&& change) {
    auto guard = lock();
    if (!guard || !run_ || run_->id != run_id) return false;
    change(*run_);
    return true;
  }

  // `change` on the run's item of the asset, stamping the run; then "item_updated"
  // is announced for the run id whatever matched.
  template <class Change>
  void update_item(std::string_view run_id, std::string_view asset_id, Change&& change) {
    with_run(run_id, [&](Run& run) {
      const auto found = std::find_if(run.items.begin(), run.items.end(),
                                      [&](const auto& item) { return item.asset_id == asset_id; });
      if (found == run.items.end()) return;
      change(*found);
      run.updated_at_utc = now_text();
    });
    emit(run_id, "item_updated");
  }

  // Appends one log line and announces its kind; a line for another run is
  // dropped. With the lock broken the line cannot be kept, and its kind is
  // announced all the same.
  void record_event(std::string_view run_id, const std::optional<std::string>& account, std::string_view level,
                    std::string_view kind, std::string_view message) {
    if (auto guard = lock()) {
      if (!run_ || run_->id != run_id) return;
      KeywordRunEvent event;
      event.id = ++last_event_id_;
      event.at_utc = now_text();
      event.level = std::string(level);
      event.event_type = std::string(kind);
      event.message = std::string(utf8_prefix(message, kEventMessageChars));
      event.account = account;
      run_->events.push_back(std::move(event));
      if (run_->events.size() > kRunEventCap) run_->events.erase(run_->events.begin(), run_->events.end() - kRunEventCap);
    }
    emit(run_id, kind);
  }

  // The front-end event {"runId", "type"}.
  void emit(std::string_view run_id, std::string_view kind) {
    services_.events().emit(event_, json::write_compact(json::Object{{"runId", json::Value(run_id)},
                                                                     {"type", json::Value(kind)}}));
  }

  std::string now_text() const { return catalog_timestamp(services_.clock().now()); }

 private:
  const std::string_view event_;
  std::optional<Run> run_;            // guarded by the lock
  std::uint64_t last_event_id_ = 0;   // guarded by the lock
};

}  // namespace quillet::ai::run_slots
