/*
 * Turns selected assets into relocation entries, each holding the file moves of one compound
 * asset, and joins them into a single plan. Both entry builders take the same steps: load the
 * group, settle folder and name, plan the moves. One set of basename keys lives through a
 * builder's call and makes a second pick from the same group an error. The join comes after all
 * entries exist, because two assets can clash with each other. The preview runs the template
 * builder and the join, and turns their failures into text instead of passing them on.
 */
#include "file_changes/relocation/relocation_planning.h"

#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/catalog/compound_assets.h"

namespace quillet::file_changes::relocation {

// The quoted names are the JSON side of each record, so a member can be renamed freely while its
// string has to stay as the readers and writers of the JSON know it.
QUILLET_JSON_RECORD_DEFINE(RelocateAssetRequest,
    field<&Self::asset_id>("assetId"),
    field<&Self::destination_folder>("destinationFolder"),
    field<&Self::basename>("basename"));

QUILLET_JSON_RECORD_DEFINE(RenameAssetItem,
    field<&Self::asset_id>("assetId"),
    field<&Self::basename>("basename"));

QUILLET_JSON_RECORD_DEFINE(RenameAssetsRequest, field<&Self::items>("items"));

QUILLET_JSON_RECORD_DEFINE(RelocationPreviewRow,
    field<&Self::asset_id>("assetId"),
    field<&Self::logical_file_name>("logicalFileName"),
    field<&Self::source>("source"),
    field<&Self::destination>("destination"));

QUILLET_JSON_RECORD_DEFINE(RelocationPreview,
    field<&Self::asset_count, json::Usize>("assetCount"),
    field<&Self::moved_file_count, json::Usize>("movedFileCount"),
    field<&Self::unchanged_asset_count, json::Usize>("unchangedAssetCount"),
    field<&Self::rows>("rows"),
    field<&Self::errors>("errors"));

namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, as an empty text is found at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The group of a selected asset whose basename key an earlier selection took.
Result<SelectedGroup> load_selected_group(db::CatalogPool& pool, const std::string& asset_id,
                                          std::unordered_set<std::string>& seen_keys) {
  std::optional<SelectedGroup> group = QTRY(load_compound_group(pool, asset_id, seen_keys));
  // load_compound_group reports a taken key as none and leaves the verdict to its caller; for a
  // selection it is an error, since one group cannot get two new names.
  if (!group) return fail_code_only(err::relocationDuplicateAsset);
  return std::move(*group);
}

Result<fs::path> own_folder_of(const models::Asset& primary) {
  // A bare file name such as "photo.jpg" has an empty parent and is refused, as there is no folder
  // to keep the asset in.
  fs::path parent = fs::path(primary.full_path).parent_path();
  if (parent.empty()) return fail_code_only(err::relocationNoFiles);
  return parent;
}

Result<RelocationEntry> entry_of(SelectedGroup group, const fs::path& folder, std::string_view basename) {
  // Planned before the return below moves the group's parts into the entry, because the plan is
  // worked out from group.primary.
  relocation_recovery::RelocationPlan plan =
      QTRY(relocation_recovery::plan_asset_relocation(group.primary, folder, basename));
  return RelocationEntry{std::move(group.primary), std::move(group.members), std::move(group.logical_asset_id),
                         std::move(group.basename_key), std::move(plan)};
}

}  // namespace

Result<std::optional<SelectedGroup>> load_compound_group(db::CatalogPool& pool, const std::string& asset_id,
                                                         std::unordered_set<std::string>& seen_keys) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return fail("Catalog asset no longer exists: " + asset_id);
  // The insert is test and registration in one step. The key stays in the set even if a later step
  // here fails; the builders in this file give up on the first error, so it is not looked at
  // again.
  if (!seen_keys.insert(asset->basename_key).second) return std::optional<SelectedGroup>();
  SelectedGroup group;
  group.basename_key = asset->basename_key;
  group.members = QTRY(db::list_assets_by_basename(pool, group.basename_key));
  std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, group.basename_key));
  group.logical_asset_id = identity ? *identity : asset_id;
  std::optional<models::Asset> primary = models::pick_primary_member(group.members, group.logical_asset_id);
  // Reached when no member can serve as primary, so a returned group always has one.
  if (!primary) return fail_code_only(err::relocationGroupEmpty);
  group.primary = std::move(*primary);
  return std::optional<SelectedGroup>(std::move(group));
}

std::string format_relocation_name(std::string_view name_template, std::string_view name, std::size_t index,
                                   std::size_t count) {
  // The width comes from the total, so the numbers of one batch sort as text: with a count of 12,
  // index 4 gives "05" and index 11 gives "12", and "{name}-{n}" for "Cat" at index 4 becomes
  // "Cat-05".
  std::size_t width = std::to_string(count == 0 ? 1 : count).size();
  std::string number = std::to_string(index + 1);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  std::string out(name_template);
  replace_all(out, "{name}", name);
  replace_all(out, "{n}", number);
  return out;
}

