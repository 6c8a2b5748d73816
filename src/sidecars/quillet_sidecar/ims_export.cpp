/*
 * Carries the program's metadata back into existing `.ims-props` files and deletes such files from
 * folders. An export reads the file, takes the values from the asset's own sidecar or else from
 * the catalog, edits the parsed JSON in memory and writes it in the last step, so an earlier error
 * leaves the file as it was. Keys that the edits do not touch stay in the JSON. Deletion is
 * separate: it walks folders, counts removed files and collects errors as text, without consulting
 * the catalog.
 */
#include "sidecars/quillet_sidecar/ims_export.h"

#include <set>
#include <system_error>
#include <utility>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/definitions.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "models/catalog/ims_props.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "models/sidecar/stock_aliases.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/ims_conversion.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "sidecars/quillet_sidecar/ims_props_writer.h"
#include "sidecars/quillet_sidecar/metadata_set_projection.h"

namespace quillet::sidecars::quillet_sidecar {

namespace fs = std::filesystem;
using models::QuilletSidecarDocument;

QUILLET_JSON_RECORD_DEFINE(SidecarDeleteResult,
    field<&Self::deleted_count, json::Usize>("deletedCount"),
    field<&Self::failures>("failures"));

namespace {

constexpr std::string_view kNoObjectRoot = "Existing ImStocker sidecar root must be an object";
constexpr std::string_view kNoAssetId = "Existing .ims-props has no valid assetId; refusing to invent one";

// Serves as a comparison key only: "  Foo " and "foo" give the same key, while the sets keep the
// names they were written with.
std::string normalised_name(std::string_view name) { return unicode_lower(trim_unicode_whitespace(name)); }

// The text after the last ":" of ImStocker's asset id, trimmed; empty without one.
std::string account_part_of(std::string_view ims_asset_id) {
  // The last colon decides: "x:7: ab " gives "ab".
  const auto colon = ims_asset_id.rfind(':');
  if (colon == std::string_view::npos) return {};
  return trim_unicode_whitespace(ims_asset_id.substr(colon + 1));
}

// The markers of the file rebuilt from the sidecar's, each keeping the extra keys
// of the element it replaces.
json::Array rebuilt_markers(const json::Value& root, const std::vector<models::QuilletSidecarMarker>& markers) {
  const json::Array* existing = nullptr;
  if (const json::Value* m = root.find("markers")) existing = m->if_array();
  json::Array out;
  for (const models::QuilletSidecarMarker& marker : markers) {
    // The first element with the same name and subject is the match. The time is not compared, so
    // a marker that was moved still finds its old element and keeps its extra keys.
    const json::Object* match = nullptr;
    if (existing) {
      for (const json::Value& element : *existing) {
        const json::Object* obj = element.if_object();
        if (!obj) continue;
        const json::Value* name = obj->find("name");
        if (!name || !name->is_string() || name->as_string() != marker.name) continue;
        const json::Value* subject = obj->find("subject");
        const bool subject_text = subject && subject->is_string();
        // A marker without a subject matches an element whose subject is missing, null or not
        // text.
        if (marker.subject ? (subject_text && subject->as_string() == *marker.subject) : !subject_text) {
          match = obj;
          break;
        }
      }
    }
    // Starting from a copy of the old element keeps its unknown keys; the four known ones are then
    // overwritten. Old elements that no sidecar marker matches are not in the output.
    json::Object element = match ? *match : json::Object{};
    element["name"] = json::Value(marker.name);
    element["subject"] = marker.subject ? json::Value(*marker.subject) : json::Value();
    element["at"] = marker.at ? json::Value(*marker.at) : json::Value();
    element["data"] = marker.data;
    out.emplace_back(std::move(element));
  }
  return out;
}

Status export_one(SidecarContext& ctx, const models::Asset& asset, const fs::path& ims_path) {
  const models::ImsPropsDocument ims = QTRY(read_ims_props(ims_path));
  const fs::path own = quillet_sidecar_path(asset);
  QuilletSidecarDocument doc;
  // The asset's own sidecar is preferred when it is a plain file; the catalog is the source only
  // without one. A sidecar that fails to load is an error, not a reason to fall back.
  if (platform::is_plain_file(own))
    doc = QTRY(load_quillet_sidecar_document(own));
  else
    doc = QTRY(build_quillet_sidecar_document(ctx.pool, asset.id));

  json::Value root = ims.root;
  if (!root.is_object()) return fail(std::string(kNoObjectRoot));
  // The file's ImStocker id is required and stays unchanged. It also supplies the account part
  // that map_release_asset_ids needs below.
  const json::Value* ims_id = root.find("assetId");
  if (!ims_id || !ims_id->is_string() || trim_unicode_whitespace(ims_id->as_string()).empty())
    return fail(std::string(kNoAssetId));
  const std::string account = account_part_of(ims_id->as_string());

  // A missing key, null and "release" are accepted. Any other value stops the export, because the
  // assignment below would overwrite it.
  if (const json::Value* type = root.find("switchedType"))
    if (!type->is_null() && !(type->is_string() && type->as_string() == "release"))
      return fail_code_only(err::imsPropsTypeUnsupported);
  root.as_object()["switchedType"] = doc.asset.release_asset ? json::Value("release") : json::Value();

  const models::AssetMetadata metadata{doc.asset.id, doc.metadata.title, doc.metadata.description,
                                       doc.metadata.keywords};
  const models::CommonMetadata common =
      doc.common ? models::catalog_common_of(*doc.common) : models::CommonMetadata{};
  QTRY(write_ims_props_text_fields(root, metadata));
  // Release ids are mapped before the common fields are written, so the file receives ImStocker
  // ids where they can be formed. The sets below still work with the unmapped `common`.
  const models::CommonMetadata mapped = QTRY(map_release_asset_ids(ctx.pool, common, account));
  QTRY(write_ims_props_common_fields(root, mapped));

  const std::vector<models::StockDefinition> stocks = QTRY(db::get_stock_definitions(ctx.pool));
  const models::StockAliasMap aliases = models::build_stock_alias_map(stocks);
  std::set<std::string> known_sets;
  for (const models::MetadataSetDefinition& def : QTRY(db::get_metadata_set_definitions(ctx.pool))) {
    std::string name = normalised_name(def.name);
    if (!name.empty()) known_sets.insert(std::move(name));
  }

  // Names are gathered from both sides: every set of the document, plus those sets in the file
  // that match a stock alias or a catalog definition. Other sets in the file are not visited by
  // the loop below. The names are copied, so the loop holds nothing that points into `root` while
  // it changes.
  std::set<std::string> set_names;
  for (const auto& [name, set] : doc.metadata_sets) set_names.insert(name);
  if (const json::Object* existing = models::ims_props_sets_object(root)) {
    for (const auto& [name, set] : *existing) {
      if (name.empty()) continue;
      const std::string key = normalised_name(name);
      if (aliases.count(key) || known_sets.count(key)) set_names.insert(name);
    }
  }

  for (const std::string& name : set_names) {
    auto own_set = doc.metadata_sets.find(name);
    // Null for a set that only the file has; the draft is then read without an object from the
    // document.
    const json::Value* set_object = own_set != doc.metadata_sets.end() ? &own_set->second : nullptr;
    const models::MetadataSetDraft draft =
        QTRY(read_native_set_object(doc.asset.id, name, set_object, metadata, common, stocks));
    QTRY(compose_ims_props_json(root, name, metadata, common, draft, aliases));
    // Looked up again for each set, since composing may have added or replaced "props" or the
    // entry.
    json::Value* props = root.find("props");
    if (props && props->is_object())
      if (json::Value* entry = props->find(name))
        finish_native_set_projection(*entry, name, draft.extra.includes_audio, stocks);
  }

  // Built in full before the assignment, because the old array inside `root` is still read for
  // matching elements.
  json::Array markers = rebuilt_markers(root, doc.markers);
  root.as_object()["markers"] = json::Value(std::move(markers));
  root.as_object()["updatedAt"] = json::Value(rfc3339_utc_millis(ctx.pool.clock().now()));
  return write_ims_props_file(ctx.file_io, ims_path, asset.full_path, root);
}

bool is_backup_folder_name(const fs::path& name) {
  return ascii_case_insensitive_equal(name.native(), ".quillet-backup");
}

// The suffix is compared without regard to ASCII case, so "a.IMS-PROPS" matches, as does a file
// named just ".ims-props". Names that are not valid UTF-8 never match, and such files are left
// alone.
bool ends_with_ims_props(const std::string& name) {
  static constexpr std::string_view kSuffix = ".ims-props";
  if (!is_valid_utf8(name) || name.size() < kSuffix.size()) return false;
  return ascii_lower(std::string_view(name).substr(name.size() - kSuffix.size())) == kSuffix;
}

// One folder's entries in listing order, descending into subfolders (not links,
// not backup folders) as they are met when `whole_tree`.
void delete_in(const fs::path& folder, bool whole_tree, SidecarDeleteResult& result) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    result.failures.push_back(path_error_text(folder, ec));
    return;
  }
  // A failed increment also turns the iterator into the end iterator, so the loop may finish
  // without reaching the break. That is why `ec` is examined once more after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code type_ec;
    // The status of the entry itself, not of a link's target: a link to a folder is not descended
    // into, and a link to a file is not deleted.
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) {
      result.failures.push_back(path_error_text(path, type_ec));
      continue;
    }
    if (fs::is_directory(status)) {
      if (whole_tree && !is_backup_folder_name(path.filename())) delete_in(path, true, result);
      continue;
    }
    if (fs::is_symlink(status) || !ends_with_ims_props(path.filename().native())) continue;
    std::error_code rm_ec;
    // remove returns false without an error when the file is already gone. That case is reported
    // as "no such file", so each matching file is either counted or listed as a failure.
    if (fs::remove(path, rm_ec))
      ++result.deleted_count;
    else
      result.failures.push_back(
          path_error_text(path, rm_ec ? rm_ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (ec) result.failures.push_back(path_error_text(folder, ec));
}

}  // namespace

