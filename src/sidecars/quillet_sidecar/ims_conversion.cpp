/*
 * Brings `.ims-props` content into the program's own sidecars by two routes. Conversion handles
 * each asset alone and leaves storing and publishing to the import helper. Recovery works in two
 * passes: the first loads the files of all requested assets into candidates, and the second
 * builds, merges, writes, rereads and restores one candidate at a time. Between them a map from
 * ImStocker ids to catalog ids is drawn from all candidates, and it must be complete before the
 * first document is built, because a release in one file may name another asset of the batch.
 */
#include "sidecars/quillet_sidecar/ims_conversion.h"

#include <system_error>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/assets/sidecar_restore.h"
#include "db/repository/definitions.h"
#include "db/repository/metadata/lookups.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/common_flags.h"
#include "models/catalog/release_details.h"
#include "models/catalog/stock_agencies.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "models/sidecar/stock_aliases.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "sidecars/quillet_sidecar/metadata_set_projection.h"
#include "sidecars/quillet_sidecar/sidecar_catalog_edits.h"
#include "sidecars/quillet_sidecar/sidecar_restoring.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;
using models::QuilletSidecarCommon;
using models::QuilletSidecarDocument;

// For /p/a.jpg this gives /p/a.ims-props, so a.jpg and a.mp4 in one folder share one file. When no
// sibling path can be formed, the suffix is appended to the whole path instead.
fs::path ims_props_sidecar_path(const models::Asset& asset) {
  return fs::path(stem_sibling_path(asset.full_path, "ims-props").value_or(asset.full_path + ".ims-props"));
}

SidecarBatchResult convert_ims_props_batch(SidecarContext& ctx, const std::vector<std::string>& asset_ids,
                                           models::ImsPropsDisposition /*disposition*/) {
  SidecarBatchResult result;
  for (const std::string& id : asset_ids) {
    // QTRY returns from the function around it, so the work sits in a lambda: an error ends this
    // asset only and the loop goes on to the next id.
    Status converted = [&]() -> Status {
      std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, id));
      if (!asset) return fail(asset_not_found(id));
      const fs::path ims_path = ims_props_sidecar_path(*asset);
      if (!platform::is_plain_file(ims_path)) {
        // Publishing from the catalog counts as a success here, whereas the recovery batch lists
        // an asset without the file as skipped.
        QTRY(publish_and_record_quillet_sidecar(ctx, asset->id));
        return ok_status();
      }
      const models::ImsPropsDocument document = QTRY(read_ims_props(ims_path));
      return import_ims_props_and_publish(ctx, asset->id, document);
    }();
    if (converted)
      result.succeeded_asset_ids.push_back(id);
    else
      record_batch_failure(ctx.pool, result, id, std::move(converted).error());
  }
  return result;
}

// With target {"a":1,"b":{"x":null}} and source {"a":2,"b":{"x":5,"y":6},"c":7} the target becomes
// {"a":1,"b":{"x":null,"y":6},"c":7}. A key holding null counts as present, since the recursive
// call stops at a non-object.
void merge_missing_json_keys(json::Value& target, const json::Value& source) {
  json::Object* into = target.if_object();
  const json::Object* from = source.if_object();
  if (!into || !from) return;
  for (const auto& [key, value] : *from) {
    if (json::Value* existing = into->find(key))
      merge_missing_json_keys(*existing, value);
    else
      into->insert(key, value);
  }
}

