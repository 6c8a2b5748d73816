// The profile's backup, restore and upgrade take every durable step through the
// seam they are handed, in the order that keeps a crash recoverable, each with the
// grade it promises. A crash test cuts at exactly these steps.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/forwarding_file_io.h"
#include "profile/open_profile.h"
#include "profile/profile_backup.h"
#include "profile/profile_cli.h"
#include "profile/profile_restore.h"
#include "profile/profile_test_support.h"
#include "support/recording_file_io.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// A step as "op path grade", the path relative to `root`, a backup's folder name as
// <backup> and a temporary file's name as <tmp> (both carry a time, a process id or
// a random part).
std::string shown_step(const test::FileStep& step, const fs::path& root) {
  static const std::regex backup_name("[0-9]{8}T[0-9]{6}-[0-9a-f-]{36}");
  static const std::regex temp_name("[^/]*\\.tmp$");
  std::string path = step.path.empty() ? std::string() : step.path.lexically_relative(root).generic_string();
  path = std::regex_replace(path, backup_name, "<backup>");
  path = std::regex_replace(path, temp_name, "<tmp>");
  return step.op + (path.empty() ? "" : " " + path) + (step.grade == Durability::journal ? " journal" : " replace");
}

std::vector<std::string> shown_steps(const test::RecordingFileIo& io, const fs::path& root) {
  std::vector<std::string> out;
  for (const test::FileStep& step : io.steps()) out.push_back(shown_step(step, root));
  return out;
}

// A profile with a current catalog and a settings file of the given text.
void make_profile(const fs::path& profile, const std::string& settings) {
  test::make_catalog(profile);
  test::write_text(profile / "settings.json", settings);
}

// The steps of a backup of such a profile: the copies flushed one by one, the
// manifest replaced, every folder flushed deepest first, and only then the rename
// that makes the backup complete, its folder flushed after it.
std::vector<std::string> backup_steps(const std::string& profile) {
  const std::string staging = profile + "/backups/.preparing-<backup>";
  return {
      "create_folders " + staging + " journal",
      "create_folders " + staging + " journal",
      "flush_file " + staging + "/settings.json journal",
      "create_folders " + staging + "/data journal",
      "flush_file " + staging + "/data/quillet.db journal",
      "write " + staging + "/<tmp> replace",
      "flush_file " + staging + "/<tmp> replace",
      "rename " + staging + "/manifest.json replace",
      "flush_folder " + staging + " replace",
      "flush_folder " + staging + "/data journal",
      "flush_folder " + staging + " journal",
      "rename " + profile + "/backups/<backup> journal",
      "flush_folder " + profile + "/backups journal",
  };
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST(ProfileFileSteps, BackupRestoreAndUpgradeTakeTheirDurableStepsThroughTheSeam) {
  struct Case {
    const char* writer;
    // Makes what the writer works on under the root; gives what it needs to run.
    std::function<fs::path(const fs::path& root)> prepare;
    std::function<Status(FileIo& io, const fs::path& root, const fs::path& prepared)> run;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"backup_profile",
       [](const fs::path& root) {
         make_profile(root / "profile", R"({"FormatVersion":1})");
         return root / "profile";
       },
       [](FileIo& io, const fs::path&, const fs::path& profile) -> Status {
         QTRY(backup_profile(io, profile));
         return {};
       },
       backup_steps("profile")},
      {"--backup-profile",
       [](const fs::path& root) {
         make_profile(root / "profile", R"({"FormatVersion":1})");
         return root / "profile";
       },
       [](FileIo& io, const fs::path&, const fs::path& profile) -> Status {
         ProfileCliOutcome out = run_profile_cli_args(io, {"--backup-profile", profile.string()});
         if (out.exit_code != 0) return fail(out.stderr_text);
         return {};
       },
       // The profile folder, made if it is missing, is taken with its lock.
       joined({"create_folders profile journal"}, backup_steps("profile"))},
      // The marker goes first and last; every restored file is flushed under its
      // temporary name before its rename, the catalog's change is one commit, and
      // every folder is flushed before the marker is removed.
      {"restore_profile_backup",
       [](const fs::path& root) {
         make_profile(root / "profile", R"({"FormatVersion":1})");
         return backup_profile(test::real_file_io(), root / "profile").value();
       },
       [](FileIo& io, const fs::path& root, const fs::path& backup) {
         return restore_profile_backup(io, backup, root / "restored");
       },
       {
           "create_folders restored journal",
           "write restored/<tmp> replace",
           "flush_file restored/<tmp> replace",
           "rename restored/upgrade-pending.json replace",
           "flush_folder restored replace",
           "create_folders restored/data journal",
           "flush_file restored/data/<tmp> journal",
           "rename restored/data/quillet.db journal",
           "create_folders restored journal",
           "flush_file restored/<tmp> journal",
           "rename restored/settings.json journal",
           "commit journal",
           "flush_folder restored/data journal",
           "flush_folder restored journal",
           "remove restored/upgrade-pending.json journal",
           "flush_folder restored journal",
       }},
      // An older settings file: the backup, then the marker, then the upgrade's own
      // writes, and the marker's removal flushed last.
      {"open_profile with an upgrade",
       [](const fs::path& root) {
         make_profile(root / "profile", R"({"Language":"en"})");
         return root / "profile";
       },
       [](FileIo& io, const fs::path&, const fs::path& profile) -> Status {
         QTRY(open_profile(io, profile));
         return {};
       },
       joined(joined({"create_folders profile journal"}, backup_steps("profile")),
              {
                  "write profile/<tmp> replace",
                  "flush_file profile/<tmp> replace",
                  "rename profile/upgrade-pending.json replace",
                  "flush_folder profile replace",
                  "create_folders profile/data journal",
                  "write profile/<tmp> replace",
                  "flush_file profile/<tmp> replace",
                  "rename profile/settings.json replace",
                  "flush_folder profile replace",
                  "remove profile/upgrade-pending.json journal",
                  "flush_folder profile journal",
              })},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    const fs::path prepared = c.prepare(root.path());
    test::RecordingFileIo io;
    Status ran = c.run(io, root.path(), prepared);
    ASSERT_TRUE(ran) << c.writer << ": " << ran.error();
    EXPECT_EQ(shown_steps(io, root.path()), c.steps) << c.writer;
  }
}