// Say a release holds UUID U and the account part is "77". If asset U has an ImStocker id, that id
// is used; otherwise the result is "U:77", even when the catalog has no such asset. With an empty
// account part U stays.
Result<models::CommonMetadata> map_release_asset_ids(db::CatalogPool& pool, const models::CommonMetadata& common,
                                                     std::string_view account_part) {
  models::CommonMetadata out = common;
  for (json::Value& release : out.releases) {
    const json::Object* obj = release.if_object();
    if (!obj || obj->empty()) continue;
    json::Value* id = release.find("assetId");
    // Only plain UUIDs are taken for catalog ids; other text, such as an id that already carries
    // an account part, is left unchanged.
    if (!id || !id->is_string() || !is_uuid_text(id->as_string())) continue;
    const std::string text = id->as_string();
    std::optional<models::Asset> asset = QTRY(db::load_asset(pool, text));
    if (asset && asset->imstocker_asset_id && !asset->imstocker_asset_id->empty())
      *id = json::Value(*asset->imstocker_asset_id);
    else if (!account_part.empty())
      *id = json::Value(text + ":" + std::string(account_part));
  }
  return out;
}

SidecarBatchResult merge_ims_props(SidecarContext& ctx, const std::vector<std::string>& asset_ids) {
  SidecarBatchResult result;
  for (const std::string& id : asset_ids) {
    enum class Outcome { Written, Skipped };
    // The lambda confines a QTRY return to one asset, so a failed export is recorded and the next
    // id still runs. A repeated id is exported again.
    Result<Outcome> exported = [&]() -> Result<Outcome> {
      std::optional<models::Asset> asset = QTRY(db::load_asset(ctx.pool, id));
      if (!asset) return fail(asset_not_found(id));
      const fs::path ims_path = ims_props_sidecar_path(*asset);
      if (!platform::is_plain_file(ims_path)) return Outcome::Skipped;
      QTRY(export_one(ctx, *asset, ims_path));
      return Outcome::Written;
    }();
    if (!exported)
      record_batch_failure(ctx.pool, result, id, std::move(exported).error());
    else if (*exported == Outcome::Written)
      result.succeeded_asset_ids.push_back(id);
    else
      result.skipped_asset_ids.push_back(id);
  }
  return result;
}

