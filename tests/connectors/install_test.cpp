#include "connectors/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connectors/package.h"
#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "lib/sha256.h"
#include "services/services.h"
#include "support/result_text.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;
using namespace test;
using quillet::test::error_of;
using Strings = std::vector<std::string>;

// Every file below `folder` with its content and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().lexically_relative(folder).string()] = {read_text(e.path()),
                                                         st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

class ConnectorInstallTest : public ::testing::Test {
 protected:
  ConnectorInstallTest() : services_(ProfileLayout(dir_.path())) {}
  fs::path root() const { return ProfileLayout(dir_.path()).connectors_dir(); }

  TempDir dir_;
  Services services_;
};

TEST_F(ConnectorInstallTest, InstallsOnceAndAgainChangesNoFile) {
  const fs::path zip = dir_ / "demo.zip";
  // The package's own manifest lists its files unsorted and leaves out the
  // optional keys; the installed one is written anew.
  AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  std::swap(m.files[0], m.files[1]);
  std::string text = serialize_connector_manifest(m);
  for (const char* key : {"kind", "destinationId", "capabilities", "operations"}) {
    const auto at = text.find(std::string("\"") + key + "\"");
    text.erase(at, text.find('\n', at) - at + 1);
  }
  auto entries = package_entries(m, default_files());
  entries[0].data = text;
  write_zip(zip, entries);

  auto listing = install_connector_package(services_, zip);
  ASSERT_TRUE(listing) << error_of(listing);
  const fs::path version = root() / "demo/versions/1.0.0";
  EXPECT_EQ(read_text(version / "main.mjs"), default_files().at("main.mjs"));
  EXPECT_EQ(read_text(version / "lib/util.mjs"), default_files().at("lib/util.mjs"));
  AutomationConnectorManifest expected = metadata_manifest("demo", "1.0.0", default_files());
  EXPECT_EQ(read_text(version / "connector.json"), serialize_connector_manifest(expected));
  EXPECT_NE(read_text(version / "connector.json").find("\"destinationId\": null"), std::string::npos);
  auto record = read_install_record(read_text(version / ".quillet-install.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->archive_sha256, sha256_hex(read_text(zip)));
  EXPECT_EQ(record->installed_at_utc.size(), 24u);
  EXPECT_EQ(read_text(root() / "registry.json"),
            "{\n  \"schemaVersion\": 1,\n  \"activations\": {\n    \"demo\": {\n      \"activeVersion\": \"1.0.0\",\n"
            "      \"history\": []\n    }\n  }\n}");
  ASSERT_EQ(listing->connectors.size(), 1u);
  const InstalledConnectorVersion& v = listing->connectors[0].versions.at(0);
  EXPECT_TRUE(v.integrity_valid);
  EXPECT_TRUE(v.usable);
  EXPECT_TRUE(v.active);
  Strings top;
  for (const auto& e : fs::directory_iterator(root())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (Strings{"demo", "registry.json"}));

  const auto before = snapshot(root() / "demo");
  auto again = install_connector_package(services_, zip);
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *listing);
  EXPECT_EQ(snapshot(root() / "demo"), before);

  // Another archive of the same id and version is refused and changes nothing.
  write_package(dir_ / "other.zip", "demo", "1.0.0", {{"main.mjs", "export default 2;\n"}});
  EXPECT_EQ(error_of(install_connector_package(services_, dir_ / "other.zip")),
            "quillet:connectorVersionExists|demo 1.0.0");
  EXPECT_EQ(snapshot(root() / "demo"), before);

  // Once the installed folder is changed, not even its own archive reinstalls.
  write_text(version / "added.txt", "x");
  const InstalledConnector changed = list_installed_connectors(services_)->connectors.at(0);
  EXPECT_FALSE(changed.versions[0].integrity_valid);
  EXPECT_EQ(changed.active_version, std::nullopt);
  EXPECT_EQ(error_of(activate_connector_version(services_, "demo", "1.0.0")), "quillet:connectorIntegrity|demo 1.0.0");
  EXPECT_EQ(error_of(install_connector_package(services_, zip)), "quillet:connectorVersionExists|demo 1.0.0");
}

TEST_F(ConnectorInstallTest, IncompatibleVersionInstallsWithoutActivation) {
  write_package(dir_ / "a.zip", "demo", "1.0.0");
  write_package(dir_ / "b.zip", "demo", "2.0.0", default_files(), "99.0.0");
  ASSERT_TRUE(install_connector_package(services_, dir_ / "a.zip"));
  auto listing = install_connector_package(services_, dir_ / "b.zip");
  ASSERT_TRUE(listing) << error_of(listing);
  const InstalledConnector& c = listing->connectors.at(0);
  EXPECT_EQ(c.active_version, "1.0.0");
  EXPECT_EQ(c.versions.at(0).version, "2.0.0");
  EXPECT_FALSE(c.versions[0].compatible);
  EXPECT_EQ(c.versions[0].incompatibility_reason, "requires-newer-app");

  auto info = inspect_connector_package(dir_ / "b.zip");
  ASSERT_TRUE(info) << error_of(info);
  EXPECT_FALSE(info->compatible);
  EXPECT_EQ(info->id, "demo");
  EXPECT_EQ(info->archive_sha256, sha256_hex(read_text(dir_ / "b.zip")));
}

TEST_F(ConnectorInstallTest, FailuresLeaveNoFolderBehind) {
  write_package(dir_ / "a.zip", "demo", "1.0.0");
  // The registry cannot be replaced: the new version folder goes again.
  fs::create_directories(root() / "registry.json" / "blocked");
  fs::create_directories(root() / ".installing-left-by-a-crash/x");
  const std::string error = error_of(install_connector_package(services_, dir_ / "a.zip"));
  EXPECT_TRUE(error.starts_with("quillet:connectorRegistry|")) << error;
  EXPECT_FALSE(fs::exists(root() / "demo/versions/1.0.0"));
  EXPECT_FALSE(fs::exists(root() / ".installing-left-by-a-crash"));
  fs::remove_all(root() / "registry.json");

  // A package refused by validation: inspection gives exactly the same error and
  // nothing is written.
  AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  m.runtime = "deno";
  write_zip(dir_ / "bad.zip", package_entries(m, default_files()));
  const std::string refused = error_of(install_connector_package(services_, dir_ / "bad.zip"));
  EXPECT_EQ(refused, "quillet:connectorPackageInvalid|only the node runtime is supported");
  EXPECT_EQ(error_of(inspect_connector_package(dir_ / "bad.zip")), refused);
  Strings top;
  for (const auto& e : fs::directory_iterator(root())) top.push_back(e.path().filename().string());
  EXPECT_TRUE(top.empty()) << top.size();
}

// Installs and activations of different connectors at once: each change is made
// under the registry lock, so none is lost.
TEST_F(ConnectorInstallTest, ConcurrentChangesAllReachTheRegistry) {
  constexpr int kConnectors = 20;
  std::vector<ZipArchive> archives;
  for (int i = 0; i < kConnectors; ++i)
    archives.push_back(package_archive(dir_ / ("c" + std::to_string(i) + ".zip"), "c" + std::to_string(i), "1.0.0"));
  write_zips(archives);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kConnectors; ++i)
    threads.emplace_back([&, i] {
      const std::string id = "c" + std::to_string(i);
      if (!install_connector_package(services_, dir_ / (id + ".zip"))) ++failures;
      if (!activate_connector_version(services_, id, "1.0.0")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto registry = read_connector_registry(root());
  ASSERT_TRUE(registry) << error_of(registry);
  EXPECT_EQ(registry->activations.size(), static_cast<std::size_t>(kConnectors));
  for (const auto& [id, a] : registry->activations) EXPECT_EQ(a.active_version, "1.0.0") << id;
}

}  // namespace
}  // namespace quillet::connectors
