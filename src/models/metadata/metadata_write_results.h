#pragma once
// What the direct metadata writes answer: how many logical assets ended written
// and committed, and one text per problem met on the way.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

// The answer of the direct writes and the member sync.
struct SuccessCountResult {
  std::uint64_t success_count = 0;
  std::vector<std::string> errors;  // in the order they arose

  bool operator==(const SuccessCountResult&) const = default;
};
QUILLET_JSON_RECORD(SuccessCountResult);

}  // namespace quillet::models
