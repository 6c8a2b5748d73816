// Indexing: for every media file found, in walk order, the asset it continues
// (or a new one), whether it changed on disk, and what its sidecars say. Apart
// from the own-sidecar bookkeeping rows, everything decided here is queued for
// saving and restoring.

#include <system_error>

#include "catalog/asset_lifecycle/scan_state.h"
#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/sidecar_state.h"
#include "db/repository/metadata/lookups.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "media/thumbnail_cache.h"
#include "models/sidecar/stock_aliases.h"
#include "sidecars/quillet_sidecar/file_matching.h"
#include "sidecars/quillet_sidecar/index_apply.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"

namespace quillet::catalog::asset_lifecycle::detail {

namespace fs = std::filesystem;
using models::Asset;
using models::AssetType;

namespace {

std::string time_text(const platform::FileTime& t) {
  return rfc3339_utc_nanos(t.seconds, t.nanoseconds);
}

// Whether the catalogued modification text names the file's modification time,
// as same_timestamp tells it against the time's text. Within a few centuries of
// 1970 that text reads back as the time itself, so it is written only outside
// them or for a catalogued text that does not read as an instant.
bool same_modified_time(const std::string& catalogued, const platform::FileTime& t) {
  constexpr std::int64_t kNear = std::int64_t{1} << 33;  // seconds: about 272 years
  if (t.seconds > -kNear && t.seconds < kNear && t.nanoseconds < 1'000'000'000)
    if (std::optional<std::int64_t> nanos = sidecars::quillet_sidecar::rfc3339_nanos(catalogued))
      return *nanos == t.seconds * 1'000'000'000 + static_cast<std::int64_t>(t.nanoseconds);
  return sidecars::quillet_sidecar::same_timestamp(catalogued, time_text(t));
}

// The catalog's extras of an id of the root as read; none for any other id.
const RecordState* root_extras(ScanState& s, std::string_view id) {
  const std::size_t at = record_with_id(s, id);
  return at != kNoPosition && s.record_states[at].of_root ? &s.record_states[at] : nullptr;
}

class FileIndexer {
 public:
  FileIndexer(ScanState& state) : state_(state), pool_(state.services.catalog()) {}

  // The discovered file at position `i`; false when it belongs to another root and
  // was left alone.
  Result<bool> index(std::size_t i);

 private:
  struct Claim {
    std::size_t position = kNoPosition;  // of the record continued
    bool moved = false;                  // taken over by fingerprint
    bool foreign = false;                // catalogued under another root that holds the file
  };
  Status claim(std::size_t i, const std::string& parent, Claim& out);
  // A root record, continued where it lies (a record is large, and most files
  // continue one).
  void take(std::size_t root_record, Claim& out) {
    state_.record_states[root_record].claimed = true;
    out.position = root_record;
  }
  // A record read from the catalog for the file, added to the scan's records with
  // the extras of its id.
  void take(std::optional<Asset> read, Claim& out) {
    if (!read) return;
    RecordState record_state;
    if (const RecordState* of_root = root_extras(state_, read->id)) {
      record_state.extras = of_root->extras;
      record_state.of_root = true;
    }
    out.position = add_record(state_, std::move(*read), std::move(record_state));
  }

  ScanState& state_;
  db::CatalogPool& pool_;
};

Status FileIndexer::claim(std::size_t i, const std::string& parent, Claim& out) {
  const std::string& path = state_.discovered_files[i];
  // The record of the file's own path is still there unless a moved file took it.
  if (const std::size_t own = state_.found_records[i]; own != kNoPosition && !state_.record_states[own].claimed) {
    take(own, out);
    return {};
  }

  const platform::FileTimes& times = state_.discovered_times[i];
  if (std::optional<std::int64_t> nanos = file_time_nanos(times.modified)) {
    if (const std::vector<std::size_t>* listed =
            fingerprint_candidates(state_, Fingerprint{times.size, state_.discovered_types[i], *nanos})) {
      std::size_t only = kNoPosition;
      int count = 0;
      for (std::size_t candidate : *listed)
        if (!state_.record_states[candidate].claimed && !is_regular_file_quiet(state_.records[candidate].full_path))
          only = candidate, ++count;
      if (count == 1) {
        take(only, out);
        out.moved = true;
        return {};
      }
    }
  }

  std::optional<std::string> root = QTRY(db::find_root_of_path(pool_, path));
  if (root && *root != state_.request.root_folder) {
    std::optional<std::string> deepest =
        containing_root(parent.empty() ? state_.request.folder : parent, state_.scan_roots);
    if (!deepest || *deepest != state_.request.root_folder) {
      out.foreign = true;
      return {};
    }
    take(QTRY(db::find_asset_by_path(pool_, path)), out);
  }
  return {};
}

Result<bool> FileIndexer::index(std::size_t i) {
  ScanState& s = state_;
  FolderIndexResult& r = s.result;
  const std::string& root_folder = s.request.root_folder;
  const std::string& path = s.discovered_files[i];
  const AssetType type = s.discovered_types[i];
  const platform::FileTimes& times = s.discovered_times[i];
  // The walk joined the name to its folder's text: it is all after the last "/".
  const std::string_view file_name = std::string_view(path).substr(path.rfind('/') + 1);
  const std::string& parent = s.parent_folders[s.discovered_folders[i]];
  const std::string& key = s.discovered_keys[i];
  const std::string* identity_id = s.found_identities[i];

  // Claim rules: by path, by fingerprint, the foreign-root test.
  Claim claimed_by;
  QTRY(claim(i, parent, claimed_by));
  if (claimed_by.foreign) {
    ++r.foreign_root_files;
    return false;
  }
  Asset* claimed = claimed_by.position == kNoPosition ? nullptr : &s.records[claimed_by.position];
  bool moved = claimed_by.moved;
  // The catalog's extras of the record continued, when its id is one of the root's.
  auto claimed_extras = [&]() -> const RecordState* {
    if (claimed_by.position == kNoPosition) return nullptr;
    const RecordState& claimed_state = s.record_states[claimed_by.position];
    return claimed_state.of_root ? &claimed_state : nullptr;
  };

  // Sidecars, read by the primary file of the basename group only.
  const bool primary = s.primary_found_files[i];
  bool own_present = false, legacy = false;
  std::optional<sidecars::quillet_sidecar::LoadedQuilletSidecar> loaded;
  std::optional<models::ImsPropsDocument> ims;
  if (primary) {
    auto own = s.quillet_sidecar_files.find(key);
    own_present = own != s.quillet_sidecar_files.end();
    if (own_present) {
      ++r.quillet_sidecar_count;
      Result<sidecars::quillet_sidecar::LoadedQuilletSidecar> read = sidecars::quillet_sidecar::load_quillet_sidecar(own->second);
      if (read)
        loaded = std::move(*read);
      else
        r.quillet_sidecar_errors.push_back(own->second + ": " + read.error());
    }
    if (!claimed && loaded) {  // sidecar takeover: the file the sidecar named is gone from a present volume
      std::optional<Asset> named = QTRY(db::load_asset(pool_, loaded->document.asset.id));
      if (named && named->asset_type == type &&
          sidecars::quillet_sidecar::probe_missing_path_root(named->full_path, s.env.mounts.mountinfo)) {
        if (const std::size_t at = root_record_at(s, named->full_path); at != kNoPosition)
          s.record_states[at].claimed = true;
        take(std::move(named), claimed_by);
        claimed = &s.records[claimed_by.position];
        moved = true;
      }
    }
    const std::string* legacy_id = identity_id ? identity_id : claimed ? &claimed->id : nullptr;
    const auto ims_file = s.ims_props_files.find(key);
    if (legacy_id) {
      const RecordState* known = claimed && *legacy_id == claimed->id ? claimed_extras()
                                                                       : root_extras(s, *legacy_id);
      if (known)
        legacy = known->extras.sidecar.legacy_imported;
      else if (ims_file != s.ims_props_files.end())
        legacy = QTRY(db::has_legacy_ims_import(pool_, *legacy_id));
    }
    if (!own_present && !legacy && ims_file != s.ims_props_files.end()) {
      ++r.ims_props_count;
      Result<models::ImsPropsDocument> read = sidecars::quillet_sidecar::read_ims_props(ims_file->second);
      if (!read) {
        r.ims_props_errors.push_back(read.error());
      } else {
        if (read->account_id) ++s.imstocker_account_tally[*read->account_id];
        ims = std::move(*read);
      }
    }
  }

  // A sidecar naming another asset: taken over when this file continues that asset.
  std::optional<models::QuilletSidecarDocument> to_copy;
  if (claimed && loaded && loaded->document.asset.id != claimed->id) {
    const std::string& sidecar_id = loaded->document.asset.id;
    if (!QTRY(sidecars::quillet_sidecar::asset_matches_file_name(pool_, path, sidecar_id, s.env.mounts.mountinfo)) ||
        QTRY(db::count_asset_drafts(pool_, claimed->id))) {
      r.quillet_sidecar_errors.push_back(path + ": sidecar asset id " + sidecar_id + " conflicts with catalog id " +
                                         claimed->id);
    } else {
      to_copy = std::move(loaded->document);
      loaded.reset();
    }
  }

  const bool changed = !claimed || claimed->file_size != static_cast<std::int64_t>(times.size) ||
                       !same_modified_time(claimed->modified_at_utc, times.modified);
  // Read once, and only for a record that gets a new indexing time.
  std::optional<std::string> now_text;
  auto now = [&]() -> const std::string& {
    if (!now_text) now_text = rfc3339_utc_millis(s.services.clock().now());
    return *now_text;
  };
  if (!claimed) now();

  // A continued record is refreshed where it lies; a new one joins the scan's records.
  std::size_t at = claimed_by.position;
  if (!claimed) {
    std::optional<std::string> candidate;
    const char* source = ".quillet";
    if (loaded) {
      candidate = loaded->document.asset.id;
    } else if (ims && ims->imstocker_asset_id) {
      candidate = models::parse_uuid_before_colon(*ims->imstocker_asset_id);
      source = ".ims-props";
    }
    std::string id;
    if (candidate && record_with_id(s, *candidate) == kNoPosition && !QTRY(db::load_asset(pool_, *candidate))) {
      id = *candidate;
    } else {
      id = new_uuid_v4();
      if (candidate && loaded && QTRY(sidecars::quillet_sidecar::asset_matches_file_name(pool_, path, *candidate, s.env.mounts.mountinfo))) {
        to_copy = std::move(loaded->document);
        loaded.reset();
      }
      if (candidate && !to_copy)
        r.quillet_sidecar_errors.push_back(path + ": " + source + " UUID " + *candidate +
                                           " is already in use; generated " + id + " instead");
    }
    Asset fresh = sidecars::quillet_sidecar::new_asset_record_for_file(std::move(id), root_folder, path, type, times);
    fresh.indexed_at_utc = now();
    at = add_record(s, std::move(fresh), RecordState{});
  }
  Asset& record = s.records[at];
  s.result_records.push_back(at);
  s.result_positions.push_back(i);

  // Copy history of a new file without sidecars.
  if (primary && !claimed && !own_present && !ims) {
    Result<std::optional<models::QuilletSidecarDocument>> copied =
        sidecars::quillet_sidecar::resolve_copy_history(pool_, path, type, static_cast<std::int64_t>(times.size));
    if (!copied)
      r.quillet_sidecar_errors.push_back(copied.error());
    else if (*copied)
      to_copy = std::move(**copied);
  }
  if (to_copy)
    s.sidecar_copies.push_back(SidecarCopy{record.id, std::move(*to_copy)});
  else if (primary && moved && !own_present)
    s.sidecars_to_publish.push_back(record.id);

  // Refresh the record from the file.
  // A file claimed from another root is stored under this one from now on.
  bool needs_save = record.root_folder != root_folder;
  record.root_folder = root_folder;
  record.parent_folder = parent;
  record.file_name.assign(file_name);
  record.full_path = path;
  record.asset_type = type;
  record.file_size = static_cast<std::int64_t>(times.size);
  const bool created_empty = record.created_at_utc.empty();
  if (created_empty) record.created_at_utc = time_text(times.created);
  needs_save = needs_save || created_empty || moved || record.basename_key != key;
  record.basename_key = key;
  if (moved) {
    record.indexed_at_utc = now();
    ++r.renamed_files;
  }
  if (changed) {
    record.captured_at_utc.reset();
    record.modified_at_utc = time_text(times.modified);
    record.indexed_at_utc = now();
    media::invalidate_thumbnail(s.services.profile().thumbnails_dir(), record.id);
    ++r.changed_files;
    needs_save = true;
    sidecars::quillet_sidecar::refresh_changed_media(s.services.tools(), record, path);
    if (type == AssetType::Video) s.probe_candidate_ids.insert(record.id);
  } else if (type == AssetType::Image && (!record.width || !record.height)) {
    if (sidecars::quillet_sidecar::probe_image_header(s.services.tools(), record, path)) needs_save = true;
  } else if (type == AssetType::Video && (!record.width || !record.height || record.codec.empty())) {
    s.probe_candidate_ids.insert(record.id);
  }

  // Own-sidecar state, `.xmp` and ImStocker links.
  std::optional<db::SidecarState> stored;
  if (primary && claimed) {
    if (const RecordState* known = claimed_extras())
      stored = known->extras.sidecar.state;
    else
      stored = QTRY(db::load_sidecar_state(pool_, record.id));
  }
  const bool names_record = loaded && loaded->document.asset.id == record.id;
  bool sidecar_changed = false, drafts_conflict = false;
  if (names_record) {
    sidecar_changed = !stored || stored->content_hash != loaded->content_hash;
    if (claimed && sidecar_changed && QTRY(db::count_asset_drafts(pool_, record.id))) {
      drafts_conflict = true;
      r.quillet_sidecar_errors.push_back(loaded->sidecar_path +
                                         ": native sidecar changed while local metadata drafts exist; use explicit "
                                         "Restore or discard/save the drafts first");
    }
  }
  std::optional<std::string> xmp;
  if (primary)
    if (auto it = s.xmp_files.find(key); it != s.xmp_files.end()) xmp = it->second;
  if (xmp != record.ims_xmp_path) {
    record.ims_xmp_path = std::move(xmp);
    needs_save = true;
  }
  const std::string& queue_id = identity_id ? *identity_id : record.id;
  if (ims) {
    s.ims_props_to_store.emplace_back(queue_id, std::move(*ims));
  } else if (own_present && !legacy) {
    if (auto it = s.ims_props_files.find(key); it != s.ims_props_files.end())
      s.legacy_ims_imports.emplace_back(queue_id, it->second);
  }
  if (sidecars::quillet_sidecar::clear_ims_summary(record)) needs_save = true;

  if (needs_save) s.assets_to_save.push_back(record);

  if (!loaded) {
    if (stored) QTRY(db::delete_sidecar_state(pool_, record.id));
  } else if (names_record) {
    if (sidecar_changed && !drafts_conflict)
      s.sidecar_restores.push_back(SidecarRestoreItem{record.id, std::move(*loaded)});
    else if (!sidecar_changed && stored && sidecars::quillet_sidecar::sidecar_state_differs(*loaded, *stored))
      QTRY(db::upsert_sidecar_state(pool_, record.id, loaded->sidecar_path, loaded->modified_at_utc,
                                    loaded->content_hash));
  }
  return true;
}

}  // namespace

Status index_found_files(ScanState& state) {
  const std::uint64_t total = state.discovered_files.size();
  state.progress.start("indexing", total, total);
  // Each file adds at most one record: reserved, the records never move.
  state.records.reserve(state.root_records + total);
  state.record_states.reserve(state.root_records + total);
  state.result_records.reserve(total);
  state.result_positions.reserve(total);
  FileIndexer indexer(state);
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < state.discovered_files.size(); ++i) {
    const std::string& path = state.discovered_files[i];
    ++k;
    if (!QTRY(indexer.index(i)) || !state.request.operation_id) continue;  // events only with an operation id
    std::optional<std::string> name;
    if (std::optional<std::string_view> n = file_name_of_str(path); n && is_valid_utf8(*n)) name = std::string(*n);
    state.progress.item("indexing", k, total, total, std::move(name));
  }
  return {};
}

}  // namespace quillet::catalog::asset_lifecycle::detail
