#pragma once
// Indexing one media file together with the sidecars beside it: the asset row is
// created or updated, the own sidecar (first) or an `.ims-props` file (only
// without one) is restored or imported under the identity and draft checks, the
// sidecar state and the group's logical identity are kept current, and the
// group's primary record is returned.
//
// A basename group shares one own sidecar, which names the group's logical
// record; only the group's primary file loads it, so a member beside it is never
// refused as a conflict.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repository/assets/sidecar_state.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "sidecars/quillet_sidecar/file_matching.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "tools/tools.h"

namespace quillet::sidecars::quillet_sidecar {

// What a caller that indexes many files in one call (copying) lets the indexing
// of each file read once for all of them.
struct IndexBatch {
  // The catalog's root folders, read at the first need and kept current by the
  // indexing itself.
  std::optional<std::vector<std::string>> root_folders;
};

struct IndexApplyContext {
  SidecarContext& sidecars;
  const ToolSearchContext& tools;  // image probing
  std::filesystem::path thumbnails_dir;  // cached pictures of changed files are dropped here
  std::filesystem::path mountinfo = platform::kProcMountInfo;
  IndexBatch* batch = nullptr;  // none: every file is indexed on its own
  // False for a caller that gives each new file the metadata of the source it
  // knows the file was copied from: the copy history, which guesses a source from
  // the file's bytes, is then not asked.
  bool look_up_copy_history = true;
};

// The primary record of the file's basename group after indexing it; none when
// the path is not an existing regular file of a media kind. A path that is not
// UTF-8 is refused first (quillet:pathNotUtf8). Plain errors:
// "<path>: <system text>", "<sidecar>: Quillet sidecar asset id <a> conflicts with
// catalog id <b>", "<path>: portable UUID <id> already belongs to <path>",
// "<sidecar>: native sidecar changed while local metadata drafts exist; use
// explicit Restore or discard/save the drafts first". Not one transaction: what
// earlier steps wrote stays, and a second run decides again.
Result<std::optional<models::Asset>> apply_native_sidecar(IndexApplyContext& ctx, std::string_view path);

// The image header's size and codec into the record; false when the header
// cannot be read (the record keeps its values).
bool probe_image_header(const ToolSearchContext& tools, models::Asset& record, const std::filesystem::path& path);
// A file that changed on disk: an image takes its header's size and codec again
// (durations dropped); a video loses its probed values until the external prober
// runs; other kinds keep theirs.
void refresh_changed_media(const ToolSearchContext& tools, models::Asset& record, const std::filesystem::path& path);
// Drops the record's ImStocker link (the restore fills it again from the
// document); true when any of it was set.
bool clear_ims_summary(models::Asset& record);

// True when the path or the modification time differ (the hash is not compared).
bool sidecar_state_differs(const LoadedQuilletSidecar& loaded, const db::SidecarState& state);

// A record for a file the catalog does not know yet: the given id, root and the
// file's place, type, size, key and times; everything else empty.
models::Asset new_asset_record_for_file(std::string id, std::string root_folder, std::string_view path,
                                        models::AssetType asset_type, const platform::FileTimes& times);

}  // namespace quillet::sidecars::quillet_sidecar