SidecarDeleteResult delete_ims_props_in_folder(const fs::path& folder, bool whole_tree) {
  SidecarDeleteResult result;
  std::error_code ec;
  // This check follows links, so a linked starting folder is walked, although links met inside it
  // are not.
  if (!fs::is_directory(folder, ec)) {
    result.failures.push_back(path_to_text(folder) + ": folder not found");
    return result;
  }
  // The whole-tree walk treats its starting folder like any other.
  if (whole_tree && !fs::is_symlink(fs::symlink_status(folder, ec)) && is_backup_folder_name(folder.filename()))
    return result;
  // Errors inside the walk do not end it early for other folders, so the result can hold both a
  // count and failures.
  delete_in(folder, whole_tree, result);
  return result;
}

Result<SidecarDeleteResult> delete_all_ims_props(const SettingsStore& settings) {
  const AppSettings loaded = QTRY(settings.load());
  SidecarDeleteResult total;
  std::set<std::string> walked;
  for (const std::string& folder : loaded.recent_folders) {
    // Keyed by the path text with forward slashes, so a folder listed twice is walked once. A
    // folder inside another listed one is still walked again, but files already deleted no longer
    // turn up.
    if (!walked.insert(path_to_forward_slashes(folder)).second) continue;
    SidecarDeleteResult one = delete_ims_props_in_folder(folder, true);
    // A listed folder that no longer exists adds a failure text to the total and the remaining
    // folders are still walked; only failing to load the settings makes the whole call an error.
    total.deleted_count += one.deleted_count;
    for (std::string& failure : one.failures) total.failures.push_back(std::move(failure));
  }
  return total;
}

}  // namespace quillet::sidecars::quillet_sidecar
