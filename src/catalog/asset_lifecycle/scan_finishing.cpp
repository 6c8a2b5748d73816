// The end of a scan: saving the indexed records, restoring the sidecars found,
// removing the assets whose files are gone, the root's logical identities, and
// the result.

#include <algorithm>

#include "catalog/asset_lifecycle/scan_state.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/logical_identities.h"
#include "db/repository/assets/sidecar_state.h"
#include "lib/path_keys.h"
#include "lib/reorder.h"
#include "lib/text.h"
#include "media/thumbnail_cache.h"
#include "models/catalog/compound_assets.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::catalog::asset_lifecycle::detail {

using models::Asset;

Status save_scanned_assets(ScanState& state) {
  db::CatalogPool& pool = state.services.catalog();
  const std::uint64_t discovered = state.discovered_files.size();
  state.progress.start("saving", std::nullopt, discovered);
  QTRY(db::save_asset(pool, state.assets_to_save));
  for (const auto& [asset_id, source] : state.legacy_ims_imports)
    QTRY(db::upsert_legacy_ims_import(pool, asset_id, source, "", catalog_timestamp(pool.clock().now())));
  return {};
}

namespace {

class RestoreSteps {
 public:
  RestoreSteps(ScanState& state, std::uint64_t total) : state_(state), total_(total) {}
  void tick(std::uint64_t n) {
    completed_ += n;
    state_.progress.item("restoring", completed_, total_, state_.discovered_files.size());
  }

 private:
  ScanState& state_;
  std::uint64_t total_;
  std::uint64_t completed_ = 0;
};

}  // namespace

// Fills `sidecar_synced_ids` through the result's counters and error lists; a
// failing item never stops the others.
void restore_sidecars(ScanState& state) {
  FolderIndexResult& r = state.result;
  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(state.services);
  const std::uint64_t total = 2 * state.ims_props_to_store.size() + state.sidecar_restores.size() +
                              state.sidecar_copies.size() + state.sidecars_to_publish.size();
  if (total != 0) state.progress.start("restoring", total, state.discovered_files.size());
  RestoreSteps steps(state, total);

  std::vector<const std::pair<std::string, models::ImsPropsDocument>*> stored;
  for (const auto& item : state.ims_props_to_store) {
    Status st = sidecars::quillet_sidecar::store_parsed_ims_props(ctx, item.first, item.second);
    if (st) {
      stored.push_back(&item);
      steps.tick(1);
    } else {
      r.ims_props_errors.push_back(item.second.path + ": " + st.error());
      steps.tick(2);
    }
  }
  for (const auto* item : stored) {
    Status st = sidecars::quillet_sidecar::publish_sidecar_from_ims_props(ctx, item->first);
    if (st) {
      state.sidecar_synced_ids.insert(item->first);
      ++r.ims_props_imported_count;
    } else {
      r.ims_props_errors.push_back(item->second.path + ": " + st.error());
    }
    steps.tick(1);
  }
  for (const SidecarRestoreItem& item : state.sidecar_restores) {
    auto restored = sidecars::quillet_sidecar::restore_sidecar_onto_asset(ctx, item.asset_id, item.loaded.document, std::nullopt);
    if (!restored) {
      r.quillet_sidecar_errors.push_back(item.asset_id + ": " + restored.error());
    } else if (Status st = db::upsert_sidecar_state(state.services.catalog(), item.asset_id, item.loaded.sidecar_path,
                                                    item.loaded.modified_at_utc, item.loaded.content_hash);
               !st) {
      r.quillet_sidecar_errors.push_back(item.asset_id + ": cache native sidecar state: " + st.error());
    } else {
      state.sidecar_synced_ids.insert(item.asset_id);
      ++r.quillet_sidecar_imported_count;
    }
    steps.tick(1);
  }
  for (SidecarCopy& item : state.sidecar_copies) {
    auto applied = sidecars::quillet_sidecar::write_and_apply_quillet_sidecar(ctx, item.asset_id, std::move(item.document));
    if (applied)
      state.sidecar_synced_ids.insert(item.asset_id);
    else
      r.quillet_sidecar_errors.push_back(applied.error());
    steps.tick(1);
  }
  for (const std::string& id : state.sidecars_to_publish) {
    auto published = sidecars::quillet_sidecar::publish_and_record_quillet_sidecar(ctx, id);
    if (published)
      state.sidecar_synced_ids.insert(id);
    else
      r.quillet_sidecar_errors.push_back(id + ": " + published.error());
    steps.tick(1);
  }
}

