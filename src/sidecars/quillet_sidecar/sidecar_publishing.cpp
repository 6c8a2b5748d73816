/*
 * Turns an asset's committed catalog rows into a sidecar document, writes it, reads it back and
 * records what was read as the asset's state row. Single and batch publishing share two halves: a
 * prepare step that reads the catalog and settles whose document the path holds, and a write step
 * that touches files only, so that a batch can run several writes at once. The state row comes
 * last, so a failed write or read-back records nothing. Around each real write the path is noted
 * in the context's own-write registry, which does its own locking.
 */
#include "sidecars/quillet_sidecar/sidecar_publishing.h"

#include <algorithm>
#include <map>
#include <set>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/common_metadata.h"
#include "db/repository/definitions.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/metadata_sets/listings.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/fnv1a.h"
#include "lib/fs_sync.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "models/catalog/compound_assets.h"
#include "models/sidecar/stock_aliases.h"
#include "platform/fs.h"
#include "profile/profile_upgrade.h"
#include "sidecars/quillet_sidecar/metadata_set_projection.h"
#include "sidecars/quillet_sidecar/sidecar_mode.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;
using models::QuilletSidecarDocument;

QUILLET_JSON_RECORD_DEFINE(SidecarBatchFailure,
    field<&Self::asset_id>("assetId"),
    field<&Self::file_name>("fileName"),
    field<&Self::error>("error"));

QUILLET_JSON_RECORD_DEFINE(SidecarBatchResult,
    field<&Self::succeeded_asset_ids>("succeededAssetIds"),
    field<&Self::skipped_asset_ids>("skippedAssetIds"),
    field<&Self::backup_paths>("backupPaths"),
    field<&Self::failures>("failures"));

namespace {

// Age past which a noted write may be dropped. A window longer than this passed to is_recent could
// miss writes that are already gone.
constexpr auto kOwnWriteLifetime = std::chrono::seconds(15);

}  // namespace

std::string asset_not_found(std::string_view id) { return "Asset not found: " + std::string(id); }

void record_batch_failure(db::CatalogPool& pool, SidecarBatchResult& result, std::string_view asset_id,
                          std::string error) {
  auto asset = db::load_asset(pool, asset_id);
  // A failed lookup is not reported itself: the id stands in for the name, and the error the
  // caller passed is the one kept.
  std::string file_name = asset && *asset ? (*asset)->file_name : std::string(asset_id);
  result.failures.push_back({std::string(asset_id), std::move(file_name), std::move(error)});
}

void OwnSidecarWrites::note(const fs::path& path) { note_at(path, Clock::now()); }

void OwnSidecarWrites::note_at(const fs::path& path, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A copy of many files notes each one: the entries are only looked through when
  // one of them may have expired, not at every note.
  if (!writes_.empty() && oldest_ < now - kOwnWriteLifetime) {
    std::erase_if(writes_, [&](const auto& entry) { return entry.second < now - kOwnWriteLifetime; });
    // Starts from max() so that an emptied map leaves no bound. With entries at 0 s and 10 s, a
    // note at 16 s erases the first and moves oldest_ to 10 s.
    oldest_ = Clock::time_point::max();
    for (const auto& entry : writes_) oldest_ = std::min(oldest_, entry.second);
  }
  writes_[path_to_forward_slashes(path)] = now;
  // Noting a path again moves its entry forward but leaves oldest_ behind. That costs at most a
  // needless scan; an expired entry is never overlooked by it.
  oldest_ = std::min(oldest_, now);
}

// Only reads: an expired entry stays in the map until a later note drops it, so the age is
// compared here each time. An age equal to the window still counts as recent.
bool OwnSidecarWrites::is_recent(const fs::path& path, Clock::duration window) const {
  std::lock_guard lock(mu_);
  auto it = writes_.find(path_to_forward_slashes(path));
  return it != writes_.end() && Clock::now() - it->second <= window;
}

std::size_t OwnSidecarWrites::size() const {
  std::lock_guard lock(mu_);
  return writes_.size();
}

fs::path quillet_sidecar_path(const models::Asset& asset) {
  // When no sibling path can be formed from the stem, the extension is appended to the full path,
  // so there is a path for every asset.
  return fs::path(stem_sibling_path(asset.full_path, "quillet").value_or(asset.full_path + ".quillet"));
}

std::string path_to_forward_slashes(const fs::path& path) { return path_to_text(path); }

