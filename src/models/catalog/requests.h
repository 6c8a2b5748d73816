#pragma once
// Small request and result records exchanged with the front end by the asset
// relocation and copy commands, the sidecar commands, delivery jobs and host
// transfer profiles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

// JSON: the requests are read from the IPC arguments' value tree
// (json::from_value), the results written compact.

namespace quillet::models {

// The argument `request` of relocate_assets and preview_relocate_assets.
struct RelocateAssetsRequest {
  std::vector<std::string> asset_ids;
  std::string destination_folder;
  std::string basename_template;

  bool operator==(const RelocateAssetsRequest&) const = default;
};
QUILLET_JSON_RECORD(RelocateAssetsRequest);

// The argument `request` of copy_assets; the same three keys.
struct CopyAssetsRequest {
  std::vector<std::string> asset_ids;
  std::string destination_folder;
  std::string basename_template;

  bool operator==(const CopyAssetsRequest&) const = default;
};
QUILLET_JSON_RECORD(CopyAssetsRequest);

// What happens to an .ims-props file once converted.
enum class ImsPropsDisposition : std::uint8_t { Keep, Backup, Delete };
QUILLET_JSON_ENUM(ImsPropsDisposition);

struct ImsSidecarPollResult {
  std::vector<std::string> changed_ids;
  std::vector<std::string> conflict_ids;
  std::vector<std::string> errors;

  bool operator==(const ImsSidecarPollResult&) const = default;
};
QUILLET_JSON_RECORD(ImsSidecarPollResult);

struct ImsSidecarWatcherStatus {
  std::string root_folder;
  bool native_active = false;
  std::optional<std::string> error;

  bool operator==(const ImsSidecarWatcherStatus&) const = default;
};
QUILLET_JSON_RECORD(ImsSidecarWatcherStatus);
// The answer of start_ims_sidecar_watcher, under the name the shell uses.
using SidecarWatcherStatus = ImsSidecarWatcherStatus;

// The argument `request` of create_destination_job. Missing trailing elements of
// the array form take the same defaults as missing keys (none for the options).
struct DestinationJobRequest {
  std::vector<std::string> asset_ids;
  std::string account_id;
  std::optional<std::string> transfer_profile_id;
  std::string operation = "inspect";
  std::optional<std::string> batch_name;
  std::optional<bool> use_description_as_title;
  std::optional<std::string> send_group_id;

  bool operator==(const DestinationJobRequest&) const = default;
};
QUILLET_JSON_RECORD(DestinationJobRequest);

// The argument `profile` of upsert_host_transfer_profile.
struct HostTransferProfileInput {
  std::string id;
  std::string title;
  std::string protocol;
  std::string host;
  std::uint16_t port = 0;
  std::string remote_directory;
  std::optional<std::string> host_key_sha256;
  std::optional<std::string> linked_account_id;

  bool operator==(const HostTransferProfileInput&) const = default;
};
QUILLET_JSON_RECORD(HostTransferProfileInput);

}  // namespace quillet::models
