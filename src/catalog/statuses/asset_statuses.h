#pragma once
// Status definitions and the status markers of assets: the definition list the
// front end shows, setting and removing markers by hand, and the status view of
// assets (stored markers grouped per subject, plus the statuses derived from
// conditions over the metadata).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "file_changes/file_mutation.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/asset_status.h"
#include "models/catalog/sidecar_markers.h"
#include "models/catalog/status_definition.h"
#include "models/settings/command_results.h"
#include "models/catalog/policy_records.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "services/services.h"

namespace quillet::catalog::statuses {

// The stored definitions plus one plain definition for every marker name in use
// that none of them names, ordered by position, then name byte for byte.
Result<std::vector<models::StatusDefinition>> get_status_definitions(db::CatalogPool& pool);

// A status whose markers carry a stock as subject: by the definition's subject
// type when one is found, else by being one of the four upload-pipeline names.
bool is_destination_status(std::string_view name, const models::StatusDefinition* definition);

// Sets the request's marker on every asset it names (unknown ids skipped, a
// repeated id counted again) and publishes their sidecars, inside the caller's
// file mutation.
Result<StatusUpdateResult> set_asset_status_markers(const file_changes::FileMutation& mutation,
                                                    sidecars::quillet_sidecar::SidecarContext& ctx,
                                                    const StatusMutationRequest& request);
// Removes the request's marker from the assets that carry it; only those are
// republished. Computed statuses may be removed. Inside the caller's file mutation.
Result<StatusUpdateResult> remove_asset_status_entries(const file_changes::FileMutation& mutation,
                                                       sidecars::quillet_sidecar::SidecarContext& ctx,
                                                       const StatusMutationRequest& request);

// Per asset published: its id and the error, none on success. The failures are
// listed as "<file name>: <error>", the id standing in for an unknown file name.
StatusUpdateResult summarize_status_update(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& outcomes,
    const std::unordered_map<std::string, std::string>& file_names);

// Stores the definition as received, then republishes every sidecar (each one
// carries the portable definitions) inside a file mutation of its own, begun after
// the store. A failed republication, the guard's refusal included, leaves the
// change stored.
Result<models::StatusDefinition> save_status_definition(Services& services, models::StatusDefinition definition);
// "quillet:statusSystemDelete" for a system status; an unknown name deletes
// nothing and still republishes.
Status delete_status_definition(Services& services, std::string_view name);

// The status view of one asset from what is read of it; the markers are taken over.
models::AssetStatus build_asset_status(const models::Asset& asset, std::vector<models::ImsMarker> markers,
                                       const models::CommonMetadata* common, const models::AssetMetadata& effective,
                                       const std::vector<models::StatusDefinition>& definitions);
// The same from the asset's id and external-conflict flag, with its computed
// statuses already worked out; the markers and those are taken over.
models::AssetStatus build_asset_status(std::string asset_id, bool has_external_conflict,
                                       std::vector<models::ImsMarker> markers,
                                       std::vector<models::StatusMarker> computed);

// What the status views of many assets are made of besides their markers, one bulk
// read per kind: the assets (what the views show of them) and their computed
// statuses.
class StatusSources {
 public:
  struct Entry {
    std::string asset_id;
    bool has_external_conflict = false;
  };

  // Calls `read_markers` while the definitions, the assets and their common and
  // effective metadata are read (and the computed statuses worked out) on a
  // thread of its own; the first failure among them in that order (definitions,
  // assets, markers, common metadata, effective metadata) fails the read.
  static Result<StatusSources> read(db::CatalogPool& pool, const std::vector<std::string>& asset_ids,
                                    const std::function<Status()>& read_markers);

  // The assets the ids name, in the given order, repeats repeated.
  const std::vector<Entry>& entries() const { return entries_; }
  // Whether entries()[i] is the last occurrence of its id: where its markers can be
  // taken over rather than copied.
  bool last_use(std::size_t i) const { return last_use_[i]; }
  // The computed statuses of entries()[i]: each auto-bound definition outside the
  // destinations whose condition holds, in definition order. Taken over.
  std::vector<models::StatusMarker> take_computed(std::size_t i) { return std::move(computed_[i]); }

 private:
  StatusSources() = default;
  // Works out each asset's computed statuses and last use, and keeps its entry.
  void link(std::vector<models::Asset> assets, const std::unordered_map<std::string, models::CommonMetadata>& commons,
            const std::vector<models::AssetMetadata>& effective);

  std::vector<models::StatusDefinition> definitions_;
  std::vector<Entry> entries_;
  // Per entry.
  std::vector<bool> last_use_;
  std::vector<std::vector<models::StatusMarker>> computed_;
};

// "quillet:assetNotFound" when no asset has the id.
Result<models::AssetStatus> compute_asset_status(db::CatalogPool& pool, std::string_view asset_id);
// One view per id that names an asset, in the given order, repeats repeated.
// One bulk read per kind of data, whatever the number of ids.
Result<std::vector<models::AssetStatus>> compute_asset_statuses(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids);

}  // namespace quillet::catalog::statuses