// Needs the document's markers and metadata sets in place, since their names choose the
// definitions. The set of names makes a status carried by several markers go in once. It appends
// without clearing, so a second call on the same document would add the definitions again.
Status fill_portable_definitions(db::CatalogPool& pool, QuilletSidecarDocument& doc) {
  std::set<std::string> marker_names;
  for (const models::QuilletSidecarMarker& marker : doc.markers) marker_names.insert(marker.name);
  for (models::StatusDefinition& status : QTRY(db::list_status_definitions(pool)))
    if (!status.is_system && marker_names.count(status.name)) doc.portable_definitions.statuses.push_back(std::move(status));
  for (models::MetadataSetDefinition& def : QTRY(db::get_metadata_set_definitions(pool)))
    if (doc.metadata_sets.count(def.name)) doc.portable_definitions.metadata_sets.push_back(std::move(def));
  return ok_status();
}

Result<QuilletSidecarDocument> build_quillet_sidecar_document(db::CatalogPool& pool, std::string_view asset_id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return fail(asset_not_found(asset_id));

  QuilletSidecarDocument doc;
  models::AssetMetadata committed = QTRY(db::load_committed_metadata(pool, asset_id));
  doc.metadata = {committed.title, committed.description, committed.keywords};

  std::optional<models::CommonMetadata> stored_common = QTRY(db::load_common_metadata(pool, asset_id));
  // Stays at its defaults when nothing is stored; the set projections below take it either way.
  models::CommonMetadata common;
  if (stored_common) {
    // The resolved values, not the stored ones, feed both the document's common part and the set
    // projections, so the two agree on the release assets.
    common = QTRY(models::resolve_release_asset_ids(
        *stored_common, [&](std::string_view ims_id) { return db::find_asset_by_imstocker_id(pool, ims_id); }));
    // Left out when nothing is set.
    models::QuilletSidecarCommon carried = models::sidecar_common_of(common);
    if (carried != models::QuilletSidecarCommon{}) doc.common = std::move(carried);
  }

  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(pool));
  const std::map<std::string, json::Value> sets = QTRY(db::load_asset_metadata_set_map(pool, asset_id));
  for (const auto& [name, stored] : sets) {
    if (trim_unicode_whitespace(name).empty()) continue;
    // A projection that yields nothing leaves the set out of the document, and with it the set's
    // definition, which is looked up by the sets present.
    std::optional<json::Object> projected =
        project_sidecar_metadata(asset_id, name, stored, committed, common, stocks);
    if (projected) doc.metadata_sets.emplace(name, json::Value(std::move(*projected)));
  }

  for (models::ImsMarker& marker : QTRY(db::list_asset_ims_markers(pool, asset_id)))
    doc.markers.push_back(models::to_sidecar_marker(std::move(marker)));
  // Comes after the markers and sets, which it reads to pick the definitions.
  QTRY(fill_portable_definitions(pool, doc));

  doc.asset.id = asset->id;
  // Only the exact type "release" gives true; any other value gives false.
  doc.asset.release_asset = asset->imstocker_switched_type == "release";
  QTRY(models::validate_sidecar_document(doc));
  return doc;
}

// Every check runs before the disk is changed: the document first, then the file already there.
// Only after those and the comparison of bytes do the sweep, the note and the write follow.
Status write_quillet_sidecar_file(const SidecarContext& ctx, const models::Asset& owner,
                                  const QuilletSidecarDocument& document) {
  QTRY(models::validate_sidecar_document(document));
  const fs::path path = quillet_sidecar_path(owner);
  std::error_code ec;
  // A dangling link counts as a file: it cannot be loaded, so it is never replaced.
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (exists) {
    QTRY(check_sidecar_file_version(path));
    // The loaded document is thrown away; what counts is that it loads. A file that cannot be
    // understood may hold something the user wants back, so its error ends the call.
    QTRY(load_quillet_sidecar(path));
  }
  const std::string text = models::serialize_quillet_sidecar_document(document);
  std::string current;
  // Leaving here keeps the file's modification time and causes no event for the folder watcher. If
  // the file cannot be read for the comparison, the write goes ahead.
  if (exists && read_whole_file(path, current) == 0 && current == text) return ok_status();
  ctx.stale_temps->clear(ctx.file_io, path);
  // Noted before the write so that a watcher event arriving during it already finds the path, and
  // again afterwards so that the window counts from the end of a slow write.
  ctx.own_writes.note(path);
  QTRY(write_file_atomic(ctx.file_io, path, text, sidecar_mode_rewriting(owner.full_path, path)));
  ctx.own_writes.note(path);
  return ok_status();
}

