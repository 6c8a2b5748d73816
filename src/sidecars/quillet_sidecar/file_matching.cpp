#include "sidecars/quillet_sidecar/file_matching.h"

#include <system_error>
#include <unordered_map>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/compound_assets.h"
#include "models/catalog/marker_time.h"
#include "models/sidecar/stock_aliases.h"
#include "platform/fs.h"
#include "profile/portable_copy.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;

namespace {

// The id of the group's logical record when `asset` is the file that record
// shows (full path compared exactly); none otherwise.
Result<std::optional<std::string>> group_id_if_primary(db::CatalogPool& pool, const models::Asset& asset) {
  std::vector<models::Asset> members = QTRY(db::list_assets_by_basename(pool, asset.basename_key));
  std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, asset.basename_key));
  std::optional<models::Asset> primary = models::pick_primary_member(std::move(members), identity);
  if (!primary || primary->full_path != asset.full_path) return std::optional<std::string>();
  return std::optional<std::string>(primary->id);
}

}  // namespace

bool probe_missing_path_root(const fs::path& path, const fs::path& mountinfo) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return false;
  if (ec != std::errc::no_such_file_or_directory) return false;
  return platform::volume_root_present(platform::volume_root_of(path), mountinfo);
}

Result<bool> asset_matches_file_name(db::CatalogPool& pool, std::string_view path, std::string_view asset_id,
                                     const fs::path& mountinfo) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return false;
  if (models::asset_type_of_media_kind(models::media_kind_from_extension(fs::path(path))) != asset->asset_type)
    return false;
  if (asset->full_path == path) return false;
  if (!QTRY(group_id_if_primary(pool, *asset))) return false;
  if (probe_missing_path_root(asset->full_path, mountinfo)) return true;
  return files_identical(asset->full_path, fs::path(path));
}

std::string relative_path_in_root(std::string_view folder, const std::vector<std::string>& roots) {
  return containing_root(folder, roots).value_or(std::string(folder));
}

std::optional<std::int64_t> rfc3339_nanos(std::string_view text) {
  const std::optional<models::Instant> t = models::parse_rfc3339(text);
  if (!t) return std::nullopt;
  std::int64_t scaled = 0, total = 0;
  if (__builtin_mul_overflow(t->seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, std::int64_t{t->nanos}, &total))
    return std::nullopt;
  return total;
}

bool same_timestamp(std::string_view a, std::string_view b) {
  if (!models::parse_rfc3339(a) || !models::parse_rfc3339(b)) return a == b;
  return rfc3339_nanos(a) == rfc3339_nanos(b);
}

namespace {

// The copy-history answer among candidates already known to be files with a
// sidecar, in full-path order: the group primaries among them whose bytes equal
// the file's, and whose sidecar names their group.
Result<std::optional<models::QuilletSidecarDocument>> resolve_among(db::CatalogPool& pool, std::string_view path,
                                                                   const std::vector<models::Asset>& candidates) {
  if (candidates.empty()) return std::optional<models::QuilletSidecarDocument>();
  // A candidate is its group's primary when the group's record shows its file; the
  // group's id is the record's.
  std::unordered_map<std::string, std::string> group_of_path;
  {
    std::vector<std::string> keyed_ids;
    for (const models::Asset& candidate : candidates)
      if (!candidate.basename_key.empty()) keyed_ids.push_back(candidate.id);
    for (models::Asset& group : QTRY(db::load_assets_with_members(pool, keyed_ids)))
      group_of_path.insert_or_assign(std::move(group.full_path), std::move(group.id));
  }

  std::optional<models::QuilletSidecarDocument> found;
  for (const models::Asset& candidate : candidates) {
    std::string group_id;
    if (candidate.basename_key.empty()) {
      const std::optional<std::string> id = QTRY(group_id_if_primary(pool, candidate));
      if (!id) continue;
      group_id = *id;
    } else if (auto group = group_of_path.find(candidate.full_path); group != group_of_path.end()) {
      group_id = group->second;
    } else {
      continue;
    }
    if (!QTRY(files_identical(candidate.full_path, fs::path(path)))) continue;
    LoadedQuilletSidecar loaded = QTRY(load_quillet_sidecar(quillet_sidecar_path(candidate)));
    if (loaded.document.asset.id != group_id) continue;
    if (!found) {
      found = std::move(loaded.document);
    } else if (models::quillet_sidecar_document_value(*found) !=
               models::quillet_sidecar_document_value(loaded.document)) {
      return fail_coded(err::copyHistoryAmbiguous, path);
    }
  }
  return found;
}

bool file_and_sidecar_present(const models::Asset& candidate) {
  return platform::is_plain_file(candidate.full_path) && platform::is_plain_file(quillet_sidecar_path(candidate));
}

}  // namespace

Result<std::optional<models::QuilletSidecarDocument>> resolve_copy_history(db::CatalogPool& pool,
                                                                          std::string_view path,
                                                                          models::AssetType asset_type,
                                                                          std::int64_t file_size) {
  // Every catalogued file of the same size and type is a candidate, and a batch of
  // copies of one size makes each earlier copy one: the checks that only look at the
  // disk go first, and the group primaries of what is left are read in one go
  // instead of two catalog reads per candidate.
  std::vector<models::Asset> candidates;
  for (models::Asset& candidate : QTRY(db::find_sidecar_assets_by_size(pool, file_size, asset_type))) {
    if (candidate.full_path == path || !file_and_sidecar_present(candidate)) continue;
    candidates.push_back(std::move(candidate));
  }
  return resolve_among(pool, path, candidates);
}

}  // namespace quillet::sidecars::quillet_sidecar
