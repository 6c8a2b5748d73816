#pragma once
// The transaction of a compound metadata write (metadata::metadata_files): the
// recovery journal of each logical asset opened before any file is touched, its
// removal after the catalog commit, and the rollback of an asset that failed.

#include <string>
#include <unordered_set>
#include <vector>

#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "services/services.h"

namespace quillet::file_changes::compound_recovery {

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

// Messages of the rollback of each group, in group order; through the journal,
// only the members it left because another writer changed them
// (`metadataChangedElsewhere|<path>`). The groups' journals are rolled back
// together (rollback_compound_journals_at); the members in `untouched` (by id),
// which the write never reached, are left alone.
std::vector<std::vector<std::string>> rollback_compound_writes(Services& services,
                                                               const std::vector<const CompoundGroup*>& groups,
                                                               const PreviousMetadata& previous,
                                                               const OpenJournal& journal,
                                                               const std::unordered_set<std::string>& untouched);

}  // namespace quillet::file_changes::compound_recovery
