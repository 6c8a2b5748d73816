#pragma once
// Direct transfer jobs: the background upload of a set of catalog files to one
// host-transfer profile, one item per file, and the job list row.
//
// JSON: every key is always written, absent optionals as null, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"

namespace quillet::models {

struct DirectTransferJobItem {
  std::string id;
  std::string job_id;
  std::string asset_id;
  std::string local_path;
  std::string remote_path;  // relative to the profile's folder
  std::string state;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> error;

  bool operator==(const DirectTransferJobItem&) const = default;
};
QUILLET_JSON_RECORD(DirectTransferJobItem);

struct DirectTransferJob {
  std::string id;
  std::string profile_id;
  std::string profile_title;  // the profile's title when the job was made
  std::string state;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::optional<std::string> send_group_id;
  std::vector<DirectTransferJobItem> items;

  bool operator==(const DirectTransferJob&) const = default;
};
QUILLET_JSON_RECORD(DirectTransferJob);

struct DirectTransferJobSummary {
  std::string id;
  std::string profile_id;
  std::string profile_title;
  std::string state;
  std::string created_at_utc;
  std::string updated_at_utc;
  std::optional<std::string> error;
  std::uint64_t item_count = 0;
  std::uint64_t completed_count = 0;
  std::uint64_t failed_count = 0;  // "failed" and "failed_uncertain"
  std::optional<std::string> send_group_id;

  bool operator==(const DirectTransferJobSummary&) const = default;
};
QUILLET_JSON_RECORD(DirectTransferJobSummary);

}  // namespace quillet::models
