/*
 * Embedded metadata travels from the media files to three destinations: straight back to the
 * caller, into drafts, or into the committed catalog records. All paths load logical assets first
 * and then read through ExifTool; the first two compare the member files of an asset, while the
 * import reads a single file for each. Capture dates are written alongside, with an absent date
 * stored as empty text but returned to the caller as absent. The import also republishes sidecars,
 * so it notes them before its catalog writes and settles the note last.
 */
#include "metadata/metadata_files/metadata_reads.h"

#include <unordered_set>
#include <utility>

#include "file_changes/compound_recovery/compound_members.h"
#include "db/repository/assets/asset_fields.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "media/exiftool/embedded_read.h"
#include "lib/errors.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::metadata::metadata_files {

using models::Asset;
using models::AssetMetadata;
using models::FileMetadataImportResult;

namespace {

// A read without a date is recorded as the empty text: the asset has been looked
// at, and the import does not read it again for its date.
db::AssetCapturedAtUpdate captured_update(const std::string& asset_id, const std::optional<std::string>& date) {
  return db::AssetCapturedAtUpdate{asset_id, date.value_or(std::string())};
}

}  // namespace

Result<models::EmbeddedMetadata> read_file_metadata(Services& services, std::string_view asset_id) {
  std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), {std::string(asset_id)}));
  if (assets.empty()) return fail_code_only(err::assetNotInCatalog);
  file_changes::compound_recovery::CompoundMetadataRead read = QTRY(
      file_changes::compound_recovery::read_compound_metadata(services.tools(), assets, services.exit_token()));
  // One id loads one logical asset, which the read answers with one entry.
  file_changes::compound_recovery::CompoundReadEntry& entry = read.entries.back();
  // Runs before the return below, which moves the date and texts out of the entry. If storing the
  // date fails, the caller gets the error instead of the metadata.
  QTRY(db::set_asset_captured_at(services.catalog(), {captured_update(std::string(asset_id), entry.captured_at_utc)}));
  return models::EmbeddedMetadata{std::move(entry.metadata.title), std::move(entry.metadata.description),
                                  std::move(entry.metadata.keywords), std::move(entry.captured_at_utc)};
}

Result<FileMetadataImportResult> read_metadata_to_drafts(Services& services,
                                                         const std::vector<std::string>& asset_ids) {
  FileMetadataImportResult result;
  if (asset_ids.empty()) return result;
  std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  file_changes::compound_recovery::CompoundMetadataRead read = QTRY(
      file_changes::compound_recovery::read_compound_metadata(services.tools(), assets, services.exit_token()));
  std::vector<db::AssetCapturedAtUpdate> dates;
  std::vector<AssetMetadata> drafts;
  for (file_changes::compound_recovery::CompoundReadEntry& entry : read.entries) {
    // Judged before the entry's metadata is moved into the drafts. With three assets of which one
    // carries nothing, the imported count is 2 and the processed count 3.
    if (!file_changes::compound_recovery::carries_nothing(entry.metadata)) ++result.imported_count;
    dates.push_back(captured_update(entry.metadata.asset_id, entry.captured_at_utc));
    // Keeps the absent date absent, unlike the catalog update above it, so the caller can tell
    // that no date was found.
    result.captured_dates.insert(entry.metadata.asset_id, entry.captured_at_utc);
    // An empty read is a draft too: it says the files carry nothing.
    drafts.push_back(std::move(entry.metadata));
  }
  // Drafts go in before the dates; should the second call fail, the drafts are already stored even
  // though the caller sees an error.
  QTRY(db::store_metadata_drafts(services.catalog(), drafts));
  QTRY(db::set_asset_captured_at(services.catalog(), dates));
  result.processed_count = drafts.size();
  result.errors = std::move(read.warnings);
  return result;
}

Result<FileMetadataImportResult> import_file_metadata(Services& services, const std::vector<std::string>& asset_ids) {
  FileMetadataImportResult result;
  if (asset_ids.empty()) return result;
  db::CatalogPool& pool = services.catalog();
  std::vector<Asset> loaded = QTRY(db::load_assets_with_members(pool, asset_ids));
  // Asked by the logical ids themselves: a selection may name a member of a
  // compound whose logical asset has committed text, and that text is the user's.
  std::vector<std::string> logical_ids;
  for (const Asset& a : loaded) logical_ids.push_back(a.id);
  // One query for the whole selection; the set is used twice, to choose what to read and later to
  // protect committed text.
  const std::unordered_set<std::string> committed = QTRY(db::has_asset_metadata(pool, logical_ids));
  std::vector<Asset> kept;
  // An asset is skipped only when it has both a committed record and a date. With a record but no
  // date it is read for the date alone; without a record it is read even if a date exists. Kept
  // assets are moved out, so the loaded list must not be used after this.
  for (Asset& a : loaded)
    if (!committed.contains(a.id) || !a.captured_at_utc) kept.push_back(std::move(a));
  if (kept.empty()) return result;

  // Only each asset's own file: the import is a quick first look, not a member comparison.
  std::vector<media::exiftool::AssetEmbeddedMetadata> read =
      QTRY(media::exiftool::read_embedded_metadata(services.tools(), kept, services.exit_token()));
  std::vector<db::AssetCapturedAtUpdate> dates;
  std::vector<AssetMetadata> commits;
  for (media::exiftool::AssetEmbeddedMetadata& r : read) {
    // The date is taken for each asset read, before the check below leaves committed ones out of
    // the text import.
    dates.push_back(captured_update(r.id, r.metadata.captured_at_utc));
    result.captured_dates.insert(r.id, r.metadata.captured_at_utc);
    // Read only for its date: the committed text stays the user's.
    if (committed.contains(r.id)) continue;
    AssetMetadata m{r.id, std::move(r.metadata.title), std::move(r.metadata.description),
                    std::move(r.metadata.keywords)};
    // Empty reads are committed too but not counted as imported, so this count can be lower than
    // the number of records written.
    if (!file_changes::compound_recovery::carries_nothing(m)) ++result.imported_count;
    commits.push_back(std::move(m));
  }
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services);
  // Includes assets read only for their date, because their sidecars are republished as well.
  std::vector<std::string> kept_ids;
  for (const Asset& a : kept) kept_ids.push_back(a.id);
  // Noted ahead of the catalog writes, so an interruption between those and the publishing still
  // leaves a record of which sidecars are due.
  sidecars::quillet_sidecar::PendingRepublish noted =
      QTRY(sidecars::quillet_sidecar::PendingRepublish::note(sidecars.journal, kept_ids));
  // Text first, then dates. If the dates fail, a newly committed asset that had no date still
  // lacks one, and the filter above selects it again on the next import.
  QTRY(db::commit_file_metadata(pool, services.shared<db::CommittedKeywordsRevision>(), commits, {}));
  QTRY(db::set_asset_captured_at(pool, dates));
  noted.committed();
  // The first sidecar that fails ends the import with its error, before the note is settled; the
  // catalog changes stay.
  for (const Asset& a : kept) QTRY(sidecars::quillet_sidecar::publish_and_record_quillet_sidecar(sidecars, a.id));
  (void)noted.settle();
  // Counts all assets read, including those whose committed text was left alone.
  result.processed_count = kept.size();
  return result;
}

// Reads and compares only; no draft, date or sidecar is written on this path.
Result<std::vector<models::CompoundMemberState>> get_compound_member_state(Services& services,
                                                                          const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return std::vector<models::CompoundMemberState>();
  std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  return file_changes::compound_recovery::compound_member_state(services.tools(), assets, services.exit_token());
}

}  // namespace quillet::metadata::metadata_files
