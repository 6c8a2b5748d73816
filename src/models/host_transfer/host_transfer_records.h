#pragma once
// What the profile editor sends to try a connection out, and what the host-transfer
// commands answer: the listed profiles, a connection check and a folder listing.
//
// JSON: every key is always written, absent optionals as null, in declaration order.

#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "models/catalog/requests.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet::models {

// A profile as typed, with a login used for one connection and never stored.
struct HostTransferDraftInput {
  HostTransferProfileInput profile;
  std::string username;
  std::string password;

  bool operator==(const HostTransferDraftInput&) const = default;
};
QUILLET_JSON_RECORD(HostTransferDraftInput);

// A stored profile with the state of its login and account link; never the password.
struct HostTransferProfileView {
  HostTransferProfile profile;  // its keys stand at the level of the view
  bool configured = false;
  std::optional<std::string> credential_username;
  bool credential_password_saved = false;
  std::optional<std::string> linked_account_id;
  std::optional<std::string> linked_destination_id;

  bool operator==(const HostTransferProfileView&) const = default;
};
QUILLET_JSON_RECORD(HostTransferProfileView);

struct HostTransferCheckResult {
  std::optional<std::string> host_key_sha256;
  bool host_key_discovered = false;
  std::string remote_directory;
  bool directory_exists = false;

  bool operator==(const HostTransferCheckResult&) const = default;
};
QUILLET_JSON_RECORD(HostTransferCheckResult);

struct HostTransferFolderListing {
  std::optional<std::string> host_key_sha256;
  bool host_key_discovered = false;
  std::string path;
  std::vector<std::string> folders;
  bool truncated = false;

  bool operator==(const HostTransferFolderListing&) const = default;
};
QUILLET_JSON_RECORD(HostTransferFolderListing);

}  // namespace quillet::models
