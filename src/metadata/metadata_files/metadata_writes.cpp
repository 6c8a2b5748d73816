/*
 * Chooses the records for a direct metadata write and sends them, with their loaded assets, down
 * one shared path. The records come from the caller, from the catalog or from the files
 * themselves, and each route ends in write_compound_metadata, which opens the file mutation and
 * runs the compound writer. Only the sync reads files first, so it alone sorts out unwritable
 * assets before handing over.
 */
#include "metadata/metadata_files/metadata_writes.h"

#include <unordered_set>
#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/committed.h"
#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/file_mutation.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "metadata/metadata_files/compound_metadata_write.h"

namespace quillet::metadata::metadata_files {

using models::Asset;
using models::AssetMetadata;
using models::SuccessCountResult;

Result<SuccessCountResult> write_compound_metadata(Services& services, const std::vector<Asset>& assets,
                                                   const std::vector<AssetMetadata>& requests) {
  // The mutation stays in scope until the function returns, so it spans the whole compound write.
  const file_changes::FileMutation mutation = QTRY(file_changes::begin_file_mutation(services));
  CompoundWriteUse use;
  use.unverified = [](const CompoundGroup& g, const std::vector<std::string>&) {
    return g.asset.file_name + ": direct write was not verified for every compound member.";
  };
  CompoundWriteRun run =
      QTRY(run_compound_metadata_write(mutation, services, assets, requests, use, services.exit_token()));
  return SuccessCountResult{run.committed_ids.size(), std::move(run.messages)};
}

Result<SuccessCountResult> write_file_metadata(Services& services, const std::string& asset_id,
                                               const AssetMetadata& metadata) {
  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), {asset_id}));
  if (assets.empty()) return fail_code_only(err::assetNotInCatalog);
  return write_compound_metadata(services, assets, {metadata});
}

Result<SuccessCountResult> write_file_metadata_many(Services& services, const std::vector<std::string>& asset_ids) {
  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  const std::vector<AssetMetadata> committed = QTRY(db::load_committed_metadata_many(services.catalog(), asset_ids));
  return write_compound_metadata(services, assets, committed);
}

Result<SuccessCountResult> sync_compound_members(Services& services, const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return SuccessCountResult{};
  std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));

  // A member path with a line break would fail the one read of every asset: such
  // an asset, like one the write would refuse anyway, is refused alone before
  // anything is read.
  std::vector<AssetMetadata> selectors;
  // These records only carry the ids to the resolver. Their empty fields are never written, since
  // the requests further down are built from what the files hold.
  for (const Asset& a : assets) selectors.push_back(AssetMetadata{a.id, "", "", {}});
  file_changes::compound_recovery::ResolvedGroups resolved =
      file_changes::compound_recovery::resolve_compound_members(assets, selectors);
  std::vector<std::string> refused;
  drop_unwritable_groups(resolved.groups, refused);
  if (!refused.empty()) {
    std::unordered_set<std::string> kept;
    for (const CompoundGroup& g : resolved.groups) kept.insert(g.asset.id);
    // Keeps the asset list in step with the groups that are left: of a, b and c with b refused, a
    // and c go on to the read. With nothing refused the list stays as loaded.
    std::erase_if(assets, [&](const Asset& a) { return !kept.count(a.id); });
  }

  file_changes::compound_recovery::CompoundMetadataRead read =
      QTRY(file_changes::compound_recovery::read_compound_metadata_verbatim(services.tools(), assets, services.exit_token()));
  std::vector<AssetMetadata> requests;
  requests.reserve(read.entries.size());
  for (file_changes::compound_recovery::CompoundReadEntry& entry : read.entries) requests.push_back(std::move(entry.metadata));
  SuccessCountResult result = QTRY(write_compound_metadata(services, assets, requests));
  // The refused texts come ahead of the write's own messages. The success count is left alone, as
  // it counts committed assets only.
  result.errors.insert(result.errors.begin(), refused.begin(), refused.end());
  return result;
}

}  // namespace quillet::metadata::metadata_files
