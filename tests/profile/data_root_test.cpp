#include "profile/data_root.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr const char* kAbsoluteError = "quillet:localAppData|QUILLET_DATA_DIR must be absolute";

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_data_root_for_tests(); }
  void TearDown() override { reset_data_root_for_tests(); }
};

TEST_F(DataRootTest, ExplicitFolderIsUsedExactlyAsSet) {
  // No "Quillet" is appended and nothing is normalised; the folder need not exist.
  for (std::string value : {"/profiles/a", "/profiles/a/", "/profiles/./a/../b", "//x"}) {
    reset_data_root_for_tests();
    ScopedEnv env("QUILLET_DATA_DIR", value);
    auto root = data_root_dir();
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(root->native(), value);
    EXPECT_FALSE(fs::exists(*root));
  }
}

TEST_F(DataRootTest, RelativeOrEmptyExplicitFolderFailsEveryTime) {
  for (std::string value : {"profiles/a", "", " /abs", "~/x", "C:\\Profiles\\A"}) {
    ScopedEnv env("QUILLET_DATA_DIR", value);
    for (int i = 0; i < 2; ++i) {
      auto root = data_root_dir();
      ASSERT_FALSE(root.ok()) << value;
      EXPECT_EQ(root.error(), kAbsoluteError);
    }
    // The failure was not stored: a valid value now wins.
    ScopedEnv fixed("QUILLET_DATA_DIR", "/ok");
    EXPECT_EQ(data_root_dir().value(), fs::path("/ok"));
    reset_data_root_for_tests();
  }
}

TEST_F(DataRootTest, UserDataFolderFallbacks) {
  ScopedEnv no_dir("QUILLET_DATA_DIR", std::nullopt);
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // nullopt: the code-only error
  };
  for (const Case& c : std::vector<Case>{
           {"/xdg", "/home/u", "/xdg/Quillet"},
           {"relative/xdg", "/home/u", "/home/u/.local/share/Quillet"},
           {"", "/home/u", "/home/u/.local/share/Quillet"},
           {std::nullopt, "/home/u", "/home/u/.local/share/Quillet"},
           {std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, "", std::nullopt},
           {"rel", "rel-home", std::nullopt},
       }) {
    reset_data_root_for_tests();
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto root = data_root_dir();
    if (c.want) {
      ASSERT_TRUE(root.ok()) << root.error();
      EXPECT_EQ(*root, fs::path(*c.want));
    } else {
      ASSERT_FALSE(root.ok());
      EXPECT_EQ(root.error(), "quillet:localAppData");
    }
  }
}

TEST_F(DataRootTest, FirstSuccessIsKeptForTheProcess) {
  {
    ScopedEnv env("QUILLET_DATA_DIR", "/first");
    EXPECT_EQ(data_root_dir().value(), fs::path("/first"));
  }
  ScopedEnv changed("QUILLET_DATA_DIR", "relative");
  EXPECT_EQ(data_root_dir().value(), fs::path("/first"));
  EXPECT_EQ(catalog_path().value(), fs::path("/first/data/quillet.db"));
}

TEST_F(DataRootTest, ConcurrentFirstCallsAgree) {
  ScopedEnv env("QUILLET_DATA_DIR", "/concurrent");
  std::vector<fs::path> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = data_root_dir().value(); });
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p, fs::path("/concurrent"));
}

TEST_F(DataRootTest, LayoutPaths) {
  ScopedEnv env("QUILLET_DATA_DIR", "/root");
  using Fn = Result<fs::path> (*)();
  struct Case { Fn fn; const char* rel; };
  for (const Case& c : std::vector<Case>{
           {catalog_path, "data/quillet.db"},
           {delete_recovery_dir, "data/delete-recovery"},
           {relocation_recovery_dir, "data/relocation-recovery"},
           {compound_recovery_dir, "data/compound-recovery"},
           {thumbnails_dir, "cache/thumbnails"},
           {automation_inputs_dir, "cache/automation-inputs"},
           {automation_proxies_dir, "cache/automation-proxies"},
           {destination_jobs_dir, "destination/jobs"},
           {automation_runtime_dir, "automation/runtime"},
           {automation_secrets_dir, "automation/secrets"},
           {automation_profiles_dir, "automation/profiles"},
           {connectors_dir, "automation/connectors"},
           {browser_runs_dir, "automation/browser-runs"},
           {profile_trash_dir, "automation/profile-trash"},
       }) {
    auto p = c.fn();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->native(), std::string("/root/") + c.rel);
  }
  EXPECT_EQ(thumbnail_file_path("a1b2", 256).value().native(), "/root/cache/thumbnails/256/a1b2.jpg");
  EXPECT_EQ(thumbnail_file_path("k", 4294967295u).value().native(),
            "/root/cache/thumbnails/4294967295/k.jpg");
}

TEST_F(DataRootTest, PathFunctionsPassTheRootErrorOnAndCreateNothing) {
  ScopedEnv bad("QUILLET_DATA_DIR", "relative");
  EXPECT_EQ(catalog_path().error(), kAbsoluteError);
  EXPECT_EQ(connectors_dir().error(), kAbsoluteError);
  EXPECT_EQ(thumbnail_file_path("a", 128).error(), kAbsoluteError);

  test::TempDir tmp;
  ScopedEnv good("QUILLET_DATA_DIR", tmp.path().string());
  ASSERT_TRUE(thumbnail_file_path("a", 128).ok());
  ASSERT_TRUE(delete_recovery_dir().ok());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace quillet
