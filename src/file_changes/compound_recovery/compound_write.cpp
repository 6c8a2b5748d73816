#include "file_changes/compound_recovery/compound_write.h"

#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "file_changes/compound_recovery/compound_rollback.h"
#include "file_changes/file_mutation.h"
#include "db/repository/assets/asset_fields.h"
#include "db/repository/ims_props/ims_props_documents.h"
#include "db/repository/metadata/commits.h"
#include "db/repository/metadata/committed.h"
#include "media/exiftool/batch_write.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_leftover.h"
#include "media/exiftool/tag_records.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/never_stopped.h"
#include "lib/text.h"
#include "models/metadata/keyword_lists.h"
#include "platform/fs.h"
#include "sidecars/quillet_sidecar/republish_journal.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"

namespace quillet::file_changes::compound_recovery {

using models::Asset;
using models::AssetMetadata;

namespace {

bool fully_written(const CompoundGroup& group, const std::unordered_set<std::string>& written) {
  for (const Asset& m : group.members)
    if (!written.count(m.id)) return false;
  return true;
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

void drop_groups_blocked_by_exiftool(const FileMutation&, std::vector<CompoundGroup>& groups,
                                     std::vector<std::string>& messages) {
  std::erase_if(groups, [&](const CompoundGroup& group) {
    for (const Asset& m : group.members) {
      if (Status cleared = media::exiftool::clear_exiftool_leftover(m.full_path); !cleared) {
        messages.push_back(group.asset.file_name + ": " + cleared.error());
        return true;
      }
    }
    return false;
  });
}

CatalogCommitRows catalog_commit_rows(const std::vector<const CompoundGroup*>& written, const OpenJournal& journal) {
  CatalogCommitRows rows;
  for (const CompoundGroup* g : written) {
    for (const Asset& m : g->members) {
      if (g->catalog_member_ids.count(m.id))
        rows.records.push_back(AssetMetadata{m.id, g->metadata.title, g->metadata.description, g->metadata.keywords});
    }
    if (auto it = journal.find(g->asset.id); it != journal.end()) rows.transaction_ids.push_back(it->second.transaction_id);
  }
  return rows;
}

std::vector<std::string> complete_committed_groups(Services& services,
                                                   const std::vector<const CompoundGroup*>& written,
                                                   const OpenJournal& journal,
                                                   const std::function<std::string(const CompoundGroup&)>& label,
                                                   std::vector<std::string>& messages) {
  finish_compound_transaction(services.file_io(), services.catalog(), written, journal, messages);
  std::unordered_map<std::string, std::string> member_paths;
  std::vector<std::string> member_ids;
  for (const CompoundGroup* g : written) {
    for (const Asset& m : g->members) {
      if (!g->catalog_member_ids.count(m.id)) continue;
      member_paths[m.id] = m.full_path;
      member_ids.push_back(m.id);
    }
  }
  if (Status states = record_member_file_states(services.catalog(), member_paths, member_ids); !states)
    messages.push_back("Catalog file statistics: " + states.error());
  for (const CompoundGroup* g : written) {
    if (Status s = db::set_ims_external_conflict(services.catalog(), g->asset.id, false, std::nullopt); !s)
      messages.push_back(label(*g) + ": conflict state: " + s.error());
  }
  sidecars::quillet_sidecar::SidecarContext sidecars = sidecars::quillet_sidecar::sidecar_context(services);
  std::vector<std::string> logical_ids;
  logical_ids.reserve(written.size());
  for (const CompoundGroup* g : written) logical_ids.push_back(g->asset.id);
  const std::vector<Status> published = sidecars::quillet_sidecar::publish_and_record_quillet_sidecars(sidecars, logical_ids);
  std::vector<std::string> unpublished;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (published[i]) continue;
    messages.push_back(label(*written[i]) + ": portable sidecar: " + published[i].error());
    unpublished.push_back(logical_ids[i]);
  }
  return unpublished;
}

Result<OpenJournal> begin_compound_save_journal(Services& services, const std::vector<CompoundGroup>& groups,
                                                const PreviousMetadata& previous) {
  return begin_compound_recovery_journal(services.file_io(), services.profile().compound_recovery_dir(), groups,
                                         previous, services.clock().now());
}

Result<OpenJournal> begin_compound_strip_journal(Services& services, const std::vector<CompoundGroup>& groups,
                                                 const PreviousMetadata& previous) {
  media::exiftool::EventEmitter emit = [&services](std::string_view event, std::string_view payload) {
    services.events().emit(event, payload);
  };
  auto progress = [emit](std::size_t done, std::size_t total, const std::optional<std::string>& file) {
    media::exiftool::emit_metadata_strip_progress(emit, "preparing", done, total, file);
  };
  return begin_compound_recovery_journal(services.file_io(), services.profile().compound_recovery_dir(), groups,
                                         previous, services.clock().now(), progress, has_video_member);
}

void finish_compound_transaction(FileIo& io, db::CatalogPool& pool, const std::vector<const CompoundGroup*>& written,
                                 const OpenJournal& journal, std::vector<std::string>& messages) {
  // The folders first, several at once (each removal waits in the file system's
  // journal), then the markers of the groups whose folder went, in one catalog
  // transaction: one commit for the whole run rather than one per group.
  std::vector<const CompoundTransaction*> open(written.size(), nullptr);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (auto it = journal.find(written[i]->asset.id); it != journal.end()) open[i] = &it->second;
  }
  std::vector<Status> removed(written.size());
  run_flushing_jobs(written.size(), io.flush_lanes(kFlushLanes), [&](std::size_t i) {
    if (open[i]) removed[i] = remove_compound_transaction(io, open[i]->transaction_dir);
  });
  std::vector<std::string> markers;
  for (std::size_t i = 0; i < written.size(); ++i)
    if (open[i] && removed[i]) markers.push_back(open[i]->transaction_id);
  const Status deleted = db::delete_compound_commits(pool, markers);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!open[i]) continue;
    const std::string& name = written[i]->asset.file_name;
    if (!removed[i]) {
      messages.push_back(name + ": recovery journal cleanup: " + removed[i].error());
    } else if (!deleted) {
      messages.push_back(name + ": recovery commit-marker cleanup: " + deleted.error());
    }
  }
}