// A step the seam refuses stops the writer with the profile's own error text, and
// nothing after it is attempted: a refused rename leaves no backup under a plain
// name, a refused marker removal keeps the restored profile refused.
TEST(ProfileFileSteps, ARefusedStepEndsTheWriterWithItsPathInTheError) {
  class Refusing final : public ForwardingFileIo {
   public:
    explicit Refusing(std::string op) : op_(std::move(op)) {}
    int rename(const fs::path& f, const fs::path& t, Durability g) override {
      if (op_ == "rename" && g == Durability::journal) return EIO;
      return ForwardingFileIo::rename(f, t, g);
    }
    int remove(const fs::path& p, Durability g) override {
      if (op_ == "remove") return EIO;
      return ForwardingFileIo::remove(p, g);
    }

   private:
    std::string op_;
  };

  test::TempDir root;
  const fs::path profile = root / "profile";
  make_profile(profile, R"({"FormatVersion":1})");
  {
    Refusing io("rename");
    auto backup = backup_profile(io, profile);
    ASSERT_FALSE(backup);
    EXPECT_TRUE(backup.error().starts_with("quillet:profileUpgrade|" + (profile / "backups").string() +
                                           "/.preparing-"))
        << backup.error();
    EXPECT_TRUE(backup.error().ends_with(": Input/output error (os error 5)")) << backup.error();
    for (const fs::path& name : test::list_dir(profile / "backups"))
      EXPECT_TRUE(name.string().starts_with(".preparing-")) << name;
  }
  const fs::path backup = backup_profile(test::real_file_io(), profile).value();
  Refusing io("remove");
  const fs::path target = root / "restored";
  Status restored = restore_profile_backup(io, backup, target);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "quillet:profileUpgrade|" + (target / "upgrade-pending.json").string() +
                                  ": Input/output error (os error 5)");
  EXPECT_TRUE(fs::exists(target / "upgrade-pending.json"));
}

}  // namespace
}  // namespace quillet
