/*
 * Runs the profile commands through run_profile_cli_args and checks the outcome: whether the
 * arguments were handled, the exit code and the text meant for each stream. A command that
 * succeeds gives one line of JSON on stdout, and one that fails gives exit code 1 and a JSON
 * object on stderr. The round-trip test chains the commands, reading the backup path from the
 * output of one and passing it to the next.
 */
#include "profile/profile_cli.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "platform/test_support.h"
#include "profile/profile_lock.h"
#include "profile/profile_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::write_text;

ProfileCliOutcome run(std::vector<std::string> args) { return run_profile_cli_args(test::real_file_io(), args); }

// Holds failures to one strict form: nothing on stdout, and on stderr an object whose single
// member is error, ended by a newline. An ASSERT that fails in here leaves this helper only, and
// the calling test goes on.
void expect_error(const ProfileCliOutcome& out, const std::string& message) {
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_text, "");
  auto v = json::parse_json_value(out.stderr_text);
  ASSERT_TRUE(v) << out.stderr_text;
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->as_object().size(), 1u);
  EXPECT_EQ(v->find("error")->as_string(), message);
  EXPECT_EQ(out.stderr_text.back(), '\n');
}

// A command counts only as the first argument, in exact lower case and with its path as a separate
// argument. Anything else is left unhandled, without output.
TEST(ProfileCli, OtherCommandLinesAreNotHandled) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {},
           {"--Check-Profile", "/x"},
           {"--check-profile=/x"},
           {"--version"},
           {"/tmp", "--check-profile", "/x"},
       }) {
    auto out = run(args);
    EXPECT_FALSE(out.handled);
    EXPECT_EQ(out.stdout_text + out.stderr_text, "");
  }
}

TEST(ProfileCli, ArgumentCountsAndRelativePathsAreRefused) {
  expect_error(run({"--check-profile"}), "--check-profile requires 1 absolute path argument(s)");
  EXPECT_EQ(run({"--check-profile"}).stderr_text,
            "{\"error\":\"--check-profile requires 1 absolute path argument(s)\"}\n");
  expect_error(run({"--backup-profile", "/a", "/b"}), "--backup-profile requires 1 absolute path argument(s)");
  expect_error(run({"--restore-profile-backup", "/a"}),
               "--restore-profile-backup requires 2 absolute path argument(s)");
  expect_error(run({"--restore-profile-backup", "/a", "/b", "/c"}),
               "--restore-profile-backup requires 2 absolute path argument(s)");
  expect_error(run({"--upgrade-profile", "relative/profile"}), "Use an absolute profile path");
  // An empty path is still an argument, so the count is right and it is refused for not being
  // absolute.
  expect_error(run({"--upgrade-profile", ""}), "Use an absolute profile path");
  expect_error(run({"--restore-profile-backup", "/abs", "rel"}), "Use an absolute profile path");
  // The refused upgrade must not have created the folder relative to the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(ProfileCli, CheckReportsWithoutLeavingALockFile) {
  test::TempDir tmp;
  // An empty folder needs an upgrade. Once make_catalog has run below, the same command answers
  // false.
  auto out = run({"--check-profile", tmp.path().string()});
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "{\"upgradeRequired\":true}\n");
  EXPECT_EQ(out.stderr_text, "");
  // Checking an empty folder must leave it empty, without even a lock file.
  EXPECT_TRUE(test::list_dir(tmp.path()).empty());

  test::make_catalog(tmp.path());
  EXPECT_EQ(run({"--check-profile", tmp.path().string()}).stdout_text, "{\"upgradeRequired\":false}\n");
  EXPECT_FALSE(fs::exists(tmp / ".profile.lock"));

  write_text(tmp / "settings.json", R"({"FormatVersion":2})");
  expect_error(run({"--check-profile", tmp.path().string()}), "quillet:profileNewer");
}

TEST(ProfileCli, UpgradeBackupAndRestoreRoundTrip) {
  test::TempDir tmp;
  fs::path profile = tmp / "profile";
  // The catalog is made with 3 and the settings carry no FormatVersion. After the upgrade the
  // command reports 6 and 1.
  test::make_catalog(profile, 3);
  write_text(profile / "settings.json", R"({"Language":"uk"})");

  auto up = run({"--upgrade-profile", profile.string()});
  EXPECT_EQ(up.exit_code, 0) << up.stderr_text;
  EXPECT_EQ(up.stdout_text, "{\"databaseVersion\":6,\"settingsVersion\":1}\n");
  // Upgrading a profile that is already up to date succeeds and gives the same output.
  EXPECT_EQ(run({"--upgrade-profile", profile.string()}).stdout_text,
            "{\"databaseVersion\":6,\"settingsVersion\":1}\n");

  auto backed = run({"--backup-profile", profile.string()});
  ASSERT_EQ(backed.exit_code, 0) << backed.stderr_text;
  auto v = json::parse_json_value(backed.stdout_text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object().size(), 1u);
  fs::path backup = v->find("backup")->as_string();
  EXPECT_TRUE(fs::exists(backup / "manifest.json"));

  // The quotes in the folder name check the escaping: each must appear as \" in the JSON, or the
  // output could not be parsed.
  fs::path target = tmp / "restored \"target\"";
  auto restored = run({"--restore-profile-backup", backup.string(), target.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
  EXPECT_EQ(restored.stdout_text, "{\"restoredProfile\":\"" + tmp.path().string() +
                                      "/restored \\\"target\\\"\",\"deliveriesRequireInspection\":true}\n");
  EXPECT_TRUE(fs::exists(target / "settings.json"));

  // The same target again: one error object, exit 1.
  expect_error(run({"--restore-profile-backup", backup.string(), target.string()}),
               "quillet:profileUpgrade|Recovery target must be empty");
}

// This profile has no catalog, and yet deliveriesRequireInspection is true, just as in the round
// trip with one.
TEST(ProfileCli, RestoreOfABackupWithoutCatalogStillReportsInspection) {
  test::TempDir tmp;
  fs::path profile = tmp / "profile";
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  auto backed = run({"--backup-profile", profile.string()});
  ASSERT_EQ(backed.exit_code, 0) << backed.stderr_text;
  fs::path backup = json::parse_json_value(backed.stdout_text)->find("backup")->as_string();
  fs::path target = tmp / "target";
  auto restored = run({"--restore-profile-backup", backup.string(), target.string()});
  EXPECT_EQ(restored.stdout_text,
            "{\"restoredProfile\":\"" + target.string() + "\",\"deliveriesRequireInspection\":true}\n");
}

TEST(ProfileCli, BackupOfAnOpenProfileIsRefused) {
  test::TempDir tmp;
  // Keeps the profile locked for the whole test, as the lock lives until the end of the scope. It
  // is held in this same process, so the refusal does not depend on a second one.
  auto lock = lock_profile(test::real_file_io(), tmp.path());
  ASSERT_TRUE(lock);
  auto out = run({"--backup-profile", tmp.path().string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_text.find("quillet:profileInUse|"), std::string::npos) << out.stderr_text;
  // The refusal comes before anything is written, so not even the backups folder appears.
  EXPECT_FALSE(fs::exists(tmp / "backups"));
  // The expected text is taken from the backup's error, so both commands must give the same
  // message, including the detail after the bar.
  expect_error(run({"--upgrade-profile", tmp.path().string()}),
               json::parse_json_value(out.stderr_text)->find("error")->as_string());
}

}  // namespace
}  // namespace quillet
