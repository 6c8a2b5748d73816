#pragma once
// A delivery job stored in a real catalog, with catalogued files for its assets, and
// the receipts and results its run leaves behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/destination/destination_jobs.h"
#include "db/destination/destination_test_support.h"
#include "db/repository/ims_props/asset_markers.h"
#include "delivery/delivery_results/receipt_store.h"
#include "models/destination/delivery_results.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/sidecar_test_support.h"

namespace quillet::test {

inline constexpr const char* kDeliveryJobId = "0b7c2a8e-7d55-4f43-9a4f-5b1f0c1e2d3a";

// A remote that confirms the step; a submit needs the agency's id and "submitted".
inline models::ResultRemote confirming_remote(const std::string& postcondition = "verified",
                                              std::optional<std::string> asset_id = std::nullopt) {
  return models::ResultRemote{std::move(asset_id), std::nullopt, std::nullopt, postcondition};
}
inline models::ResultItem result_item(const std::string& asset, const std::string& state,
                                      std::optional<models::ResultRemote> remote = std::nullopt) {
  return models::ResultItem{asset, state, {}, {}, std::move(remote)};
}

// Assets kIdA, kIdB, kIdC with files a.jpg, b.jpg, c.jpg; the job is stored by the
// test with store_job.
class DeliveryResultsFixture : public sidecars::quillet_sidecar::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    using namespace sidecars::quillet_sidecar::testing;
    add_file(kIdA, "a.jpg");
    add_file(kIdB, "b.jpg");
    add_file(kIdC, "c.jpg");
  }
  // A job of destination "shutterstock", account "acc" labelled "Main".
  models::DestinationJob store_job(const std::string& operation, const std::string& state,
                                   const std::vector<std::pair<std::string, std::string>>& items) {
    models::DestinationJob job = db::testing::destination_job(kDeliveryJobId, items);
    job.operation = operation;
    job.state = state;
    db::testing::ok(db::insert_destination_job_row(pool(), job));
    return stored_job();
  }
  models::DestinationJob stored_job() {
    std::optional<models::DestinationJob> job = db::testing::ok(db::load_destination_job(pool(), kDeliveryJobId));
    EXPECT_TRUE(job.has_value());
    return job.value_or(models::DestinationJob{});
  }
  const models::DestinationJobItem& item_of(const models::DestinationJob& job, const std::string& asset) {
    for (const models::DestinationJobItem& item : job.items)
      if (item.asset_id == asset) return item;
    ADD_FAILURE() << "no item of " << asset;
    return job.items.front();
  }
  std::filesystem::path receipts_dir() {
    return delivery::delivery_results::destination_receipts_dir(services().profile(), kDeliveryJobId).value();
  }
  std::filesystem::path receipt_path(const std::string& asset) {
    return receipts_dir() / delivery::delivery_results::receipt_file_name(asset);
  }
  std::vector<models::ImsMarker> markers_of(const std::string& asset) {
    return db::testing::ok(db::list_asset_ims_markers(pool(), asset));
  }
  // Markers as "name@subject/label".
  std::vector<std::string> marker_names(const std::string& asset) {
    std::vector<std::string> out;
    for (const models::ImsMarker& m : markers_of(asset))
      out.push_back(m.name + "@" + m.subject.value_or("") + "/" + m.account_label.value_or(""));
    return out;
  }
  // Catalog writes of markers with this name fail while the refusal stands.
  void refuse_markers_named(const std::string& name) {
    db::testing::exec_ok(db_, "CREATE TRIGGER refuse_" + name + " BEFORE INSERT ON asset_ims_markers WHEN NEW.marker_name = '" +
                     name + "' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  void accept_markers_named(const std::string& name) { db::testing::exec_ok(db_, "DROP TRIGGER refuse_" + name); }
};

}  // namespace quillet::test
