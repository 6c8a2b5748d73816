#include "models/automation/keyword_run_event.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(KeywordRunEvent,
    field<&Self::id>("id"),
    field<&Self::atUtc>("atUtc"),
    field<&Self::level>("level"),
    field<&Self::eventType>("eventType"),
    field<&Self::message>("message"),
    field<&Self::account>("account"));

}  // namespace quillet
