#include "cloud/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lib/base64.h"
#include "lib/text.h"
#include "platform/test_support.h"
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
    ScopedEnv base("QUILLET_TEST_CLOUD_BASE_URL", "https://cloud.example.com/api/v1/");
    EXPECT_EQ(cloud_api_base_url(), "https://cloud.example.com/api/v1");
    EXPECT_EQ(app_update_endpoint().value_or(""),
              "https://cloud.example.com/api/v1/app/update/stable/{{target}}/{{arch}}/{{current_version}}");
  }
  ScopedEnv base("QUILLET_TEST_CLOUD_BASE_URL", "http://cloud.example.com/api/v1");
  EXPECT_EQ(cloud_api_base_url(), std::nullopt);
  EXPECT_EQ(app_update_endpoint().ok() ? "<endpoint>" : app_update_endpoint().error(), "cloud.not_configured");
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
  const std::filesystem::path file = root / "cloud" / "installation-id";
  auto first = load_installation_id(root.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(test::read_text(file), *first);  // no line end
  EXPECT_EQ(*first, ascii_lower(*first));
  EXPECT_EQ(load_installation_id(root.path()).value_or(""), *first);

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
    auto id = load_installation_id(root.path());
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

TEST(CloudEndpoint, StateFolderThatCannotBeMadeIsReported) {
  TempDir root;
  test::write_text(root / "cloud", "a file where the folder belongs");
  auto id = load_installation_id(root.path());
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
