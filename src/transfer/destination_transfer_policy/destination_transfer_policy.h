#pragma once
// Which file goes to an agency and under which remote name. shutterstock and
// vecteezy accept only names of their own shape; in stock_default mode the name is
// rebuilt for them (with a short hash suffix so that rebuilt names stay distinct),
// in preserve mode and for every other agency it is kept. Pure: reads no file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::transfer::destination_transfer_policy {

struct DestinationTransfer {
  std::filesystem::path transfer_path;  // the local file to send
  std::string remote_name;

  bool operator==(const DestinationTransfer&) const = default;
};

// Why no acceptable remote name exists; the planning reports the text as the
// detail of destinationTransferFilenameInvalid.
enum class TransferNameFailure {
  FilenameInvalid,               // no file name, or not UTF-8: any agency, any mode
  ShutterstockFtpsFilenameInvalid,  // no usable extension for shutterstock
  VecteezyFileFormatInvalid,     // no usable extension for vecteezy
};
std::string_view transfer_name_failure_code(TransferNameFailure failure);

using DestinationTransferOutcome = std::variant<DestinationTransfer, TransferNameFailure>;

// `stock_name` is matched exactly; `kind` as in the policy evaluation ("photo",
// "illustration", "vector", "video"). A shutterstock vector or illustration whose
// file is not a JPEG is sent as its preview when it has one, in either mode.
DestinationTransferOutcome apply_destination_transfer_policy(std::string_view stock_name,
                                                             std::string_view asset_id, std::string_view kind,
                                                             const std::filesystem::path& source_path,
                                                             const std::optional<std::filesystem::path>& preview_path,
                                                             bool preserve_name);

}  // namespace quillet::transfer::destination_transfer_policy
