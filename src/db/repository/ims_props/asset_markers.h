#pragma once
// Asset markers in the catalog: each asset's ordered marker list in
// `asset_ims_markers` (positions 0 to n-1, n in `assets.ims_marker_count`),
// always rewritten whole. A read-merge-write of markers (add, remove, record)
// reads and writes in one immediate transaction, so two writers of one asset's
// markers never lose each other's change.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "db/sqlite.h"
#include "lib/result.h"
#include "models/catalog/sidecar_markers.h"

namespace quillet::db {

// An asset's complete new marker list.
struct AssetMarkerUpdate {
  std::string asset_id;
  std::vector<models::QuilletSidecarMarker> markers;
};

// One upload-status marker (upload, submit, accept, reject) of some asset.
struct UploadMarkerRow {
  std::string asset_id;
  std::string marker_name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  std::optional<std::string> account_label;

  bool operator==(const UploadMarkerRow&) const = default;
};

// What a status summary shows of a stored marker: no data, no raw JSON.
struct MarkerStamp {
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  std::optional<std::string> account_label;

  bool operator==(const MarkerStamp&) const = default;
};

// One marker row as stored.
struct MarkerRow {
  std::string name;
  std::optional<std::string> subject;
  std::optional<std::string> at;
  std::string data_json;
  std::optional<std::string> account_label;
  std::string raw_json;
};

// The rows of a program-written marker: data and the whole marker as compact JSON.
Result<MarkerRow> marker_row_of(const models::QuilletSidecarMarker& marker);
// Replaces the asset's marker rows with these, at positions 0, 1, ... (the count
// column is the caller's); run it inside the caller's transaction.
Status write_marker_rows(Catalog catalog, std::string_view asset_id, const std::vector<MarkerRow>& rows);

// Every update in one transaction, all or none; a later update of one asset wins.
// An empty list takes no connection.
Status replace_asset_markers(Catalog catalog, const std::vector<AssetMarkerUpdate>& updates);

// In position order; a `data_json` that is not JSON reads as null data.
Result<std::vector<models::ImsMarker>> list_asset_ims_markers(Catalog catalog, std::string_view asset_id);
// Asset id -> its markers in position order; assets without markers are absent.
Result<std::unordered_map<std::string, std::vector<models::ImsMarker>>> list_ims_markers_many(
    Catalog catalog, const std::vector<std::string>& asset_ids);
// The same as stamps, for a read of many assets that shows neither data nor raw
// JSON and keeps no stamp: visit(asset id, its stamps in position order) once per
// asset with markers, in no defined order, as they are read; the visitor may take
// their texts. The data and raw JSON columns are checked all the same, so a row
// fails here as it fails there; an id repeated in a later chunk of ids gets its
// rows twice there, and here too. A failing visit ends the read with its failure.
Status for_each_asset_marker_stamps(Catalog catalog, const std::vector<std::string>& asset_ids,
                                    const std::function<Status(std::string_view, std::vector<MarkerStamp>&)>& visit);
// Every marker named upload, submit, accept or reject (letter case counts), in no
// defined order.
Result<std::vector<UploadMarkerRow>> list_upload_markers(Catalog catalog);

// Sets markers of one name on many assets (each asset once among the targets):
// see upsert_marker_entries. All entries get one time: `at`, else now with
// milliseconds and "Z". Every target's list is rewritten.
Status add_marker_to_assets(Catalog catalog,
                            const std::vector<std::pair<std::string, std::vector<models::MarkerEntry>>>& targets,
                            std::string_view marker_name, const std::optional<std::string>& at);
// Removes the markers of this name whose subject is listed (an absent subject
// matches an absent entry). The ids whose list got shorter, in the given order.
Result<std::vector<std::string>> remove_marker_from_assets(Catalog catalog, const std::vector<std::string>& asset_ids,
                                                           std::string_view marker_name,
                                                           const std::vector<std::optional<std::string>>& subjects);
// Sets markers of one name on one asset, one per update's subject, and rewrites
// its whole list (also for no updates). The time is `at` as given, else now.
Status record_asset_marker(Catalog catalog, std::string_view asset_id, std::string_view marker_name,
                           const std::vector<models::MarkerUpdate>& updates, const std::optional<std::string>& at);

}  // namespace quillet::db
