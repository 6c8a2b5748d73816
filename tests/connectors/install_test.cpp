#include "connectors/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connectors/package.h"
#include "connectors/package_fixture.h"
#include "connectors/registry.h"
#include "lib/sha256.h"
#include "services/services.h"
#include "support/recording_file_io.h"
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

  auto listing = install_connector_package(services_, zip, std::stop_token());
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
  auto again = install_connector_package(services_, zip, std::stop_token());
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *listing);
  EXPECT_EQ(snapshot(root() / "demo"), before);

  // Another archive of the same id and version is refused and changes nothing.
  write_package(dir_ / "other.zip", "demo", "1.0.0", {{"main.mjs", "export default 2;\n"}});
  EXPECT_EQ(error_of(install_connector_package(services_, dir_ / "other.zip", std::stop_token())),
            "quillet:connectorVersionExists|demo 1.0.0");
  EXPECT_EQ(snapshot(root() / "demo"), before);

  // Once the installed folder is changed, not even its own archive reinstalls.
  write_text(version / "added.txt", "x");
  const InstalledConnector changed = list_installed_connectors(services_)->connectors.at(0);
  EXPECT_FALSE(changed.versions[0].integrity_valid);
  EXPECT_EQ(changed.active_version, std::nullopt);
  EXPECT_EQ(error_of(activate_connector_version(services_, "demo", "1.0.0")), "quillet:connectorIntegrity|demo 1.0.0");
  EXPECT_EQ(error_of(install_connector_package(services_, zip, std::stop_token())), "quillet:connectorVersionExists|demo 1.0.0");
}

