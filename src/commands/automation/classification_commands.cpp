// People and category classification of single assets, and the people media
// prepared ahead of a classification and checked after it. Neither classification
// can be cancelled.

#include <string>
#include <vector>

#include "ai/classification/category_classification.h"
#include "ai/classification/people_classification.h"
#include "ai/people_ai/people_media.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace classification = quillet::ai::classification;
namespace people_ai = quillet::ai::people_ai;

QUILLET_COMMANDS(classification) {
  list.add("classify_asset_categories", Mode::awaited, {"request"}, [](App& app, quillet::CategoryAiRequest request) {
    return classification::classify_asset_categories(app.services(), request);
  });
  list.add("classify_asset_people", Mode::awaited, {"request"}, [](App& app, people_ai::PeopleAiRequest request) {
    return classification::classify_asset_people(app.services(), request);
  });
  list.add("prefetch_people_ai_media", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> quillet::Result<uint64_t> {
             if (asset_ids.size() > people_ai::kMaxPrefetchAssets)
               return quillet::fail(std::string(people_ai::kInvalidRequest));
             return people_ai::prepare_people_ai_media(app.services(), asset_ids);
           });
  list.add("verify_people_ai_sources", Mode::blocking, {"sources"},
           [](App& app, std::vector<people_ai::PeopleAiSource> sources) {
             return people_ai::verify_people_ai_sources(app.services(), sources);
           });
}
