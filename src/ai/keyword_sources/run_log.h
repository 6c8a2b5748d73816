#pragma once
// What the two keyword runs (Getty, Motion Array) keep alike beyond their record
// slot (run_slots/record_slot.h): saturating token counts and the closing of the
// items that did not finish.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quillet::ai::keyword_sources {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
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
