#pragma once
// Trying a profile out as it is being typed: connect with the draft (the typed login
// or, for the same server, the saved one), check its folder, browse the server's
// folders. Nothing is stored: neither a learned host key nor a typed login.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "automation_secrets/secrets_store.h"
#include "db/connection/catalog_connection.h"
#include "transfer/host_transfer/ftp_session.h"
#include "transfer/host_transfer/session.h"
#include "lib/result.h"
#include "models/host_transfer/host_transfer_records.h"

namespace quillet::transfer::host_transfer {

using HostTransferSession = std::variant<FtpSession, SftpSession>;

struct HostTransferConnection {
  std::optional<std::string> host_key_sha256;  // SFTP: the key the server was verified against
  std::string remote_directory;
  HostTransferSession session;
  bool host_key_discovered = false;  // the key was learned from the server in this call
};

// Ends the session politely (FTP: QUIT; SFTP: channel close and disconnect); failures
// are ignored.
void close_host_transfer_session(HostTransferSession session);

// A logged-in session for the draft. A saved login is used only when the password is
// left empty and the stored profile of the same id points at the same host, port and
// protocol, so a saved password never goes to another server or in clear. With that
// saved login an SFTP draft without a key is verified against the stored key; a key
// is learned from the server only when none is known. A typed login must pass the
// rules of a saved one (no control character), else the draft is invalid before
// anything connects.
// Errors: "quillet:hostTransferDraftInvalid", "quillet:hostTransferCredentialsRequired",
// the opener's error text, or a repository error. `stop` (the program's exit) cuts
// every wait for the server, the session's too, for as long as it lives: the bare
// "connector_cancelled".
Result<HostTransferConnection> connect_host_transfer(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store,
                                                     const models::HostTransferDraftInput& draft,
                                                     std::stop_token stop, const OpenTiming& timing = {});

// Logs in with the draft and tells whether its remote folder exists (an empty one
// does without asking). A failed login reads "quillet:hostTransferCheckFailed|...";
// a stop, at any step, "connector_cancelled".
Result<models::HostTransferCheckResult> check_host_transfer_connection(
    db::CatalogPool& pool, const automation_secrets::SecretStore& store,
    const models::HostTransferDraftInput& draft, std::stop_token stop, const OpenTiming& timing = {});

// The sub-folders of `path` (relative to the login folder; white space and "/" at
// both ends dropped), sorted, at most kFolderListingCap of them. An unsafe path fails
// with "quillet:hostTransferDraftInvalid" before any connection is made; a stop, at
// any step, with "connector_cancelled".
Result<models::HostTransferFolderListing> list_remote_folders(db::CatalogPool& pool,
                                                             const automation_secrets::SecretStore& store,
                                                             const models::HostTransferDraftInput& draft,
                                                             std::string_view path, std::stop_token stop,
                                                             const OpenTiming& timing = {});

}  // namespace quillet::transfer::host_transfer
