/*
 * Joins two batched reads by asset id: the effective texts decide which entries exist and in what
 * order, and the common metadata only adds content flags to them. If either read fails, the call
 * returns that failure and no entries.
 */
#include "catalog/catalog_browse/catalog_metadata.h"

#include <utility>

#include "db/repository/common_metadata.h"
#include "db/repository/metadata/drafts.h"
#include "lib/json/record.h"
#include "models/catalog/common_flags.h"

namespace quillet::catalog::catalog_browse {

using json::field;

// The quoted strings are the JSON names, so renaming a member leaves the JSON as it is, while
// changing a string changes it.
QUILLET_JSON_RECORD_DEFINE(CatalogMetadataEntry,
    field<&Self::asset_id>("assetId"),
    field<&Self::title>("title"),
    field<&Self::description>("description"),
    field<&Self::keywords>("keywords"),
    field<&Self::keyword_count>("keywordCount"),
    field<&Self::content_traits>("contentTraits"));

namespace {

models::ContentTraits traits_of(const models::CommonMetadata& common) {
  models::ContentTraits traits;
  models::copy_common_flags(traits, common);
  return traits;
}

}  // namespace

Result<std::vector<CatalogMetadataEntry>> load_catalog_metadata(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return std::vector<CatalogMetadataEntry>{};
  auto texts = QTRY(db::load_effective_metadata_many(pool, asset_ids));
  const db::CommonMetadataMap common = QTRY(db::load_effective_common_metadata_many(pool, asset_ids));
  std::vector<CatalogMetadataEntry> out;
  out.reserve(texts.size());
  for (auto& text : texts) {
    CatalogMetadataEntry entry;
    // Counted before the keywords are moved out below; afterwards the size of the source list
    // could not be relied on.
    entry.keyword_count = text.keywords.size();
    entry.asset_id = std::move(text.asset_id);
    entry.title = std::move(text.title);
    entry.description = std::move(text.description);
    entry.keywords = std::move(text.keywords);
    // The lookup uses the id in the entry, because the one in the text has already been moved
    // from.
    if (auto it = common.find(entry.asset_id); it != common.end()) entry.content_traits = traits_of(it->second);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quillet::catalog::catalog_browse
