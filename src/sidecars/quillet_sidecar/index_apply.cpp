/*
 * Brings the catalog row of one media file in line with the file on disk and the sidecars beside
 * it. apply_native_sidecar gathers the facts first (file times, known row, group identity,
 * sidecars), then settles which record and id the file gets, then saves the row, and last restores
 * or imports metadata under that id. Conflicts are detected before the row is saved; a failure
 * after that keeps what was already written. `loaded` carries a sidecar whose id fits the record,
 * while `to_apply` carries content that has to be written again under the record's own id. A batch
 * shares one list of root folders between calls, so it must hear of each save.
 */
#include "sidecars/quillet_sidecar/index_apply.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/metadata/lookups.h"
#include "lib/errors.h"
#include "lib/never_stopped.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/probe.h"
#include "media/thumbnail_cache.h"
#include "models/catalog/compound_assets.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/file_matching.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;
using models::Asset;
using models::QuilletSidecarDocument;

namespace {

// The link itself is looked at, not its target, so a dangling symlink counts as present. A lookup
// that fails reads as absent, since the error code is dropped.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Where no stem sibling can be formed, the extension goes after the whole path: "x/clip" with
// "xmp" gives "x/clip.xmp".
std::string sibling_text(std::string_view path, std::string_view extension) {
  return stem_sibling_path(path, extension).value_or(std::string(path) + "." + std::string(extension));
}

std::string time_text(const platform::FileTime& t) { return rfc3339_utc_nanos(t.seconds, t.nanoseconds); }

// Whether this file is the one its basename group's logical record stands for:
// the catalogued members with this file among them, the recorded identity
// preferred, else the member ranking.
Result<bool> is_group_primary_file(db::CatalogPool& pool, std::string_view path, std::string_view key,
                                   const std::optional<std::string>& identity, const std::optional<Asset>& existing,
                                   models::AssetType type) {
  std::vector<Asset> members = QTRY(db::list_assets_by_basename(pool, key));
  std::string self_id = existing ? existing->id : std::string();
  bool listed = false;
  for (const Asset& m : members) listed = listed || m.full_path == path;
  if (!listed) {
    Asset self;
    self.id = self_id;
    self.full_path = std::string(path);
    self.asset_type = type;
    members.push_back(std::move(self));
  }
  // A group of one needs no ranking, and a recorded identity naming some other record does not
  // count against it.
  if (members.size() == 1) return true;
  std::optional<Asset> primary = models::pick_primary_member(std::move(members), identity);
  return primary && primary->id == self_id;
}

// The catalog's root folders: the batch's copy when there is one.
Result<std::vector<std::string>> root_folders(IndexApplyContext& ctx) {
  if (!ctx.batch) return db::list_root_folders(ctx.sidecars.pool);
  if (!ctx.batch->root_folders) ctx.batch->root_folders = QTRY(db::list_root_folders(ctx.sidecars.pool));
  return *ctx.batch->root_folders;
}

// A record was saved under `root`. A record moved here may have left its old root
// without members, so the batch's copy is read again then.
void note_root(IndexApplyContext& ctx, const std::string& root, bool moved) {
  // A list that was not read yet needs no update: the first read happens later and finds the saved
  // record in the catalog.
  if (!ctx.batch || !ctx.batch->root_folders) return;
  std::vector<std::string>& roots = *ctx.batch->root_folders;
  if (moved)
    ctx.batch->root_folders.reset();
  else if (std::find(roots.begin(), roots.end(), root) == roots.end())
    roots.push_back(root);
}

// Cached thumbnails are addressed by asset id, so new bytes under an old id would keep showing the
// old picture without this.
void asset_changed(IndexApplyContext& ctx, std::string_view asset_id) {
  media::invalidate_thumbnail(ctx.thumbnails_dir, asset_id);
}

}  // namespace

bool probe_image_header(const ToolSearchContext& tools, Asset& record, const fs::path& path) {
  // An image is measured from its header on disk: no tool runs.
  std::optional<media::MediaProbe> probe = media::probe_media(tools, path, models::AssetType::Image, never_stopped());
  // Returns before the first assignment, so a failed probe cannot leave the record half updated.
  if (!probe) return false;
  record.width = probe->width;
  record.height = probe->height;
  record.codec = probe->codec;
  return true;
}

