/*
 * Checks how the profile folder is chosen from an environment record, and where the files of a
 * profile lie beneath it. QUILLET_DATA_DIR decides alone when it is set, even if its value is bad;
 * otherwise XDG_DATA_HOME is tried, then HOME. The tests pass their own records, so the variables
 * of the running process play no part.
 */
#include "profile/data_root.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::environment_of;

constexpr const char* kAbsoluteError = "quillet:localAppData|QUILLET_DATA_DIR must be absolute";

class DataRootTest : public ::testing::Test {};

TEST_F(DataRootTest, ExplicitFolderIsUsedExactlyAsSet) {
  // No "Quillet" is appended and nothing is normalised; the folder need not exist.
  for (std::string value : {"/profiles/a", "/profiles/a/", "/profiles/./a/../b", "//x"}) {
    auto root = resolve_data_root(environment_of({{"QUILLET_DATA_DIR", value}, {"HOME", "/home/u"}}));
    ASSERT_TRUE(root.ok()) << root.error();
    // Compares the raw text, because path equality works element by element and can overlook
    // repeated slashes.
    EXPECT_EQ(root->native(), value);
    // Resolving only computes a path; it must not create the folder.
    EXPECT_FALSE(fs::exists(*root));
  }
}

TEST_F(DataRootTest, RelativeOrEmptyExplicitFolderFailsEveryTime) {
  // An empty value counts as set and is refused. A leading space makes a path relative, a tilde is
  // not expanded, and a drive letter is not absolute here.
  for (std::string value : {"profiles/a", "", " /abs", "~/x", "C:\\Profiles\\A"}) {
    // A usable user data folder does not rescue a bad explicit one.
    const ProgramEnvironment bad = environment_of({{"QUILLET_DATA_DIR", value}, {"HOME", "/home/u"}});
    // Asked twice with the same record, to show that a second call does not slip past the check.
    for (int i = 0; i < 2; ++i) {
      auto root = resolve_data_root(bad);
      ASSERT_FALSE(root.ok()) << value;
      EXPECT_EQ(root.error(), kAbsoluteError);
    }
    // The failure was not stored: a valid value now wins.
    EXPECT_EQ(resolve_data_root(environment_of({{"QUILLET_DATA_DIR", "/ok"}})).value(), fs::path("/ok"));
  }
}

TEST_F(DataRootTest, UserDataFolderFallbacks) {
  struct Case {
    // nullopt leaves the variable out of the record, while an empty string sets it to nothing.
    std::optional<std::string> xdg, home;
    std::optional<std::string> want;  // nullopt: the code-only error
  };
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME, unlike a bad
  // QUILLET_DATA_DIR. HOME must itself be absolute: "rel" with "rel-home" leaves nothing to use.
  for (const Case& c : std::vector<Case>{
           {"/xdg", "/home/u", "/xdg/Quillet"},
           {"relative/xdg", "/home/u", "/home/u/.local/share/Quillet"},
           {"", "/home/u", "/home/u/.local/share/Quillet"},
           {std::nullopt, "/home/u", "/home/u/.local/share/Quillet"},
           {std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, "", std::nullopt},
           {"rel", "rel-home", std::nullopt},
       }) {
    auto root = resolve_data_root(environment_of({{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}}));
    if (c.want) {
      ASSERT_TRUE(root.ok()) << root.error();
      EXPECT_EQ(*root, fs::path(*c.want));
    } else {
      ASSERT_FALSE(root.ok());
      // This error has no bar and no detail, unlike the one for a bad explicit folder.
      EXPECT_EQ(root.error(), "quillet:localAppData");
    }
  }
}

TEST_F(DataRootTest, LayoutPaths) {
  const ProfileLayout layout(fs::path("/root"));
  using Fn = fs::path (ProfileLayout::*)() const;
  // Pointers to member functions let one loop check the path methods that take no argument.
  struct Case { Fn fn; const char* rel; };
  for (const Case& c : std::vector<Case>{
           {&ProfileLayout::catalog_path, "data/quillet.db"},
           {&ProfileLayout::delete_recovery_dir, "data/delete-recovery"},
           {&ProfileLayout::relocation_recovery_dir, "data/relocation-recovery"},
           {&ProfileLayout::compound_recovery_dir, "data/compound-recovery"},
           {&ProfileLayout::thumbnails_dir, "cache/thumbnails"},
           {&ProfileLayout::automation_inputs_dir, "cache/automation-inputs"},
           {&ProfileLayout::automation_proxies_dir, "cache/automation-proxies"},
           {&ProfileLayout::destination_jobs_dir, "destination/jobs"},
           {&ProfileLayout::automation_runtime_dir, "automation/runtime"},
           {&ProfileLayout::automation_secrets_dir, "automation/secrets"},
           {&ProfileLayout::automation_profiles_dir, "automation/profiles"},
           {&ProfileLayout::connectors_dir, "automation/connectors"},
           {&ProfileLayout::browser_runs_dir, "automation/browser-runs"},
           {&ProfileLayout::profile_trash_dir, "automation/profile-trash"},
       }) {
    EXPECT_EQ((layout.*c.fn)().native(), std::string("/root/") + c.rel);
  }
  // The size becomes a folder and the key a file name, so one asset can have thumbnails in several
  // sizes.
  EXPECT_EQ(layout.thumbnail_file_path("a1b2", 256).native(), "/root/cache/thumbnails/256/a1b2.jpg");
  // The largest 32-bit unsigned size must be written in full, not wrapped to a negative number.
  EXPECT_EQ(layout.thumbnail_file_path("k", 4294967295u).native(), "/root/cache/thumbnails/4294967295/k.jpg");
}

}  // namespace
}  // namespace quillet
