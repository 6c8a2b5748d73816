/*
 * Sorts the selected assets, for each visible stock, into uploaded, missing or ineligible and
 * counts them by type. compute_stock_coverage first reads assets, definitions, upload markers,
 * common flags and metadata sets, then crosses stocks with assets in memory, without another
 * catalog read. The common flags are read before the sets because loading the sets takes them as
 * input. The helpers only turn an asset's type and flags into what the policy evaluation expects.
 */
#include "catalog/stock_coverage/stock_coverage.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/catalog_snapshot.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/json/record.h"
#include "models/catalog/stock_definition.h"
#include "models/catalog/upload_calendar.h"
#include "models/sidecar/stock_aliases.h"
#include "catalog/stock_policy/effective_policy.h"
#include "catalog/stock_policy/evaluation.h"

namespace quillet::catalog::stock_coverage {

using stock_policy::effective_stock_policy;
using stock_policy::EffectiveStockPolicy;
using stock_policy::evaluate_stock_policy;
using stock_policy::StockPolicyIssue;

QUILLET_JSON_RECORD_DEFINE(AssetTypeCounts,
    field<&Self::image>("image"),
    field<&Self::video>("video"),
    field<&Self::vector>("vector"),
    field<&Self::unknown>("unknown"));

QUILLET_JSON_RECORD_DEFINE(StockCoverageEntry,
    field<&Self::stock>("stock"),
    field<&Self::uploaded>("uploaded"),
    field<&Self::uploaded_types>("uploadedTypes"),
    field<&Self::missing>("missing"),
    field<&Self::missing_types>("missingTypes"),
    field<&Self::ineligible>("ineligible"),
    field<&Self::ineligible_types>("ineligibleTypes"));

QUILLET_JSON_RECORD_DEFINE(StockCoverage,
    field<&Self::total>("total"),
    field<&Self::types>("types"),
    field<&Self::stocks>("stocks"));

void AssetTypeCounts::add(models::AssetType type) {
  switch (type) {
    case models::AssetType::Image: ++image; break;
    case models::AssetType::Video: ++video; break;
    case models::AssetType::Vector: ++vector; break;
    case models::AssetType::Unknown: ++unknown; break;
  }
}

namespace {

// The flags the policy reads; an unset flag is false.
struct CoverageFlags {
  bool as_illustration = false;
  bool ai_generated = false;
  bool ai_generated_people = false;
  bool editorial = false;
};

// Null stands for an asset without common metadata and gives the same result as a record with
// every flag unset. The values below are positional and must follow the field order of
// CoverageFlags.
CoverageFlags common_flags(const models::CommonMetadata* common) {
  if (!common) return {};
  return {common->as_illustration.value_or(false), common->ai_generated.value_or(false),
          common->ai_generated_people.value_or(false), common->editorial.value_or(false)};
}

// The illustration flag counts for images only: a flagged Image becomes "illustration", while a
// flagged Vector stays "vector".
std::string_view content_kind(models::AssetType type, bool as_illustration) {
  switch (type) {
    case models::AssetType::Image: return as_illustration ? "illustration" : "photo";
    case models::AssetType::Video: return "video";
    case models::AssetType::Vector: return "vector";
    case models::AssetType::Unknown: break;
  }
  return "unknown";
}

}  // namespace

Result<StockCoverage> compute_stock_coverage(db::CatalogPool& pool,
                                             const std::optional<std::vector<std::string>>& asset_ids,
                                             const std::vector<std::string>& root_folders) {
  // The choice rests on whether the optional is set, not on the list's length, so an empty list
  // does not fall back to the root folders.
  const std::vector<models::Asset> assets =
      asset_ids ? QTRY(db::load_assets_by_ids(pool, *asset_ids)) : QTRY(db::load_catalog_records(pool, root_folders));
  StockCoverage coverage;
  coverage.total = assets.size();
  for (const models::Asset& asset : assets) coverage.types.add(asset.asset_type);

  const std::vector<models::StockDefinition> definitions = QTRY(db::get_stock_definitions(pool));
  const models::StockAliasMap aliases = models::build_stock_alias_map(definitions);
  // Points into `definitions`, which must stay alive and unchanged for the rest of the call. The
  // alias map above is built from hidden definitions as well.
  std::vector<const models::StockDefinition*> visible;
  for (const models::StockDefinition& definition : definitions)
    if (!definition.hidden) visible.push_back(&definition);

  // Asset id -> the stock names it went to; every considered asset has an entry.
  std::unordered_map<std::string, std::unordered_set<std::string>> uploaded;
  // Gives assets without markers an empty set, so that the at() in the stock loop cannot throw,
  // and lets the marker loop skip assets outside the selection.
  for (const models::Asset& asset : assets) uploaded.try_emplace(asset.id);
  for (const db::UploadMarkerRow& marker : QTRY(db::list_upload_markers(pool))) {
    auto it = uploaded.find(marker.asset_id);
    // The subject is dereferenced on the next line without a test of its own, which relies on
    // stock_upload_kind turning down a marker that has none.
    if (it == uploaded.end() || !models::stock_upload_kind(marker.marker_name, marker.subject)) continue;
    // Stored under the canonical name because the lookup below uses the definition's name. As a
    // set, it counts an asset once per stock however many markers it has there.
    it->second.insert(models::canonical_stock_name(aliases, *marker.subject));
  }

  const db::CommonMetadataMap flags = QTRY(db::list_common_flags(pool));
  std::vector<std::string> set_names;
  for (const models::StockDefinition* definition : visible) set_names.push_back(definition->name);
  const db::MetadataSetsByName sets = QTRY(db::load_sets_by_names(pool, set_names, flags, definitions));

  for (const models::StockDefinition* definition : visible) {
    StockCoverageEntry entry;
    entry.stock = definition->name;
    const EffectiveStockPolicy policy = effective_stock_policy(*definition);
    const auto stock_sets = sets.find(definition->name);
    for (const models::Asset& asset : assets) {
      // An upload settles the matter before the policy is looked at, so an asset already at the
      // stock is not counted as ineligible, even if the policy would now refuse it.
      if (uploaded.at(asset.id).contains(definition->name)) {
        entry.uploaded_types.add(asset.asset_type);
        continue;
      }
      const auto common = flags.find(asset.id);
      CoverageFlags f = common_flags(common == flags.end() ? nullptr : &common->second);
      if (stock_sets != sets.end()) {
        // The set's three flags replace the common ones even when they are false. The
        // generated-people flag has no counterpart here and stays the common one.
        if (auto set = stock_sets->second.find(asset.id); set != stock_sets->second.end()) {
          f.as_illustration = set->second.as_illustration.value;
          f.ai_generated = set->second.ai_generated.value;
          f.editorial = set->second.editorial.value;
        }
      }
      // Generated people imply generated content: with ai_generated false from the set and
      // ai_generated_people true from the common flags, the asset is still evaluated as AI
      // generated.
      const std::vector<StockPolicyIssue> issues =
          evaluate_stock_policy(policy, asset, content_kind(asset.asset_type, f.as_illustration),
                                f.ai_generated || f.ai_generated_people, f.ai_generated_people, f.editorial, true);
      const bool blocked =
          std::any_of(issues.begin(), issues.end(), [](const StockPolicyIssue& issue) { return issue.blocking; });
      (blocked ? entry.ineligible_types : entry.missing_types).add(asset.asset_type);
    }
    // Derived from the type counts once all assets are placed, so number and breakdown agree: 3
    // images and 1 video uploaded give 4.
    entry.uploaded = entry.uploaded_types.sum();
    entry.missing = entry.missing_types.sum();
    entry.ineligible = entry.ineligible_types.sum();
    coverage.stocks.push_back(std::move(entry));
  }
  return coverage;
}

}  // namespace quillet::catalog::stock_coverage