Result<LoadedQuilletSidecar> load_quillet_sidecar(const fs::path& path) {
  std::string bytes;
  if (int err = read_whole_file(path, bytes)) return fail(coded_error(err::profileUpgrade, io_error_to_string(err)));
  // Runs before the parse, so that a file of a newer version is reported as such and not as a
  // malformed document.
  QTRY(models::reject_newer_sidecar_version(path, bytes));
  Result<QuilletSidecarDocument> doc = models::deserialize_quillet_sidecar_document(bytes);
  if (!doc) return fail(path_to_text(path) + ": " + doc.error());
  QTRY(models::validate_sidecar_document(*doc));
  // The document and the hash come from one read of the bytes; the time is a separate look at the
  // file. Failing to get it is no error, the text is just left empty.
  std::optional<std::chrono::system_clock::time_point> modified = platform::file_modified_time(path);
  return LoadedQuilletSidecar{std::move(*doc), path_to_text(path), modified ? rfc3339_utc_millis(*modified) : "",
                              fnv1a_64_hex(bytes)};
}

Result<QuilletSidecarDocument> load_quillet_sidecar_document(const fs::path& path) {
  LoadedQuilletSidecar loaded = QTRY(load_quillet_sidecar(path));
  return std::move(loaded.document);
}

Result<models::Asset> sidecar_owner_of(db::CatalogPool& pool, std::string_view asset_id) {
  std::optional<models::Asset> asset = QTRY(db::load_asset(pool, asset_id));
  if (!asset) return fail(asset_not_found(asset_id));
  // The early returns hand back the asset asked for: it has no group key, is alone under it, or is
  // itself the primary (or none was picked). Otherwise the primary's row is returned, so asking
  // for a.jpg or a.eps gives the same owner.
  if (asset->basename_key.empty()) return std::move(*asset);
  std::vector<models::Asset> members = QTRY(db::list_assets_by_basename(pool, asset->basename_key));
  if (members.size() < 2) return std::move(*asset);
  std::optional<std::string> identity = QTRY(db::find_identity_asset_id(pool, asset->basename_key));
  std::optional<models::Asset> primary = models::pick_primary_member(members, identity);
  if (!primary || primary->id == asset->id) return std::move(*asset);
  for (models::Asset& m : members)
    if (m.id == primary->id) return std::move(m);
  return std::move(*asset);
}

namespace {

// A sidecar ready to be written: whose document it is, where it goes, what it holds.
struct PreparedSidecar {
  models::Asset owner;
  fs::path path;
  QuilletSidecarDocument document;
};

// Reads the catalog and writes nothing. The document is built for the owner's id, not the id asked
// for: if a.eps owns the group, asking for a.jpg prepares the document of a.eps.
Result<PreparedSidecar> prepare_quillet_sidecar(db::CatalogPool& pool, std::string_view asset_id) {
  models::Asset owner = QTRY(sidecar_owner_of(pool, asset_id));
  fs::path path = quillet_sidecar_path(owner);
  QuilletSidecarDocument doc = QTRY(build_quillet_sidecar_document(pool, owner.id));
  return PreparedSidecar{std::move(owner), std::move(path), std::move(doc)};
}

// Touches files only, never the catalog.
Result<PublishedQuilletSidecar> write_prepared_sidecar(SidecarContext& ctx, const PreparedSidecar& prepared) {
  QTRY(write_quillet_sidecar_file(ctx, prepared.owner, prepared.document));
  // Read back even when the write was skipped for identical bytes, so the time and hash returned
  // describe the file as it now is on disk.
  LoadedQuilletSidecar back = QTRY(load_quillet_sidecar(prepared.path));
  if (back.document.asset.id != prepared.owner.id)
    return fail("Published Quillet sidecar failed identity verification");
  return PublishedQuilletSidecar{prepared.owner.id, std::move(back.sidecar_path), std::move(back.modified_at_utc),
                                 std::move(back.content_hash)};
}

}  // namespace

// Leaves the state row alone; publish_and_record_quillet_sidecar adds that step.
Result<PublishedQuilletSidecar> publish_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id) {
  const PreparedSidecar prepared = QTRY(prepare_quillet_sidecar(ctx.pool, asset_id));
  return write_prepared_sidecar(ctx, prepared);
}

Result<std::pair<std::string, std::string>> publish_and_record_quillet_sidecar(SidecarContext& ctx,
                                                                              std::string_view asset_id) {
  PublishedQuilletSidecar published = QTRY(publish_quillet_sidecar(ctx, asset_id));
  // Keyed by the published id, which for a group member is the owner's and may differ from the id
  // asked for.
  QTRY(db::upsert_sidecar_state(ctx.pool, published.asset_id, published.sidecar_path, published.modified_at_utc,
                                published.content_hash));
  return std::make_pair(std::move(published.asset_id), std::move(published.sidecar_path));
}