Status record_member_file_states(db::CatalogPool& pool, const std::unordered_map<std::string, std::string>& paths,
                                 const std::vector<std::string>& ids) {
  std::vector<db::AssetSizeUpdate> updates;
  for (const std::string& id : ids) {
    auto it = paths.find(id);
    if (it == paths.end()) continue;
    auto times = platform::read_file_times(it->second);
    if (!times) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(times->modified.seconds) + std::chrono::nanoseconds(times->modified.nanoseconds)));
    updates.push_back(db::AssetSizeUpdate{id, static_cast<std::int64_t>(times->size), rfc3339_utc_nanos(modified)});
  }
  return db::update_asset_size_and_mtime(pool, updates);
}

std::vector<std::string> rollback_compound_write(Services& services, const CompoundGroup& group,
                                                 const PreviousMetadata& previous, const OpenJournal& journal) {
  const std::string& name = group.asset.file_name;
  if (auto it = journal.find(group.asset.id); it != journal.end()) {
    Result<std::vector<std::string>> rolled = rollback_compound_journal_at(services, it->second.transaction_dir);
    if (!rolled) return {name + ": recovery rollback failed: " + rolled.error()};
    return std::move(*rolled);
  }
  std::vector<AssetMetadata> records;
  for (const Asset& m : group.members) {
    auto it = previous.find(m.id);
    if (it == previous.end())
      return {name + ": rollback unavailable because the original metadata snapshot is incomplete."};
    records.push_back(it->second);
  }
  auto outcome = media::exiftool::write_embedded_metadata_batch_journaled(services.tools(), group.members, records);
  if (!outcome) return {name + ": rollback failed: " + outcome.error()};
  std::vector<std::string> messages;
  for (const std::string& e : outcome->errors) messages.push_back(name + ": rollback: " + e);
  std::unordered_set<std::string> written(outcome->written_ids.begin(), outcome->written_ids.end());
  for (const Asset& m : group.members)
    if (!written.count(m.id)) messages.push_back(name + ": rollback was not verified for " + m.full_path + ".");
  return messages;
}

