#pragma once
// Moving assets from their ImStocker `.ims-props` files onto the program's own
// sidecars: the conversion batch (import the file into the catalog, then publish)
// and the recovery batch (build the missing or incomplete own sidecar straight
// from the file, write it, verify it and restore the asset from it).
//
// Neither batch ever changes the `.ims-props` file, and one asset's failure never
// stops the others: it becomes an entry of the result's failures.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/ims_props.h"
#include "models/catalog/requests.h"
#include "services/filesystem_mutation_lock.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::sidecars::quillet_sidecar {

// The asset's full path with the extension of its file name replaced by
// "ims-props".
std::filesystem::path ims_props_sidecar_path(const models::Asset& asset);

// Per id in order (a repeated id again): without an `.ims-props` file the sidecar
// is published from the catalog; with one, the file is imported and the sidecar
// published from it. An asset with any draft fails with
// "quillet:imsRecoveryDraftConflict" before anything is stored: the import would
// replace the committed values and the restore would drop the drafts unseen. The
// disposition leaves the `.ims-props` file where it is for every value.
SidecarBatchResult convert_ims_props_batch(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                           models::ImsPropsDisposition disposition);

// ImStocker asset id -> catalog asset id, over the candidates of one batch; an id
// two assets claim is in `conflicts` and maps to neither.
struct ImsIdMap {
  std::map<std::string, std::string> ids;
  std::set<std::string> conflicts;
};

struct ImsRecoveryCandidate {
  models::Asset asset;
  models::ImsPropsDocument document;
  std::optional<LoadedQuilletSidecar> existing;  // the asset's own sidecar as found
};

// Under the file-mutation lock from the first asset to the last; a recovery of its
// own, it does not run the recovery guard of file changes. A repeated id is
// handled once; an asset without an `.ims-props` file is skipped; one whose
// sidecar already held the recovered document is listed as skipped after its
// restore.
SidecarBatchResult recover_missing_sidecars_from_ims_props(SidecarContext& ctx, FilesystemMutationLock& lock,
                                                           const std::vector<std::string>& asset_ids);

// Builds the candidate's document from its `.ims-props` file, fills the gaps of an
// existing sidecar with it (the existing values win), checks, writes, verifies and
// restores. True when the file was written. Coded errors without detail:
// imsRecoveryDraftConflict, imsRecoveryChanged, imsRecoveryVerify.
Result<bool> recover_sidecar_from_ims_props(SidecarContext& ctx, const ImsRecoveryCandidate& candidate,
                                            const ImsIdMap& id_map);

// Adds to an object target, recursively, every key of an object source it lacks
// (deep copies, appended); values present in both that are not both objects keep
// the target's. A non-object on either side changes nothing.
void merge_missing_json_keys(json::Value& target, const json::Value& source);

}  // namespace quillet::sidecars::quillet_sidecar
