#pragma once
// The sidecar context of a running program: its catalog, its committed-keyword
// revision, its one own-write registry (shared with the folder watcher) and the
// profile's republish journal.

#include "db/repository/metadata/committed.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "services/services.h"

namespace quillet::sidecars::quillet_sidecar {

inline SidecarContext sidecar_context(Services& services) {
  return SidecarContext{services.catalog(), services.shared<db::CommittedKeywordsRevision>(),
                        services.shared<OwnSidecarWrites>(),
                        RepublishJournal{services.shared<RepublishJournalState>(),
                                         services.profile().sidecar_republish_journal_path(), services.file_io()},
                        services.file_io()};
}

}  // namespace quillet::sidecars::quillet_sidecar
