#pragma once
// One event of a keyword run (Getty keywords, Motion Array keywords or shortening)
// as the run's JSON carries it. Both runs log the same record.

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record_decl.h"

namespace quillet {

struct KeywordRunEvent {
  uint64_t id = 0;
  std::string at_utc;
  std::string level;
  std::string event_type;
  std::string message;
  std::optional<std::string> account;

  bool operator==(const KeywordRunEvent&) const = default;
};
QUILLET_JSON_RECORD(KeywordRunEvent);

using GettyKeywordRunEvent = KeywordRunEvent;
using MotionArrayRunEvent = KeywordRunEvent;

}  // namespace quillet
