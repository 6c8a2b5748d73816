// Batch edits and field patches over many assets (drafts only), and the
// summaries of a selection.

#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "lib/json/value.h"
#include "metadata/metadata_editing/batch_edits.h"
#include "metadata/metadata_editing/metadata_patches.h"
#include "metadata/metadata_editing/selection_summaries.h"
#include "models/metadata/keyword_lists.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace editing = quillet::metadata::metadata_editing;
namespace models = quillet::models;
namespace json = quillet::json;
using Ids = std::vector<std::string>;

namespace {

// Usage telemetry of an edit that touched assets; its outcome never changes the answer.
void report_batch_applied(App& app, std::size_t count) {
  if (count > 0)
    (void)quillet::cloud::enqueue_telemetry_event(app.services().part<quillet::cloud::TelemetryQueue>(),
                                                  "metadata_batch_applied", count);
}

}  // namespace

QUILLET_COMMANDS(metadata_batch_edits) {
  list.add("apply_batch_metadata", Mode::blocking, {"request"}, [](App& app, models::BatchMetadataRequest request) {
    auto result = editing::apply_batch_metadata(app.services().catalog(), request);
    if (result) report_batch_applied(app, result->updated_count);
    return result;
  });
  list.add("apply_batch_metadata_set", Mode::blocking, {"assetIds", "metadataSet", "title", "description", "keywords"},
           [](App& app, Ids ids, std::string set, models::BatchTextEdit title, models::BatchTextEdit description,
              models::BatchKeywordEdit keywords) {
             auto changes = editing::apply_batch_metadata_set(app.services().catalog(), ids, set, title,
                                                              description, keywords);
             if (changes) report_batch_applied(app, changes->size());
             return changes;
           });
  list.add("apply_common_metadata_patch", Mode::blocking, {"assetIds", "patch"},
           [](App& app, Ids ids, json::Value patch) {
             return editing::apply_common_metadata_patch(app.services().catalog(), ids, patch);
           });
  list.add("apply_metadata_set_patch", Mode::blocking, {"assetIds", "metadataSet", "patch"},
           [](App& app, Ids ids, std::string set, json::Value patch) {
             return editing::apply_metadata_set_patch(app.services().catalog(), ids, set, patch);
           });
}

QUILLET_COMMANDS(metadata_selection) {
  list.add("get_common_metadata_selection", Mode::blocking, {"assetIds"}, [](App& app, Ids ids) {
    return editing::get_common_metadata_selection(app.services().catalog(), ids);
  });
  list.add("get_metadata_set_selection", Mode::blocking, {"assetIds", "metadataSet"},
           [](App& app, Ids ids, std::string set) {
             return editing::get_metadata_set_selection(app.services().catalog(), ids, set);
           });
  list.add("get_metadata_summary", Mode::blocking, {"assetIds"},
           [](App& app, Ids ids) { return editing::get_metadata_summary(app.services().catalog(), ids); });
}