void refresh_changed_media(const ToolSearchContext& tools, Asset& record, const fs::path& path) {
  switch (record.asset_type) {
    case models::AssetType::Image:
      // Duration and frame rate are dropped only after a good probe; an unreadable header leaves
      // all five media values as they were.
      if (probe_image_header(tools, record, path)) {
        record.duration_ms.reset();
        record.frame_rate.reset();
      }
      break;
    case models::AssetType::Video:
      record.width.reset();
      record.height.reset();
      record.duration_ms.reset();
      record.frame_rate.reset();
      record.codec.clear();
      break;
    default:
      break;
  }
}

bool clear_ims_summary(Asset& record) {
  // Taken before the resets, because afterwards nothing shows whether a link existed.
  const bool had = record.ims_props_path || record.imstocker_asset_id || record.ims_props_modified_at_utc ||
                   record.ims_props_hash || record.ims_props_updated_at || record.ims_external_changed_at ||
                   !record.ims_metadata_set_names.empty() || record.ims_marker_count != 0 ||
                   record.ims_external_conflict;
  record.ims_props_path.reset();
  record.imstocker_asset_id.reset();
  record.ims_props_modified_at_utc.reset();
  record.ims_props_hash.reset();
  record.ims_props_updated_at.reset();
  record.ims_external_changed_at.reset();
  record.ims_metadata_set_names.clear();
  record.ims_marker_count = 0;
  record.ims_external_conflict = false;
  return had;
}

bool sidecar_state_differs(const LoadedQuilletSidecar& loaded, const db::SidecarState& state) {
  return loaded.sidecar_path != state.sidecar_path || loaded.modified_at_utc != state.modified_at_utc;
}

// Parent folder, file name and basename key stay empty here; apply_native_sidecar fills them for
// new and known records alike.
Asset new_asset_record_for_file(std::string id, std::string root_folder, std::string_view path,
                                models::AssetType asset_type, const platform::FileTimes& times) {
  Asset record;
  record.id = std::move(id);
  record.root_folder = std::move(root_folder);
  record.full_path = std::string(path);
  record.asset_type = asset_type;
  record.file_size = static_cast<std::int64_t>(times.size);
  record.created_at_utc = time_text(times.created);
  record.modified_at_utc = time_text(times.modified);
  return record;
}

