/*
 * Draft rows become file metadata in one forward pass: drafts and their assets are loaded and
 * grouped by logical asset, and groups that cannot be written are dropped before a file is
 * touched. The old metadata of the remaining members is read and a journal opened, and only then
 * does one ExifTool batch write the files. Fully confirmed groups go on to the catalog
 * transaction; the others are rolled back with the old metadata. Problems of single groups collect
 * in the result's errors, while an exit request returns early with the journal still open.
 */
#include "metadata/metadata_files/draft_commit.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/compound_write.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "db/repository/metadata/lookups.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/embedded_read.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::metadata::metadata_files {

using file_changes::compound_recovery::CompoundGroup;
using models::Asset;
using models::AssetMetadata;
using models::DraftCommitResult;

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out.append(out.empty() ? "" : ", ").append(p);
  return out;
}

// Leaves out the logical assets with a member file missing on disk; their drafts stay.
void drop_incomplete_groups(std::vector<CompoundGroup>& groups, std::vector<std::string>& errors) {
  // One missing member drops the whole group, since a logical asset is written completely or not
  // at all. The loop does not stop at the first gap, so the message names each missing path.
  std::erase_if(groups, [&](const CompoundGroup& group) {
    std::vector<std::string> missing;
    for (const Asset& m : group.members)
      if (!is_regular_file_quiet(m.full_path)) missing.push_back(m.full_path);
    if (missing.empty()) return false;
    errors.push_back(group.asset.file_name + ": compound asset is incomplete; missing: " + joined(missing));
    return true;
  });
}

// The members of the group missing from `written`, by file name; empty when the
// group is verified.
std::vector<std::string> unverified_members(const CompoundGroup& group, const std::unordered_set<std::string>& written) {
  // Matching is by asset id; file names are collected only for the message.
  std::vector<std::string> names;
  for (const Asset& m : group.members)
    if (!written.count(m.id)) names.push_back(m.file_name);
  return names;
}

}  // namespace

