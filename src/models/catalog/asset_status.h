#pragma once
// What the status commands show of each asset: stored markers grouped per subject
// with the current upload-pipeline marker, general and computed markers, compact
// summaries, selection counts and folder entries. Written compact, never read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"

namespace quillet::models {

struct StatusMarker {
  std::string marker_name;
  std::optional<std::string> subject;  // none for general and computed markers
  std::optional<std::string> at;       // as stored; none for computed markers
  json::Value data;                    // stored data, or null
  std::optional<std::string> account_label;
  bool computed = false;
  std::string source;  // "ims-props" or "computed"

  bool operator==(const StatusMarker&) const = default;
};
QUILLET_JSON_RECORD(StatusMarker);

struct DestinationStatus {
  std::string subject;
  std::optional<StatusMarker> current;
  std::vector<StatusMarker> history;  // in marker order

  bool operator==(const DestinationStatus&) const = default;
};
QUILLET_JSON_RECORD(DestinationStatus);

struct AssetStatus {
  std::string asset_id;
  std::vector<DestinationStatus> destinations;  // by subject, byte-wise
  std::vector<StatusMarker> general;
  std::vector<StatusMarker> computed;
  bool has_external_conflict = false;

  bool operator==(const AssetStatus&) const = default;
};
QUILLET_JSON_RECORD(AssetStatus);

struct StatusEvent {
  std::string marker_name;
  std::optional<std::string> at;
  std::optional<std::string> account_label;

  bool operator==(const StatusEvent&) const = default;
};
QUILLET_JSON_RECORD(StatusEvent);

struct StatusSummary {
  std::string asset_id;
  std::map<std::string, std::string> current_by_subject;
  std::map<std::string, std::vector<std::string>> markers_by_subject;
  std::map<std::string, std::vector<StatusEvent>> events_by_subject;
  std::vector<std::string> general_markers;
  std::vector<std::string> computed;
  std::uint64_t marker_count = 0;  // stored markers only
  bool has_external_conflict = false;

  bool operator==(const StatusSummary&) const = default;
};
QUILLET_JSON_RECORD(StatusSummary);

struct AccountLabelCount {
  std::string account_label;
  std::uint64_t count = 0;

  bool operator==(const AccountLabelCount&) const = default;
};
QUILLET_JSON_RECORD(AccountLabelCount);

struct StatusCount {
  std::string marker_name;
  std::optional<std::string> subject;
  std::uint64_t count = 0;
  std::optional<std::string> newest_at;  // see newest_marker_time (marker_time.h)
  std::vector<AccountLabelCount> account_labels;

  bool operator==(const StatusCount&) const = default;
};
QUILLET_JSON_RECORD(StatusCount);

struct FolderEntry {
  std::string name;
  std::string full_path;
  bool has_subfolders = false;

  bool operator==(const FolderEntry&) const = default;
};
QUILLET_JSON_RECORD(FolderEntry);

// Stable sort by marker order (time as an instant, untimed first, then name).
void sort_in_marker_order(std::vector<StatusMarker>& markers);
// "upload", "submit", "accept" or "reject" (letter case counts): the upload pipeline.
bool is_pipeline_marker_name(std::string_view name);
// Of the pipeline markers, the greatest in marker order; the last of equal ones.
// None when there is no such marker.
std::optional<StatusMarker> current_pipeline_marker(const std::vector<StatusMarker>& history);
// The data of a computed marker whose status shows the release count: {"count":n}.
json::Value release_count_data(std::uint64_t releases);

}  // namespace quillet::models
