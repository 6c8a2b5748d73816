#include "transfer/host_transfer/connection.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/direct_transfer/host_transfer_profiles.h"
#include "transfer/host_transfer/folder_names.h"
#include "transfer/host_transfer/profile_rules.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::transfer::host_transfer {
namespace {

using models::HostTransferProfile;
using models::TransferProtocol;

// The sub-folder path of a listing request: white space and then "/" dropped at both
// ends; none when what is left could climb out of the login folder.
std::optional<std::string> normalize_listing_path(std::string_view requested) {
  std::string path = trim_unicode_whitespace(requested);
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  if (!is_safe_remote_path(path)) return std::nullopt;
  return path;
}

// Keeps the first kFolderListingCap names; true when more were dropped.
bool cap_folders(std::vector<std::string>& names) {
  if (names.size() <= kFolderListingCap) return false;
  names.resize(kFolderListingCap);
  return true;
}

Result<std::vector<std::string>> list_ftp_folders(FtpSession& session, const std::string& path) {
  const auto missing = [&](const std::string& text) {
    return Error{coded_error(err::hostTransferFolderMissing, path + ": " + text)};
  };
  bool entered = true;
  Result<FtpSession::Listing> mlsd = session.list(path, "MLSD", &entered);
  if (mlsd) return collect_ftp_folder_names(mlsd.value().lines, true);
  if (!entered) return missing(mlsd.error());
  // A server without MLSD still answers LIST; the MLSD error itself says nothing.
  Result<FtpSession::Listing> list = session.list(path, "LIST", &entered);
  if (list) return collect_ftp_folder_names(list.value().lines, false);
  if (!entered) return missing(list.error());
  return Error{to_check_error(host_transfer_stage_error("list", list.error()))};
}

}  // namespace

void close_host_transfer_session(HostTransferSession session) {
  std::visit([](auto& s) { s.close(); }, session);
}

Result<HostTransferConnection> connect_host_transfer(db::CatalogPool& pool,
                                                     const automation_secrets::SecretStore& store,
                                                     const models::HostTransferDraftInput& draft,
                                                     std::stop_token stop, const OpenTiming& timing) {
  Result<HostTransferProfile> normalized = normalize_host_transfer_profile(draft.profile);
  if (!normalized) return fail_code_only(err::hostTransferDraftInvalid);
  HostTransferTarget target{std::move(normalized).value(), {}, {}};
  HostTransferProfile& profile = target.profile;

  std::optional<HostTransferProfile> stored;
  {
    std::vector<HostTransferProfile> all = QTRY(db::load_host_transfer_profiles(pool));
    for (HostTransferProfile& p : all)
      if (p.id == profile.id) {
        stored = std::move(p);
        break;
      }
  }
  profile.host_key_sha256 = carry_host_key_on_update(profile, stored);

  const std::string typed_user = trim_unicode_whitespace(draft.username);
  if (!draft.password.empty()) {
    if (typed_user.empty()) return fail_code_only(err::hostTransferCredentialsRequired);
    // The FTP client writes the login onto the control connection as command lines
    // and hands it on as C strings: a CR or LF would start a command of its own, a NUL
    // would cut the login short. A typed login is therefore held to the rules of a
    // saved one, which no such login can pass, before anything connects.
    if (!automation_secrets::validate_host_transfer_credentials(typed_user, draft.password, false))
      return fail_code_only(err::hostTransferDraftInvalid);
    target.username = typed_user;
    target.password = draft.password;
  } else {
    // The saved login belongs to the server it was saved for: the same host, port and
    // protocol, so that a password saved for FTPS never travels in clear.
    const bool same_server = stored && stored->host == profile.host && stored->port == profile.port &&
                             stored->protocol == profile.protocol;
    if (!same_server) return fail_code_only(err::hostTransferCredentialsRequired);
    Result<automation_secrets::HostTransferCredentials> saved =
        automation_secrets::read_host_transfer_credentials(store, stored->id);
    if (!saved || saved.value().password.empty() ||
        (!typed_user.empty() && typed_user != saved.value().username))
      return fail_code_only(err::hostTransferCredentialsRequired);
    target.username = std::move(saved.value().username);
    target.password = std::move(saved.value().password);
    // With the saved login the server must still be the one whose key was pinned.
    if (profile.protocol == TransferProtocol::Sftp && !profile.host_key_sha256)
      profile.host_key_sha256 = stored->host_key_sha256;
  }

  switch (profile.protocol) {
    case TransferProtocol::Ftp:
    case TransferProtocol::FtpsExplicit: {
      Result<FtpSession> session = profile.protocol == TransferProtocol::Ftp
                                       ? open_ftp_session(target, stop, timing)
                                       : open_ftps_session(target, stop, timing);
      if (!session) return session.take_error();
      return HostTransferConnection{std::nullopt, profile.remote_directory, std::move(session).value(), false};
    }
    case TransferProtocol::Sftp: {
      bool discovered = false;
      if (!profile.host_key_sha256) {
        profile.host_key_sha256 = QTRY(learn_sftp_host_key(profile, stop));
        discovered = true;
      }
      Result<SftpSession> session = open_sftp_session(target, stop, timing);
      if (!session) return session.take_error();
      return HostTransferConnection{profile.host_key_sha256, profile.remote_directory, std::move(session).value(),
                                    discovered};
    }
  }
  return fail_code_only(err::hostTransferDraftInvalid);
}

