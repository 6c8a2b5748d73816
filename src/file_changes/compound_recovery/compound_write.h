#pragma once
// Writing metadata into every member file of logical assets so that each one ends
// either fully written, verified, committed and published, or with all of its
// files back as they were. Crash safety rests on two records made before the work
// they protect: the recovery journal of each logical asset, written before any
// file is touched, and the commit marker row, written in the same catalog
// transaction as the new metadata. The pieces the draft commit and the strip
// assemble into their own flows live here too.

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "services/services.h"

namespace quillet::file_changes {
class FileMutation;
}

namespace quillet::file_changes::compound_recovery {

struct CompoundWriteOutcome {
  std::vector<std::string> messages;  // in the order they arose
  std::size_t written = 0;            // logical assets written, verified and committed
};

// The request as the files will hold it: title and description trimmed, keywords
// through the keyword de-duplication. The catalog commits the same form.
models::AssetMetadata normalize_compound_request(const models::AssetMetadata& request);

// Begins a file mutation first and keeps it to the end. An error only when nothing
// was written: the guard's refusal, the previous-metadata read, the journal opening.
Result<CompoundWriteOutcome> write_compound_metadata(Services& services, const std::vector<models::Asset>& assets,
                                                     const std::vector<models::AssetMetadata>& requests);

// A logical asset with a member file the metadata write refuses whatever it holds
// (media::exiftool::metadata_write_refusal: an SVG, a path that is not UTF-8 or one
// holding CR or LF) is left out with the refusal of its first such member before
// anything is read, journaled or written; the others go on. An SVG's refusal is
// given as it is ("metadataWriteUnsupported|<path>"), the others after
// "<fileName>: ". The
// asset goes as a whole: its other members are not written either. Left in, it
// would be journaled and then refused by its own rollback, a transaction the
// start-up recovery could never resolve.
void drop_unwritable_groups(std::vector<CompoundGroup>& groups, std::vector<std::string>& messages);

// Clears the leftover temporary file of a dead ExifTool beside each member file
// (media::exiftool::clear_exiftool_leftover), which would make ExifTool refuse the
// write. A logical asset with a member whose temporary file must stay (held open
// by a live process, another user's...) is left out with "<fileName>: <why>"
// before anything is read, journaled or written; the others go on. Only under the
// mutation: no ExifTool of this program is writing the files meanwhile.
void drop_groups_blocked_by_exiftool(const FileMutation& mutation, std::vector<CompoundGroup>& groups,
                                     std::vector<std::string>& messages);

// The catalog half of the written logical assets: one record per catalog member
// (the XMP member only carries the metadata in its file), and the transaction id
// of each asset's journal for its commit marker.
struct CatalogCommitRows {
  std::vector<models::AssetMetadata> records;
  std::vector<std::string> transaction_ids;
};
CatalogCommitRows catalog_commit_rows(const std::vector<const CompoundGroup*>& written, const OpenJournal& journal);

// What follows the catalog commit of the written logical assets: journal cleanup,
// file statistics, the ImStocker conflict state and the portable sidecar of each.
// Failures become messages (prefixed with `label` of the group) only; the assets
// stay committed. Gives the logical ids whose sidecar was not republished: the
// caller, which noted them for republishing before its commit, keeps them noted.
std::vector<std::string> complete_committed_groups(Services& services,
                                                   const std::vector<const CompoundGroup*>& written,
                                                   const OpenJournal& journal,
                                                   const std::function<std::string(const CompoundGroup&)>& label,
                                                   std::vector<std::string>& messages);

Result<OpenJournal> begin_compound_save_journal(Services& services, const std::vector<CompoundGroup>& groups,
                                                const PreviousMetadata& previous);
// Reports its progress as `metadata-strip-progress` with phase "preparing". A
// logical asset with a video member gets a byte copy of every member: a strip
// that breaks a video cannot be undone by rewriting the managed fields.
Result<OpenJournal> begin_compound_strip_journal(Services& services, const std::vector<CompoundGroup>& groups,
                                                 const PreviousMetadata& previous);

// Removes the transaction folder of each written logical asset (through `io`), then
// its marker; failures become messages.
void finish_compound_transaction(FileIo& io, db::CatalogPool& pool, const std::vector<const CompoundGroup*>& written,
                                 const OpenJournal& journal, std::vector<std::string>& messages);

// Size and modification time of each listed member's file into the catalog; ids
// without a path or files that cannot be looked at are skipped.
Status record_member_file_states(db::CatalogPool& pool, const std::unordered_map<std::string, std::string>& paths,
                                 const std::vector<std::string>& ids);

// Messages of the rollback; through the journal, only the members it left because
// another writer changed them (`metadataChangedElsewhere|<path>`).
std::vector<std::string> rollback_compound_write(Services& services, const CompoundGroup& group,
                                                 const PreviousMetadata& previous, const OpenJournal& journal);

}  // namespace quillet::file_changes::compound_recovery