Result<DraftCommitResult> commit_metadata_drafts(const file_changes::FileMutation& mutation, Services& services,
                                                 std::vector<std::string> asset_ids) {
  const media::exiftool::EventEmitter emit = [&services](std::string_view event, std::string_view payload) {
    services.events().emit(event, payload);
  };

  // The program's exit ends the work between its steps and kills a running ExifTool.
  // Nothing is rolled back then: the journal stays for the next start's recovery,
  // as after a kill, and so do the drafts.
  const std::stop_token stop = services.exit_token();
  const auto cancelled = [] { return fail_code_only(err::automationPreparationCancelled); };

  // The resolved list replaces the argument because both the drafts and the assets are loaded from
  // it below.
  if (asset_ids.empty()) asset_ids = QTRY(db::list_metadata_drafts(services.catalog()));
  const std::vector<db::LoadedMetadataDraft> drafts =
      QTRY(db::load_metadata_drafts_for_commit(services.catalog(), asset_ids));
  DraftCommitResult result;
  if (drafts.empty()) {
    media::exiftool::emit_metadata_save_progress(emit, "done", 0, 0, std::nullopt);
    return result;
  }

  std::vector<AssetMetadata> requests;
  for (const db::LoadedMetadataDraft& d : drafts) requests.push_back(file_changes::compound_recovery::normalize_compound_request(d.metadata));
  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  file_changes::compound_recovery::ResolvedGroups resolved = file_changes::compound_recovery::resolve_compound_members(assets, requests);
  // A reference into the result: whatever the later steps append here reaches the caller on the
  // normal returns, though not on a cancelled one.
  std::vector<std::string>& errors = result.errors;
  errors = std::move(resolved.messages);
  std::vector<CompoundGroup>& groups = resolved.groups;
  // The three filters shrink the same vector before the plan is built from it, so a refused group
  // never gets a write target. Each leaves its reasons in the errors.
  drop_incomplete_groups(groups, errors);
  file_changes::compound_recovery::drop_unwritable_groups(groups, errors);
  file_changes::compound_recovery::drop_groups_blocked_by_exiftool(mutation, groups, errors);

  const file_changes::compound_recovery::MemberWritePlan plan = file_changes::compound_recovery::plan_member_metadata_targets(groups);
  if (plan.members.empty()) {
    media::exiftool::emit_metadata_save_progress(emit, "done", 0, 0, std::nullopt);
    return result;
  }

  // This has to come before the write: it is the state a rollback puts back. A failure here
  // returns with the files untouched and no journal opened.
  const file_changes::compound_recovery::PreviousMetadata previous =
      QTRY(file_changes::compound_recovery::read_previous_metadata(services.tools(), plan.members, stop));
  // The last exit check before the journal exists; from here on a cancelled run leaves one behind.
  if (stop.stop_requested()) return cancelled();
  const file_changes::compound_recovery::OpenJournal journal = QTRY(file_changes::compound_recovery::begin_compound_save_journal(services, groups, previous));
  // Rolling back can itself produce messages; they join the errors instead of ending the run, so
  // the remaining groups still get their turn.
  auto roll_back = [&](const CompoundGroup& group) {
    for (std::string& m : file_changes::compound_recovery::rollback_compound_write(services, group, previous, journal))
      errors.push_back(std::move(m));
  };

  // The result is kept rather than passed up with QTRY, because a failed write must still be
  // followed by the rollbacks.
  auto write = media::exiftool::write_embedded_metadata_batch(services.tools(), emit, plan.members, plan.targets, stop);
  // Tested before the write's own outcome: an ExifTool killed by the exit may look like a failed
  // write, and the branch below would then start rolling back during shutdown.
  if (stop.stop_requested()) return cancelled();
  if (!write) {
    errors.push_back("Compound metadata write failed: " + write.error());
    // A failed batch gives no list of written members, so no group can be assumed untouched and
    // all of them are restored.
    for (const CompoundGroup& g : groups) roll_back(g);
    const std::uint64_t members = plan.members.size();
    media::exiftool::emit_metadata_save_progress(emit, "done", members, members, std::nullopt);
    return result;
  }
  for (std::string& e : write->errors) errors.push_back(std::move(e));
  const std::unordered_set<std::string> written_ids(write->written_ids.begin(), write->written_ids.end());

  // Holds pointers into the groups vector, which must not be resized or reordered from here on.
  std::vector<const CompoundGroup*> verified;
  for (const CompoundGroup& g : groups) {
    if (stop.stop_requested()) return cancelled();
    // One unconfirmed member rejects its group: with three members and two ids returned, the third
    // is named in the error and all three files are rolled back. Other groups carry on.
    const std::vector<std::string> missing = unverified_members(g, written_ids);
    if (missing.empty()) {
      verified.push_back(&g);
      continue;
    }
    errors.push_back(g.asset.file_name + ": logical save rejected because these members were not verified: " +
                     joined(missing));
    roll_back(g);
  }

  // The last point where an exit request is honoured. Past it the run goes through the catalog
  // commit and its follow-up work without asking again.
  if (stop.stop_requested()) return cancelled();
  // Only the draft rows loaded above go, and only while unchanged: a draft saved
  // while ExifTool ran is newer than what the files now carry.
  const file_changes::compound_recovery::CatalogCommitRows rows = file_changes::compound_recovery::catalog_commit_rows(verified, journal);
  std::unordered_set<std::string> committed_members;
  for (const AssetMetadata& r : rows.records) committed_members.insert(r.asset_id);
  std::vector<db::LoadedMetadataDraft> committed_drafts;
  // Drafts are picked by the ids in the rows about to be committed. If A was verified and B rolled
  // back, only A's draft is passed on and B's stays.
  for (const db::LoadedMetadataDraft& d : drafts)
    if (committed_members.count(d.metadata.asset_id)) committed_drafts.push_back(d);
  // The compound journal ends with the commit; the sidecars are republished after
  // it, so they are noted for the next start until then.
  std::vector<std::string> logical_ids;
  for (const CompoundGroup* g : verified) logical_ids.push_back(g->asset.id);
  const sidecars::quillet_sidecar::SidecarContext sidecar_ctx = sidecars::quillet_sidecar::sidecar_context(services);
  Result<sidecars::quillet_sidecar::PendingRepublish> noted =
      sidecars::quillet_sidecar::PendingRepublish::note(sidecar_ctx.journal, logical_ids);
  // The files already hold the new metadata but the catalog does not, so the verified groups are
  // rolled back too. The caller gets a normal result with an error text and a success count of
  // zero.
  if (!noted) {
    errors.push_back("Sidecar republish journal: " + noted.error());
    for (const CompoundGroup* g : verified) roll_back(*g);
    return result;
  }
  // Records and drafts go into the same call, so a failure leaves both as they were; the files are
  // then restored to match and the republish note is settled, as no new sidecar is due.
  if (Status committed = db::commit_metadata_and_loaded_drafts(services.catalog(),
                                                               services.shared<db::CommittedKeywordsRevision>(),
                                                               rows.records, committed_drafts, rows.transaction_ids);
      !committed) {
    errors.push_back("Catalog transaction failed: " + committed.error());
    for (const CompoundGroup* g : verified) roll_back(*g);
    (void)noted->settle();
    return result;
  }
  // Must follow the successful transaction, since it marks the noted assets as really changed.
  noted->committed();

  // The ids are recorded before the closing steps: an error while completing a group is reported,
  // but the asset still counts as committed.
  for (const CompoundGroup* g : verified) result.committed_ids.push_back(g->asset.id);
  (void)noted->settle(file_changes::compound_recovery::complete_committed_groups(
      services, verified, journal, [](const CompoundGroup& g) { return g.asset.id; }, errors));
  result.success_count = result.committed_ids.size();
  return result;
}

}  // namespace quillet::metadata::metadata_files
