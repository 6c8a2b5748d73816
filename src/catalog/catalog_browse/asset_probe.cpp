/*
 * Takes the selected assets one by one through load, probe, save and reload, so a returned asset
 * shows what the catalog holds after its save. A measured value replaces the stored one only where
 * the prober found something. What is returned is the member picked as primary among the records
 * that share the basename, which need not be the record that was measured.
 */
#include "catalog/catalog_browse/asset_probe.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "media/probe.h"
#include "models/catalog/compound_assets.h"

namespace quillet::catalog::catalog_browse {

Result<std::vector<models::Asset>> probe_assets(db::CatalogPool& pool, const ToolSearchContext& tools,
                                                const std::vector<std::string>& asset_ids,
                                                std::chrono::system_clock::time_point now, std::stop_token stop) {
  const std::vector<models::Asset> selection = QTRY(db::load_assets_with_members(pool, asset_ids));
  std::vector<models::Asset> out;
  for (const models::Asset& logical : selection) {
    auto main = std::find_if(logical.files.begin(), logical.files.end(),
                             [](const models::AssetFile& f) { return f.role == models::AssetFileRole::Main; });
    if (main == logical.files.end()) continue;
    // The full record is loaded so that fields the probe does not set go into the save as they
    // were stored.
    std::optional<models::Asset> loaded = QTRY(db::load_asset(pool, main->asset_id));
    if (!loaded) continue;
    models::Asset asset = std::move(*loaded);
    std::optional<media::MediaProbe> probe = media::probe_media(tools, asset.full_path, asset.asset_type, stop);
    // Tested before the probe result: a probe cut short may come back empty and would otherwise be
    // skipped as unreadable, and the run would carry on.
    if (stop.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
    if (!probe) continue;
    if (probe->duration_ms) asset.duration_ms = probe->duration_ms;
    if (probe->frame_rate) asset.frame_rate = probe->frame_rate;
    if (probe->width) asset.width = probe->width;
    if (probe->height) asset.height = probe->height;
    if (!probe->codec.empty()) asset.codec = probe->codec;
    asset.indexed_at_utc = rfc3339_utc_millis(now);
    QTRY(db::save_asset(pool, {asset}));
    std::vector<models::Asset> members = QTRY(db::list_assets_by_basename(pool, asset.basename_key));
    std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, asset.basename_key));
    if (auto primary = models::pick_primary_member(std::move(members), identity)) out.push_back(std::move(*primary));
  }
  return out;
}

}  // namespace quillet::catalog::catalog_browse
