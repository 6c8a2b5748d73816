#include "metadata/metadata_files/compound_metadata_write.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "db/repository/assets/asset_fields.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "file_changes/compound_recovery/compound_write.h"
#include "file_changes/compound_recovery/messages.h"
#include "file_changes/compound_recovery/recovery_journal.h"
#include "lib/error_codes.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_leftover.h"
#include "media/exiftool/tag_records.h"
#include "media/probe.h"
#include "metadata/metadata_files/metadata_strip.h"
#include "models/metadata/keyword_lists.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/republish_journal.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::metadata::metadata_files {

namespace cr = file_changes::compound_recovery;
using models::Asset;
using models::AssetMetadata;

namespace {

// Leaves out the logical assets with a member file missing on disk.
void drop_incomplete_groups(std::vector<CompoundGroup>& groups, std::vector<std::string>& messages) {
  std::erase_if(groups, [&](const CompoundGroup& group) {
    std::vector<std::string> missing;
    for (const Asset& m : group.members)
      if (!is_regular_file_quiet(m.full_path)) missing.push_back(m.full_path);
    if (missing.empty()) return false;
    messages.push_back(group.asset.file_name + ": compound asset is incomplete; missing: " +
                       cr::join_texts(missing, ", "));
    return true;
  });
}

// A stripped video that ffprobe no longer reads fails its logical asset.
Status probe_stripped_videos(const ToolSearchContext& tools, const CompoundGroup& group, std::stop_token stop) {
  for (const Asset& m : group.members) {
    if (m.asset_type != models::AssetType::Video) continue;
    QTRY(media::probe_video_for_strip(tools, m.full_path, stop));
  }
  return ok_status();
}

// Size and modification time of each catalog member's file, as the write left it;
// files that cannot be looked at are skipped.
Status record_member_file_states(db::CatalogPool& pool, const std::vector<const CompoundGroup*>& written) {
  std::vector<db::AssetSizeUpdate> updates;
  for (const CompoundGroup* g : written) {
    for (const Asset& m : g->members) {
      if (!g->catalog_member_ids.count(m.id)) continue;
      auto times = platform::read_file_times(m.full_path);
      if (!times) continue;
      updates.push_back(db::AssetSizeUpdate{m.id, static_cast<std::int64_t>(times->size),
                                            rfc3339_utc_nanos(times->modified.seconds, times->modified.nanoseconds)});
    }
  }
  return db::update_asset_size_and_mtime(pool, updates);
}

// What follows the catalog commit: journal cleanup, file statistics, the ImStocker
// conflict state and the portable sidecars, published as one batch. Failures are
// messages only; the assets stay committed. Gives the logical ids whose sidecar was
// not republished, which stay noted for the next start.
std::vector<std::string> complete_committed_groups(Services& services, const std::vector<const CompoundGroup*>& written,
                                                   const cr::OpenJournal& journal, AssetLabel label,
                                                   std::vector<std::string>& messages) {
  const auto name = [label](const CompoundGroup& g) { return label == AssetLabel::Id ? g.asset.id : g.asset.file_name; };
  cr::finish_compound_transaction(services.file_io(), services.catalog(), written, journal, messages);
  if (Status states = record_member_file_states(services.catalog(), written); !states)
    messages.push_back("Catalog file statistics: " + states.error());
  for (const CompoundGroup* g : written) {
    if (Status s = db::set_ims_external_conflict(services.catalog(), g->asset.id, false, std::nullopt); !s)
      messages.push_back(name(*g) + ": conflict state: " + s.error());
  }
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services);
  std::vector<std::string> logical_ids;
  logical_ids.reserve(written.size());
  for (const CompoundGroup* g : written) logical_ids.push_back(g->asset.id);
  const std::vector<Status> published = sidecars::quillet_sidecar::publish_and_record_quillet_sidecars(sidecars, logical_ids);
  std::vector<std::string> unpublished;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (published[i]) continue;
    messages.push_back(name(*written[i]) + ": portable sidecar: " + published[i].error());
    unpublished.push_back(logical_ids[i]);
  }
  return unpublished;
}

}  // namespace

AssetMetadata normalize_compound_request(const AssetMetadata& request) {
  return AssetMetadata{request.asset_id, trim_unicode_whitespace(request.title),
                       trim_unicode_whitespace(request.description), models::dedupe_keywords(request.keywords)};
}

