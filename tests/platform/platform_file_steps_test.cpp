// The platform's writers of the program's own files take their durable steps
// through the seam they are handed, in order and with their grade.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/data_protection.h"
#include "platform/installer.h"
#include "platform/test_support.h"
#include "support/recording_file_io.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// "op path grade", the path relative to `root` and a temporary file's name as <tmp>.
std::vector<std::string> platform_steps(const test::RecordingFileIo& io, const fs::path& root) {
  static const std::regex temp_name("[^/]*\\.tmp$");
  std::vector<std::string> out;
  for (const test::FileStep& step : io.steps())
    out.push_back(step.op + " " + std::regex_replace(step.path.lexically_relative(root).generic_string(), temp_name, "<tmp>") +
                  (step.grade == Durability::journal ? " journal" : " replace"));
  return out;
}

TEST(PlatformFileSteps, KeyFileAndInstallerRecordGoThroughTheSeam) {
  struct Case {
    const char* writer;
    std::function<void(FileIo& io, const fs::path& root)> run;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      // Made on the first protect: flushed under a private name, linked in without
      // replacing a key another process made, its folder flushed.
      {"data-protection key",
       [](FileIo& io, const fs::path& root) {
         auto key = data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", root.string()}}));
         EXPECT_TRUE(protect_data(io, key.value(), "payload", "quillet-test-entropy-28chars"));
       },
       {"create_folders quillet replace", "flush_file quillet/<tmp> replace",
        "rename_no_replace quillet/data-protection.key replace", "flush_folder quillet replace"}},
      // A recording launcher whose folder is missing: its write is tried through the
      // seam and its temporary file removed (success would end the process).
      {"installer record",
       [](FileIo& io, const fs::path& root) {
         const ProgramEnvironment environment =
             test::environment_of({{"QUILLET_TEST_INSTALLER_RECORD", (root / "missing" / "installer.exe").string()}});
         EXPECT_FALSE(launch_update_installer(io, environment, "package"));
       },
       {"write missing/<tmp> replace", "remove missing/<tmp> replace"}},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    test::RecordingFileIo io;
    c.run(io, root.path());
    EXPECT_EQ(platform_steps(io, root.path()), c.steps) << c.writer;
  }
}

TEST(PlatformFileSteps, AnExistingKeyTakesNoStep) {
  test::TempDir root;
  const fs::path key = data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", root.path().string()}})).value();
  RealFileIo real;
  ASSERT_TRUE(protect_data(real, key, "first", "quillet-test-entropy-28chars"));
  test::RecordingFileIo io;
  ASSERT_TRUE(protect_data(io, key, "second", "quillet-test-entropy-28chars"));
  EXPECT_EQ(io.steps(), std::vector<test::FileStep>{});
}

}  // namespace
}  // namespace quillet::platform
