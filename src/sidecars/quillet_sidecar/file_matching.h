#pragma once
// Helpers that decide whether a file found on disk continues a catalogued asset,
// shared by single-file indexing and the folder scan: a missing file on a present
// volume, a byte-identical copy, the catalog root a new file belongs to, file
// times compared as instants, and the copy history of a new file.
//
// Paths compare exactly: on Linux a.jpg and A.jpg are two files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "platform/mounts.h"
#include "profile/portable_copy.h"

namespace quillet::sidecars::quillet_sidecar {

// True when the path does not exist and its volume root (platform::volume_root_of)
// is present; false when it exists, fails for another reason, or its volume is
// not mounted.
bool probe_missing_path_root(const std::filesystem::path& path,
                             const std::filesystem::path& mountinfo = platform::kProcMountInfo);

// Whether the file at `path` continues asset `asset_id` found elsewhere: the asset
// exists, has the file's media type, another full path, is the primary of its
// basename group, and its own file is gone from a present volume or is
// byte-identical to this one. Catalog and file read errors are returned.
Result<bool> asset_matches_file_name(db::CatalogPool& pool, std::string_view path, std::string_view asset_id,
                                     const std::filesystem::path& mountinfo = platform::kProcMountInfo);

// The deepest of `roots` that contains the folder, as listed; else the folder.
std::string relative_path_in_root(std::string_view folder, const std::vector<std::string>& roots);

// The instant of an RFC 3339 text in ns since 1970; none when it does not parse
// or lies beyond the signed 64-bit range.
std::optional<std::int64_t> rfc3339_nanos(std::string_view text);
// Both texts as RFC 3339 instants to the nanosecond (two beyond the 64-bit
// nanosecond range equal each other only); texts that do not parse compare as
// bytes.
bool same_timestamp(std::string_view a, std::string_view b);

// The sidecar document of the catalogued asset this new file is a byte-identical
// copy of; none when no asset qualifies. Two qualifying sources with different
// documents: "quillet:copyHistoryAmbiguous|<path>".
Result<std::optional<models::QuilletSidecarDocument>> resolve_copy_history(db::CatalogPool& pool,
                                                                          std::string_view path,
                                                                          models::AssetType asset_type,
                                                                          std::int64_t file_size);

// Copy-history resolution for the new files of one call that catalogues many (a
// copy of many assets). Each resolve answers as resolve_copy_history does, but the
// candidates of all the batch's sizes come from one catalog read, what the disk
// shows of a candidate (its file and sidecar, its file's fingerprint) is looked at
// once per batch, and a new file is compared in full only with the candidates
// whose fingerprint matches its own. That holds while nothing but the batch
// changes the catalog rows and files involved (its caller holds the file-mutation
// lock), and the batch is told of every file it catalogues or gives a sidecar.
class CopyHistoryBatch {
 public:
  // The candidates of every size in `sizes` (of any type), read at once.
  static Result<CopyHistoryBatch> load(db::CatalogPool& pool, std::vector<std::int64_t> sizes);

  // resolve_copy_history of the file; a size the batch did not load is resolved
  // alone.
  Result<std::optional<models::QuilletSidecarDocument>> resolve(std::string_view path, models::AssetType asset_type,
                                                                std::int64_t file_size);

  // The file at `path` was catalogued or given a sidecar: its row is read again,
  // and the disk is looked at again for it and for whatever shares its sidecar.
  Status refresh(std::string_view path);

 private:
  struct Candidate {
    explicit Candidate(models::Asset row);
    models::Asset asset;
    // Its sidecar's path, worked out once: every refresh compares it.
    std::filesystem::path sidecar;
    std::optional<bool> present;  // its file and its sidecar are regular files
    std::optional<std::optional<FileFingerprint>> fingerprint;
  };
  explicit CopyHistoryBatch(db::CatalogPool& pool) : pool_(&pool) {}

  db::CatalogPool* pool_;
  std::set<std::int64_t> sizes_;
  std::map<std::string, Candidate> by_path_;  // by full path, byte for byte
};

}  // namespace quillet::sidecars::quillet_sidecar
