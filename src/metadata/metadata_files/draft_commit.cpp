#include "metadata/metadata_files/draft_commit.h"

#include <optional>
#include <string_view>
#include <utility>

#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "file_changes/compound_recovery/messages.h"
#include "media/exiftool/batch_write.h"
#include "metadata/metadata_files/compound_metadata_write.h"

namespace quillet::metadata::metadata_files {

using models::AssetMetadata;
using models::DraftCommitResult;

Result<DraftCommitResult> commit_metadata_drafts(const file_changes::FileMutation& mutation, Services& services,
                                                 std::vector<std::string> asset_ids) {
  if (asset_ids.empty()) asset_ids = QTRY(db::list_metadata_drafts(services.catalog()));
  std::vector<db::LoadedMetadataDraft> loaded =
      QTRY(db::load_metadata_drafts_for_commit(services.catalog(), asset_ids));
  if (loaded.empty()) {
    media::exiftool::emit_metadata_save_progress(
        [&services](std::string_view event, std::string_view payload) { services.events().emit(event, payload); },
        "done", 0, 0, std::nullopt);
    return DraftCommitResult{};
  }
  std::vector<AssetMetadata> requests;
  requests.reserve(loaded.size());
  // Only the draft rows loaded here go, and only while unchanged: a draft saved
  // while ExifTool ran is newer than what the files now carry.
  LoadedDrafts drafts;
  for (db::LoadedMetadataDraft& d : loaded) {
    requests.push_back(d.metadata);
    drafts.insert_or_assign(d.metadata.asset_id, std::move(d));
  }
  const std::vector<models::Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));

  CompoundWriteUse use;
  use.reports_progress = true;
  use.unverified = [](const CompoundGroup& g, const std::vector<std::string>& members) {
    return g.asset.file_name + ": logical save rejected because these members were not verified: " +
           file_changes::compound_recovery::join_texts(members, ", ");
  };
  use.drafts = [&drafts](const std::vector<CompoundGroup>&) -> Result<LoadedDrafts> { return std::move(drafts); };
  use.skip_incomplete = true;
  use.label = AssetLabel::Id;
  CompoundWriteRun run =
      QTRY(run_compound_metadata_write(mutation, services, assets, requests, use, services.exit_token()));
  return DraftCommitResult{run.committed_ids.size(), std::move(run.committed_ids), std::move(run.messages)};
}

}  // namespace quillet::metadata::metadata_files
