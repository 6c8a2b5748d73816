#pragma once
// The built-in destination connector of accounts linked to a host transfer profile:
// a small Node module, written into the profile's runtime folder, that uploads each
// asset through the host and commits it through the runner.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection/catalog_connection.h"
#include "lib/result.h"
#include "models/automation/resolved_connector.h"
#include "profile/data_root.h"

namespace quillet {
class FileIo;
}

namespace quillet::transfer::host_transfer {

inline constexpr std::string_view kTransferConnectorPrefix = "host-transfer--";
inline constexpr std::string_view kTransferConnectorVersion = "1.0.0";
inline constexpr std::string_view kWorkerScriptName = "host-transfer-worker-v1.mjs";

// The worker module's text; a file with any other content is replaced before a run.
extern const std::string_view kWorkerScript;

// The profile id of "host-transfer--<id>" (1 to 128 of A-Z a-z 0-9 . _ -), else none.
std::optional<std::string> parse_host_transfer_connector_id(std::string_view connector_id);
// Writes the worker script through `io` unless the file already holds exactly its text.
Result<std::filesystem::path> ensure_host_transfer_worker_script(FileIo& io, const ProfileLayout& profile);
Result<models::ResolvedConnector> resolve_host_transfer_connector(db::CatalogPool& pool, FileIo& io,
                                                                  const ProfileLayout& profile,
                                                                  std::string_view connector_id,
                                                                  std::string_view version);

}  // namespace quillet::transfer::host_transfer