void drop_unwritable_groups(std::vector<CompoundGroup>& groups, std::vector<std::string>& messages) {
  std::erase_if(groups, [&](const CompoundGroup& group) {
    for (const Asset& m : group.members) {
      std::optional<std::string> refusal = media::exiftool::metadata_write_refusal(m.full_path);
      if (!refusal) refusal = media::exiftool::keyword_length_refusal(m.full_path, group.metadata.keywords);
      if (!refusal) continue;
      // A file type the write never takes, or a keyword its format cannot hold, is
      // told just as the write tells it, a code the front end translates; a path
      // ExifTool cannot be given names the asset it belongs to.
      const std::string_view code = coded_error_code(*refusal);
      const bool as_told = code == err::metadataWriteUnsupported.text() || code == err::metadataKeywordTooLong.text();
      messages.push_back(as_told ? std::move(*refusal) : group.asset.file_name + ": " + *refusal);
      return true;
    }
    return false;
  });
}

void drop_groups_blocked_by_exiftool(const file_changes::FileMutation&, const media::exiftool::ExifToolWriteLock& lock,
                                     std::vector<CompoundGroup>& groups, std::vector<std::string>& messages) {
  std::erase_if(groups, [&](const CompoundGroup& group) {
    for (const Asset& m : group.members) {
      Result<std::optional<std::string>> cleared = lock.clear_leftover(m.full_path);
      if (cleared && !*cleared) continue;
      messages.push_back(group.asset.file_name + ": " + (cleared ? **cleared : cleared.error()));
      return true;
    }
    return false;
  });
}

