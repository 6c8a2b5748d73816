#include "cloud/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lib/base64.h"
#include "lib/text.h"
#include "platform/test_support.h"
#include "support/recording_file_io.h"
#include "support/temp_dir.h"

namespace quillet::cloud {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(CloudEndpoint, BaseUrlIsUsableOnlyAsHttpsWithoutCredentials) {
  const struct {
    const char* text;
    std::optional<std::string> usable;
  } cases[] = {
      {"https://cloud.example.com/api/v1", "https://cloud.example.com/api/v1"},
      {"https://cloud.example.com/api/v1///", "https://cloud.example.com/api/v1"},
      // The text itself is the base, not the parser's re-serialisation.
      {"HTTPS://Cloud.Example.com:443/api/v1", "HTTPS://Cloud.Example.com:443/api/v1"},
      {"http://cloud.example.com/api/v1", std::nullopt},
      {"https://user@cloud.example.com/api/v1", std::nullopt},
      {"https://user:secret@cloud.example.com/api/v1", std::nullopt},
      {"https://:secret@cloud.example.com/api/v1", std::nullopt},
      {"ftp://cloud.example.com/api/v1", std::nullopt},
      {"/api/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_cloud_base_url(c.text), c.usable) << c.text;
}

TEST(CloudEndpoint, AnUnusableBuiltInBaseSwitchesTheCloudOff) {
  {
    const CloudEndpoint endpoint =
        cloud_endpoint(test::environment_of({{"QUILLET_TEST_CLOUD_BASE_URL", "https://cloud.example.com/api/v1/"}}));
    EXPECT_EQ(cloud_api_base_url(endpoint), "https://cloud.example.com/api/v1");
    EXPECT_EQ(app_update_endpoint(endpoint).value_or(""),
              "https://cloud.example.com/api/v1/app/update/stable/{{target}}/{{arch}}/{{current_version}}");
  }
  const CloudEndpoint endpoint =
      cloud_endpoint(test::environment_of({{"QUILLET_TEST_CLOUD_BASE_URL", "http://cloud.example.com/api/v1"}}));
  EXPECT_EQ(cloud_api_base_url(endpoint), std::nullopt);
  EXPECT_EQ(app_update_endpoint(endpoint).ok() ? "<endpoint>" : app_update_endpoint(endpoint).error(),
            "cloud.not_configured");
}

// The endpoint is the record's, whatever the process environment holds: a variable
// set in the process after start-up changes nothing.
TEST(CloudEndpoint, TakesTheTestCloudFromTheRecordOnly) {
  const std::string key_text = base64_encode(std::string(32, '\x5a')) + "\n";
  const ProgramEnvironment record = test::environment_of({
      {"QUILLET_TEST_CLOUD_BASE_URL", "https://cloud.quillet.test/api/v1"},
      {"QUILLET_TEST_CLOUD_SIGNING_KEY", key_text},
      {"QUILLET_TEST_CLOUD_CA_FILE", "/trust/ca.pem"},
      {"QUILLET_TEST_CLOUD_CONNECT_TO", "cloud.quillet.test:443:127.0.0.1:9"},
  });
  ScopedEnv process_base("QUILLET_TEST_CLOUD_BASE_URL", "https://elsewhere.example/api");
  ScopedEnv process_key("QUILLET_TEST_CLOUD_SIGNING_KEY", std::nullopt);
  const CloudEndpoint endpoint = cloud_endpoint(record);
  EXPECT_EQ(endpoint.base_text, "https://cloud.quillet.test/api/v1");
  EXPECT_EQ(endpoint.test_ca_file, "/trust/ca.pem");
  EXPECT_EQ(endpoint.test_connect_to, "cloud.quillet.test:443:127.0.0.1:9");
  EXPECT_EQ(cloud_api_base_url(endpoint), "https://cloud.quillet.test/api/v1");
  EXPECT_EQ(connector_signing_public_key(endpoint), std::string(32, '\x5a'));

  // A record without them has the build's constants and no test trust or route.
  const CloudEndpoint built_in = cloud_endpoint(ProgramEnvironment{});
  EXPECT_NE(built_in.base_text, "https://elsewhere.example/api");
  EXPECT_EQ(built_in.test_ca_file, "");
  EXPECT_EQ(built_in.test_connect_to, "");
  // A variable set to nothing is kept as nothing, which switches the cloud off.
  EXPECT_EQ(cloud_api_base_url(cloud_endpoint(test::environment_of({{"QUILLET_TEST_CLOUD_BASE_URL", ""}}))),
            std::nullopt);
}

TEST(CloudEndpoint, SigningKeyMustDecodeToThirtyTwoBytes) {
  const std::string key(32, '\x5a');
  const std::string text = base64_encode(key);
  ASSERT_EQ(text.size(), 44u);
  const struct {
    std::string text;
    bool usable;
  } cases[] = {
      {text + "\n", true},
      {"  " + text + "\r\n", true},
      {text.substr(0, 43), false},  // padding dropped
      {text + "=", false},          // padding added
      {base64_encode(std::string(31, 'k')) + "\n", false},
      {base64_encode(std::string(33, 'k')) + "\n", false},
      {"", false},
      {"not base64 at all!\n", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_signing_public_key(c.text);
    EXPECT_EQ(decoded.has_value(), c.usable) << c.text;
    if (decoded) {
      EXPECT_EQ(*decoded, key);
    }
  }
}

TEST(CloudEndpoint, InstallationIdIsCreatedOnceAndKeptAsStored) {
  TempDir root;
  RealFileIo io;
  const std::filesystem::path file = root / "cloud" / "installation-id";
  auto first = load_installation_id(io, root.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(test::read_text(file), *first);  // no line end
  EXPECT_EQ(*first, ascii_lower(*first));
  EXPECT_EQ(load_installation_id(io, root.path()).value_or(""), *first);

  const struct {
    std::string stored;
    std::optional<std::string> kept;  // none: replaced by a new id
  } cases[] = {
      {"  6F9619FF-8B86-D011-B42D-00C04FC964FF\n", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
      {"installation", std::nullopt},
      {"", std::nullopt},
      {"6f9619ff-8b86-d011-b42d-00c04fc964f", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_text(file, c.stored);
    auto id = load_installation_id(io, root.path());
    ASSERT_TRUE(id.ok()) << id.error();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(test::read_text(file), c.stored) << "a kept id is not rewritten";
    } else {
      EXPECT_EQ(id->size(), 36u) << c.stored;
      EXPECT_NE(*id, *first);
      EXPECT_EQ(test::read_text(file), *id);
    }
  }
}

// A new id is stored through the seam the caller hands over: the folder made, the
// file replaced; an id already stored takes no step.
TEST(CloudEndpoint, ANewInstallationIdIsStoredThroughTheSeam) {
  TempDir root;
  test::RecordingFileIo io;
  auto id = load_installation_id(io, root.path());
  ASSERT_TRUE(id.ok()) << id.error();
  const std::filesystem::path cloud = root / "cloud";
  const std::vector<test::FileStep> steps = io.steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], (test::FileStep{"create_folders", cloud, Durability::replace}));
  EXPECT_EQ(steps[1].op, "write");
  EXPECT_EQ(steps[1].path.parent_path(), cloud);
  EXPECT_EQ(steps[2], (test::FileStep{"flush_file", steps[1].path, Durability::replace}));
  EXPECT_EQ(steps[3], (test::FileStep{"rename", cloud / "installation-id", Durability::replace}));
  EXPECT_EQ(steps[4], (test::FileStep{"flush_folder", cloud, Durability::replace}));

  io.clear();
  EXPECT_EQ(load_installation_id(io, root.path()).value_or(""), *id);
  EXPECT_EQ(io.steps(), (std::vector<test::FileStep>{{"create_folders", cloud, Durability::replace}}));
}

TEST(CloudEndpoint, StateFolderThatCannotBeMadeIsReported) {
  TempDir root;
  RealFileIo io;
  test::write_text(root / "cloud", "a file where the folder belongs");
  auto id = load_installation_id(io, root.path());
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().starts_with("cloud.state_directory: ")) << id.error();
  auto path = connector_download_path(root.path(), "stock-x", "1.0.0");
  ASSERT_FALSE(path.ok());
  EXPECT_TRUE(path.error().starts_with("cloud.download_directory: ")) << path.error();
}

TEST(CloudEndpoint, DownloadPathsDifferOnlyInTheirUuid) {
  TempDir root;
  auto a = connector_download_path(root.path(), "stock-x", "1.2.0+b7");
  auto b = connector_download_path(root.path(), "stock-x", "1.2.0+b7");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->parent_path(), root / "cloud" / "downloads");
  EXPECT_TRUE(std::filesystem::is_directory(a->parent_path()));
  EXPECT_FALSE(std::filesystem::exists(*a));
  const std::string name_a = a->filename().string(), name_b = b->filename().string();
  const std::string prefix = "stock-x-1.2.0+b7-", suffix = ".quillet-connector";
  for (const std::string& name : {name_a, name_b}) {
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(suffix)) << name;
    EXPECT_EQ(name.size(), prefix.size() + 36 + suffix.size()) << name;
  }
  EXPECT_NE(name_a, name_b);
}

}  // namespace
}  // namespace quillet::cloud
