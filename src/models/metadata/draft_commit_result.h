#pragma once
// The answer of every command that commits drafts: what was committed, in the
// order it was processed, and one message per failure.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct DraftCommitResult {
  std::uint64_t success_count = 0;  // the length of committed_ids
  std::vector<std::string> committed_ids;
  std::vector<std::string> errors;

  bool operator==(const DraftCommitResult&) const = default;
};
QUILLET_JSON_RECORD(DraftCommitResult);

}  // namespace quillet::models