namespace {

// Follows links and accepts every file type: a folder at the path counts as present, while a
// dangling link or a path whose status cannot be read counts as absent.
bool metadata_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The document the `.ims-props` file describes, under the catalog asset's id.
Result<QuilletSidecarDocument> document_from_ims_props(SidecarContext& ctx, const models::Asset& asset,
                                                       const models::ImsPropsDocument& ims,
                                                       const ImsIdMap& id_map,
                                                       const std::vector<models::StockDefinition>& stocks) {
  QuilletSidecarDocument doc;
  const models::AssetMetadata metadata = models::ims_props_general_metadata(ims, asset.id)
                                             .value_or(models::AssetMetadata{asset.id, "", "", {}});
  doc.metadata = {metadata.title, metadata.description, metadata.keywords};

  models::CommonMetadata general = ims.common_metadata.value_or(models::CommonMetadata{});
  // Releases naming another file of this batch point at that file's asset.
  for (json::Value& release : general.releases) {
    json::Value* ims_id = release.find("assetId");
    if (!ims_id || !ims_id->is_string()) continue;
    // Ids that two assets claim were taken out of `ids`, so they are not replaced here and go on,
    // like unknown ones, to the catalog lookup below.
    auto mapped = id_map.ids.find(ims_id->as_string());
    if (mapped != id_map.ids.end()) *ims_id = json::Value(mapped->second);
  }
  const models::CommonMetadata common = QTRY(models::resolve_release_asset_ids(
      general, [&](std::string_view text) { return db::find_asset_by_imstocker_id(ctx.pool, text); }));

  const models::StockAliasMap aliases = models::build_stock_alias_map(stocks);
  for (const auto& [name, text] : models::ims_props_metadata_sets(ims)) {
    if (trim_unicode_whitespace(name).empty()) continue;
    // Text that is not valid JSON fails the whole document, while valid JSON that is not an object
    // only drops this one set.
    json::Value set = QTRY(json::parse_json_value(text));
    if (!set.is_object()) continue;
    json::Object projected =
        project_sidecar_metadata(asset.id, name, set, metadata, common, stocks).value_or(json::Object{});
    // The flag is copied from the raw set over the projected one, and only for agencies whose
    // extras include it. A value that is not a boolean is ignored. A false is still carried, which
    // keeps an otherwise empty set in the document.
    const json::Value* audio = set.find("includesAudio");
    if (models::stock_agency_set_extras(models::canonical_stock_name(aliases, name)) ==
            models::AgencySetExtras::price_audio_looped &&
        audio && audio->is_bool())
      projected["includesAudio"] = *audio;
    if (!projected.empty()) doc.metadata_sets[name] = json::Value(std::move(projected));
  }

  for (const models::ImsMarker& marker : ims.markers) doc.markers.push_back(models::to_sidecar_marker(marker));
  QTRY(fill_portable_definitions(ctx.pool, doc));

  doc.asset.id = asset.id;
  doc.asset.release_asset = ims.switched_type == "release";
  // Left unset when nothing was carried, so that merge_into_existing does not create an empty
  // common block in a sidecar that has none, which could make an unchanged document look
  // different.
  QuilletSidecarCommon carried = models::sidecar_common_of(common);
  if (carried != QuilletSidecarCommon{}) doc.common = std::move(carried);
  return doc;
}

// Only an unset optional is a gap: a held false or empty string is kept.
template <class T>
void fill_absent(std::optional<T>& into, const std::optional<T>& from) {
  if (!into) into = from;
}

// `e` is the existing side and wins; `d` is the recovered side. Single fields are filled one by
// one, categories are taken as a whole list only when `e` has none, and releases are paired by
// asset id.
Status merge_common(QuilletSidecarCommon& e, const QuilletSidecarCommon& d) {
  fill_absent(e.country, d.country);
  fill_absent(e.date_taken, d.date_taken);
// Expands to one fill_absent call for each flag of the shared list, so a flag added there is
// merged without a change here.
#define QUILLET_FILL_FLAG(member, json_key, db_column) fill_absent(e.member, d.member);
  QUILLET_COMMON_FLAGS(QUILLET_FILL_FLAG)
#undef QUILLET_FILL_FLAG
  if (e.categories.empty()) e.categories = d.categories;
  if (d.release) {
    // The details are merged as JSON so that each key is treated alike. Null counts as a gap here,
    // unlike in merge_missing_json_keys: existing {"a":null,"b":1} with recovered {"a":2,"b":3}
    // gives {"a":2,"b":1}. Nested values are taken whole.
    json::Value merged = json::to_value(e.release.value_or(models::ReleaseDetails{}));
    const json::Value from = json::to_value(*d.release);
    if (json::Object* into = merged.if_object()) {
      for (const auto& [key, value] : from.as_object()) {
        const json::Value* have = into->find(key);
        if (!have || have->is_null()) (*into)[key] = value;
      }
    }
    e.release = QTRY(json::from_value<models::ReleaseDetails>(merged));
  }
  for (const json::Value& release : d.releases) {
    const json::Value* d_id = release.find("assetId");
    // The first existing release with the same text in "assetId" is the partner and only gains
    // missing keys. Releases without a text id never get a partner.
    json::Value* partner = nullptr;
    if (d_id && d_id->is_string()) {
      for (json::Value& mine : e.releases) {
        const json::Value* e_id = mine.find("assetId");
        if (e_id && e_id->is_string() && e_id->as_string() == d_id->as_string()) {
          partner = &mine;
          break;
        }
      }
    }
    if (partner) {
      merge_missing_json_keys(*partner, release);
      continue;
    }
    // Without a partner, only an exactly equal release counts as a duplicate; this keeps a
    // repeated recovery from appending id-less releases again.
    bool held = false;
    for (const json::Value& mine : e.releases) held = held || mine == release;
    if (!held) e.releases.push_back(release);
  }
  return ok_status();
}

// The existing sidecar with its gaps filled from the recovered document; its own
// values always win.
Status merge_into_existing(QuilletSidecarDocument& e, const QuilletSidecarDocument& d) {
  // A title or description of nothing but whitespace counts as missing. Keywords are not mixed:
  // one existing keyword keeps the existing list as it is.
  if (trim_unicode_whitespace(e.metadata.title).empty()) e.metadata.title = d.metadata.title;
  if (trim_unicode_whitespace(e.metadata.description).empty()) e.metadata.description = d.metadata.description;
  if (e.metadata.keywords.empty()) e.metadata.keywords = d.metadata.keywords;

  if (d.common) {
    if (!e.common) e.common.emplace();
    QTRY(merge_common(*e.common, *d.common));
  }

  for (const auto& [name, set] : d.metadata_sets) {
    auto mine = e.metadata_sets.find(name);
    if (mine != e.metadata_sets.end())
      merge_missing_json_keys(mine->second, set);
    else
      e.metadata_sets.emplace(name, set);
  }

  for (const models::QuilletSidecarMarker& marker : d.markers) {
    // Name, subject and time together identify a marker. The same name and subject at another time
    // is a marker of its own and is appended.
    models::QuilletSidecarMarker* partner = nullptr;
    for (models::QuilletSidecarMarker& mine : e.markers) {
      if (mine.name == marker.name && mine.subject == marker.subject && mine.at == marker.at) {
        partner = &mine;
        break;
      }
    }
    if (!partner) {
      e.markers.push_back(marker);
      continue;
    }
    // Null has no keys to merge into, so the recovered data replaces it whole; other data only
    // gains the keys it lacks.
    if (partner->data.is_null())
      partner->data = marker.data;
    else
      merge_missing_json_keys(partner->data, marker.data);
    fill_absent(partner->account_label, marker.account_label);
  }

  // Definitions are matched by exact name and never combined: a known name keeps the existing
  // definition entirely.
  auto& statuses = e.portable_definitions.statuses;
  for (const models::StatusDefinition& status : d.portable_definitions.statuses) {
    bool known = false;
    for (const models::StatusDefinition& mine : statuses) known = known || mine.name == status.name;
    if (!known) statuses.push_back(status);
  }
  auto& set_defs = e.portable_definitions.metadata_sets;
  for (const models::MetadataSetDefinition& def : d.portable_definitions.metadata_sets) {
    bool known = false;
    for (const models::MetadataSetDefinition& mine : set_defs) known = known || mine.name == def.name;
    if (!known) set_defs.push_back(def);
  }
  return ok_status();
}

}  // namespace