std::vector<Status> publish_and_record_quillet_sidecars(SidecarContext& ctx, const std::vector<std::string>& asset_ids) {
  // An entry that nothing below writes to stays a success.
  std::vector<Status> out(asset_ids.size());
  // Each distinct sidecar once: ids of one group share their owner's document. A
  // path that another owner's document already claims is left for afterwards, so
  // that no two writes of one file ever overlap.
  std::vector<PreparedSidecar> prepared;
  // Per id, the index into `prepared` and `written`. Empty for an id that failed to prepare and
  // for one put off to `later`.
  std::vector<std::optional<std::size_t>> slot(asset_ids.size());
  std::unordered_map<std::string, std::size_t> by_path;
  std::vector<std::size_t> later;
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    Result<PreparedSidecar> p = prepare_quillet_sidecar(ctx.pool, asset_ids[i]);
    if (!p) {
      out[i] = p.take_error();
      continue;
    }
    // An existing entry is left as it is, so it->second is the slot of the first claimant. Two ids
    // of one group followed by a lone asset get slots 0, 0 and 1, and two files are written.
    auto [it, fresh] = by_path.try_emplace(path_to_text(p->path), prepared.size());
    if (fresh) {
      slot[i] = prepared.size();
      prepared.push_back(std::move(*p));
    } else if (prepared[it->second].owner.id == p->owner.id) {
      slot[i] = it->second;
    } else {
      later.push_back(i);
    }
  }

  // Writing a sidecar mostly waits for its flushes; several wait together.
  std::vector<std::optional<Result<PublishedQuilletSidecar>>> written(prepared.size());
  run_flushing_jobs(prepared.size(), ctx.file_io.flush_lanes(kFlushLanes),
                    [&](std::size_t k) { written[k] = write_prepared_sidecar(ctx, prepared[k]); });

  std::vector<std::pair<std::string, db::SidecarState>> states;
  for (const auto& w : written) {
    // The outer optional is filled by its job; this tests the result inside. Failed writes get no
    // state row.
    if (!*w) continue;
    const PublishedQuilletSidecar& published = **w;
    states.emplace_back(published.asset_id,
                        db::SidecarState{published.sidecar_path, published.modified_at_utc, published.content_hash});
  }
  const Status recorded = db::upsert_sidecar_states(ctx.pool, states);
  for (std::size_t i = 0; i < asset_ids.size(); ++i) {
    if (!slot[i]) continue;
    // Ids that share a slot share its outcome. A write error takes precedence over a recording
    // error, because a sidecar that was not written had no state to record.
    const Result<PublishedQuilletSidecar>& w = *written[*slot[i]];
    if (!w) {
      out[i] = Error{w.error()};
    } else if (!recorded) {
      out[i] = Error{recorded.error()};
    }
  }
  // One at a time, in the order given, after the first round's files and states are done. Each
  // goes through the whole publish again and reads the catalog afresh, as its prepared document
  // was not kept.
  for (std::size_t i : later) {
    if (auto published = publish_and_record_quillet_sidecar(ctx, asset_ids[i]); !published)
      out[i] = published.take_error();
  }
  return out;
}

SidecarBatchResult sync_quillet_sidecar_batch(SidecarContext& ctx, const std::vector<std::string>& asset_ids) {
  SidecarBatchResult result;
  for (const std::string& id : asset_ids) {
    auto published = publish_and_record_quillet_sidecar(ctx, id);
    if (published) {
      // The id as given, not the owner's, so callers can match it to their request. An id given
      // twice is published and listed twice.
      result.succeeded_asset_ids.push_back(id);
      continue;
    }
    record_batch_failure(ctx.pool, result, id, std::move(published).error());
  }
  return result;
}

// Sidecars published before the failing one stay published and recorded; the ids after it are not
// tried.
Status republish_quillet_sidecars(SidecarContext& ctx, const std::vector<std::string>& asset_ids) {
  for (const std::string& id : asset_ids) QTRY(publish_and_record_quillet_sidecar(ctx, id));
  return ok_status();
}

Status republish_all_quillet_sidecars(SidecarContext& ctx) {
  auto ids_set = QTRY(db::list_asset_ids(ctx.pool));
  std::vector<std::string> ids(ids_set.begin(), ids_set.end());
  // Fixes the order of the work and so of the failures in the joined text.
  std::sort(ids.begin(), ids.end());
  // One offline asset must not leave every later sidecar stale: a repeated
  // definition save would find nothing to change and never reach them.
  std::string failures;
  for (const std::string& id : ids) {
    Result<std::pair<std::string, std::string>> published = publish_and_record_quillet_sidecar(ctx, id);
    if (published) continue;
    // The separator goes only between entries: two failures read "a1: x | b2: y".
    if (!failures.empty()) failures += " | ";
    failures += id + ": " + published.error();
  }
  if (!failures.empty()) return fail(std::move(failures));
  return ok_status();
}

}  // namespace quillet::sidecars::quillet_sidecar
