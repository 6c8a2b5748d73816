#pragma once
// Helpers that decide whether a file found on disk continues a catalogued asset,
// shared by single-file indexing and the folder scan: a missing file on a present
// volume, a byte-identical copy, the catalog root a new file belongs to, file
// times compared as instants, and the copy history of a new file.
//
// Paths compare exactly: on Linux a.jpg and A.jpg are two files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/sidecar/quillet_sidecar_document.h"
#include "platform/mounts.h"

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

}  // namespace quillet::sidecars::quillet_sidecar
