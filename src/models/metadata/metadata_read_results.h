#pragma once
// What the commands that read embedded metadata back from media files answer:
// the managed fields of one file, the counts of a read into drafts or catalog, and
// the member picture of compound assets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/ordered_map.h"
#include "lib/json/record_decl.h"

namespace quillet::models {

// The managed fields as read from one file.
struct EmbeddedMetadata {
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  // As the file has it, with its offset ("2023-07-14T18:03:11+02:00"); not UTC.
  // Written as null when the file has none.
  std::optional<std::string> captured_at_utc;

  bool operator==(const EmbeddedMetadata&) const = default;
};
QUILLET_JSON_RECORD(EmbeddedMetadata);

struct FileMetadataImportResult {
  std::uint64_t processed_count = 0;
  std::uint64_t imported_count = 0;
  std::vector<std::string> errors;
  // Asset id -> the capture date read (null when none); a later value for an id
  // replaces the earlier one. Readers must not rely on the member order.
  json::OrderedMap<std::optional<std::string>> captured_dates;
};
QUILLET_JSON_RECORD(FileMetadataImportResult);

// One logical asset's members: how many there are, which one its metadata comes
// from and which ones disagree with it.
struct CompoundMemberState {
  std::string asset_id;
  std::uint64_t member_count = 0;
  std::vector<std::string> divergent_members;  // byte order, each once
  std::string source;

  bool operator==(const CompoundMemberState&) const = default;
};
QUILLET_JSON_RECORD(CompoundMemberState);

}  // namespace quillet::models
