#pragma once
// Delivery jobs for the destination repository tests.

#include <string>
#include <utility>
#include <vector>

#include "models/destination/destination_jobs.h"

namespace quillet::db::testing {

// A queued job of destination "shutterstock" and account "acc" with one item per
// (asset id, item state) pair; item ids are "<job>-<asset>".
inline models::DestinationJob destination_job(const std::string& id,
                                              const std::vector<std::pair<std::string, std::string>>& items = {},
                                              const std::string& created = "2025-03-01T09:30:00.250Z") {
  models::DestinationJob job;
  job.id = id;
  job.destination_id = "shutterstock";
  job.account_id = "acc";
  job.account_label = "Main";
  job.connector_id = "host-transfer--p";
  job.connector_version = "1.0.0";
  job.operation = "upload";
  job.submit_mode = "manual";
  job.state = "queued";
  job.created_at_utc = created;
  job.updated_at_utc = created;
  for (const auto& [asset, state] : items) {
    models::DestinationJobItem item;
    item.id = id + "-" + asset;
    item.job_id = id;
    item.asset_id = asset;
    item.state = state;
    job.items.push_back(item);
  }
  return job;
}

}  // namespace quillet::db::testing
