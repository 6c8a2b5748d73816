#pragma once
// A catalog with the built-in accounts, connectors placed as an installation leaves
// them, and assets whose main files exist on disk: what creating a delivery job and
// building its run folder need. Usage events are kept by a recorder.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_recorder.h"
#include "connectors/installed_connector.h"
#include "db/destination_accounts/account_integrations.h"
#include "db/repository/ims_props/asset_markers.h"
#include "db/repository/repository_test_support.h"
#include "platform/test_support.h"
#include "shell/service_parts.h"
#include "support/temp_dir.h"
#include "transfer/host_transfer/profiles.h"

namespace quillet::test {

class DeliveryJobFixture : public db::testing::RepositoryFixture {
 protected:
  ScopedEnv telemetry_on_{cloud::kTelemetryOptOutVariable, std::nullopt};
  TelemetryRecorder telemetry_;
  TempDir files_;

  ServiceOptions service_options() override {
    shell::ProgramPartOptions parts;
    parts.telemetry_sender = telemetry_.sender();
    return ServiceOptions{.parts = shell::program_parts(std::move(parts))};
  }

  // The built-in account of the agency.
  std::string seeded_account(const std::string& destination) {
    db::Statement st = *db_.prepare("SELECT id FROM stock_accounts WHERE destination_id=?1");
    EXPECT_TRUE(st.bind(1, destination).ok());
    EXPECT_TRUE(*st.step()) << destination;
    return st.column_text(0);
  }
  // The transfer profile the catalog links to the agency's built-in account, given a
  // login (and, for SFTP, a pinned host key).
  std::string seeded_profile_with_login(const std::string& destination) {
    const std::optional<std::string> profile =
        db::testing::ok(db::find_account_transfer_profile_id(pool(), seeded_account(destination)));
    EXPECT_TRUE(profile.has_value()) << destination;
    db::testing::exec_ok(db_, "UPDATE host_transfer_profiles SET host_key_sha256='" + std::string(64, 'a') +
                                  "' WHERE id='" + *profile + "'");
    const automation_secrets::SecretStore store = automation_secrets::secret_store(services());
    db::testing::ok(transfer::host_transfer::store_host_transfer_credentials(pool(), store, *profile, "u", "pw"));
    return *profile;
  }
  // `files` holds main.mjs, the module a run of the connector loads.
  void place_connector(const std::string& id, const std::string& destination, std::vector<std::string> operations,
                       std::vector<std::string> capabilities = {},
                       const std::map<std::string, std::string>& files = connectors::test::default_files()) {
    auto manifest = connectors::test::metadata_manifest(id, "1.0.0", files);
    manifest.kind = "destination";
    manifest.manifest_version = 3;
    manifest.protocol_version = 2;
    manifest.destination_id = destination;
    manifest.operations = std::move(operations);
    manifest.capabilities = std::move(capabilities);
    connectors::test::place_active_connector(services(), manifest, files);
  }
  // A photo of a size every agency takes, its main file on disk under `file_name`
  // (in a folder of its own, so that two assets may share a name).
  std::filesystem::path photo(const std::string& id, const std::string& file_name, int type = 1) {
    const std::filesystem::path path = files_.path() / id / file_name;
    write_text(path, "image bytes of " + id);
    add_asset(id, {.path = path.string(), .type = type, .size = 8000000});
    db::testing::exec_ok(db_, "UPDATE assets SET width=5000, height=4000, duration_ms=20000 WHERE id='" + id + "'");
    return path;
  }
  void mark(const std::string& asset, const std::string& marker, const std::string& subject) {
    db::testing::ok(db::record_asset_marker(pool(), asset, marker, {models::MarkerEntry{subject, {}, {}}},
                                            std::nullopt));
  }
  std::vector<cloud::TelemetryEvent> telemetry_sent() {
    const cloud::TelemetryEvent marker{"search_used", 424242, std::nullopt};
    static_cast<void>(
        cloud::enqueue_telemetry_event(services().part<cloud::TelemetryQueue>(), marker.event, marker.count));
    return telemetry_.wait_until(marker);
  }
  std::int64_t count(const std::string& sql) {
    db::Statement st = *db_.prepare(sql);
    EXPECT_TRUE(*st.step()) << sql;
    return st.column_int64(0);
  }
};

}  // namespace quillet::test
