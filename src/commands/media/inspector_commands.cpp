// Inspector previews for the front end: one preview now, or a few made ahead.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/inspector_preview/inspector_preview.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace preview = quillet::media::inspector_preview;

QUILLET_COMMANDS(inspector_previews) {
  list.add("inspector_preview", Mode::blocking, {"assetId", "requestedSize"},
           [](App& app, std::string asset_id, std::uint32_t requested_size) {
             return preview::create_inspector_preview(app.services(), asset_id,
                                                      preview::inspector_size_bucket(requested_size));
           });
  list.add("prefetch_inspector_previews", Mode::sync, {"assetIds", "requestedSize"},
           [](App& app, std::vector<std::string> asset_ids, std::uint32_t requested_size) {
             preview::prefetch_inspector_previews(app.services(), asset_ids, requested_size);
           });
}
