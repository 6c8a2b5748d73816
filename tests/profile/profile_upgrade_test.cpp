/*
 * Tests the two functions that decide how a profile folder is met at start-up:
 * read_settings_format_version, which judges settings text alone, and check_profile_upgrade, which
 * judges a whole folder. The folder tests build a temporary profile and read a three-way answer:
 * false when nothing is to be done, true when an upgrade is needed, and an error when the folder
 * must be refused. The flag passed last is the strict mode, which also looks into the sidecars of
 * a current catalog.
 */
#include "profile/profile_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/db_test_support.h"
#include "lib/errors.h"
#include "platform/test_support.h"
#include "profile/profile_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The number must be written as a whole number: 1.0 is refused although it equals 1. A missing
// field counts as version 0, while an explicit null is an error. Version 1 is the highest
// accepted, so 2 already gives profileNewer.
TEST(SettingsFormatVersion, ReadsTheVersionOrRefuses) {
  struct Case {
    std::string text;
    std::string expected;  // the version as text, or the error
  } cases[] = {
      {"{}", "0"},
      {R"({"FormatVersion":0})", "0"},
      {R"({"Language":"en","FormatVersion":1})", "1"},
      {R"({"FormatVersion":2})", "quillet:profileNewer"},
      {R"({"FormatVersion":99})", "quillet:profileNewer"},
      {R"({"FormatVersion":1.5})", "quillet:profileUpgrade|Invalid settings FormatVersion"},
      {R"({"FormatVersion":1.0})", "quillet:profileUpgrade|Invalid settings FormatVersion"},
      {R"({"FormatVersion":"1"})", "quillet:profileUpgrade|Invalid settings FormatVersion"},
      {R"({"FormatVersion":-1})", "quillet:profileUpgrade|Invalid settings FormatVersion"},
      {R"({"FormatVersion":null})", "quillet:profileUpgrade|Invalid settings FormatVersion"},
      {"[1,2]", "quillet:profileUpgrade|Settings must be an object"},
  };
  for (const Case& c : cases) {
    auto v = read_settings_format_version(c.text);
    EXPECT_EQ(v ? std::to_string(*v) : v.error(), c.expected) << c.text;
  }
}

TEST(SettingsFormatVersion, TextThatIsNotJsonIsAnUpgradeError) {
  // A byte order mark before valid JSON is refused like plain prose, and empty text is not taken
  // for an empty object. The detail is only checked to be present, so its wording stays free.
  for (std::string text : {std::string("not json"), std::string("\xEF\xBB\xBF{}"), std::string("")}) {
    auto v = read_settings_format_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(coded_error_code(v.error()), "profileUpgrade");
    EXPECT_NE(coded_error_detail(v.error()), "");
  }
}

TEST(CheckProfileUpgrade, EmptyFolderNeedsAnUpgradeAndIsLeftAsItWas) {
  test::TempDir tmp;
  auto r = check_profile_upgrade(tmp.path(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(test::list_dir(tmp.path()).empty());
}

TEST(CheckProfileUpgrade, CurrentCatalogWithOrWithoutSettingsNeedsNothing) {
  test::TempDir tmp;
  test::make_catalog(tmp.path());
  // Without a settings file the catalog alone decides, in both modes.
  for (bool strict : {false, true}) {
    auto r = check_profile_upgrade(tmp.path(), strict);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  test::write_text(tmp / "settings.json", R"({"FormatVersion":1})");
  EXPECT_FALSE(*check_profile_upgrade(tmp.path(), false));
  // A settings file that lacks FormatVersion reads as version 0, so it needs an upgrade, unlike a
  // file that is absent.
  test::write_text(tmp / "settings.json", R"({"Language":"en"})");
  EXPECT_TRUE(*check_profile_upgrade(tmp.path(), false));
}

TEST(CheckProfileUpgrade, OlderCatalogNeedsAnUpgradeAndNewerOneIsRefused) {
  test::TempDir older, newer;
  test::make_catalog(older.path(), 3);
  EXPECT_TRUE(*check_profile_upgrade(older.path(), false));

  test::make_catalog(newer.path());
  {
    // The block closes this connection before the check runs. Just the number moves, from 6 to 7;
    // the tables stay those of version 6.
    auto conn = test::open_catalog_file(newer.path());
    ASSERT_TRUE(conn.exec("PRAGMA user_version=7"));
  }
  auto r = check_profile_upgrade(newer.path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileNewer");
}

// Another connection that holds the catalog for a moment (one closing and folding its
// log back in, say) delays the start-up check; it does not fail it.
TEST(CheckProfileUpgrade, WaitsOutABriefLockOnTheCatalog) {
  test::TempDir tmp;
  test::make_catalog(tmp.path());
  auto holder = test::open_catalog_file(tmp.path());
  // In this mode SQLite keeps its file lock after COMMIT, until the connection closes, so the
  // holder shuts others out without an open transaction.
  ASSERT_TRUE(holder.exec("PRAGMA locking_mode=EXCLUSIVE"));
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(holder.exec("COMMIT"));
  // Held: a reader is shut out now.
  auto refused = db::Connection::open(test::catalog_of(tmp.path()));
  ASSERT_TRUE(refused);
  // Opening succeeds under the lock; it is the first read that fails.
  EXPECT_FALSE(refused->query_int64("SELECT count(*) FROM sqlite_master"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.close();
  });
  auto r = check_profile_upgrade(tmp.path(), false);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable would end the whole test program.
  release.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST(CheckProfileUpgrade, MarkerRefusesEvenACurrentProfile) {
  test::TempDir tmp;
  test::make_catalog(tmp.path());
  test::write_text(tmp / "upgrade-pending.json", "{}");
  auto r = check_profile_upgrade(tmp.path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileUpgrade|An interrupted upgrade requires verified backup recovery: " +
                           (tmp / "upgrade-pending.json").string());
}

TEST(CheckProfileUpgrade, NewerSettingsFileIsRefused) {
  test::TempDir tmp;
  // There is no catalog here, so a newer settings file outweighs the "needs an upgrade" that an
  // empty folder gives.
  test::write_text(tmp / "settings.json", R"({"FormatVersion":2})");
  auto r = check_profile_upgrade(tmp.path(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileNewer");
}

TEST(CheckProfileUpgrade, SidecarsOfANewerProgramAreFoundInStrictMode) {
  test::TempDir tmp;
  test::make_catalog(tmp.path());
  // The sidecar is found from the asset's stored path: photos/a.jpg leads to photos/a.quillet.
  fs::path photo = tmp / "photos" / "a.jpg";
  test::write_text(photo, "jpeg");
  test::write_text(tmp / "photos" / "a.quillet", R"({"version":2})");
  {
    auto conn = test::open_catalog_file(tmp.path());
    db::testing::add_asset(conn, "a", {.path = photo.string()});
  }
  // A current catalog is not searched for sidecars on a normal start...
  EXPECT_FALSE(*check_profile_upgrade(tmp.path(), false));
  // ...but the strict check reads every asset's sidecar.
  auto r = check_profile_upgrade(tmp.path(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileNewer|" + (tmp / "photos" / "a.quillet").string());

  // Version 1 or text that is not JSON passes.
  for (std::string text : {R"({"version":1})", "garbage", R"({"version":"3"})"}) {
    // A version given as text, here "3", is not read as a newer number.
    test::write_text(tmp / "photos" / "a.quillet", text);
    auto ok = check_profile_upgrade(tmp.path(), true);
    ASSERT_TRUE(ok) << text << ": " << ok.error();
  }
}

}  // namespace
}  // namespace quillet
