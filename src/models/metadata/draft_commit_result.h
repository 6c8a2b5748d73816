#pragma once
// The answer of the commands that commit metadata: how many assets were
// committed, which, and one text per problem met.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct DraftCommitResult {
  std::uint64_t success_count = 0;
  std::vector<std::string> committed_ids;
  std::vector<std::string> errors;

  bool operator==(const DraftCommitResult&) const = default;
};
QUILLET_JSON_RECORD(DraftCommitResult);

}  // namespace quillet::models
