#pragma once
// The three pieces of a Getty keyword run's work that touch the disk or the
// catalog: the run loop hands each to the blocking pool and takes its result.
// Errors are the services' own texts, unchanged.

#include <stop_token>
#include <string>
#include <vector>

#include "ai/getty_keywords/candidate_cache.h"
#include "ai/getty_keywords/source_item.h"
#include "lib/result.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/metadata_set_draft.h"

namespace quillet {
class Services;
}

namespace quillet::ai::getty_keywords {

// The files' effective "getty" set values and their effective common metadata,
// drafts included; each list in the order the catalog gives.
struct GettySourceMetadata {
  std::vector<models::MetadataSetDraft> sets;
  std::vector<models::AssetMetadata> common;
};
Result<GettySourceMetadata> load_getty_source_metadata(Services& services, const std::vector<std::string>& asset_ids);

// The file's AI media proxy, made now or taken from the proxy cache.
Result<media::proxy_store::ProxyOutcome> prepare_getty_item_proxy(Services& services, const models::Asset& asset,
                                                                   std::stop_token cancel);

struct GettyCacheLookup {
  Status prune;
  std::vector<CachedCandidates> lookups;  // in item order
};
// Prunes the candidate cache first, then looks every item up.
GettyCacheLookup lookup_getty_candidate_cache(Services& services, const models::ResolvedConnector& source,
                                              const std::vector<GettySourceItem>& items);

}  // namespace quillet::ai::getty_keywords
