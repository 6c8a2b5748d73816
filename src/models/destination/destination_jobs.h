#pragma once
// Delivery jobs as the program passes them around and returns them to the front
// end: the job with its items, the job list row and the queue state.
//
// JSON: every key is always written, absent optionals as null, in declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct DestinationJobItem {
  std::string id;
  std::string job_id;
  std::string asset_id;
  std::string state;
  std::optional<std::string> remote_asset_id;
  std::optional<std::string> remote_upload_id;
  std::optional<std::string> remote_page;
  std::optional<std::string> postcondition;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  bool operator==(const DestinationJobItem&) const = default;
};
QUILLET_JSON_RECORD(DestinationJobItem);

struct DestinationJob {
  std::string id;
  std::string destination_id;
  std::string account_id;
  std::string account_label;
  std::string connector_id;
  std::string connector_version;
  std::string operation;
  std::string submit_mode;
  std::optional<std::string> batch_name;        // an empty name is a name
  std::optional<bool> use_description_as_title;  // absent: the connector's own setting
  std::optional<std::string> send_group_id;
  std::string state;
  std::int64_t attempt = 1;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> run_path;
  std::optional<std::string> result_path;
  std::optional<std::string> diagnostics_dir;
  std::optional<std::string> error;
  std::vector<DestinationJobItem> items;

  bool operator==(const DestinationJob&) const = default;
};
QUILLET_JSON_RECORD(DestinationJob);

struct DestinationJobSummary {
  std::string id;
  std::string destination_id;
  std::string account_id;
  std::string account_label;
  std::string connector_id;
  std::string connector_version;
  std::string operation;
  std::string submit_mode;
  std::string state;
  std::int64_t attempt = 1;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::uint64_t item_count = 0;
  std::optional<std::uint64_t> queue_position;  // 1-based; only a queued job has one
  std::optional<std::string> send_group_id;
  std::map<std::string, std::uint64_t> item_states;  // item state -> count, byte order of the state

  bool operator==(const DestinationJobSummary&) const = default;
};
QUILLET_JSON_RECORD(DestinationJobSummary);

struct DestinationQueueState {
  bool paused = false;
  std::uint64_t queued_count = 0;

  bool operator==(const DestinationQueueState&) const = default;
};
QUILLET_JSON_RECORD(DestinationQueueState);

// An asset a delivery preview would skip, with the reason (a skip reason) and the
// blocking stock-policy codes.
struct DestinationPreviewExclusion {
  std::string asset_id;
  std::string file_name;
  std::string reason;
  std::vector<std::string> details;  // left out of the JSON when empty

  bool operator==(const DestinationPreviewExclusion&) const = default;
};
QUILLET_JSON_RECORD(DestinationPreviewExclusion);

struct DestinationPreviewWarning {
  std::string asset_id;
  std::string file_name;
  std::string code;

  bool operator==(const DestinationPreviewWarning&) const = default;
};
QUILLET_JSON_RECORD(DestinationPreviewWarning);

// What one account would deliver through one connector.
struct DestinationPreviewGroup {
  std::string account_id;
  std::string connector_id;
  std::string destination_id;
  std::uint64_t eligible_count = 0;
  std::vector<DestinationPreviewExclusion> excluded;
  std::vector<DestinationPreviewWarning> warnings;
  std::optional<std::string> blocking_error;  // left out of the JSON when none

  bool operator==(const DestinationPreviewGroup&) const = default;
};
QUILLET_JSON_RECORD(DestinationPreviewGroup);

// One stock account paired with one host-transfer profile; also read as the array
// of exactly its two texts.
struct TransferPreviewTarget {
  std::string account_id;
  std::string profile_id;

  bool operator==(const TransferPreviewTarget&) const = default;
};
QUILLET_JSON_RECORD(TransferPreviewTarget);

}  // namespace quillet::models