namespace {

// Whether a parent folder lies in the scanned scope: the folder itself, or for a
// recursive scan any folder below it.
bool in_scope(std::string_view parent, const std::string& folder_key_text, bool recursive) {
  const std::string parent_key = folder_key(parent);
  if (parent_key == folder_key_text) return true;
  return recursive && parent_key.size() > folder_key_text.size() &&
         parent_key.compare(0, folder_key_text.size(), folder_key_text) == 0 &&
         parent_key[folder_key_text.size()] == '/';
}

}  // namespace

Status finalize_scan(ScanState& state) {
  FolderIndexResult& r = state.result;
  db::CatalogPool& pool = state.services.catalog();
  const std::filesystem::path thumbnails = state.services.profile().thumbnails_dir();
  state.progress.start("finalizing", std::nullopt, state.discovered_files.size());

  // Catalogued files of the scanned scope that no file found claimed are gone.
  const std::string scope = folder_key(state.request.folder);
  std::vector<std::string> removed_ids;
  std::unordered_set<std::string> removed_keys;
  for (std::size_t at = 0; at < state.root_records; ++at) {
    const Asset& asset = state.records[at];
    if (state.record_states[at].claimed || !in_scope(asset.parent_folder, scope, state.request.recursive)) continue;
    removed_ids.push_back(asset.id);
    removed_keys.insert(asset.basename_key);
  }
  std::sort(removed_ids.begin(), removed_ids.end());
  for (const std::string& id : removed_ids) media::invalidate_thumbnail(thumbnails, id);
  QTRY(db::delete_asset_rows(pool, removed_ids));
  r.removed_files = removed_ids.size();

  // The account most documents carry; the smaller text on a tie.
  for (const auto& [account, count] : state.imstocker_account_tally)
    if (count > r.detected_imstocker_account_count) {
      r.detected_imstocker_account_id = account;
      r.detected_imstocker_account_count = count;
    }

  std::unordered_set<std::string> saved_ids;
  for (const Asset& a : state.assets_to_save) saved_ids.insert(a.id);

  // Logical identities of the groups found: the recorded owner while it is still a
  // member, else a member that owns another basename, else the member ranking.
  // Keyed by the records' own keys: the records stay put until they are combined.
  // The records' groups are those of their files, numbered anew in the order the
  // records meet them; the members of a group are chained by position.
  constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  const std::size_t found_count = state.result_records.size();
  auto found = [&](std::size_t i) -> const Asset& { return state.records[state.result_records[i]]; };
  std::vector<std::size_t> renumbered(state.discovered_group_count, kEnd);
  std::vector<std::size_t> group_of(found_count), first, last, next(found_count, kEnd);
  first.reserve(state.discovered_group_count);
  last.reserve(state.discovered_group_count);
  for (std::size_t i = 0; i < found_count; ++i) {
    std::size_t& g = renumbered[state.discovered_groups[state.result_positions[i]]];
    if (g == kEnd) {
      g = first.size();
      first.push_back(i);
      last.push_back(i);
    } else {
      next[last[g]] = i;
      last[g] = i;
    }
    group_of[i] = g;
  }
  // A group's combined record takes its owner's id: whether that id has metadata
  // is its owner's to tell.
  std::vector<bool> group_metadata(first.size());
  // Only groups of several members need their owner when they are combined.
  std::unordered_map<std::string, std::string> identities;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t g = 0; g < first.size(); ++g) {
    const std::string& key = found(first[g]).basename_key;
    std::size_t owner = kEnd;
    if (next[first[g]] == kEnd) {
      owner = first[g];  // whichever rule decides, a group of one keeps its member's id
    } else {
      if (const std::string* recorded = group_identity(state, key))
        for (std::size_t m = first[g]; m != kEnd; m = next[m])
          if (found(m).id == *recorded) owner = m;
      if (owner == kEnd)
        for (std::size_t m = first[g]; m != kEnd; m = next[m])
          if (owns_identity(state, found(m).id)) {
            owner = m;
            break;
          }
      if (owner == kEnd) {
        std::vector<Asset> copies;
        for (std::size_t m = first[g]; m != kEnd; m = next[m]) copies.push_back(found(m));
        // A group is never empty, so the ranking always picks a member.
        const std::string ranked = models::pick_primary_member(std::move(copies), std::nullopt)->id;
        for (std::size_t m = first[g]; m != kEnd; m = next[m])
          if (found(m).id == ranked) owner = m;
      }
      identities.emplace(key, found(owner).id);
    }
    const std::string& chosen = found(owner).id;
    const RecordState& owner_state = state.record_states[state.result_records[owner]];
    group_metadata[g] = owner_state.of_root && owner_state.extras.has_metadata;
    // The catalog keeps what it already holds; only new owners are written.
    if (const std::string* stored = state.found_stored_identities[state.result_positions[first[g]]];
        !stored || *stored != chosen)
      pairs.emplace_back(key, chosen);
  }
  // Nothing to write when every owner stays and no stored identity lost its last
  // member: the root's rows are as they were read, and each stored key was held.
  const bool rows_as_read = state.identity_handovers == 0 && state.assets_to_save.empty() && removed_ids.empty() &&
                            state.ims_props_to_store.empty() && state.sidecar_restores.empty() &&
                            state.sidecar_copies.empty() && state.sidecars_to_publish.empty();
  if (!pairs.empty() || !rows_as_read || !state.stored_identities_held)
    QTRY(db::sync_root_logical_identities(pool, state.request.root_folder, pairs));

  // The result's records go to the front of the scan's records, in walk order (in
  // place: a rescan's walk mostly meets them in the order they were read), and
  // the rest are dropped. Nothing looks records up by position or view after this.
  {
    std::vector<std::size_t> order(state.result_records);
    std::vector<bool> taken(state.records.size());
    for (std::size_t at : state.result_records) taken[at] = true;
    for (std::size_t at = 0; at < state.records.size(); ++at)
      if (!taken[at]) order.push_back(at);
    apply_order(state.records, order);
    state.records.resize(found_count);
    state.record_ids.reset();
  }
  std::vector<std::size_t> record_groups;
  r.assets = models::combine_compound_assets(std::move(state.records), group_of, identities, &record_groups);
  r.indexed_files = r.assets.size();
  r.metadata_import_ids.reserve(r.assets.size());  // most of a root's records, often all
  for (std::size_t k = 0; k < r.assets.size(); ++k) {
    const Asset& a = r.assets[k];
    if (!state.sidecar_synced_ids.contains(a.id) && (!a.captured_at_utc || !group_metadata[record_groups[k]]))
      r.metadata_import_ids.push_back(a.id);
    bool probe = false, saved = false;
    for (const models::AssetFile& f : a.files) {
      probe = probe || state.probe_candidate_ids.contains(f.asset_id);
      saved = saved || saved_ids.contains(f.asset_id);
    }
    if (probe) r.technical_probe_ids.push_back(a.id);
    if (removed_keys.contains(a.basename_key) || saved) media::invalidate_thumbnail(thumbnails, a.id);
  }
  return {};
}

}  // namespace quillet::catalog::asset_lifecycle::detail