Result<std::vector<RelocationEntry>> plan_relocation_moves(db::CatalogPool& pool,
                                                           const models::RelocateAssetsRequest& request) {
  if (request.asset_ids.empty()) return fail_code_only(err::relocationSelectAsset);
  if (trim_unicode_whitespace(request.basename_template).empty())
    return fail_code_only(err::relocationTemplateEmpty);
  // A blank destination means renaming in place: each asset then keeps the folder of its own
  // primary file, and different entries may have different folders.
  bool own_folders = trim_unicode_whitespace(request.destination_folder).empty();
  std::unordered_set<std::string> seen_keys;
  std::vector<RelocationEntry> entries;
  entries.reserve(request.asset_ids.size());
  for (std::size_t i = 0; i < request.asset_ids.size(); ++i) {
    SelectedGroup group = QTRY(load_selected_group(pool, request.asset_ids[i], seen_keys));
    // Only the last extension is cut, so "a.tar.gz" gives "a.tar". A stem that is not valid UTF-8
    // counts as empty, and "{name}" then adds nothing: "{name}-{n}" becomes "-1" for a single
    // asset.
    std::string stem = fs::path(group.primary.full_path).stem().native();
    if (!is_valid_utf8(stem)) stem.clear();
    std::string basename = format_relocation_name(request.basename_template, stem, i, request.asset_ids.size());
    fs::path folder = own_folders ? QTRY(own_folder_of(group.primary)) : fs::path(request.destination_folder);
    entries.push_back(QTRY(entry_of(std::move(group), folder, basename)));
  }
  return entries;
}

Result<std::vector<RelocationEntry>> collect_relocation_selection(db::CatalogPool& pool,
                                                                  const std::vector<RenameAssetItem>& items) {
  if (items.empty()) return fail_code_only(err::relocationSelectAsset);
  std::unordered_set<std::string> seen_keys;
  std::vector<RelocationEntry> entries;
  entries.reserve(items.size());
  for (const RenameAssetItem& item : items) {
    // The trimmed name is used as typed: no template is applied here, so "{n}" in it stays
    // literal.
    std::string basename = trim_unicode_whitespace(item.basename);
    if (basename.empty()) return fail_code_only(err::relocationTemplateEmpty);
    SelectedGroup group = QTRY(load_selected_group(pool, item.asset_id, seen_keys));
    fs::path folder = QTRY(own_folder_of(group.primary));
    entries.push_back(QTRY(entry_of(std::move(group), folder, basename)));
  }
  return entries;
}

Result<relocation_recovery::RelocationPlan> check_relocation_target_conflicts(
    const std::vector<RelocationEntry>& entries) {
  relocation_recovery::RelocationPlan joined;
  joined.transaction_id = new_uuid_v4();
  // Both sets span all entries, so a clash is caught within one asset as well as between two. They
  // are kept apart on purpose of the check: a move from a to b together with one from b to a
  // passes here, as neither sources nor destinations repeat.
  std::unordered_set<std::string> sources;
  std::unordered_set<std::string> destinations;
  for (const RelocationEntry& entry : entries) {
    for (const relocation_recovery::RelocationMove& move : entry.plan.moves) {
      if (!sources.insert(relocation_recovery::relocation_path_key(move.source)).second)
        return fail_code_only(err::relocationSharedSource);
      if (!destinations.insert(relocation_recovery::relocation_path_key(move.destination)).second)
        return fail("Multiple selected assets would create the same file: " + path_to_text(move.destination));
      joined.moves.push_back(move);
    }
  }
  return joined;
}

RelocationKeyMap collect_relocation_key_map(const std::vector<relocation_recovery::RelocationMove>& moves) {
  // Source path key -> destination text of each planned move; a later move from
  // the same source wins.
  RelocationKeyMap out;
  for (const relocation_recovery::RelocationMove& move : moves) out[path_key(move.source)] = path_key(move.destination);
  return out;
}

std::string remap_relocated_path(std::string_view path, const RelocationKeyMap& map) {
  if (map.empty()) return std::string(path);
  auto found = map.find(relocation_recovery::relocation_path_key(fs::path(path)));
  return found == map.end() ? std::string(path) : found->second;
}

Result<std::string> catalog_root_of_folder(db::CatalogPool& pool, std::string_view folder) {
  std::vector<std::string> roots = QTRY(db::list_root_folders(pool));
  std::optional<std::string> root = containing_root(folder, roots);
  return root ? *root : std::string(folder);
}

RelocationPreview preview_relocate_assets(db::CatalogPool& pool, const models::RelocateAssetsRequest& request) {
  RelocationPreview preview;
  auto entries = plan_relocation_moves(pool, request);
  if (!entries) {
    // With no entries to count, the number of requested ids stands in for the asset count.
    preview.asset_count = request.asset_ids.size();
    preview.errors.push_back(std::string(entries.error()));
    return preview;
  }
  preview.asset_count = entries->size();
  auto joined = check_relocation_target_conflicts(*entries);
  if (!joined) {
    preview.errors.push_back(std::string(joined.error()));
    return preview;
  }
  // The pointers lead into `entries`, which must neither grow nor go away while the map is in use.
  // Sources are unique by now, so emplace never meets a second owner.
  std::unordered_map<std::string, const models::Asset*> owner_of_source;
  for (const RelocationEntry& entry : *entries) {
    if (entry.plan.moves.empty()) ++preview.unchanged_asset_count;
    for (const relocation_recovery::RelocationMove& move : entry.plan.moves)
      owner_of_source.emplace(relocation_recovery::relocation_path_key(move.source), &entry.primary);
  }
  for (const relocation_recovery::RelocationMove& move : joined->moves) {
    // The joined moves are copies of the entries' moves, so each key looked up here was put in
    // above and at() finds it.
    const models::Asset* owner = owner_of_source.at(relocation_recovery::relocation_path_key(move.source));
    // Filled by position: the order must follow the fields of RelocationPreviewRow, and as all
    // four are strings the compiler would not notice a swap.
    preview.rows.push_back({owner->id, owner->file_name, path_to_text(move.source), path_to_text(move.destination)});
  }
  preview.moved_file_count = preview.rows.size();
  return preview;
}

}  // namespace quillet::file_changes::relocation