Result<std::optional<Asset>> apply_native_sidecar(IndexApplyContext& ctx, std::string_view path_text) {
  QTRY(require_utf8_path(path_text));
  db::CatalogPool& pool = ctx.sidecars.pool;
  const fs::path path(path_text);
  const models::MediaKind kind = models::media_kind_from_extension(path);
  // Not being a media file is an ordinary outcome, so it gives an empty result and not an error.
  if (!platform::is_plain_file(path) || kind == models::MediaKind::None) return std::optional<Asset>();
  const models::AssetType type = models::asset_type_of_media_kind(kind);

  Result<platform::FileTimes> stat = platform::read_file_times(path);
  if (!stat) return fail(std::string(path_text) + ": " + stat.error());
  // This one reading serves both the change test and the stored values, so the two cannot disagree
  // if the file is written to meanwhile.
  const platform::FileTimes times = *stat;
  const std::string modified_text = time_text(times.modified);

  std::optional<Asset> existing = QTRY(db::find_asset_by_path(pool, path_text));
  const std::string key = basename_key_of_str(path_text);
  const std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, key));
  // True when the group has no identity yet or this file's row is that identity. With identity A
  // and a file that has no row it is false, which keeps the ImStocker import and the copy history
  // out.
  const bool identity_consistent = !identity || (existing && *identity == existing->id);

  // Own sidecar, loaded only for the file the group's record stands for.
  const std::string sidecar_path = sibling_text(path_text, "quillet");
  const bool sidecar_exists = something_at(sidecar_path);
  std::optional<LoadedQuilletSidecar> loaded;
  bool moved = false;
  if (sidecar_exists && QTRY(is_group_primary_file(pool, path_text, key, identity, existing, type))) {
    loaded = QTRY(load_quillet_sidecar(sidecar_path));
    if (!existing) {
      // The path is unknown, but its sidecar may name a record of the same type. If
      // probe_missing_path_root accepts that record's old path, the record is taken over as moved:
      // it keeps its id, and its path fields are rewritten below.
      std::optional<Asset> named = QTRY(db::load_asset(pool, loaded->document.asset.id));
      if (named && named->asset_type == type && probe_missing_path_root(named->full_path, ctx.mountinfo)) {
        existing = std::move(named);
        moved = true;
      }
    }
  }

  // ImStocker sidecar, read only where no own sidecar speaks for the file.
  const std::string ims_path = sibling_text(path_text, "ims-props");
  const bool ims_exists = something_at(ims_path);
  bool legacy = false;
  if (identity)
    legacy = QTRY(db::has_legacy_ims_import(pool, *identity));
  else if (existing)
    legacy = QTRY(db::has_legacy_ims_import(pool, existing->id));
  std::optional<models::ImsPropsDocument> ims;
  // The mere presence of an own sidecar blocks this import, even when it was not loaded because
  // another member is the primary.
  if (identity_consistent && !legacy && !sidecar_exists && ims_exists) ims = QTRY(read_ims_props(ims_path));

  std::optional<QuilletSidecarDocument> to_apply;
  // The row has one id and the sidecar another. The sidecar's content is accepted only if the file
  // matches that id by name and the row has no drafts that would be overwritten.
  if (existing && loaded && loaded->document.asset.id != existing->id) {
    const std::string& sidecar_id = loaded->document.asset.id;
    if (!QTRY(asset_matches_file_name(pool, path_text, sidecar_id, ctx.mountinfo)) ||
        QTRY(db::count_asset_drafts(pool, existing->id)))
      return fail(sidecar_path + ": Quillet sidecar asset id " + sidecar_id + " conflicts with catalog id " +
                  existing->id);
    // From here the content counts as foreign: with `loaded` empty, the sidecar's id can no longer
    // reach the record or the state checks.
    to_apply = std::move(loaded->document);
    loaded.reset();
  }

  std::optional<std::string> ims_uuid;
  if (ims && ims->imstocker_asset_id) ims_uuid = models::parse_uuid_before_colon(*ims->imstocker_asset_id);
  if (!existing) {
    // The id a new record would take over: the own sidecar's first, else the UUID from the
    // ImStocker id.
    const std::optional<std::string> candidate = loaded ? std::optional(loaded->document.asset.id) : ims_uuid;
    if (candidate) {
      std::optional<Asset> owner = QTRY(db::load_asset(pool, *candidate));
      // The id already belongs to a file elsewhere. Suppose the sidecar names A, owned by p/a.jpg,
      // and q/a.jpg is new: on a name match, q/a.jpg gets a fresh UUID and the content goes to
      // `to_apply`. An ImStocker UUID has no such way out and is refused.
      if (owner && owner->full_path != path_text) {
        if (!loaded || !QTRY(asset_matches_file_name(pool, path_text, *candidate, ctx.mountinfo)))
          return fail(std::string(path_text) + ": portable UUID " + *candidate + " already belongs to " +
                      owner->full_path);
        to_apply = std::move(loaded->document);
        loaded.reset();
      }
    }
  }

  const fs::path parent = path.parent_path();
  std::string root;
  if (!existing || moved)
    root = relative_path_in_root(path_to_text(parent), QTRY(root_folders(ctx)));
  else
    root = existing->root_folder;
  // The copy history is the last resort, asked for a new file when no sidecar of either kind and
  // no group identity speaks for it.
  if (ctx.look_up_copy_history && !existing && !sidecar_exists && !ims && identity_consistent) {
    std::optional<QuilletSidecarDocument> copied =
        QTRY(resolve_copy_history(pool, path_text, type, static_cast<std::int64_t>(times.size)));
    if (copied) to_apply = std::move(copied);
  }

  // A new file counts as changed too, so a new image gets its size and codec before its first
  // save. A moved file with the same size and time does not, and keeps its probed values.
  const bool changed = !existing || existing->file_size != static_cast<std::int64_t>(times.size) ||
                       !same_timestamp(existing->modified_at_utc, modified_text);
  Asset record;
  if (existing) {
    record = *existing;
  } else {
    std::string id = loaded ? loaded->document.asset.id : ims_uuid.value_or(new_uuid_v4());
    record = new_asset_record_for_file(std::move(id), root, path_text, type, times);
  }
  // Written for known records as well, since this is what carries a moved record to its new place.
  record.root_folder = root;
  record.parent_folder = path_to_text(parent);
  record.file_name = path_to_text(path.filename());
  record.full_path = std::string(path_text);
  record.asset_type = type;
  record.file_size = static_cast<std::int64_t>(times.size);
  record.basename_key = key;
  if (record.created_at_utc.empty()) record.created_at_utc = time_text(times.created);
  // Unlike identity_consistent, this tests the final id. A moved record A in a group with identity
  // A was inconsistent while its path had no row, but is accepted here.
  const bool identity_accepted = !identity || *identity == record.id;

  if (changed) {
    record.captured_at_utc.reset();
    record.modified_at_utc = modified_text;
    record.indexed_at_utc = rfc3339_utc_millis(pool.clock().now());
    asset_changed(ctx, record.id);
    refresh_changed_media(ctx.tools, record, path);
  }

  std::optional<db::SidecarState> state;
  if (existing && identity_accepted) state = QTRY(db::load_sidecar_state(pool, record.id));
  // The content hash decides, not the time: a sidecar that was merely touched is not restored
  // again. A record without stored state counts as changed.
  const bool sidecar_changed = loaded && loaded->document.asset.id == record.id &&
                               (!state || state->content_hash != loaded->content_hash);
  // Checked ahead of save_asset, because restoring the sidecar would compete with edits the user
  // has not saved yet.
  if (existing && sidecar_changed && QTRY(db::count_asset_drafts(pool, record.id)))
    return fail(sidecar_path +
                ": native sidecar changed while local metadata drafts exist; use explicit Restore or "
                "discard/save the drafts first");

  const std::string xmp_path = sibling_text(path_text, "xmp");
  record.ims_xmp_path =
      identity_accepted && something_at(xmp_path) ? std::optional<std::string>(xmp_path) : std::nullopt;
  clear_ims_summary(record);
  // The row has to exist before the steps below, which refer to it by id.
  QTRY(db::save_asset(pool, {record}));
  note_root(ctx, record.root_folder, moved);
  // With both sidecars present, the ImStocker file is noted as a legacy import, so that a later
  // run finds `legacy` set and does not import it.
  if (sidecar_exists && ims_exists && !legacy)
    QTRY(db::upsert_legacy_ims_import(pool, record.id, ims_path, "", catalog_timestamp(pool.clock().now())));

  // A file whose id is not the group's identity stops at its saved row; the group's sidecar state
  // and metadata are left to the identity's record.
  if (identity_accepted) {
    if (ims) {
      QTRY(import_ims_props_and_publish(ctx.sidecars, record.id, *ims));
    } else if (!loaded) {
      QTRY(db::delete_sidecar_state(pool, record.id));
    } else if (sidecar_changed) {
      // Restoring comes before storing the hash. If it fails, the old state remains, and the next
      // run sees a difference and tries again.
      QTRY(restore_sidecar_onto_asset(ctx.sidecars, record.id, loaded->document, std::nullopt));
      QTRY(db::upsert_sidecar_state(pool, record.id, loaded->sidecar_path, loaded->modified_at_utc,
                                    loaded->content_hash));
    } else if (state && sidecar_state_differs(*loaded, *state)) {
      QTRY(db::upsert_sidecar_state(pool, record.id, loaded->sidecar_path, loaded->modified_at_utc,
                                    loaded->content_hash));
    }
    // Comes last, after the branch above has removed any old state, which happens because `loaded`
    // is empty whenever its content was handed over.
    if (to_apply) QTRY(write_and_apply_quillet_sidecar(ctx.sidecars, record.id, std::move(*to_apply)));
  }

  // Read again after the save, so the list includes this file under its final id.
  std::vector<Asset> members = QTRY(db::list_assets_by_basename(pool, key));
  std::optional<Asset> primary = models::pick_primary_member(std::move(members), identity);
  // An identity is recorded only where none exists; a recorded one is not replaced by the ranking.
  if (primary && !identity)
    QTRY(db::upsert_logical_identity(pool, primary->root_folder, key, primary->id, catalog_timestamp(pool.clock().now())));
  // The primary may be a different record from the one saved, so its thumbnail is dropped as well.
  if (primary && changed) asset_changed(ctx, primary->id);
  return primary;
}

}  // namespace quillet::sidecars::quillet_sidecar
