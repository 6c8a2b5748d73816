#pragma once
// Writing an asset's portable state (its own sidecar) into the catalog, each in
// one transaction: the whole restore from a sidecar document, and the commits of
// one metadata set and of the common metadata.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/connection/catalog_connection.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/ims_props.h"
#include "models/catalog/sidecar_markers.h"

namespace quillet::db {

// The sidecar just rebuilt from an `.ims-props` document, and that document.
struct ImsRecoveryRecord {
  std::string sidecar_path;
  std::string modified_at_utc;
  std::string content_hash;
  models::ImsPropsDocument document;  // its path and content hash are recorded
};

struct SidecarRestore {
  models::AssetMetadata metadata;                 // its own asset id is ignored
  std::optional<models::CommonMetadata> common;   // none: no committed common row
  std::map<std::string, json::Value> metadata_sets;  // by name, byte order
  std::vector<models::QuilletSidecarMarker> markers;
  bool is_release = false;
};

// Replaces what the catalog holds for the asset with the sidecar's state:
// committed text and keywords, common metadata, exactly its metadata sets (source
// 'quillet'), exactly its markers, no drafts, the switched type, marker count and
// set names. With a recovery record, under an immediate transaction: an asset with
// any draft is refused with "quillet:imsRecoveryDraftConflict" before anything is
// written; otherwise the imported document and the ImStocker file columns go, the
// import is recorded as superseded and the new sidecar's state is stored, all in
// the same commit.
Status restore_asset_from_sidecar(Catalog catalog, CommittedKeywordsRevision& revision, std::string_view asset_id,
                                  const SidecarRestore& restore, const std::optional<ImsRecoveryRecord>& recovery);

// Commits one metadata set (an imported set of that name becomes the program's
// own) and drops that set's draft; with `committed_draft`, only while the stored
// draft is still that one. A blob that cannot be made fails before any
// connection is taken.
Status commit_metadata_set_value(Catalog catalog, std::string_view asset_id, std::string_view set_name,
                                 const json::Value& value, const TakenMetadataSetDraft* committed_draft = nullptr);
// What a common-metadata commit does with the asset's pending draft row. A change
// of fields that a draft never holds (the release list, the release details) keeps
// it, so the user's unsaved edits survive.
enum class PendingCommonDraft { drop, keep };

// Commits the common metadata whole (raw JSON included) and drops its draft; with
// `committed_draft`, only while the stored draft is still that one; with `keep`,
// never.
Status commit_common_metadata(Catalog catalog, std::string_view asset_id, const models::CommonMetadata& common,
                              const StampedCommonMetadataDraft* committed_draft = nullptr,
                              PendingCommonDraft pending = PendingCommonDraft::drop);

}  // namespace quillet::db
