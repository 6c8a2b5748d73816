// Connector installs over the real program where two processes reach one
// connectors folder (another profile's folder behind a link or a bind mount), and
// the staging folders a start sweeps: only those no install holds, spelt as an
// install spells them, in the profile's own folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/private_mounts.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;

fs::path connectors_of(const fs::path& profile) { return profile / "automation" / "connectors"; }

std::vector<fs::path> staging_in(const fs::path& connectors) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(connectors, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(".installing-")) found.push_back(it->path());
  return found;
}

std::string install_request(int id, const fs::path& package) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"install_automation_connector","args":{"request":{"packagePath":")" +
         package.string() + R"("}}})";
}

// The connector `id` of a listing reply, as "<active version>:<version>=<integrity>,...".
std::string connector_state(const std::string& reply, const std::string& id) {
  const json::Value listing = testing::ok_value(reply);
  const json::Value* connectors = listing.find("connectors");
  if (!connectors || !connectors->is_array()) return "<no listing>";
  for (const json::Value& c : connectors->as_array()) {
    if (c.find("id")->as_string() != id) continue;
    const json::Value* active = c.find("activeVersion");
    std::string out = (active && active->is_string() ? active->as_string() : "none") + ":";
    for (const json::Value& v : c.find("versions")->as_array())
      out += v.find("version")->as_string() + (v.find("integrityValid")->as_bool() ? "=whole," : "=torn,");
    return out;
  }
  return "<absent>";
}

