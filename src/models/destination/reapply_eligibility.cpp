/*
 * Decides from a job's summary alone whether it qualifies, by exact, case-sensitive comparison of
 * its operation and its state with two fixed lists.
 */
#include "models/destination/reapply_eligibility.h"

#include <array>
#include <string_view>

namespace quillet::models {

bool destination_job_reapply_eligible(const DestinationJobSummary& summary) {
  constexpr std::array<std::string_view, 3> kOperations{"prepare", "upload", "submit"};
  constexpr std::array<std::string_view, 7> kStates{"failed",      "uploaded",         "submitted",
                                                    "cancelled",   "interrupted",      "ready_for_submit",
                                                    "partially_completed"};
  auto in = [](const auto& set, std::string_view value) {
    for (std::string_view item : set)
      if (item == value) return true;
    return false;
  };
  // Both must match: "upload" with "failed" qualifies, "upload" with "queued" does not. A new
  // operation or state stays ineligible until it is listed above.
  return in(kOperations, summary.operation) && in(kStates, summary.state);
}

}  // namespace quillet::models
