#pragma once
// What the two keyword runs (Getty, Motion Array) keep alike: a log of at most
// 2,000 events with messages cut to 2,000 characters, saturating token counts, and
// the closing of the items that did not finish.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"
#include "models/automation/keyword_run_event.h"

namespace quillet::ai::keyword_sources {

inline constexpr std::size_t kRunEventCap = 2000;
inline constexpr std::size_t kEventMessageChars = 2000;

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Appends the next event of the run's log; the oldest go beyond 2,000.
inline void append_run_event(std::vector<KeywordRunEvent>& events, std::uint64_t& last_event_id, std::string at_utc,
                             std::string_view level, std::string_view kind, std::string_view message,
                             const std::optional<std::string>& account) {
  KeywordRunEvent event;
  event.id = ++last_event_id;
  event.at_utc = std::move(at_utc);
  event.level = std::string(level);
  event.event_type = std::string(kind);
  event.message = std::string(utf8_prefix(message, kEventMessageChars));
  event.account = account;
  events.push_back(std::move(event));
  if (events.size() > kRunEventCap) events.erase(events.begin(), events.end() - kRunEventCap);
}

// Runs `change` on the slot's run when it is the run `run_id`; false otherwise, also
// when the slot's lock broke (the slot stays unusable then).
template <class Slot, class Change>
bool with_current_run(Slot& slot, std::string_view run_id, Change&& change) {
  auto guard = slot.mu.lock();
  if (!guard || !slot.run || slot.run->id != run_id) return false;
  change(*slot.run);
  return true;
}

struct RunItemsClosed {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::string state;
};

// Items neither done nor failed end "cancelled", or "failed" with the error (else
// "The file was not processed."); `closed` gets each changed item. The run's error
// is replaced unless cancelled; its state follows from the done count.
template <class Run, class OnClosed>
RunItemsClosed close_run_items(Run& run, bool cancelled, const std::optional<std::string>& error, OnClosed closed) {
  RunItemsClosed out;
  for (auto& item : run.items) {
    if (item.state == "done" || item.state == "failed") continue;
    if (cancelled) {
      item.state = "cancelled";
    } else {
      item.state = "failed";
      if (!item.error) item.error = error.value_or("The file was not processed.");
    }
    closed(item);
  }
  out.done = static_cast<std::uint64_t>(
      std::count_if(run.items.begin(), run.items.end(), [](const auto& item) { return item.state == "done"; }));
  out.failed = run.items.size() - out.done;
  if (cancelled) {
    out.state = "cancelled";
  } else {
    run.error = error;
    out.state = out.done == 0 ? "failed" : out.failed == 0 ? "completed" : "completed_with_errors";
  }
  return out;
}

}  // namespace quillet::ai::keyword_sources