Result<CompoundWriteRun> run_compound_metadata_write(const file_changes::FileMutation& mutation, Services& services,
                                                     const std::vector<Asset>& assets,
                                                     const std::vector<AssetMetadata>& requests,
                                                     const CompoundWriteUse& use, std::stop_token stop) {
  const bool strip = use.action == CompoundAction::Strip;
  media::exiftool::EventEmitter emit;
  if (use.reports_progress)
    emit = [&services](std::string_view event, std::string_view payload) { services.events().emit(event, payload); };
  const auto done = [&](std::uint64_t completed, std::uint64_t total) {
    if (strip) {
      media::exiftool::emit_metadata_strip_progress(emit, "done", completed, total, std::nullopt);
    } else {
      media::exiftool::emit_metadata_save_progress(emit, "done", completed, total, std::nullopt);
    }
  };
  const auto cancelled = [] { return fail_code_only(err::automationPreparationCancelled); };

  std::vector<AssetMetadata> normalized;
  normalized.reserve(requests.size());
  for (const AssetMetadata& r : requests) normalized.push_back(normalize_compound_request(r));
  cr::ResolvedGroups resolved = cr::resolve_compound_members(assets, normalized);
  CompoundWriteRun run;
  std::vector<std::string>& messages = run.messages;
  messages = std::move(resolved.messages);
  std::vector<CompoundGroup>& groups = resolved.groups;
  if (use.skip_incomplete) drop_incomplete_groups(groups, messages);
  // A member whose managed fields cannot be written (an SVG; the strip itself
  // would take it, but not its write-back), or whose path would split in
  // ExifTool's file lists, fails its logical asset here, before any file is read or
  // changed.
  drop_unwritable_groups(groups, messages);
  // Held to the end of the run: its rollbacks are ExifTool writes of the members too.
  std::vector<std::string> member_files;
  for (const CompoundGroup& g : groups)
    for (const Asset& m : g.members) member_files.push_back(m.full_path);
  const media::exiftool::ExifToolWriteLock lock = QTRY(media::exiftool::ExifToolWriteLock::take(member_files, stop));
  drop_groups_blocked_by_exiftool(mutation, lock, groups, messages);
  const cr::MemberWritePlan plan = cr::plan_member_metadata_targets(groups);
  if (plan.members.empty()) {
    done(0, 0);
    return run;
  }
  if (strip) {
    bool any_video = false;
    for (const CompoundGroup& g : groups) any_video = any_video || cr::has_video_member(g);
    if (any_video && !locate_tool(kFfprobeFileName, kFfprobePathVar, services.tools()))
      return fail(std::string(kFfprobeRequiredText));
  }
  const LoadedDrafts drafts = use.drafts ? QTRY(use.drafts(groups)) : LoadedDrafts{};

  const cr::PreviousMetadata previous = QTRY(cr::read_previous_metadata(services.tools(), plan.members, stop));
  if (stop.stop_requested()) return cancelled();
  const cr::OpenJournal journal = QTRY(strip ? cr::begin_compound_strip_journal(services, groups, previous)
                                             : cr::begin_compound_save_journal(services, groups, previous));
  // The members ExifTool refused and left as they were: their rollback leaves them
  // alone.
  std::unordered_set<std::string> refused;
  // Every way this run undoes logical assets it has journaled goes through here:
  // all that a step undoes at once, so that their ExifTool runs are shared. Each
  // group's messages follow the one that says why it goes back, if any.
  const auto roll_back = [&](const std::vector<const CompoundGroup*>& undone, std::vector<std::string> why = {}) {
    std::vector<std::vector<std::string>> rolled =
        cr::rollback_compound_writes(services, undone, previous, journal, refused);
    for (std::size_t i = 0; i < undone.size(); ++i) {
      if (i < why.size()) messages.push_back(std::move(why[i]));
      for (std::string& m : rolled[i]) messages.push_back(std::move(m));
    }
  };
  std::vector<const CompoundGroup*> all_groups;
  for (const CompoundGroup& g : groups) all_groups.push_back(&g);

  // What each write of a strip leaves in the files with byte copies is noted in
  // their journals, so that a rollback tells it from another writer's file. A note
  // that fails fails the strip, once the write-back has run: the files are left as
  // whole as it makes them for the rollback.
  Status erased_noted = ok_status();
  Result<media::exiftool::MetadataWriteOutcome> applied =
      strip ? strip_embedded_metadata(
                  services.tools(), emit, plan.members, plan.targets, stop,
                  [&] { erased_noted = cr::note_own_writes(services.file_io(), journal, false); })
            : media::exiftool::write_embedded_metadata_batch(
                  services.tools(), plan.members, plan.targets,
                  emit ? media::exiftool::metadata_save_reporter(emit) : media::exiftool::ProgressReporter{}, stop);
  if (stop.stop_requested()) return cancelled();
  if (applied && strip) {
    Status noted = cr::note_own_writes(services.file_io(), journal, true);
    if (!erased_noted) {
      applied = erased_noted.take_error();
    } else if (!noted) {
      applied = noted.take_error();
    }
  }
  if (!applied) {
    messages.push_back((strip ? "Compound metadata strip failed: " : "Compound metadata write failed: ") +
                       applied.error());
    roll_back(all_groups);
    done(plan.members.size(), plan.members.size());
    return run;
  }
  for (std::string& e : applied->errors) messages.push_back(std::move(e));
  refused.insert(applied->refused_ids.begin(), applied->refused_ids.end());
  const std::unordered_set<std::string> written(applied->written_ids.begin(), applied->written_ids.end());

  std::vector<const CompoundGroup*> verified, failed;
  std::vector<std::string> why_failed;
  for (const CompoundGroup& g : groups) {
    if (stop.stop_requested()) return cancelled();
    std::vector<std::string> unverified;
    for (const Asset& m : g.members)
      if (!written.count(m.id)) unverified.push_back(m.file_name);
    if (!unverified.empty()) {
      failed.push_back(&g);
      why_failed.push_back(use.unverified(g, unverified));
      continue;
    }
    if (strip) {
      if (Status probed = probe_stripped_videos(services.tools(), g, stop); !probed) {
        // A probe the exit cut says nothing of the file: the journal is left for the
        // next start's rollback, as after any other cut.
        if (stop.stop_requested()) return cancelled();
        failed.push_back(&g);
        why_failed.push_back(g.asset.file_name + ": post-strip video validation failed: " + probed.error());
        continue;
      }
    }
    verified.push_back(&g);
  }
  if (stop.stop_requested()) return cancelled();
  roll_back(failed, std::move(why_failed));

  // One record per catalog member (the XMP member only carries the metadata in its
  // file), the drafts that go with them, and each asset's marker.
  std::vector<AssetMetadata> records;
  std::vector<db::LoadedMetadataDraft> committed_drafts;
  std::vector<std::string> markers;
  std::vector<std::string> logical_ids;
  for (const CompoundGroup* g : verified) {
    for (const Asset& m : g->members) {
      if (!g->catalog_member_ids.count(m.id)) continue;
      records.push_back(AssetMetadata{m.id, g->metadata.title, g->metadata.description, g->metadata.keywords});
      if (auto d = drafts.find(m.id); d != drafts.end()) committed_drafts.push_back(d->second);
    }
    if (auto it = journal.find(g->asset.id); it != journal.end()) markers.push_back(it->second.transaction_id);
    logical_ids.push_back(g->asset.id);
  }
  // The compound journal ends with the commit; the sidecars are republished after
  // it, so they are noted for the next start until then.
  Result<sidecars::quillet_sidecar::PendingRepublish> noted = sidecars::quillet_sidecar::PendingRepublish::note(
      sidecars::quillet_sidecar::sidecar_context(services).journal, logical_ids);
  if (!noted) {
    messages.push_back("Sidecar republish journal: " + noted.error());
    roll_back(verified);
    return run;
  }
  if (Status committed = db::commit_metadata_and_loaded_drafts(
          services.catalog(), services.shared<db::CommittedKeywordsRevision>(), records, committed_drafts, markers);
      !committed) {
    messages.push_back("Catalog transaction failed: " + committed.error());
    roll_back(verified);
    (void)noted->settle();
    return run;
  }
  noted->committed();

  run.committed_ids = std::move(logical_ids);
  (void)noted->settle(complete_committed_groups(services, verified, journal, use.label, messages));
  return run;
}

}  // namespace quillet::metadata::metadata_files
