#include "metadata/metadata_files/metadata_strip.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_changes/compound_recovery/compound_members.h"
#include "file_changes/compound_recovery/compound_write.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "db/repository/assets/logical_assets.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/drafts.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_runner.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/path_keys.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "media/probe.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::metadata::metadata_files {

namespace fs = std::filesystem;
using file_changes::compound_recovery::CompoundGroup;
using media::exiftool::MetadataWriteOutcome;
using models::Asset;
using models::AssetMetadata;

namespace {

// The file list of one strip run; gone when the run is.
struct FileList {
  fs::path path;
  ~FileList() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out.append(i ? ", " : "").append(names[i]);
  return out;
}

}  // namespace

Result<MetadataWriteOutcome> strip_embedded_metadata(const ToolSearchContext& tools,
                                                     const media::exiftool::EventEmitter& emit,
                                                     const std::vector<Asset>& assets,
                                                     const std::vector<AssetMetadata>& metadata,
                                                     std::stop_token stop) {
  auto report = [&emit](std::string_view phase, std::uint64_t completed, std::uint64_t total) {
    media::exiftool::emit_metadata_strip_progress(emit, phase, completed, total, std::nullopt);
  };
  MetadataWriteOutcome outcome;
  if (metadata.empty()) {
    report("done", 0, 0);
    return outcome;
  }
  const fs::path executable = QTRY(media::exiftool::locate_exiftool(tools, err::exiftoolMissing));

  std::unordered_map<std::string_view, const AssetMetadata*> records;
  for (const AssetMetadata& record : metadata) records.insert_or_assign(record.asset_id, &record);
  std::vector<Asset> strip_list;
  std::vector<AssetMetadata> restore_list;
  std::vector<std::string> preflight_errors;
  for (const Asset& asset : assets) {
    auto found = records.find(asset.id);
    if (found == records.end()) continue;
    if (!is_regular_file_quiet(asset.full_path)) {
      preflight_errors.push_back(coded_error(err::fileMissing, asset.full_path));
    } else if (asset.full_path.find_first_of("\r\n") != std::string::npos) {
      preflight_errors.push_back(coded_error(err::exiftoolArgsNewline, asset.full_path));
    } else {
      strip_list.push_back(asset);
      AssetMetadata restore = media::exiftool::normalize_metadata_for_write(*found->second);
      restore.asset_id = asset.id;
      restore_list.push_back(std::move(restore));
    }
  }
  if (strip_list.empty()) {
    report("done", 0, 0);
    outcome.errors = std::move(preflight_errors);
    return outcome;
  }
  const std::uint64_t count = strip_list.size();
  report("stripping", 0, count);

  media::exiftool::ProgressRunResult run;
  {
    FileList list{media::exiftool::exiftool_temp_path("strip", media::exiftool::new_exiftool_temp_id(), ".args")};
    std::string content;
    for (const Asset& asset : strip_list) content.append(asset.full_path).push_back('\n');
    QTRY(platform::write_whole_file(list.path, content, err::exiftoolFileList));
    const std::vector<std::string> arguments = {"-overwrite_original", "-api",     "largefilesupport=1",
                                                "-charset",            "filename=UTF8", "-progress",
                                                "-all=",               "-@",       path_to_text(list.path)};
    auto reporter = [&emit](std::string_view phase, std::uint64_t completed, std::uint64_t total,
                            const std::optional<std::string>& file) {
      media::exiftool::emit_metadata_strip_progress(emit, phase, completed, total, file);
    };
    run = QTRY(
        media::exiftool::run_exiftool_with_progress(executable, arguments, "stripping", count, reporter, stop));
  }
  if (run.last_reported < count) report("stripping", count, count);
  report("restoring", 0, count);

  MetadataWriteOutcome rewrite =
      QTRY(media::exiftool::write_embedded_metadata_batch_strip(tools, emit, strip_list, restore_list, stop));
  outcome.written_ids = std::move(rewrite.written_ids);
  outcome.errors = std::move(preflight_errors);
  for (std::string& e : rewrite.errors) outcome.errors.push_back(std::move(e));
  if (run.exit_code != 0) {
    std::string collapsed = collapse_whitespace(run.stderr_bytes);
    if (!collapsed.empty()) outcome.errors.push_back("ExifTool strip batch: " + collapsed);
  }
  return outcome;
}

