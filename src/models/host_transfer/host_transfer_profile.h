#pragma once
// One connection to an agency's upload host (FTP, FTPS with explicit TLS or SFTP).
// The login is never part of it.
//
// JSON: "id", "title", "protocol" (its text), "host", "port", "remoteDirectory",
// "hostKeySha256" (null when absent), in this order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/record_decl.h"

namespace quillet::models {

// Texts "ftp", "ftps-explicit", "sftp", exact and case-sensitive.
enum class TransferProtocol : std::uint8_t { Ftp, FtpsExplicit, Sftp };
QUILLET_JSON_ENUM(TransferProtocol);

std::string_view transfer_protocol_text(TransferProtocol protocol);
// Exactly one of the three texts; anything else (other case included) is absent.
std::optional<TransferProtocol> parse_transfer_protocol(std::string_view text);

struct HostTransferProfile {
  std::string id;
  std::string title;
  TransferProtocol protocol = TransferProtocol::Ftp;
  std::string host;
  std::uint16_t port = 0;
  std::string remote_directory;
  std::optional<std::string> host_key_sha256;  // SFTP host-key fingerprint to insist on

  bool operator==(const HostTransferProfile&) const = default;
};
QUILLET_JSON_RECORD(HostTransferProfile);

}  // namespace quillet::models
