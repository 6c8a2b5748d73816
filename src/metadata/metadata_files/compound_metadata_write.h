#pragma once
// The one write of title, description and keywords into every member file of
// logical assets, behind the draft commit, the direct writes, the member sync and
// the strip: each logical asset ends either with all of its member files written,
// verified, committed and published to its sidecar, or with all of them back as
// they were. Crash safety rests on two records made before the work they protect:
// the recovery journal of each logical asset, written before any file is touched,
// and the commit marker row, written in the same catalog transaction as the new
// metadata (file_changes::compound_recovery keeps both, the rollback and the
// recovery).
//
// The uses differ only in what a CompoundWriteUse says: the ExifTool action, the
// progress events, whether drafts go with the commit, and how their messages name
// an asset.

#include <functional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/repository/metadata/drafts.h"
#include "file_changes/compound_recovery/compound_members.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "services/services.h"

namespace quillet::file_changes {
class FileMutation;
}
namespace quillet::media::exiftool {
class ExifToolWriteLock;
}

namespace quillet::metadata::metadata_files {

using file_changes::compound_recovery::CompoundGroup;

// What ExifTool does to the members: write the targets, or erase every tag and
// write the targets back (the strip, whose journal keeps byte copies of videos and
// whose videos are probed after it).
enum class CompoundAction { Write, Strip };

// How a message names the logical asset it is about.
enum class AssetLabel { Id, FileName };

// Draft rows by asset id, as loaded: the commit removes exactly these rows.
using LoadedDrafts = std::unordered_map<std::string, db::LoadedMetadataDraft>;

struct CompoundWriteUse {
  CompoundAction action = CompoundAction::Write;
  // `metadata-save-progress` for a write, `metadata-strip-progress` for a strip;
  // off: no events.
  bool reports_progress = false;
  // A logical asset whose members ExifTool did not all verify: its message, given
  // the file names of the unverified members.
  std::function<std::string(const CompoundGroup&, const std::vector<std::string>& unverified)> unverified;
  // After the groups are planned and before any file is read: the drafts that go
  // with the commit, those of the committed members found in it. None: no draft
  // goes.
  std::function<Result<LoadedDrafts>(const std::vector<CompoundGroup>&)> drafts;
  // Leaves out, with a message, a logical asset with a member file missing on disk
  // (its draft stays); otherwise the write's own refusal of that member rejects it.
  bool skip_incomplete = false;
  // Names the asset in the messages after the catalog commit.
  AssetLabel label = AssetLabel::FileName;
};

struct CompoundWriteRun {
  std::vector<std::string> messages;       // in the order they arose
  std::vector<std::string> committed_ids;  // logical assets written, verified and committed
};

// The request as the files will hold it: title and description trimmed, keywords
// through the keyword de-duplication. The catalog commits the same form.
models::AssetMetadata normalize_compound_request(const models::AssetMetadata& request);

// A logical asset with a member file the metadata write refuses whatever it holds
// (media::exiftool::metadata_write_refusal: an SVG, a path that is not UTF-8 or one
// holding CR or LF) is left out with the refusal of its first such member before
// anything is read, journaled or written; the others go on. An SVG's refusal is
// given as it is ("metadataWriteUnsupported|<path>"), the others after
// "<fileName>: ". The asset goes as a whole: its other members are not written
// either. Left in, it would be journaled and then refused by its own rollback, a
// transaction the start-up recovery could never resolve.
void drop_unwritable_groups(std::vector<CompoundGroup>& groups, std::vector<std::string>& messages);

// Clears the leftover temporary file of a dead ExifTool beside each member file
// (media::exiftool::ExifToolWriteLock::clear_leftover), which would make ExifTool
// refuse the write. A logical asset with a member whose temporary file must stay
// (another writer's, perhaps: held open, an ExifTool outside the program's writes,
// another user's...) or cannot be looked at is left out with "<fileName>: <why>"
// before anything is read, journaled or written; the others go on. Only under the
// mutation and under `lock`, taken over the members' files and held until the
// write's last ExifTool run: no other ExifTool of the program (of this instance or
// another) is writing them meanwhile.
void drop_groups_blocked_by_exiftool(const file_changes::FileMutation& mutation,
                                     const media::exiftool::ExifToolWriteLock& lock,
                                     std::vector<CompoundGroup>& groups, std::vector<std::string>& messages);

// The run inside the caller's mutation, over `assets` (load_assets_with_members)
// and the requests (each names its logical asset; normalised here). An error only
// when nothing was changed (reading the previous metadata, opening the journal, a
// strip of a video without ffprobe, the drafts), or `automationPreparationCancelled`
// when `stop` (the program's exit) cut it short before its catalog commit. The stop
// ends the work between its steps and kills a running ExifTool; nothing is rolled
// back then: the journal stays for the next start's recovery, as after a kill, and
// so do the drafts.
Result<CompoundWriteRun> run_compound_metadata_write(const file_changes::FileMutation& mutation, Services& services,
                                                     const std::vector<models::Asset>& assets,
                                                     const std::vector<models::AssetMetadata>& requests,
                                                     const CompoundWriteUse& use, std::stop_token stop);

}  // namespace quillet::metadata::metadata_files