Result<models::HostTransferCheckResult> check_host_transfer_connection(
    db::CatalogPool& pool, const automation_secrets::SecretStore& store,
    const models::HostTransferDraftInput& draft, std::stop_token stop, const OpenTiming& timing) {
  Result<HostTransferConnection> connected = connect_host_transfer(pool, store, draft, stop, timing);
  if (!connected) return Error{to_check_error(connected.error())};
  HostTransferConnection& connection = connected.value();
  const std::string& folder = connection.remote_directory;
  bool exists = true;
  if (!folder.empty()) {
    exists = std::visit(
        [&](auto& session) {
          if constexpr (std::is_same_v<std::decay_t<decltype(session)>, FtpSession>)
            return session.change_directory(folder);
          else
            return session.is_directory(folder);
        },
        connection.session);
  }
  close_host_transfer_session(std::move(connection.session));
  // A folder check the stop cut short answers nothing about the folder.
  if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
  return models::HostTransferCheckResult{connection.host_key_sha256, connection.host_key_discovered, folder,
                                         exists};
}

Result<models::HostTransferFolderListing> list_remote_folders(db::CatalogPool& pool,
                                                             const automation_secrets::SecretStore& store,
                                                             const models::HostTransferDraftInput& draft,
                                                             std::string_view requested, std::stop_token stop,
                                                             const OpenTiming& timing) {
  const std::optional<std::string> path = normalize_listing_path(requested);
  if (!path) return fail_code_only(err::hostTransferDraftInvalid);
  Result<HostTransferConnection> connected = connect_host_transfer(pool, store, draft, stop, timing);
  if (!connected) return Error{to_check_error(connected.error())};
  HostTransferConnection& connection = connected.value();
  Result<std::vector<std::string>> folders = std::visit(
      [&](auto& session) -> Result<std::vector<std::string>> {
        if constexpr (std::is_same_v<std::decay_t<decltype(session)>, FtpSession>) {
          return list_ftp_folders(session, *path);
        } else {
          Result<std::vector<std::string>> names = session.list_folders(*path);
          if (!names)
            return Error{coded_error(err::hostTransferFolderMissing,
                                     (path->empty() ? std::string("/") : *path) + ": " + names.error())};
          return names;
        }
      },
      connection.session);
  close_host_transfer_session(std::move(connection.session));
  if (stop.stop_requested()) return fail_bare(err::connector_cancelled);
  if (!folders) return folders.take_error();
  models::HostTransferFolderListing listing{connection.host_key_sha256, connection.host_key_discovered, *path,
                                            std::move(folders).value(), false};
  listing.truncated = cap_folders(listing.folders);
  return listing;
}

}  // namespace quillet::transfer::host_transfer
