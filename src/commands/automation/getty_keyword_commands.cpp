// The Getty keyword runs' candidate cache as the settings screen shows it.

#include "ai/getty_keywords/candidate_cache.h"
#include "lib/json/value.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace getty_keywords = quillet::ai::getty_keywords;

QUILLET_COMMANDS(getty_keywords) {
  list.add("getty_candidate_cache_stats", Mode::blocking, {}, [](App& app) -> quillet::Result<quillet::json::Value> {
    const auto stats = QTRY(getty_keywords::getty_candidate_cache_stats(app.services()));
    return getty_keywords::candidate_cache_stats_json(stats);
  });
}
