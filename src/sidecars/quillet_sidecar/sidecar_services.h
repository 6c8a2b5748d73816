#pragma once
// The sidecar context of a running program: its catalog, its committed-keyword
// revision and its one own-write registry (shared with the folder watcher).

#include "db/repository/metadata/committed.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "services/services.h"

namespace quillet::sidecars::quillet_sidecar {

inline SidecarContext sidecar_context(Services& services) {
  return SidecarContext{services.catalog(), services.shared<db::CommittedKeywordsRevision>(),
                        services.shared<OwnSidecarWrites>()};
}

}  // namespace quillet::sidecars::quillet_sidecar
