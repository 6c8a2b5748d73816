#pragma once
// Reading ImStocker `.ims-props` files: one file into an `ImsPropsDocument`, and
// the check of an asset's catalogued file that compound-asset reads make.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/value.h"
#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/catalog/ims_props.h"

namespace quillet::sidecars::quillet_sidecar {

// Reads the whole file. Errors: a file that cannot be read, the plain text
// "<path>: <system text>"; "imsPropsNotUtf8|<path>: <where>";
// "imsPropsInvalidJson|<path>: <parser message>" (a byte-order mark included);
// "imsPropsRootObject|<path>". Past that nothing fails: values of the wrong type
// read as absent, empty or skipped.
Result<models::ImsPropsDocument> read_ims_props(const std::filesystem::path& path);

// The general set's common metadata: country, flags, categories, releases, the
// release details (none when all ten keys are absent) and the date taken (kept as
// read when it holds a non-white-space character); `aiGeneratedPeople` and
// `loopedVideo` from the "adobestock" and "pond5" sets (JSON booleans only). None
// when the sets object has no general set object.
std::optional<models::CommonMetadata> ims_props_general_common(const json::Value& root);

// What the catalogued `.ims-props` file of an asset says: its general metadata
// and date taken, or why it was not read.
struct CataloguedImsProps {
  std::optional<models::AssetMetadata> metadata;
  std::optional<std::string> date_taken;
  std::vector<std::string> warnings;
};
// Without `consult_ims_props` or a catalogued path: nothing. Never fails.
CataloguedImsProps read_catalogued_ims_props(const models::Asset& asset, bool consult_ims_props);

template <class Entries>
struct CataloguedImsPropsMetadata {
  Entries entries;
  std::optional<std::string> date_taken;
  std::vector<std::string> warnings;
};

// The member step of the compound read is the caller's: `describe_member_sources`
// gets the asset and the metadata the file gave (or none) and labels the members'
// values by their source.
template <class DescribeMembers>
auto read_catalogued_ims_props_metadata(const models::Asset& asset, bool consult_ims_props,
                                        DescribeMembers&& describe_member_sources) {
  CataloguedImsProps read = read_catalogued_ims_props(asset, consult_ims_props);
  using Entries = std::invoke_result_t<DescribeMembers, const models::Asset&,
                                       const std::optional<models::AssetMetadata>&>;
  return CataloguedImsPropsMetadata<Entries>{describe_member_sources(asset, read.metadata),
                                             std::move(read.date_taken), std::move(read.warnings)};
}

}  // namespace quillet::sidecars::quillet_sidecar
