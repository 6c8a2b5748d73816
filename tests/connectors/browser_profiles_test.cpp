/*
 * Checks where browser profile folders lie and how they are reset, deleted and moved to the trash.
 * Most cases build a small tree in a temporary folder, call one operation and compare the names
 * that remain. A reset moves folders into a batch under the profile's trash folder, which is
 * expected to be empty afterwards. The last case records the file steps to pin down their order
 * when a move fails.
 */
#include "connectors/browser_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/file_io.h"
#include "profile/data_root.h"
#include "support/recording_file_io.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;
using quillet::test::error_of;
using quillet::test::read_text;
using quillet::test::TempDir;
using quillet::test::write_text;
using Strings = std::vector<std::string>;

// Both are lower-case UUIDs, the only spelling the account functions take here. A sorts before B,
// as the expected listings need.
constexpr const char* kAccountA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kAccountB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Sorted, because directory order is unspecified. A folder that does not exist gives an empty
// list, so an empty result does not prove that the folder is there.
Strings names(const fs::path& folder) {
  Strings out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BrowserProfiles, FolderNamesFromAcceptableIdsOnly) {
  const ProfileLayout profile("/data");
  EXPECT_EQ(*automation_profile_dir(profile, "gemini-web"), fs::path("/data/automation/profiles/gemini-web"));
  EXPECT_EQ(*account_profile_dir(profile, "gemini-web", kAccountA),
            fs::path("/data/automation/profiles/gemini-web") / kAccountA);
  for (const char* bad : {"", "Gemini", "a_b", "a.b", "a/b", ".."})
    EXPECT_EQ(error_of(automation_profile_dir(profile, bad)), "quillet:automationJobNotRunnable") << bad;
  // The same UUID as account A in upper case is refused, not folded to lower case.
  EXPECT_EQ(error_of(account_profile_dir(profile, "gemini-web", "0F8FAD5B-D9CB-469F-A165-70867728950E")),
            "quillet:destinationAccountNotFound");
  // With both ids bad the account's error is the one answered; the connector's shows only once the
  // account id is good.
  EXPECT_EQ(error_of(account_profile_dir(profile, "Bad", "../x")), "quillet:destinationAccountNotFound");
  EXPECT_EQ(error_of(account_profile_dir(profile, "Bad", kAccountA)), "quillet:automationJobNotRunnable");
}

TEST(BrowserProfiles, ConnectorResetKeepsAccountFolders) {
  TempDir dir;
  RealFileIo io;
  const ProfileLayout profile(dir.path());
  const fs::path folder = profile.automation_profiles_dir() / "stock";
  write_text(folder / "Cookies", "c");
  write_text(folder / "Default/Preferences", "p");
  write_text(folder / kAccountA / "Cookies", "a");
  write_text(folder / kAccountB / "Cookies", "b");
  // The reset keeps this folder too, although account_profile_dir refuses its spelling. It sorts
  // first below because 'F' comes before 'f'.
  write_text(folder / "0F8FAD5B-D9CB-469F-A165-70867728950E" / "x", "upper-case UUID");
  // A link named like an account is moved as a link; its target stays.
  write_text(dir / "elsewhere/keep", "keep");
  fs::create_directory_symlink(dir / "elsewhere", folder / "7c9e6679-7425-40de-944b-e07fc1f90000");
  // The link's target does not exist, so a check that follows links would miss it; it must be
  // moved all the same.
  fs::create_symlink("SingletonLockTarget", folder / "SingletonLock");
  // A batch a failed deletion left behind goes at the next reset.
  write_text(profile.profile_trash_dir() / "old-batch/0/x", "left");

  ASSERT_TRUE(reset_connector_profile(io, profile, "stock"));
  // The connector's own files and both links are gone, and only real folders with a UUID name are
  // left.
  EXPECT_EQ(names(folder), (Strings{"0F8FAD5B-D9CB-469F-A165-70867728950E", kAccountA, kAccountB}));
  EXPECT_EQ(read_text(folder / kAccountA / "Cookies"), "a");
  EXPECT_EQ(read_text(dir / "elsewhere/keep"), "keep");
  EXPECT_TRUE(names(profile.profile_trash_dir()).empty());

  // A connector that never ran: nothing to do, nothing made.
  ASSERT_TRUE(reset_connector_profile(io, profile, "never-ran"));
  EXPECT_FALSE(fs::exists(profile.automation_profiles_dir() / "never-ran"));
  EXPECT_EQ(error_of(reset_connector_profile(io, profile, "Never")), "quillet:automationJobNotRunnable");
}

TEST(BrowserProfiles, AccountResetAndDeletionReachEveryConnector) {
  TempDir dir;
  RealFileIo io;
  const ProfileLayout profile(dir.path());
  const fs::path root = profile.automation_profiles_dir();
  for (const char* connector : {"stock-a", "stock-b"}) {
    write_text(root / connector / kAccountA / "Cookies", "a");
    write_text(root / connector / kAccountB / "Cookies", "b");
  }
  ASSERT_TRUE(reset_account_profile(io, profile, kAccountA));
  EXPECT_EQ(names(root / "stock-a"), Strings{kAccountB});
  EXPECT_EQ(names(root / "stock-b"), Strings{kAccountB});
  // An account without a folder under any connector is a success, not an error.
  ASSERT_TRUE(reset_account_profile(io, profile, "1b4e28ba-2fa1-41d2-883f-0016d3cca427"));

  ASSERT_TRUE(delete_account_profiles(profile, kAccountB));
  EXPECT_TRUE(names(root / "stock-a").empty());
  EXPECT_TRUE(names(root / "stock-b").empty());
  // A malformed id is an error, unlike a well-formed one that matches nothing.
  EXPECT_EQ(error_of(reset_account_profile(io, profile, "A")), "quillet:destinationAccountNotFound");
  EXPECT_EQ(error_of(delete_account_profiles(profile, "")), "quillet:destinationAccountNotFound");
}

// The second of three paths cannot be moved: the first is gone, the rest stay.
TEST(BrowserProfiles, MoveStopsAtTheFirstFailure) {
  TempDir dir;
  test::RecordingFileIo io;
  const ProfileLayout profile(dir.path());
  write_text(dir / "one/x", "1");
  write_text(dir / "three/x", "3");
  // The paths are taken in the order given, so the missing one in the middle separates what was
  // done from what was never tried.
  const Status st = move_profiles_to_trash(io, profile, {dir / "one", dir / "missing", dir / "three"});
  EXPECT_EQ(error_of(st), "quillet:browserProfileResetFailed|No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "one"));
  EXPECT_EQ(read_text(dir / "three/x"), "3");
  // The batch holding "one" is cleared even though the call failed: the move is not undone.
  EXPECT_TRUE(names(profile.profile_trash_dir()).empty());
  // The batch folder and both moves into it were steps of the seam handed in.
  const std::vector<test::FileStep> steps = io.steps();
  // Guards the indexing below. The failed rename is recorded as well, and a fourth step would mean
  // that "three" had been tried.
  ASSERT_EQ(steps.size(), 3u);
  // The batch's name is taken from the first step, and only its parent is fixed. Inside it the
  // paths are numbered by position: "one" goes to 0, "missing" to 1.
  const fs::path batch = steps[0].path;
  EXPECT_EQ(batch.parent_path(), profile.profile_trash_dir());
  EXPECT_EQ(steps, (std::vector<test::FileStep>{{"create_folders", batch, Durability::replace},
                                                {"rename", batch / "0", Durability::replace},
                                                {"rename", batch / "1", Durability::replace}}));
}

}  // namespace
}  // namespace quillet::connectors
