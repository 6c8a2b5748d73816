#pragma once
// The rules a host-transfer profile obeys before it is stored or used: one
// normalisation for every way a profile comes in (the profile editor, a draft
// checked against the host, an imported connections file).

#include <string_view>

#include "lib/result.h"
#include "models/catalog/requests.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet::transfer::host_transfer {

// A relative remote path that cannot climb out of the upload folder: 1 to 1000
// bytes, no leading "/" or "\", and "/"-separated segments that are neither
// empty, "." nor "..", and hold no "\" and no control character.
bool is_safe_remote_path(std::string_view path);

// The stored form of a profile: id trimmed and ASCII-lower-cased (1 to 128 bytes of
// a-z, 0-9, ".", "_", "-"), title trimmed (1 to 120 bytes), host trimmed, trailing
// dots dropped and ASCII-lower-cased (1 to 253 bytes, no white space or control
// character), one of the three protocol texts exactly, a non-zero port, the remote
// folder trimmed of white space and of "/" at both ends (empty or a safe path), and
// the SFTP host-key fingerprint as canonical Base64 of 32 bytes (checked for every
// protocol, kept only for SFTP). `linkedAccountId` is not looked at. Any broken rule
// gives "quillet:automationHostTransferInvalid".
Result<models::HostTransferProfile> normalize_host_transfer_profile(
    const models::HostTransferProfileInput& input);

}  // namespace quillet::transfer::host_transfer
