#pragma once
// Job and job item rows written straight into a catalog file, for tests that need
// rows in a given state without going through the code under test. Each row kind has
// one builder: the columns a test chooses, with fixed values for the others, so a new
// column is one edit here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.h"

namespace quillet::db::testing {

// The columns of an automation_jobs row that a test chooses.
struct AutomationJobRow {
  std::string state = "ready";
  std::string connector = "c";  // connector_id
  std::optional<std::string> connector_version = std::nullopt;
  std::string kind = "metadata";
  std::int64_t batch_size = 1;
  std::optional<std::string> error = std::nullopt;
  std::string created = "t";  // created_at_utc
  std::string updated = "t";  // updated_at_utc
};

inline void add_automation_job(Connection& c, const std::string& id, const AutomationJobRow& row = {}) {
  Status st = c.execute(
      "INSERT INTO automation_jobs(id,kind,connector_id,connector_version,state,batch_size,created_at_utc,"
      "updated_at_utc,error) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      id, row.kind, row.connector, row.connector_version, row.state, row.batch_size, row.created, row.updated,
      row.error);
  ASSERT_TRUE(st.ok()) << st.error() << " (automation job " << id << ")";
}

// The columns of an automation_job_items row that a test chooses.
struct AutomationJobItemRow {
  std::string state = "ready";
  std::string asset = "a";  // asset_id
  std::string file_name = "f";
  std::int64_t asset_type = 1;  // 1 image, 2 video, 3 vector; any integer is stored
  std::string token = "tok";    // identity_token, unique within the job
  std::optional<std::string> proxy = std::nullopt;   // proxy_path
  std::optional<std::string> result = std::nullopt;  // result_json, stored as given
  std::optional<std::string> error = std::nullopt;
  std::string created = "t";  // created_at_utc
  std::string updated = "t";  // updated_at_utc
};

// Item n as the runner's tests number them: asset "a<n>", file "f<n>.jpg", token
// "QL-AI-<n>" (the form the job's preparation gives), a proxy at "/p/<n>.jpg".
inline AutomationJobItemRow numbered_item(int n) {
  const std::string number = std::to_string(n);
  return {.asset = "a" + number,
          .file_name = "f" + number + ".jpg",
          .token = "QL-AI-" + number,
          .proxy = "/p/" + number + ".jpg",
          .created = "t0",
          .updated = "t0"};
}

// Item `id` of the automation job `job_id`, which must exist.
inline void add_automation_job_item(Connection& c, const std::string& job_id, const std::string& id,
                                    const AutomationJobItemRow& row = {}) {
  Status st = c.execute(
      "INSERT INTO automation_job_items(id,job_id,asset_id,file_name,asset_type,state,identity_token,proxy_path,"
      "result_json,error,created_at_utc,updated_at_utc) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      id, job_id, row.asset, row.file_name, row.asset_type, row.state, row.token, row.proxy, row.result, row.error,
      row.created, row.updated);
  ASSERT_TRUE(st.ok()) << st.error() << " (automation job item " << id << ")";
}

// The columns of a destination_jobs row that a test chooses.
struct DestinationJobRow {
  std::string state = "queued";
  std::string destination = "d";  // destination_id
  std::string account = "a";      // account_id
  std::string account_label = "A";
  std::string connector = "c";  // connector_id
  std::string connector_version = "1";
  std::string operation = "upload";
  std::string submit_mode = "manual";
  std::int64_t attempt = 1;
  std::optional<std::string> error = std::nullopt;
  std::string created = "t";  // created_at_utc
  std::string updated = "t";  // updated_at_utc
};

inline void add_destination_job(Connection& c, const std::string& id, const DestinationJobRow& row = {}) {
  Status st = c.execute(
      "INSERT INTO destination_jobs(id,destination_id,account_id,account_label,connector_id,connector_version,"
      "operation,submit_mode,state,attempt,error,created_at_utc,updated_at_utc) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      id, row.destination, row.account, row.account_label, row.connector, row.connector_version, row.operation,
      row.submit_mode, row.state, row.attempt, row.error, row.created, row.updated);
  ASSERT_TRUE(st.ok()) << st.error() << " (destination job " << id << ")";
}

// The columns of a destination_job_items row that a test chooses.
struct DestinationJobItemRow {
  std::string state = "pending";
  std::string asset = "a";    // asset_id
  std::string created = "t";  // created_at_utc
  std::string updated = "t";  // updated_at_utc
};

// Item `id` of the destination job `job_id`, which must exist.
inline void add_destination_job_item(Connection& c, const std::string& job_id, const std::string& id,
                                     const DestinationJobItemRow& row = {}) {
  Status st = c.execute(
      "INSERT INTO destination_job_items(id,job_id,asset_id,state,created_at_utc,updated_at_utc) "
      "VALUES(?1,?2,?3,?4,?5,?6)",
      id, job_id, row.asset, row.state, row.created, row.updated);
  ASSERT_TRUE(st.ok()) << st.error() << " (destination job item " << id << ")";
}

}  // namespace quillet::db::testing
