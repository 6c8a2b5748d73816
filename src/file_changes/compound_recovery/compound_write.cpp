/*
 * Carries a batch of compound writes through the life of its journal: a begin call returns an
 * OpenJournal keyed by asset id, and the finish and rollback calls look up each group's
 * transaction there. A group absent from the map is skipped when finishing and, when undoing,
 * restored from the previous values held in memory. Finishing belongs after the catalog commit,
 * because it discards the folder and marker that a recovery pass would go by. Trouble with one
 * group becomes a message for that group and does not stop the others.
 */
#include "file_changes/compound_recovery/compound_write.h"

#include <optional>
#include <string_view>
#include <unordered_set>

#include "file_changes/compound_recovery/compound_rollback.h"
#include "db/repository/metadata/commits.h"
#include "media/exiftool/batch_write.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/never_stopped.h"

namespace quillet::file_changes::compound_recovery {

using models::Asset;
using models::AssetMetadata;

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
  // Holds its own copy of `emit`, which refers to `services`, so the callback stays usable for as
  // long as `services` does.
  auto progress = [emit](std::size_t done, std::size_t total, const std::optional<std::string>& file) {
    media::exiftool::emit_metadata_strip_progress(emit, "preparing", done, total, file);
  };
  // Differs from the save journal only in the last two arguments: the progress callback and the
  // test that picks the groups whose members are copied byte for byte.
  return begin_compound_recovery_journal(services.file_io(), services.profile().compound_recovery_dir(), groups,
                                         previous, services.clock().now(), progress, has_video_member);
}

void finish_compound_transaction(FileIo& io, db::CatalogPool& pool, const std::vector<const CompoundGroup*>& written,
                                 const OpenJournal& journal, std::vector<std::string>& messages) {
  // The folders first, several at once (each removal waits in the file system's
  // journal), then the markers of the groups whose folder went, in one catalog
  // transaction: one commit for the whole run rather than one per group.
  std::vector<const CompoundTransaction*> open(written.size(), nullptr);
  // `open` runs parallel to `written`; a null entry marks a group without a transaction. The
  // pointers lead into `journal`, which must stay unchanged until the end.
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (auto it = journal.find(written[i]->asset.id); it != journal.end()) open[i] = &it->second;
  }
  // One slot per group, sized beforehand, so jobs running at once write to different elements and
  // need no lock. A group without a transaction keeps the default status, which is why each later
  // loop tests `open[i]` first.
  std::vector<Status> removed(written.size());
  run_flushing_jobs(written.size(), io.flush_lanes(kFlushLanes), [&](std::size_t i) {
    if (open[i]) removed[i] = remove_compound_transaction(io, open[i]->transaction_dir);
  });
  std::vector<std::string> markers;
  // The marker must outlive its folder: a folder found without a marker counts as uncommitted, and
  // recovery would roll a committed write back. If the second of three folders cannot be removed,
  // only the first and third markers are deleted here.
  for (std::size_t i = 0; i < written.size(); ++i)
    if (open[i] && removed[i]) markers.push_back(open[i]->transaction_id);
  const Status deleted = db::delete_compound_commits(pool, markers);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!open[i]) continue;
    const std::string& name = written[i]->asset.file_name;
    // The deletion has one status for all markers, so its failure is reported for each group whose
    // folder went. A group whose folder stayed gets the folder's error instead, never both.
    if (!removed[i]) {
      messages.push_back(name + ": recovery journal cleanup: " + removed[i].error());
    } else if (!deleted) {
      messages.push_back(name + ": recovery commit-marker cleanup: " + deleted.error());
    }
  }
}

namespace {

// A group the journal holds no transaction for: its previous values written back
// as they were read.
std::vector<std::string> rollback_without_journal(Services& services, const CompoundGroup& group,
                                                  const PreviousMetadata& previous) {
  const std::string& name = group.asset.file_name;
  std::vector<AssetMetadata> records;
  // Collects every record before anything is written: one member without previous values ends the
  // rollback with no file touched. The order matters too, as `records[k]` belongs to
  // `group.members[k]`.
  for (const Asset& m : group.members) {
    auto it = previous.find(m.id);
    if (it == previous.end())
      return {name + ": rollback unavailable because the original metadata snapshot is incomplete."};
    records.push_back(it->second);
  }
  // A rollback finishes even while the program leaves: the files go back to what
  // they held.
  auto outcome = media::exiftool::write_embedded_metadata_batch(services.tools(), group.members, records, {},
                                                                never_stopped());
  if (!outcome) return {name + ": rollback failed: " + outcome.error()};
  std::vector<std::string> messages;
  for (const std::string& e : outcome->errors) messages.push_back(name + ": rollback: " + e);
  std::unordered_set<std::string> written(outcome->written_ids.begin(), outcome->written_ids.end());
  // Success is counted by id, not by the absence of an error, so a member missing from
  // `written_ids` is reported even if no error named it. A member with an error of its own can
  // thus appear in two messages.
  for (const Asset& m : group.members)
    if (!written.count(m.id)) messages.push_back(name + ": rollback was not verified for " + m.full_path + ".");
  return messages;
}

}  // namespace

std::vector<std::vector<std::string>> rollback_compound_writes(Services& services,
                                                               const std::vector<const CompoundGroup*>& groups,
                                                               const PreviousMetadata& previous,
                                                               const OpenJournal& journal,
                                                               const std::unordered_set<std::string>& untouched) {
  std::vector<std::vector<std::string>> messages(groups.size());
  std::vector<std::filesystem::path> dirs;
  std::vector<std::size_t> journaled;  // the group of each folder
  // Groups without a transaction are restored one by one in this loop, before the journaled ones
  // go together. With groups A, B and C where only B has no transaction, `dirs` holds the folders
  // of A and C and `journaled` is {0, 2}.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (auto it = journal.find(groups[i]->asset.id); it != journal.end()) {
      dirs.push_back(it->second.transaction_dir);
      journaled.push_back(i);
    } else {
      messages[i] = rollback_without_journal(services, *groups[i], previous);
    }
  }
  RollbackOutcomes rolled = rollback_compound_journals_at(services, dirs, untouched);
  // `rolled[k]` answers `dirs[k]`, so `journaled[k]` leads back to the group: in the example
  // above, `rolled[1]` lands in `messages[2]`. An empty list means the group was rolled back with
  // no member left out.
  for (std::size_t k = 0; k < journaled.size(); ++k) {
    const std::size_t i = journaled[k];
    if (!rolled[k]) {
      messages[i] = {groups[i]->asset.file_name + ": recovery rollback failed: " + rolled[k].error()};
    } else {
      messages[i] = std::move(*rolled[k]);
    }
  }
  return messages;
}

}  // namespace quillet::file_changes::compound_recovery