class ConnectorStaging : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(const fs::path& profile) {
    auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{},
                                     std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile.string()}});
    EXPECT_TRUE(q->started());
    return q;
  }
  // A start that answers, then ends.
  void start_and_end(const fs::path& profile) {
    auto q = start(profile);
    EXPECT_EQ(q->call(1, "get_app_info").find(R"("ok":)"), std::string(R"({"id":1,)").size());
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
  // Asks `q` to install `package` into `connectors` and stops it once its staging
  // folder holds the data file `staged` (the first by default; the files are
  // written one after another, so every file before it is whole): the install held
  // in the middle of its unpacking, its staging folder (empty when it could not be
  // caught).
  fs::path hold_install(Child& q, int id, const fs::path& package, const fs::path& connectors,
                        const std::string& staged_file = "000.bin") {
    q.send(install_request(id, package));
    fs::path held;
    const bool staged = test::wait_until(
        [&] {
          for (const fs::path& s : staging_in(connectors))
            if (fs::exists(s / "data" / staged_file)) held = s;
          return !held.empty();
        },
        60s);
    EXPECT_TRUE(staged) << "the install never staged";
    if (!staged) return {};
    EXPECT_EQ(::kill(q.pid(), SIGSTOP), 0);
    EXPECT_TRUE(test::wait_until([&] { return test::process_stat(q.pid()).state == 'T'; }, 10s));
    EXPECT_TRUE(fs::exists(held)) << "the install was over before it could be held";
    return fs::exists(held) ? held : fs::path();
  }
  static void resume(Child& q) { EXPECT_EQ(::kill(q.pid(), SIGCONT), 0); }
  // Starts `profile`, installs `package` (demo 1.0.0) and ends.
  void install_demo(const fs::path& profile, const fs::path& package) {
    auto q = start(profile);
    q->send(install_request(2, package));
    const std::string installed = q->reply_to(2, {}, 60s);
    EXPECT_EQ(connector_state(installed, "demo"), "1.0.0:1.0.0=whole,") << installed;
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
  // Lets the install `hold_install` held go on to its end, then ends the program;
  // the install's answer.
  static std::string finish_held_install(Child& q) {
    resume(q);
    std::string installed = q.reply_to(1, {}, 120s);
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
    return installed;
  }

  test::TempDir dir_;
  const fs::path a_ = dir_ / "a";
  const fs::path b_ = dir_ / "b";
};

// Profile B's automation folder is a link to A's: B's start and install keep A's
// install in flight, A's start keeps B's install into A's real folder, and each
// install keeps the other's registry entry.
TEST_F(ConnectorStaging, InstallsThroughALinkedAutomationFolderKeepEachOthersStaging) {
  const fs::path bulky = dir_ / "bulky.zip";
  const fs::path bulky2 = dir_ / "bulky2.zip";
  const fs::path demo = dir_ / "demo.zip";
  connectors::test::write_bulky_package(bulky, 200, 512'000);
  connectors::test::write_bulky_package(bulky2, 200, 512'000, "2.0.0");
  connectors::test::write_package(demo, "demo", "1.0.0");
  fs::create_directories(a_ / "automation");
  fs::create_directories(b_);
  fs::create_symlink(a_ / "automation", b_ / "automation");
  const fs::path connectors = connectors_of(a_);

  {
    auto a = start(a_);
    const fs::path held = hold_install(*a, 1, bulky, connectors);
    ASSERT_FALSE(held.empty());
    install_demo(b_, demo);
    EXPECT_TRUE(fs::exists(held)) << "B removed A's install in flight";
    const std::string installed = finish_held_install(*a);
    EXPECT_EQ(connector_state(installed, "bulky"), "1.0.0:1.0.0=whole,") << installed;
    EXPECT_EQ(connector_state(installed, "demo"), "1.0.0:1.0.0=whole,") << "A's install lost B's registry entry";
  }
  {
    auto b = start(b_);
    const fs::path held = hold_install(*b, 1, bulky2, connectors);
    ASSERT_FALSE(held.empty());
    start_and_end(a_);
    EXPECT_TRUE(fs::exists(held)) << "A's start removed B's install in flight";
    const std::string installed = finish_held_install(*b);
    EXPECT_EQ(connector_state(installed, "bulky"), "2.0.0:2.0.0=whole,1.0.0=whole,") << installed;
  }
  EXPECT_EQ(staging_in(connectors), std::vector<fs::path>{});
}

// Another profile's automation folder bound over this one's, which no link check
// sees: this profile's start and install keep that profile's install in flight.
TEST_F(ConnectorStaging, AStartOverABindMountedAutomationFolderKeepsTheOtherProfilesInstall) {
  const fs::path bulky = dir_ / "bulky.zip";
  const fs::path demo = dir_ / "demo.zip";
  connectors::test::write_bulky_package(bulky, 200, 512'000);
  connectors::test::write_package(demo, "demo", "1.0.0");
  fs::create_directories(a_ / "automation");
  fs::create_directories(b_ / "automation");
  const fs::path connectors = connectors_of(a_);

  auto a = start(a_);
  const fs::path held = hold_install(*a, 1, bulky, connectors);
  ASSERT_FALSE(held.empty());
  {
    test::PrivateMounts mounts;
    if (!mounts.bind(a_ / "automation", b_ / "automation")) {
      resume(*a);
      QUILLET_SKIP_MISSING("a bind mount of the test's own: " + mounts.error());
    }
    install_demo(b_, demo);
  }
  EXPECT_TRUE(fs::exists(held)) << "B removed A's install in flight";
  const std::string installed = finish_held_install(*a);
  EXPECT_EQ(connector_state(installed, "bulky"), "1.0.0:1.0.0=whole,") << installed;
}

// The start removes a staging folder that no install holds, spelt as an install
// spells it; a held one, every look-alike, a file or a link at such a name (and
// what it leads to) stay.
TEST_F(ConnectorStaging, TheStartRemovesOnlyUnheldStagingSpeltAsAnInstallSpellsIt) {
  const fs::path connectors = connectors_of(a_);
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const fs::path outside = dir_ / "outside";
  test::write_text(outside / "kept.txt", "kept");
  const std::string gone = ".installing-" + uuid;
  const std::string held = ".installing-1" + uuid.substr(1);
  const std::string file = ".installing-2" + uuid.substr(1);
  const std::string link = ".installing-3" + uuid.substr(1);
  const std::vector<std::string> look_alikes = {
      ".installing-notauuid",
      ".installing-0B6F2D6E-4D7A-4C55-9A3B-2F1E0C9D8A7B",  // upper case
      ".installing-" + uuid + "x",                       // a suffix
      ".installing-" + uuid.substr(1),                   // 35 characters
      ".installing-0b6f2d6e4d7a4c559a3b2f1e0c9d8a7b",    // no hyphens
      ".installing-0b6f2d6e-4d7a-1c55-9a3b-2f1e0c9d8a7b",  // version 1
      ".installing-0b6f2d6e-4d7a-4c55-7a3b-2f1e0c9d8a7b",  // another variant
      ".Installing-" + uuid,
  };
  test::write_text(connectors / gone / "data" / "000.bin", "left by a kill");
  fs::create_symlink(outside, connectors / gone / "data" / "outside");
  test::write_text(connectors / held / "data" / "000.bin", "being written");
  for (const std::string& name : look_alikes) test::write_text(connectors / name / "main.mjs", "kept");
  test::write_text(connectors / file, "a file");
  fs::create_symlink(outside, connectors / link);
  // Held as an install holds its staging: its folder's own lock.
  const int held_fd = ::open((connectors / held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

  start_and_end(a_);
  EXPECT_FALSE(fs::exists(connectors / gone));
  EXPECT_TRUE(fs::exists(connectors / held / "data" / "000.bin"));
  for (const std::string& name : look_alikes) EXPECT_TRUE(fs::exists(connectors / name / "main.mjs")) << name;
  EXPECT_TRUE(fs::is_regular_file(connectors / file));
  EXPECT_TRUE(fs::is_symlink(connectors / link));
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");

  // Once its holder lets it go, the next start takes it.
  ::close(held_fd);
  start_and_end(a_);
  EXPECT_FALSE(fs::exists(connectors / held));
}

// Whether `pid` waits for a flock (as /proc/locks shows a blocked request).
bool waits_for_a_flock(pid_t pid) {
  const std::string locks = test::read_text("/proc/locks");
  return locks.find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") != std::string::npos;
}

// A registry change waits while another process holds the connectors folder, as
// every change of the registry holds it from its read to its write.
TEST_F(ConnectorStaging, ARegistryChangeWaitsForAnotherProcesssHoldOfTheConnectorsFolder) {
  const fs::path demo = dir_ / "demo.zip";
  connectors::test::write_package(demo, "demo", "1.0.0");
  const fs::path connectors = connectors_of(a_);
  auto q = start(a_);
  q->send(install_request(1, demo));
  EXPECT_EQ(connector_state(q->reply_to(1), "demo"), "1.0.0:1.0.0=whole,");
  const std::string before = test::read_text(connectors / "registry.json");

  const int fd = ::open(connectors.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  q->send(R"({"id":2,"cmd":"delete_automation_connector","args":{"connectorId":"demo"}})");
  EXPECT_TRUE(test::wait_until([&] { return waits_for_a_flock(q->pid()); }, 30s)) << "the change did not wait";
  EXPECT_EQ(test::read_text(connectors / "registry.json"), before);
  EXPECT_TRUE(fs::exists(connectors / "demo"));
  ::close(fd);
  EXPECT_EQ(connector_state(q->reply_to(2), "demo"), "<absent>");
  EXPECT_FALSE(fs::exists(connectors / "demo"));
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// An install whose unpacked files are not what the package's manifest says (one
// taken away while it unpacked) is refused with that cause, placing nothing: the
// version active before stays active.
TEST_F(ConnectorStaging, AnInstallWhoseUnpackedFilesDoNotVerifyLeavesTheActiveVersion) {
  const fs::path v1 = dir_ / "v1.zip";
  const fs::path v2 = dir_ / "v2.zip";
  connectors::test::write_bulky_package(v1, 1, 16);
  connectors::test::write_bulky_package(v2, 200, 512'000, "2.0.0");
  const fs::path connectors = connectors_of(a_);
  auto q = start(a_);
  q->send(install_request(1, v1));
  EXPECT_EQ(connector_state(q->reply_to(1), "bulky"), "1.0.0:1.0.0=whole,");
  // Held once the second file is being written, the first is whole: the install
  // is done with it when it goes.
  const fs::path held = hold_install(*q, 2, v2, connectors, "001.bin");
  ASSERT_FALSE(held.empty());
  fs::remove(held / "data" / "000.bin");
  resume(*q);
  EXPECT_EQ(testing::member_of(q->reply_to(2, {}, 120s), {"err"}),
            "quillet:connectorInstall|the unpacked files do not match the manifest: missing file: data/000.bin");
  EXPECT_EQ(connector_state(q->call(3, "list_automation_connectors"), "bulky"), "1.0.0:1.0.0=whole,");
  EXPECT_EQ(staging_in(connectors), std::vector<fs::path>{});
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
