/*
 * Maps a connection profile to JSON and converts its protocol to and from text. Both conversions
 * use the table the JSON code uses, so the texts are spelled in one place.
 */
#include "models/host_transfer/host_transfer_profile.h"

#include "lib/json/record.h"

namespace quillet::models {

QUILLET_JSON_ENUM_DEFINE(TransferProtocol, {Ftp, "ftp"}, {FtpsExplicit, "ftps-explicit"}, {Sftp, "sftp"});

QUILLET_JSON_RECORD_DEFINE(HostTransferProfile,
    field<&Self::id>("id"),
    field<&Self::title>("title"),
    field<&Self::protocol>("protocol"),
    field<&Self::host>("host"),
    field<&Self::port>("port"),
    field<&Self::remote_directory>("remoteDirectory"),
    field<&Self::host_key_sha256>("hostKeySha256"));

std::string_view transfer_protocol_text(TransferProtocol protocol) {
  // The pointer only selects the table by its type, which is why the parser below can pass null.
  const std::string_view* name = quillet_json_enum(&protocol).name_of(static_cast<std::int64_t>(protocol));
  // A value outside the enum has no name and falls back to "ftp".
  return name ? *name : "ftp";
}

std::optional<TransferProtocol> parse_transfer_protocol(std::string_view text) {
  const json::EnumSchema& schema = quillet_json_enum(static_cast<const TransferProtocol*>(nullptr));
  const int index = schema.find(text);
  if (index < 0) return std::nullopt;
  // The index is a place in the table; the enum value is looked up there, not assumed equal to it.
  return static_cast<TransferProtocol>(schema.values[static_cast<std::size_t>(index)]);
}

}  // namespace quillet::models
