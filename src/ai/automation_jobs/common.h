#pragma once
// Small pieces the files of automation job preparation share.

#include <cstdint>
#include <string>

#include "lib/errors.h"

namespace quillet::ai::automation_jobs {

// Sizes and counts stop at the largest value instead of wrapping.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// What a preparation that saw its cancel flag ends with.
inline std::string preparation_cancelled_text() {
  return coded_error_code_only(err::automationPreparationCancelled);
}

}  // namespace quillet::ai::automation_jobs
