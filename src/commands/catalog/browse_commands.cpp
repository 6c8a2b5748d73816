// Read-side catalog commands of the front end: keyword suggestions from the
// keyword index, metadata listings and analyses of a selection, technical probes
// of assets, and clean-up of the thumbnail cache.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_browse/asset_probe.h"
#include "catalog/catalog_browse/catalog_metadata.h"
#include "catalog/catalog_browse/keyword_index.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "media/thumbnail_cache.h"
#include "models/metadata/selection_summary.h"
#include "shell/command.h"

using quillet::Result;
using quillet::shell::App;
using quillet::shell::Mode;
namespace browse = quillet::catalog::catalog_browse;
namespace db = quillet::db;

namespace {

Result<std::shared_ptr<const browse::KeywordIndex>> keyword_index(App& app) {
  auto& services = app.services();
  return browse::load_keyword_index(services.catalog(), services.shared<db::CommittedKeywordsRevision>(),
                                    services.shared<browse::KeywordIndexCache>(), std::chrono::steady_clock::now());
}

}  // namespace

QUILLET_COMMANDS(catalog_keywords) {
  list.add("suggest_catalog_keywords", Mode::blocking, {"query", "current", "exclude", "excludeAssetId", "limit"},
           [](App& app, std::string query, std::vector<std::string> current, std::vector<std::string> exclude,
              std::optional<std::string> exclude_asset_id, std::uint64_t limit) -> Result<std::vector<std::string>> {
             auto index = QTRY(keyword_index(app));
             return browse::suggest_keywords(*index, {std::move(query), std::move(current), std::move(exclude),
                                                      std::move(exclude_asset_id), limit});
           });
  list.add("count_catalog_keyword_matches", Mode::blocking, {"words"},
           [](App& app, std::vector<std::string> words) -> Result<std::uint64_t> {
             auto index = QTRY(keyword_index(app));
             return browse::count_keyword_matches(*index, words);
           });
}

QUILLET_COMMANDS(catalog_metadata) {
  list.add("get_catalog_metadata", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> asset_ids) {
    return browse::load_catalog_metadata(app.services().catalog(), asset_ids);
  });
  list.add("get_metadata_analysis", Mode::blocking, {"assetIds"},
           [](App& app, std::vector<std::string> asset_ids) -> Result<quillet::models::MetadataAnalysis> {
             auto items = QTRY(db::load_effective_metadata_many(app.services().catalog(), asset_ids));
             return quillet::models::analyze_metadata_selection(items);
           });
}

QUILLET_COMMANDS(catalog_probes) {
  list.add("probe_assets", Mode::blocking, {"assetIds"}, [](App& app, std::vector<std::string> asset_ids) {
    auto& services = app.services();
    return browse::probe_assets(services.catalog(), services.tools(), asset_ids, services.clock().now(),
                                services.exit_token());
  });
  list.add("cleanup_thumbnail_cache", Mode::blocking, {},
           [](App& app) -> Result<quillet::media::ThumbnailCacheCleanup> {
             auto& services = app.services();
             const auto ids = QTRY(db::list_asset_ids(services.catalog()));
             return quillet::media::cleanup_thumbnail_cache_files(services.profile().thumbnails_dir(), ids,
                                                                  services.clock().now());
           });
}