Result<models::DraftCommitResult> strip_other_metadata(const file_changes::FileMutation& mutation, Services& services,
                                                       const std::vector<std::string>& asset_ids) {
  const media::exiftool::EventEmitter emit = [&services](std::string_view event, std::string_view payload) {
    services.events().emit(event, payload);
  };
  models::DraftCommitResult result;
  if (asset_ids.empty()) {
    media::exiftool::emit_metadata_strip_progress(emit, "done", 0, 0, std::nullopt);
    return result;
  }
  // The program's exit ends the work between its steps and kills a running ExifTool.
  // Nothing is rolled back then: the journal stays for the next start's recovery,
  // as after a kill.
  const std::stop_token stop = services.exit_token();
  const auto cancelled = [] { return fail_code_only(err::automationPreparationCancelled); };

  // The effective metadata: the committed record with the draft over it. The
  // drafts are kept as loaded, so the commit removes exactly these rows.
  std::vector<AssetMetadata> effective = QTRY(db::load_committed_metadata_many(services.catalog(), asset_ids));
  std::unordered_map<std::string, db::LoadedMetadataDraft> drafts;
  for (db::LoadedMetadataDraft& d : QTRY(db::load_metadata_drafts_for_commit(services.catalog(), asset_ids)))
    drafts.insert_or_assign(d.metadata.asset_id, std::move(d));
  std::vector<AssetMetadata> requests;
  requests.reserve(effective.size());
  for (const AssetMetadata& record : effective) {
    auto draft = drafts.find(record.asset_id);
    requests.push_back(file_changes::compound_recovery::normalize_compound_request(draft == drafts.end() ? record : draft->second.metadata));
  }

  const std::vector<Asset> assets = QTRY(db::load_assets_with_members(services.catalog(), asset_ids));
  file_changes::compound_recovery::ResolvedGroups resolved = file_changes::compound_recovery::resolve_compound_members(assets, requests);
  result.errors = std::move(resolved.messages);
  // The strip itself takes every kind of file, but a member whose managed fields
  // cannot be written back (an SVG), or whose path would split in ExifTool's file
  // lists, fails its logical asset here, before any file is read or changed.
  std::vector<CompoundGroup> groups = std::move(resolved.groups);
  file_changes::compound_recovery::drop_unwritable_groups(groups, result.errors);
  file_changes::compound_recovery::drop_groups_blocked_by_exiftool(mutation, groups, result.errors);
  const file_changes::compound_recovery::MemberWritePlan plan = file_changes::compound_recovery::plan_member_metadata_targets(groups);
  if (plan.members.empty()) {
    media::exiftool::emit_metadata_strip_progress(emit, "done", 0, 0, std::nullopt);
    return result;
  }
  bool any_video = false;
  for (const CompoundGroup& g : groups) any_video = any_video || has_video_member(g);
  if (any_video && !locate_tool(kFfprobeFileName, kFfprobePathVar, services.tools()))
    return fail(std::string(kFfprobeRequiredText));

  // Drafts of the other catalog members, as they stand before any file changes.
  std::vector<std::string> other_members;
  for (const CompoundGroup& g : groups)
    for (const std::string& id : g.catalog_member_ids)
      if (!drafts.count(id)) other_members.push_back(id);
  for (db::LoadedMetadataDraft& d : QTRY(db::load_metadata_drafts_for_commit(services.catalog(), other_members)))
    drafts.try_emplace(d.metadata.asset_id, std::move(d));

  const file_changes::compound_recovery::PreviousMetadata previous =
      QTRY(file_changes::compound_recovery::read_previous_metadata(services.tools(), plan.members, stop));
  if (stop.stop_requested()) return cancelled();
  const file_changes::compound_recovery::OpenJournal journal = QTRY(file_changes::compound_recovery::begin_compound_strip_journal(services, groups, previous));

  auto roll_back = [&](const CompoundGroup& g) {
    for (std::string& m : file_changes::compound_recovery::rollback_compound_write(services, g, previous, journal))
      result.errors.push_back(std::move(m));
  };

  auto stripped_files = strip_embedded_metadata(services.tools(), emit, plan.members, plan.targets, stop);
  if (stop.stop_requested()) return cancelled();
  if (!stripped_files) {
    result.errors.push_back("Compound metadata strip failed: " + stripped_files.error());
    for (const CompoundGroup& g : groups) roll_back(g);
    media::exiftool::emit_metadata_strip_progress(emit, "done", plan.members.size(), plan.members.size(), std::nullopt);
    return result;
  }
  for (std::string& e : stripped_files->errors) result.errors.push_back(std::move(e));
  const std::unordered_set<std::string> written(stripped_files->written_ids.begin(),
                                                stripped_files->written_ids.end());

  std::vector<const CompoundGroup*> stripped;
  for (const CompoundGroup& g : groups) {
    if (stop.stop_requested()) return cancelled();
    std::vector<std::string> unverified;
    for (const Asset& m : g.members)
      if (!written.count(m.id)) unverified.push_back(m.file_name);
    if (!unverified.empty()) {
      result.errors.push_back(g.asset.file_name + ": strip was not verified for every member: " +
                              joined_names(unverified));
      roll_back(g);
      continue;
    }
    Status probed;
    for (const Asset& m : g.members) {
      if (m.asset_type != models::AssetType::Video) continue;
      probed = media::probe_video_for_strip(services.tools(), m.full_path);
      if (!probed) break;
    }
    if (!probed) {
      result.errors.push_back(g.asset.file_name + ": post-strip video validation failed: " + probed.error());
      roll_back(g);
      continue;
    }
    stripped.push_back(&g);
  }

  if (stop.stop_requested()) return cancelled();
  std::vector<AssetMetadata> records;
  std::vector<db::LoadedMetadataDraft> committed_drafts;
  std::vector<std::string> markers;
  std::unordered_map<std::string, std::string> member_paths;
  std::vector<std::string> member_ids;
  for (const CompoundGroup* g : stripped) {
    for (const Asset& m : g->members) {
      if (!g->catalog_member_ids.count(m.id)) continue;
      records.push_back(AssetMetadata{m.id, g->metadata.title, g->metadata.description, g->metadata.keywords});
      if (auto d = drafts.find(m.id); d != drafts.end()) committed_drafts.push_back(d->second);
      member_paths[m.id] = m.full_path;
      member_ids.push_back(m.id);
    }
    markers.push_back(journal.at(g->asset.id).transaction_id);
  }
  // The compound journal ends with the commit; the sidecars are republished after
  // it, so they are noted for the next start until then.
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services);
  std::vector<std::string> logical_ids;
  for (const CompoundGroup* g : stripped) logical_ids.push_back(g->asset.id);
  Result<sidecars::quillet_sidecar::PendingRepublish> noted =
      sidecars::quillet_sidecar::PendingRepublish::note(sidecars.journal, logical_ids);
  if (!noted) {
    result.errors.push_back("Sidecar republish journal: " + noted.error());
    for (const CompoundGroup* g : stripped) roll_back(*g);
    return result;
  }
  if (Status committed = db::commit_metadata_and_loaded_drafts(
          services.catalog(), services.shared<db::CommittedKeywordsRevision>(), records, committed_drafts, markers);
      !committed) {
    result.errors.push_back("Catalog transaction failed: " + committed.error());
    for (const CompoundGroup* g : stripped) roll_back(*g);
    (void)noted->settle();
    return result;
  }
  noted->committed();

  file_changes::compound_recovery::finish_compound_transaction(services.file_io(), services.catalog(), stripped, journal, result.errors);
  for (const CompoundGroup* g : stripped) {
    if (Status s = db::set_ims_external_conflict(services.catalog(), g->asset.id, false, std::nullopt); !s)
      result.errors.push_back(g->asset.file_name + ": conflict state: " + s.error());
  }
  if (Status states = file_changes::compound_recovery::record_member_file_states(services.catalog(), member_paths, member_ids); !states)
    result.errors.push_back("Catalog file statistics: " + states.error());
  std::vector<std::string> unpublished;
  for (const CompoundGroup* g : stripped) {
    result.committed_ids.push_back(g->asset.id);
    if (Status s = sidecars::quillet_sidecar::republish_quillet_sidecars(sidecars, {g->asset.id}); !s) {
      result.errors.push_back(g->asset.id + ": portable sidecar: " + s.error());
      unpublished.push_back(g->asset.id);
    }
  }
  (void)noted->settle(std::move(unpublished));
  result.success_count = result.committed_ids.size();
  return result;
}

}  // namespace quillet::metadata::metadata_files