Result<CompoundWriteOutcome> write_compound_metadata(Services& services, const std::vector<Asset>& assets,
                                                     const std::vector<AssetMetadata>& requests) {
  const FileMutation mutation = QTRY(begin_file_mutation(services));

  std::vector<AssetMetadata> normalized;
  normalized.reserve(requests.size());
  for (const AssetMetadata& r : requests) normalized.push_back(normalize_compound_request(r));
  ResolvedGroups resolved = resolve_compound_members(assets, normalized);
  CompoundWriteOutcome outcome;
  outcome.messages = std::move(resolved.messages);
  drop_unwritable_groups(resolved.groups, outcome.messages);
  drop_groups_blocked_by_exiftool(mutation, resolved.groups, outcome.messages);
  const std::vector<CompoundGroup>& groups = resolved.groups;
  const MemberWritePlan plan = plan_member_metadata_targets(groups);
  if (plan.members.empty()) return outcome;

  const PreviousMetadata previous = QTRY(read_previous_metadata(services.tools(), plan.members, never_stopped()));
  const OpenJournal journal = QTRY(begin_compound_save_journal(services, groups, previous));

  auto rollback_all = [&](const std::vector<const CompoundGroup*>& which) {
    for (const CompoundGroup* g : which) {
      for (std::string& m : rollback_compound_write(services, *g, previous, journal))
        outcome.messages.push_back(std::move(m));
    }
  };
  std::vector<const CompoundGroup*> all;
  for (const CompoundGroup& g : groups) all.push_back(&g);

  auto write = media::exiftool::write_embedded_metadata_batch_compound(services.tools(), plan.members, plan.targets);
  if (!write) {
    outcome.messages.push_back("Compound metadata write failed: " + write.error());
    rollback_all(all);
    return outcome;
  }
  for (const std::string& e : write->errors) outcome.messages.push_back(e);
  const std::unordered_set<std::string> written_ids(write->written_ids.begin(), write->written_ids.end());

  std::vector<const CompoundGroup*> written;
  for (const CompoundGroup& g : groups) {
    if (fully_written(g, written_ids)) {
      written.push_back(&g);
      continue;
    }
    outcome.messages.push_back(g.asset.file_name + ": direct write was not verified for every compound member.");
    rollback_all({&g});
  }

  const CatalogCommitRows rows = catalog_commit_rows(written, journal);
  // The compound journal ends with the commit; the sidecars are republished after
  // it, so they are noted for the next start until then.
  std::vector<std::string> logical_ids;
  for (const CompoundGroup* g : written) logical_ids.push_back(g->asset.id);
  const sidecars::quillet_sidecar::SidecarContext sidecar_ctx = sidecars::quillet_sidecar::sidecar_context(services);
  Result<sidecars::quillet_sidecar::PendingRepublish> noted =
      sidecars::quillet_sidecar::PendingRepublish::note(sidecar_ctx.journal, logical_ids);
  if (!noted) {
    outcome.messages.push_back("Sidecar republish journal: " + noted.error());
    rollback_all(written);
    return outcome;
  }
  if (Status committed = db::commit_file_metadata(services.catalog(), services.shared<db::CommittedKeywordsRevision>(),
                                                  rows.records, rows.transaction_ids);
      !committed) {
    outcome.messages.push_back("Catalog transaction failed: " + committed.error());
    rollback_all(written);
    (void)noted->settle();
    return outcome;
  }
  noted->committed();

  (void)noted->settle(complete_committed_groups(
      services, written, journal, [](const CompoundGroup& g) { return g.asset.file_name; }, outcome.messages));
  outcome.written = written.size();
  return outcome;
}

}  // namespace quillet::file_changes::compound_recovery