Result<bool> recover_sidecar_from_ims_props(SidecarContext& ctx, const ImsRecoveryCandidate& candidate,
                                            const ImsIdMap& id_map) {
  const models::Asset& asset = candidate.asset;
  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(ctx.pool));
  QuilletSidecarDocument recovered =
      QTRY(document_from_ims_props(ctx, asset, candidate.document, id_map, stocks));
  QuilletSidecarDocument final_doc = std::move(recovered);
  if (candidate.existing) {
    // Merged in a copy, because the candidate's document as found is still needed to tell whether
    // anything changed.
    QuilletSidecarDocument merged = candidate.existing->document;
    QTRY(merge_into_existing(merged, final_doc));
    final_doc = std::move(merged);
  }

  QTRY(models::validate_sidecar_document(final_doc));
  // Every set must expand before anything reaches the disk.
  QTRY(expand_sidecar_metadata_sets(asset.id, final_doc, stocks));
  const json::Value final_value = models::quillet_sidecar_document_value(final_doc);
  const bool written =
      !candidate.existing || final_value != models::quillet_sidecar_document_value(candidate.existing->document);

  // The batch already looked for drafts while collecting; this repeats the check just before the
  // write, as a draft may have been added since.
  if (QTRY(db::count_asset_drafts(ctx.pool, asset.id)))
    return fail_code_only(err::imsRecoveryDraftConflict);
  const fs::path path = quillet_sidecar_path(asset);
  // The sidecar must still be as it was when the candidate was collected: absent if none was
  // found, otherwise with the same content hash. Anything else would mean writing over content the
  // merge never saw.
  if (!candidate.existing) {
    if (metadata_exists(path)) return fail_code_only(err::imsRecoveryChanged);
  } else {
    const LoadedQuilletSidecar now = QTRY(load_quillet_sidecar(path));
    if (now.content_hash != candidate.existing->content_hash)
      return fail_code_only(err::imsRecoveryChanged);
  }

  if (written) QTRY(write_quillet_sidecar_file(ctx, asset, final_doc));
  // Reread even when nothing was written. The restore and its record use the path, time, hash and
  // document that the disk gave back, so the catalog describes the actual file.
  LoadedQuilletSidecar back = QTRY(load_quillet_sidecar(path));
  if (models::quillet_sidecar_document_value(back.document) != final_value)
    return fail_code_only(err::imsRecoveryVerify);

  db::ImsRecoveryRecord record{back.sidecar_path, back.modified_at_utc, back.content_hash, candidate.document};
  QTRY(restore_sidecar_onto_asset(ctx, asset.id, back.document, record));
  return written;
}

