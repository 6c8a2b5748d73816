// People and category classification of single assets, and the people media
// prepared ahead of a classification and checked after it. Neither classification
// can be cancelled.

#include <string>
#include <vector>

#include "ai/category_ai/category_classification.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace category_ai = quillet::ai::category_ai;

QUILLET_COMMANDS(classification) {
  list.add("classify_asset_categories", Mode::awaited, {"request"}, [](App& app, quillet::CategoryAiRequest request) {
    return category_ai::classify_asset_categories(app.services(), request);
  });
}
