// Reading the editor's metadata (committed values with drafts laid over them),
// saving and discarding drafts, and committing common and set drafts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/repository/common_metadata.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/listings.h"
#include "db/repository/metadata_sets/reads.h"
#include "file_changes/file_mutation.h"
#include "metadata/metadata_editing/draft_commits.h"
#include "metadata/metadata_editing/metadata_drafts.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Status;
using quillet::file_changes::begin_file_mutation;
using quillet::file_changes::FileMutation;
using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;
namespace editing = quillet::metadata::metadata_editing;
namespace models = quillet::models;
using Ids = std::vector<std::string>;

QUILLET_COMMANDS(effective_metadata_reads) {
  list.add("get_metadata", Mode::blocking, {"assetId"},
           [](App& app, std::string id) { return db::load_metadata_with_draft(app.services().catalog(), id); });
  list.add("get_metadata_many", Mode::blocking, {"assetIds"},
           [](App& app, Ids ids) { return db::load_effective_metadata_many(app.services().catalog(), ids); });
  list.add("get_common_metadata", Mode::blocking, {"assetId"}, [](App& app, std::string id) {
    return db::load_common_metadata_with_draft(app.services().catalog(), id);
  });
  list.add("get_effective_metadata_set", Mode::blocking, {"assetId", "metadataSet"},
           [](App& app, std::string id, std::string set) {
             return db::load_effective_metadata_set(app.services().catalog(), id, set);
           });
  list.add("get_effective_metadata_set_many", Mode::blocking, {"assetIds", "metadataSet"},
           [](App& app, Ids ids, std::string set) {
             return db::load_effective_metadata_sets(app.services().catalog(), ids, set, true);
           });
  list.add("get_changed_metadata_set_names", Mode::blocking, {"assetIds"}, [](App& app, Ids ids) {
    return db::list_changed_metadata_set_names(app.services().catalog(), ids);
  });
  list.add("get_ims_props_info", Mode::blocking, {"assetId"},
           [](App& app, std::string id) { return db::load_ims_props_info(app.services().catalog(), id); });
}

QUILLET_COMMANDS(metadata_drafts) {
  list.add("save_metadata", Mode::blocking, {"metadata"}, [](App& app, models::AssetMetadata record) -> Status {
    quillet::Services& services = app.services();
    return db::commit_file_metadata(services.catalog(), services.shared<db::CommittedKeywordsRevision>(), {record},
                                    {});
  });
  list.add("save_metadata_draft", Mode::blocking, {"metadataValue"}, [](App& app, models::AssetMetadata draft) {
    return db::store_metadata_draft(app.services().catalog(), draft);
  });
  list.add("save_metadata_drafts", Mode::blocking, {"metadataValues"},
           [](App& app, std::vector<models::AssetMetadata> drafts) -> Result<std::uint64_t> {
             const std::uint64_t given = drafts.size();
             QTRY(db::store_metadata_drafts(app.services().catalog(), drafts));
             return given;
           });
  list.add("save_common_metadata_draft", Mode::blocking, {"common"}, [](App& app, models::CommonMetadataDraft draft) {
    return db::store_common_metadata_draft(app.services().catalog(), draft);
  });
  list.add("save_common_metadata_drafts", Mode::blocking, {"commonValues"},
           [](App& app, std::vector<models::CommonMetadataDraft> drafts) {
             return db::store_common_metadata_drafts(app.services().catalog(), drafts);
           });
  list.add("save_metadata_set_draft", Mode::blocking, {"draft"}, [](App& app, models::MetadataSetDraft draft) {
    return editing::save_metadata_set_draft(app.services().catalog(), draft);
  });
  list.add("save_metadata_set_drafts", Mode::blocking, {"items"},
           [](App& app, std::vector<models::MetadataSetDraft> items) {
             return editing::save_metadata_set_drafts(app.services().catalog(), items);
           });
  list.add("discard_metadata_drafts", Mode::blocking, {"assetIds"},
           [](App& app, Ids ids) { return editing::discard_drafts_for_assets(app.services().catalog(), ids); });
  list.add("discard_all_metadata_drafts", Mode::blocking, {},
           [](App& app) { return editing::discard_all_metadata_drafts(app.services().catalog()); });
  list.add("discard_metadata_set_drafts", Mode::blocking, {"assetIds", "metadataSet"},
           [](App& app, Ids ids, std::string set) {
             return db::delete_metadata_set_drafts(app.services().catalog(), ids, set);
           });
}

QUILLET_COMMANDS(metadata_draft_commits) {
  list.add("commit_common_metadata_drafts", Mode::blocking, {"assetIds"},
           [](App& app, Ids ids) -> Result<models::DraftCommitResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             quillet::sidecars::quillet_sidecar::SidecarContext ctx = quillet::sidecars::quillet_sidecar::sidecar_context(services);
             return editing::commit_common_metadata_drafts(mutation, ctx, ids);
           });
  list.add("commit_metadata_set_drafts", Mode::blocking, {"assetIds"},
           [](App& app, Ids ids) -> Result<models::DraftCommitResult> {
             quillet::Services& services = app.services();
             const FileMutation mutation = QTRY(begin_file_mutation(services));
             quillet::sidecars::quillet_sidecar::SidecarContext ctx = quillet::sidecars::quillet_sidecar::sidecar_context(services);
             return editing::commit_metadata_set_drafts(mutation, ctx, ids);
           });
}