SidecarBatchResult recover_missing_sidecars_from_ims_props(SidecarContext& ctx, FilesystemMutationLock& lock,
                                                           const std::vector<std::string>& asset_ids) {
  // Held until the function returns, so it covers the reads of the first pass as well as the
  // writes of the second.
  const auto held = lock.acquire_for_recovery();
  SidecarBatchResult result;
  std::vector<ImsRecoveryCandidate> candidates;
  std::unordered_set<std::string> seen;

  for (const std::string& id : asset_ids) {
    // A repeat adds no entry to any of the result's lists.
    if (!seen.insert(id).second) continue;
    enum class Outcome { Candidate, Skipped };
    Result<Outcome> looked = [&]() -> Result<Outcome> {
      std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, id));
      if (!asset) return fail_code_only(err::assetNotFound);
      const fs::path ims_path = ims_props_sidecar_path(*asset);
      if (!platform::is_plain_file(ims_path)) return Outcome::Skipped;
      if (QTRY(db::count_asset_drafts(ctx.pool, asset->id)))
        return fail_code_only(err::imsRecoveryDraftConflict);
      std::optional<LoadedQuilletSidecar> existing;
      const fs::path own = quillet_sidecar_path(*asset);
      // Anything at the path is loaded, not just a plain file, so an unreadable entry becomes a
      // failure rather than being taken for a missing sidecar.
      if (metadata_exists(own)) {
        existing = QTRY(load_quillet_sidecar(own));
        if (existing->document.asset.id != asset->id) return fail_code_only(err::imsRecoveryIdentity);
      }
      models::ImsPropsDocument document = QTRY(read_ims_props(ims_path));
      // Last step of the lookup: an asset that failed any check before it leaves no candidate and
      // adds nothing to the id map.
      candidates.push_back({std::move(*asset), std::move(document), std::move(existing)});
      return Outcome::Candidate;
    }();
    if (!looked)
      record_batch_failure(ctx.pool, result, id, std::move(looked).error());
    else if (*looked == Outcome::Skipped)
      result.skipped_asset_ids.push_back(id);
  }

  ImsIdMap id_map;
  for (const ImsRecoveryCandidate& c : candidates) {
    if (!c.document.imstocker_asset_id) continue;
    const std::string& ims_id = *c.document.imstocker_asset_id;
    // If A, B and C all claim id X, A enters it, B removes it and marks the conflict, and C stops
    // here. Without this check C would enter X again as if it were the sole owner.
    if (id_map.conflicts.count(ims_id)) continue;
    auto [it, inserted] = id_map.ids.emplace(ims_id, c.asset.id);
    if (!inserted && it->second != c.asset.id) {
      id_map.ids.erase(it);
      id_map.conflicts.insert(ims_id);
    }
  }

  for (const ImsRecoveryCandidate& c : candidates) {
    Result<bool> recovered = recover_sidecar_from_ims_props(ctx, c, id_map);
    if (!recovered)
      record_batch_failure(ctx.pool, result, c.asset.id, std::move(recovered).error());
    else if (*recovered)
      result.succeeded_asset_ids.push_back(c.asset.id);
    else
      result.skipped_asset_ids.push_back(c.asset.id);
  }
  return result;
}

}  // namespace quillet::sidecars::quillet_sidecar
