#include "models/automation/keyword_run_event.h"

#include "lib/json/record.h"

namespace quillet {

QUILLET_JSON_RECORD_DEFINE(KeywordRunEvent,
    field<&Self::id>("id"),
    field<&Self::at_utc>("atUtc"),
    field<&Self::level>("level"),
    field<&Self::event_type>("eventType"),
    field<&Self::message>("message"),
    field<&Self::account>("account"));

}  // namespace quillet