TEST_F(ConnectorInstallTest, IncompatibleVersionInstallsWithoutActivation) {
  write_package(dir_ / "a.zip", "demo", "1.0.0");
  write_package(dir_ / "b.zip", "demo", "2.0.0", default_files(), "99.0.0");
  ASSERT_TRUE(install_connector_package(services_, dir_ / "a.zip", std::stop_token()));
  auto listing = install_connector_package(services_, dir_ / "b.zip", std::stop_token());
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
  // A staging folder that no install holds any more goes with the next install.
  const fs::path left = root() / ".installing-0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  fs::create_directories(left / "x");
  const std::string error = error_of(install_connector_package(services_, dir_ / "a.zip", std::stop_token()));
  EXPECT_TRUE(error.starts_with("quillet:connectorRegistry|")) << error;
  EXPECT_FALSE(fs::exists(root() / "demo/versions/1.0.0"));
  EXPECT_FALSE(fs::exists(left));
  fs::remove_all(root() / "registry.json");

  // A package refused by validation: inspection gives exactly the same error and
  // nothing is written.
  AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  m.runtime = "deno";
  write_zip(dir_ / "bad.zip", package_entries(m, default_files()));
  const std::string refused = error_of(install_connector_package(services_, dir_ / "bad.zip", std::stop_token()));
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
      if (!install_connector_package(services_, dir_ / (id + ".zip"), std::stop_token())) ++failures;
      if (!activate_connector_version(services_, id, "1.0.0")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto registry = read_connector_registry(root());
  ASSERT_TRUE(registry) << error_of(registry);
  EXPECT_EQ(registry->activations.size(), static_cast<std::size_t>(kConnectors));
  for (const auto& [id, a] : registry->activations) EXPECT_EQ(a.active_version, "1.0.0") << id;
}

// A step as "<op> <path below the connectors folder> <grade>", the installation's
// temporary folder shown as "<installing>" and a temporary file as "<tmp>".
std::string shown(const quillet::test::FileStep& step, const fs::path& root) {
  std::string path;
  for (const fs::path& part : step.path.lexically_relative(root)) {
    const std::string name = part.string();
    if (!path.empty()) path += '/';
    path += name.starts_with(kInstallingPrefix) ? "<installing>" : name.ends_with(".tmp") ? "<tmp>" : name;
  }
  return step.op + " " + path + (step.grade == Durability::journal ? " journal" : " replace");
}

// A context over a fresh profile whose file steps are recorded.
class ConnectorSeam : public ::testing::Test {
 protected:
  static ServiceOptions recorded(std::shared_ptr<quillet::test::RecordingFileIo> io) {
    ServiceOptions options;
    options.file_io = std::move(io);
    return options;
  }
  TempDir dir;
  std::shared_ptr<quillet::test::RecordingFileIo> io = std::make_shared<quillet::test::RecordingFileIo>();
  Services services{ProfileLayout(dir.path()), recorded(io)};
  const fs::path root = services.profile().connectors_dir();
};

// Every step of an installation and of the registry changes is one of the context's
// seam, in an order a cut at any of them survives: the version folder is filled
// under a temporary name and renamed into place whole, and only then does the
// registry, replaced through a flushed temporary file, name it.
TEST_F(ConnectorSeam, InstallsAndRegistryChangesAreStepsOfTheContextsSeam) {
  write_package(dir / "v1.zip", "demo", "1.0.0");
  write_package(dir / "v2.zip", "demo", "1.1.0");
  const Strings registry_write = {"write <tmp> replace", "flush_file <tmp> replace", "rename registry.json replace",
                                  "flush_folder . replace"};
  auto install_steps = [&](const std::string& version) {
    // The staging folder and each of its folders are made once, new, then filled
    // through their descriptors.
    Strings steps = {"create_folders . replace", "create_new_folder <installing> replace",
                     "create_new_folder <installing>/lib replace"};
    // The package's files in the order of its manifest (sorted), then the two records.
    for (const std::string file : {"lib/util.mjs", "main.mjs"})
      steps.insert(steps.end(),
                   {"write_new <installing>/" + file + " replace", "flush_file <installing>/" + file + " replace"});
    for (const std::string record : {"connector.json", ".quillet-install.json"})
      steps.insert(steps.end(), {"write_new <installing>/" + record + " replace",
                                 "flush_file <installing>/" + record + " replace"});
    // Its folders' entries, deepest first, before the rename puts it in place.
    steps.insert(steps.end(), {"flush_folder <installing>/lib replace", "flush_folder <installing> replace"});
    // Never over a version placed meanwhile.
    steps.insert(steps.end(), {"create_folders demo/versions replace",
                               "rename_no_replace demo/versions/" + version + " replace",
                               "flush_folder demo/versions replace"});
    steps.insert(steps.end(), registry_write.begin(), registry_write.end());
    return steps;
  };
  Strings load = {"create_folders . replace"};
  Strings load_and_write = load;
  load_and_write.insert(load_and_write.end(), registry_write.begin(), registry_write.end());
  struct Case {
    const char* name;
    std::function<bool()> run;
    Strings steps;
  };
  const std::vector<Case> cases = {
      {"install 1.0.0", [&] { return install_connector_package(services, dir / "v1.zip", std::stop_token()).ok(); },
       install_steps("1.0.0")},
      {"install 1.1.0", [&] { return install_connector_package(services, dir / "v2.zip", std::stop_token()).ok(); },
       install_steps("1.1.0")},
      {"activate 1.0.0", [&] { return activate_connector_version(services, "demo", "1.0.0").ok(); },
       load_and_write},
      {"roll back", [&] { return rollback_connector(services, "demo").ok(); }, load_and_write},
      {"delete", [&] { return delete_connector(services, "demo").ok(); },
       [&] {
         Strings steps = load;  // the folder is made sure of before the registry is loaded
         steps.insert(steps.end(), load.begin(), load.end());
         // The connector's folder is gone for good before the registry forgets it.
         steps.insert(steps.end(), {"remove_tree demo replace", "flush_folder . replace"});
         steps.insert(steps.end(), registry_write.begin(), registry_write.end());
         return steps;
       }()},
  };
  for (const Case& c : cases) {
    io->clear();
    EXPECT_TRUE(c.run()) << c.name;
    Strings steps;
    for (const quillet::test::FileStep& step : io->steps()) steps.push_back(shown(step, root));
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

// A stop that comes while the first file is written: the next file is not begun,
// the staging folder goes, and nothing is installed or recorded.
TEST_F(ConnectorSeam, AnInstallStoppedBetweenItsFilesLeavesNothingBehind) {
  write_package(dir / "v1.zip", "demo", "1.0.0");
  std::stop_source stop;
  io->before_each_step([&](const quillet::test::FileStep& step) {
    if (step.op == "write_new") stop.request_stop();
  });
  EXPECT_EQ(error_of(install_connector_package(services, dir / "v1.zip", stop.get_token())),
            "quillet:automationPreparationCancelled");
  Strings written;
  for (const quillet::test::FileStep& step : io->steps())
    if (step.op == "write_new") written.push_back(shown(step, root));
  EXPECT_EQ(written, Strings{"write_new <installing>/lib/util.mjs replace"});
  Strings left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, Strings{});
  EXPECT_TRUE(list_installed_connectors(services)->connectors.empty());
}

}  // namespace
}  // namespace quillet::connectors
