// The installer hand-off in the real program: a started installer ends the process
// with exit code 0 and no reply, so the program runs as a child of the test,
// driven over its standard streams like the front end drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/updater/minisign_key.h"
#include "cloud/updater/release_shelf.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet::cloud {
namespace {

using namespace std::chrono_literals;

TEST(AppUpdateHandOff, TheRecordingLauncherGetsTheExactPackageAndTheProgramEnds) {
  test::FakeCloud cloud;
  test::MinisignKey key;
  test::ReleaseShelf shelf(cloud);
  test::TempDir dir;
  std::string package(300'000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7919 % 256);
  shelf.answer(200, test::ReleaseShelf::description("0.20.1", key.sign(package)));
  shelf.package(package, 32'000, 20ms);
  const std::filesystem::path record = dir.path() / "installer.exe";

  std::map<std::string, std::string> env = cloud.variables();
  env.insert({{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
              {"QUILLET_TEST_UPDATER_PUBLIC_KEY", key.public_key_base64()},
              {"QUILLET_TEST_INSTALLER_RECORD", record.string()}});
  testing::Child q(QUILLET_BINARY, {}, env);
  ASSERT_TRUE(q.started());
  ASSERT_NE(q.call(1, "get_cloud_status").find(R"("appUpdateInstallSupported":true)"), std::string::npos);
  q.send(R"({"id":2,"cmd":"install_app_update","args":{"expectedVersion":"0.20.1"}})");
  std::vector<json::Value> progress;
  std::vector<std::string> others;
  const std::string reply = q.reply_to(2, [&](const std::string& line) {
    auto v = json::parse_json_value(line);
    if (v && v->find("event") && v->find("event")->as_string() == "app-update-progress")
      progress.push_back(*v->find("payload"));
    else
      others.push_back(line);
  });
  EXPECT_EQ(reply, "");
  EXPECT_EQ(q.wait(30s), 0);
  EXPECT_EQ(others, std::vector<std::string>{});

  ASSERT_GE(progress.size(), 3u);
  std::vector<std::string> phases;
  for (const auto& p : progress) {
    EXPECT_EQ(p.find("version")->as_string(), "0.20.1");
    phases.push_back(p.find("phase")->as_string());
  }
  std::vector<std::string> expected(progress.size() - 2, "downloading");
  expected.push_back("verifying");
  expected.push_back("installing");
  EXPECT_EQ(phases, expected);
  const json::Value& last_download = progress[progress.size() - 3];
  EXPECT_EQ(last_download.find("downloadedBytes")->as_u64(), package.size());
  EXPECT_EQ(last_download.find("totalBytes")->as_u64(), package.size());
  EXPECT_EQ(progress.back().find("downloadedBytes")->as_u64(), package.size());
  EXPECT_EQ(progress.back().find("totalBytes")->as_u64(), package.size());
  EXPECT_TRUE(test::read_text(record) == package) << "the recorded installer differs from the package";
}

}  // namespace
}  // namespace quillet::cloud
