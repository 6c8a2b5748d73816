#pragma once
// The asset's own sidecar kept in step with the catalog: the sidecar path of an
// asset, the document built from its committed state, the one guarded way a
// document reaches disk, loading with the file's time and content hash, and the
// publish loops that run after every committed change.
//
// One sidecar path serves a whole basename group (a.eps and a.jpg both use
// a.quillet), so publishing any member of a group of several assets publishes the
// group's logical record: the recorded identity, else the ranking's primary. A
// member can therefore never overwrite the group's sidecar with its own id.
//
// Error texts are coded errors passed through, or the plain messages named here.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/repository/metadata/committed.h"
#include "db/connection/catalog_connection.h"
#include "lib/atomic_write.h"
#include "lib/json/record_decl.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "sidecars/quillet_sidecar/republish_journal.h"

namespace quillet::sidecars::quillet_sidecar {

// The program's own sidecar writes, by path text, so the folder watcher can tell
// them from outside edits. One per service context.
class OwnSidecarWrites {
 public:
  using Clock = std::chrono::steady_clock;
  // Drops entries older than 15 seconds (one exactly 15 seconds old stays), then
  // notes the path now.
  void note(const std::filesystem::path& path);
  void note_at(const std::filesystem::path& path, Clock::time_point now);
  // Whether the path was noted within `window` before now.
  bool is_recent(const std::filesystem::path& path, Clock::duration window) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> writes_;
  // No entry is older (an entry noted again may make it older than the oldest).
  Clock::time_point oldest_ = Clock::time_point::max();
};

// What publishing and restoring act on: the catalog, the keyword revision that
// committed-keyword writes advance, the own-write registry, the journal of
// sidecars a change has still to republish, and the seam the sidecars and
// `.ims-props` files are written through. A context serves one operation: the
// sidecar folders it writes into are swept of killed writers' temporaries once
// for all of its writes (copies of it share that).
struct SidecarContext {
  db::CatalogPool& pool;
  db::CommittedKeywordsRevision& keywords_revision;
  OwnSidecarWrites& own_writes;
  RepublishJournal journal;
  FileIo& file_io;
  std::shared_ptr<StaleTempSweep> stale_temps = std::make_shared<StaleTempSweep>();
};

struct LoadedQuilletSidecar {
  models::QuilletSidecarDocument document;
  std::string sidecar_path;
  std::string modified_at_utc;  // RFC 3339 UTC, milliseconds; empty when unreadable
  std::string content_hash;     // FNV-1a 64, 16 lower-case hex digits
};

struct PublishedQuilletSidecar {
  std::string asset_id;  // the id published: the group's logical id for a group member
  std::string sidecar_path;
  std::string modified_at_utc;
  std::string content_hash;
};

struct SidecarBatchFailure {
  std::string asset_id;
  std::string file_name;
  std::string error;
};
QUILLET_JSON_RECORD(SidecarBatchFailure);

struct SidecarBatchResult {
  std::vector<std::string> succeeded_asset_ids;
  std::vector<std::string> skipped_asset_ids;
  std::vector<std::string> backup_paths;
  std::vector<SidecarBatchFailure> failures;
};
QUILLET_JSON_RECORD(SidecarBatchResult);

// "Asset not found: <id>".
std::string asset_not_found(std::string_view id);

// Appends the failure of `asset_id` to a batch result: the id as given, the
// asset's file name from a fresh catalog read (the id again when the asset is gone
// or the read fails) and the error.
void record_batch_failure(db::CatalogPool& pool, SidecarBatchResult& result, std::string_view asset_id,
                          std::string error);

// The asset's full path with the extension of its file name replaced by
// "quillet" (photo.jpg, clip.final.mp4 -> clip.final.quillet, .hidden ->
// .hidden.quillet, name. -> name.quillet).
std::filesystem::path quillet_sidecar_path(const models::Asset& asset);
// The path as text (lossy UTF-8). On Linux "\" is a file-name character, so it
// is kept.
std::string path_to_forward_slashes(const std::filesystem::path& path);

// The document of exactly this asset id from its committed catalog state.
// "Asset not found: <id>".
Result<models::QuilletSidecarDocument> build_quillet_sidecar_document(db::CatalogPool& pool,
                                                                      std::string_view asset_id);

// Appends to the document's portable definitions the custom statuses its markers
// name and the metadata-set definitions of its sets.
Status fill_portable_definitions(db::CatalogPool& pool, models::QuilletSidecarDocument& doc);

// Writes the document as the sidecar of `owner` (quillet_sidecar_path), no more
// readable than the owner's file, nor than the sidecar it replaces
// (sidecar_mode_rewriting). Validates the document; an existing file must pass the
// version gate and load completely, else it stays untouched and its error is
// returned. Identical bytes are not rewritten (and not
// noted as an own write). The write is a replace-grade write of the context's seam,
// after the context's sweep of the sidecar's leftover temporaries.
Status write_quillet_sidecar_file(const SidecarContext& ctx, const models::Asset& owner,
                                  const models::QuilletSidecarDocument& document);

// Errors: "quillet:profileUpgrade|<system text>" (read), "quillet:profileNewer|<path>",
// "<path>: <reader message>", or the validation message.
Result<LoadedQuilletSidecar> load_quillet_sidecar(const std::filesystem::path& path);
Result<models::QuilletSidecarDocument> load_quillet_sidecar_document(const std::filesystem::path& path);

// The id whose document the sidecar of this asset holds: the asset's own id when
// it stands alone, else its group's recorded identity (when a member), else the
// ranking's primary. "Asset not found: <id>".
Result<models::Asset> sidecar_owner_of(db::CatalogPool& pool, std::string_view asset_id);

// Build, write, read back, verify ("Published Quillet sidecar failed identity
// verification").
Result<PublishedQuilletSidecar> publish_quillet_sidecar(SidecarContext& ctx, std::string_view asset_id);
// Publishes and records the state row; the published id and the sidecar path.
Result<std::pair<std::string, std::string>> publish_and_record_quillet_sidecar(SidecarContext& ctx,
                                                                              std::string_view asset_id);

// publish_and_record_quillet_sidecar for each id, never stopping at a failure: one
// status per id, in order. The documents are built one after another; the files are
// written several at once (each still written, flushed and read back on its own) and
// the state rows go in one catalog transaction, whose failure is the error of every id
// published. Ids whose sidecar is one file publish it once.
std::vector<Status> publish_and_record_quillet_sidecars(SidecarContext& ctx, const std::vector<std::string>& asset_ids);

// One asset at a time, never stopping: succeeded ids and failures (fileName the
// asset's file name, else the id).
SidecarBatchResult sync_quillet_sidecar_batch(SidecarContext& ctx, const std::vector<std::string>& asset_ids);
// In order; the first failure stops the loop and is returned.
Status republish_quillet_sidecars(SidecarContext& ctx, const std::vector<std::string>& asset_ids);
// Every catalog asset, ids in byte order, going on past failures; fails with all
// of them as "<asset id>: <error>" joined by " | ".
Status republish_all_quillet_sidecars(SidecarContext& ctx);

}  // namespace quillet::sidecars::quillet_sidecar
