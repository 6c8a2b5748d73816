/*
 * Gathers the catalog reads, the proxy making and the cache lookup into single calls that hold no
 * state between them. Arguments come in by reference, so the caller keeps them alive until the
 * call returns.
 */
#include "ai/getty_keywords/run_tasks.h"

#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "models/catalog/stock_agencies.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {

Result<GettySourceMetadata> load_getty_source_metadata(Services& services, const std::vector<std::string>& asset_ids) {
  GettySourceMetadata out;
  // Either read failing ends the load with its error, so a result has both lists or neither.
  out.sets = QTRY(db::load_effective_metadata_sets(services.catalog(), asset_ids,
                                                   models::stock_agency_id(models::StockAgency::getty), true));
  out.common = QTRY(db::load_effective_metadata_many(services.catalog(), asset_ids));
  return out;
}

Result<media::proxy_store::ProxyOutcome> prepare_getty_item_proxy(Services& services, const models::Asset& asset,
                                                                   std::stop_token cancel) {
  return media::proxy_store::create_ai_media_proxy(services, asset, cancel);
}

GettyCacheLookup lookup_getty_candidate_cache(Services& services, const models::ResolvedConnector& source,
                                              const std::vector<GettySourceItem>& items) {
  // A failed prune is carried in the result beside the lookups and does not stop them.
  GettyCacheLookup out{prune_candidate_cache(services), {}};
  out.lookups = collect_cached_candidates(services, source, items);
  return out;
}

}  // namespace quillet::ai::getty_keywords
