#pragma once
// What the tag listing and the extra-metadata check answer: every embedded tag of
// one file grouped by ExifTool group, and per asset the number of tags that are
// neither the program's own nor purely technical.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct MetadataTag {
  std::string name;   // after the group's colon
  std::string value;  // as display text
  bool binary = false;  // `value` is only ExifTool's placeholder for binary data

  bool operator==(const MetadataTag&) const = default;
};
QUILLET_JSON_RECORD(MetadataTag);

struct MetadataTagGroup {
  std::string name;
  std::vector<MetadataTag> tags;  // in the order ExifTool reported them

  bool operator==(const MetadataTagGroup&) const = default;
};
QUILLET_JSON_RECORD(MetadataTagGroup);

struct MetadataTagGroups {
  std::uint64_t total_count = 0;  // the tags of all groups together
  std::vector<MetadataTagGroup> groups;  // in the order each group first appeared

  bool operator==(const MetadataTagGroups&) const = default;
};
QUILLET_JSON_RECORD(MetadataTagGroups);

// Asset id -> number of extra tags; written as one JSON object. Its member order
// carries no meaning.
using ExtraMetadataCounts = std::map<std::string, std::uint64_t>;

}  // namespace quillet::models
