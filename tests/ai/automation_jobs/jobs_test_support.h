#pragma once
// Automation jobs for the tests of job preparation and its cache: rows made through
// the job store over the fixture's real catalog.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/repository_test_support.h"
#include "models/automation/jobs.h"

namespace quillet::test {

// A job of `asset_ids` (assets that must exist), one item each; item n gets token
// "QL-AI-" + 32 digits of n and, with `proxy_dir`, the proxy "<proxy_dir>/<item id>.jpg".
inline AutomationJob make_stored_job(db::CatalogPool& pool, const std::string& id, const std::string& state,
                                     const std::vector<std::string>& asset_ids,
                                     const std::optional<std::string>& proxy_dir = std::nullopt) {
  AutomationJob job;
  job.id = id;
  job.kind = "metadata";
  job.connector_id = "fixture";
  job.connector_version = "1.0.0";
  job.state = state;
  job.batch_size = asset_ids.size();
  job.created_at_utc = "2026-01-01T00:00:00.000Z";
  job.updated_at_utc = job.created_at_utc;
  for (std::size_t n = 0; n < asset_ids.size(); ++n) {
    AutomationJobItem item;
    item.id = id.substr(0, 8) + "-item-" + std::to_string(n);
    item.job_id = id;
    item.asset_id = asset_ids[n];
    item.file_name = asset_ids[n] + ".jpg";
    item.asset_type = models::AssetType::Image;
    item.state = "ready";
    std::string digits = std::to_string(n);
    item.identity_token = "QL-AI-" + std::string(32 - digits.size(), '0') + digits;
    if (proxy_dir) item.proxy_path = *proxy_dir + "/" + item.id + ".jpg";
    job.items.push_back(std::move(item));
  }
  const Status inserted = db::insert_automation_job(pool, job, std::nullopt);
  EXPECT_TRUE(inserted.ok()) << (inserted.ok() ? "" : inserted.error());
  return job;
}

inline AutomationJob stored_job(db::CatalogPool& pool, const std::string& id) {
  auto job = db::require_automation_job(pool, id);
  EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.error());
  return job.ok() ? *job : AutomationJob{};
}

}  // namespace quillet::test
