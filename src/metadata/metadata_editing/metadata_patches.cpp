/*
 * Applies a JSON patch of common fields or of one metadata set to many assets and stores the
 * outcome as drafts. Both commands load each asset's current values, change a copy through the
 * matching single-asset function, and collect the pair before and after for the answer. The store
 * call comes last and takes every draft at once, so an error on any asset, such as a full category
 * list, returns before anything is written. Category removal and addition are shared by both kinds
 * of patch.
 */
#include "metadata/metadata_editing/metadata_patches.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/common_metadata.h"
#include "db/repository/metadata_sets/drafts.h"
#include "db/repository/metadata_sets/reads.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "metadata/metadata_editing/metadata_drafts.h"
#include "models/catalog/common_flags.h"

namespace quillet::metadata::metadata_editing {

QUILLET_JSON_RECORD_DEFINE(CommonMetadataChange,
    field<&Self::asset_id>("assetId"),
    field<&Self::before>("before"),
    field<&Self::after>("after"));

namespace {

// A null or other non-text value gives nullopt, which is how a patch clears a country or date.
std::optional<std::string> text_or_none(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return std::nullopt;
}

std::vector<std::string> texts_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Value& e : v.as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

void remove_categories(std::vector<std::string>& categories, const json::Value& removal) {
  const std::vector<std::string> drop = texts_of(removal);
  std::erase_if(categories, [&](const std::string& c) { return std::ranges::find(drop, c) != drop.end(); });
}

// Appends each new category; true when something was appended.
Result<bool> add_categories(std::vector<std::string>& categories, const json::Value& additions) {
  bool added = false;
  for (std::string& c : texts_of(additions)) {
    // A category already held is passed over before the limit is tested, so a full list accepts it
    // again. The test reads the growing list: with a and b held, adding c, c works, while adding
    // c, d fails at d.
    if (std::ranges::find(categories, c) != categories.end()) continue;
    if (categories.size() >= kMaxAddedCategories) return fail_code_only(err::commonCategoryLimit);
    categories.push_back(std::move(c));
    added = true;
  }
  return added;
}

}  // namespace

Status apply_common_patch(models::CommonMetadata& common, const json::Value& patch, bool is_video) {
  if (const json::Value* v = patch.find("country")) common.country = text_or_none(*v);
  if (const json::Value* v = patch.find("dateTaken")) common.date_taken = text_or_none(*v);
  // Replace, remove and add run in this order, so one patch can swap a category in a full list: a,
  // b, c with a removed and d added gives b, c, d. A plain `categories` list is not held to the
  // limit, and a non-array value there empties the list.
  if (const json::Value* v = patch.find("categories"))
    common.categories = v->is_array() ? texts_of(*v) : std::vector<std::string>{};
  if (const json::Value* v = patch.find("categoriesRemove"); v && v->is_array())
    remove_categories(common.categories, *v);
  if (const json::Value* v = patch.find("categoriesAdd"); v && v->is_array())
    QTRY(add_categories(common.categories, *v));
  auto flag = [&](std::string_view key, std::optional<bool>& slot) {
    if (!is_video && models::is_video_only_common_flag(key)) return;
    if (const json::Value* v = patch.find(key)) slot = v->is_bool() ? std::optional<bool>(v->as_bool()) : std::nullopt;
  };
#define QUILLET_PATCH_FLAG(member, json_key, db_column) flag(json_key, common.member);
  QUILLET_COMMON_FLAGS(QUILLET_PATCH_FLAG)
#undef QUILLET_PATCH_FLAG
  return {};
}

Status apply_metadata_set_patch_to(models::MetadataSetDraft& set, const json::Value& patch) {
  // Invalid members are skipped by design: the front end sends only what it edits.
  (void)models::apply_metadata_set_patch_slots(set, patch);
  auto slot = [&](std::string_view key, auto& target) {
    const json::Value* v = patch.find(key);
    if (!v) return;
    // A value that does not convert to the slot's type leaves the slot unchanged, unlike the
    // common patch, where a wrong type clears the field. The reference is stripped because
    // decltype of the parameter names a reference type.
    if (auto read = json::from_value<std::remove_reference_t<decltype(target)>>(*v)) target = std::move(*read);
  };
  slot("country", set.country);
  slot("mature", set.mature);
  slot("editorial", set.editorial);
  slot("aiGenerated", set.ai_generated);
  slot("render3d", set.render3d);
  slot("asIllustration", set.as_illustration);
  slot("dateTaken", set.date_taken);
  if (const json::Value* v = patch.find("categoriesRemove"); v && v->is_array()) {
    remove_categories(set.categories.value, *v);
    // A removal takes the slot off auto even when no category matched; an addition does so only if
    // something was appended.
    set.categories.auto_ = false;
  }
  if (const json::Value* v = patch.find("categoriesAdd"); v && v->is_array())
    if (QTRY(add_categories(set.categories.value, *v))) set.categories.auto_ = false;
  return {};
}

Result<std::vector<CommonMetadataChange>> apply_common_metadata_patch(db::CatalogPool& pool,
                                                                      const std::vector<std::string>& asset_ids,
                                                                      const json::Value& patch) {
  if (!patch.is_object()) return fail_code_only(err::commonPatchObject);
  std::vector<CommonMetadataChange> changes;
  std::vector<models::CommonMetadataDraft> drafts;
  for (const models::Asset& asset : QTRY(db::load_assets_by_ids(pool, asset_ids))) {
    models::CommonMetadata before = QTRY(db::load_common_metadata_with_draft(pool, asset.id));
    models::CommonMetadata after = before;
    QTRY(apply_common_patch(after, patch, asset.asset_type == models::AssetType::Video));
    // The reference is good only for this iteration, since the next emplace_back may move the
    // drafts.
    models::CommonMetadataDraft& draft = drafts.emplace_back();
    draft.asset_id = asset.id;
    draft.country = after.country;
    models::copy_common_flags(draft, after);
    draft.categories = after.categories;
    draft.date_taken = after.date_taken;
    changes.push_back({asset.id, std::move(before), std::move(after)});
  }
  QTRY(db::store_common_metadata_drafts(pool, drafts));
  return changes;
}

Result<std::vector<MetadataSetChange>> apply_metadata_set_patch(db::CatalogPool& pool,
                                                                const std::vector<std::string>& asset_ids,
                                                                const std::string& set_name,
                                                                const json::Value& patch) {
  QTRY(check_metadata_set_name(set_name, err::primarySetUseBatch));
  if (!patch.is_object()) return fail_code_only(err::metadataSetPatchObject);
  std::vector<std::string> ids;
  // Sets are loaded for the ids of the asset rows found, not for the ids as given.
  for (const models::Asset& asset : QTRY(db::load_assets_by_ids(pool, asset_ids))) ids.push_back(asset.id);
  std::vector<models::MetadataSetDraft> sets = QTRY(db::load_effective_metadata_sets(pool, ids, set_name, true));
  std::vector<MetadataSetChange> changes;
  std::vector<models::MetadataSetDraft> drafts;
  for (models::MetadataSetDraft& before : sets) {
    models::MetadataSetDraft after = before;
    QTRY(apply_metadata_set_patch_to(after, patch));
    // Copied, because `after` is moved into the change below.
    drafts.push_back(after);
    std::string id = before.asset_id;
    changes.push_back({std::move(id), std::move(before), std::move(after)});
  }
  QTRY(db::store_metadata_set_drafts(pool, drafts));
  return changes;
}

}  // namespace quillet::metadata::metadata_editing
