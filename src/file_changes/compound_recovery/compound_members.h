#pragma once
// A logical (compound) asset stands for several files of one picture or clip: the
// files sharing its basename key and, where ImStocker keeps one, an XMP file.
// Every metadata operation on such an asset reaches all of its members through the
// steps here, so a write always touches exactly the files a read looks at.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/result.h"
#include "models/catalog/asset.h"
#include "models/catalog/asset_metadata.h"
#include "models/metadata/metadata_read_results.h"
#include "tools/tools.h"

namespace quillet::file_changes::compound_recovery {

// The suffix of the id of an asset's XMP member.
inline constexpr std::string_view kXmpMemberSuffix = "::xmp";

struct CompoundGroup {
  models::Asset asset;                  // the logical asset as loaded; names it in messages
  std::vector<models::Asset> members;   // file members in `files` order, then the XMP member
  models::AssetMetadata metadata;       // what the operation wants the members to carry
  std::unordered_set<std::string> catalog_member_ids;  // every member but the XMP one
};

// Whether a member is a video: such groups keep exact byte copies in the strip journal.
bool has_video_member(const CompoundGroup& group);

struct MemberWritePlan {
  std::vector<models::Asset> members;
  std::vector<models::AssetMetadata> targets;  // one per member, same order
};

struct ResolvedGroups {
  std::vector<CompoundGroup> groups;
  std::vector<std::string> messages;  // one per request that matched no asset
};

struct MemberSourceSummary {
  models::AssetMetadata metadata;  // carries the logical asset's id
  std::string source;
  std::vector<std::string> divergent_members;  // byte order, no repeats
};

struct CompoundReadEntry {
  models::AssetMetadata metadata;
  std::optional<std::string> captured_at_utc;
};

struct CompoundMetadataRead {
  std::vector<CompoundReadEntry> entries;
  std::vector<std::string> warnings;
};

using models::CompoundMemberState;

// Blank title and description (Unicode white space only) and no keywords.
bool carries_nothing(const models::AssetMetadata& metadata);

// Never fails: a request whose id names no loaded asset only yields
// "<assetId>: logical asset is missing from the catalog.".
ResolvedGroups resolve_compound_members(const std::vector<models::Asset>& assets,
                                        const std::vector<models::AssetMetadata>& requests);

MemberWritePlan plan_member_metadata_targets(const std::vector<CompoundGroup>& groups);

// `read` maps member id -> metadata read from that member's file.
MemberSourceSummary describe_member_sources(const CompoundGroup& group,
                                            const std::unordered_map<std::string, models::AssetMetadata>& read);

// All members of all assets in one ExifTool run; the run's error fails the call,
// and a stop ends it at once with `automationPreparationCancelled`.
Result<CompoundMetadataRead> read_compound_metadata(const ToolSearchContext& tools,
                                                    const std::vector<models::Asset>& assets, std::stop_token stop);
// The same with every value's text kept as the file holds it
// (media::exiftool::read_embedded_metadata_verbatim), for a caller that writes
// what it read back into the files.
Result<CompoundMetadataRead> read_compound_metadata_verbatim(const ToolSearchContext& tools,
                                                             const std::vector<models::Asset>& assets,
                                                             std::stop_token stop);
Result<std::vector<CompoundMemberState>> compound_member_state(const ToolSearchContext& tools,
                                                               const std::vector<models::Asset>& assets,
                                                               std::stop_token stop);

}  // namespace quillet::file_changes::compound_recovery
