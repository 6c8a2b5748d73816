// Grid thumbnails for the front end: requests to the thumbnail lanes, dropping an
// asset's cached pictures, and the size of the cache.

#include <cstdint>
#include <string>
#include <vector>

#include "media/thumbnail_cache.h"
#include "media/thumbnail_lanes.h"
#include "models/catalog/asset.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace media = quillet::media;

QUILLET_COMMANDS(thumbnails) {
  list.add("request_thumbnails", Mode::blocking, {"assets", "requestedSize", "generation"},
           [](App& app, std::vector<quillet::models::Asset> assets, std::uint32_t requested_size,
              std::uint64_t generation) {
             app.services()
                 .part<media::ThumbnailScheduler>()
                 .enqueue_thumbnail_requests(generation, assets, requested_size);
           });
  list.add("invalidate_thumbnail", Mode::sync, {"assetId"}, [](App& app, std::string asset_id) {
    media::invalidate_thumbnail(app.services().profile().thumbnails_dir(), asset_id);
  });
  list.add("thumbnail_cache_stats", Mode::blocking, {}, [](App& app) {
    return media::thumbnail_cache_stats(app.services().profile().thumbnails_dir());
  });
}
