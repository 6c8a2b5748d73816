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
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/connector_catalog.h"
#include "cloud/fake_cloud.h"
#include "connectors/package_fixture.h"
#include "lib/json/codec.h"
#include "lib/sha256.h"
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
  // The program on `profile`, with `variables` (a fake cloud's) added.
  std::unique_ptr<Child> start(const fs::path& profile, std::map<std::string, std::string> variables = {}) {
    variables["QUILLET_DATA_DIR"] = profile.string();
    auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{}, variables);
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
    return hold_request(q, install_request(id, package), connectors, staged_file);
  }
  // hold_install for any request that installs a package (a cloud update's).
  fs::path hold_request(Child& q, const std::string& request, const fs::path& connectors,
                        const std::string& staged_file = "000.bin") {
    q.send(request);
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

// The names in `folder`.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// The fake cloud's catalog lists the package at `zip` as the update of `id` to
// `version`, and serves it signed.
void publish_update(test::FakeCloud& cloud, const std::string& id, const std::string& version, const fs::path& zip) {
  const std::string bytes = test::read_text(zip);
  const std::string path = "/downloads/connectors/" + id + "-" + version + ".zip";
  const cloud::ConnectorCatalogItem item{id,
                                         "Connector " + id,
                                         version,
                                         "0.1.0",
                                         test::FakeCloud::origin() + path,
                                         sha256_hex(bytes),
                                         cloud.sign(bytes)};
  const std::string catalog = json::to_json(cloud::ConnectorCatalog{1, "quillet-connector-catalog", {item}});
  cloud.server().on([=](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/connectors/catalog") return res.set_content(catalog, "application/json");
    if (req.path == path) return res.set_content(bytes, "application/zip");
    res.status = 404;
  });
}

// Mid-unpack, the staging folder is renamed away and a link to an outside folder
// put at its name: nothing is written through that name, the install answers its
// error and the version active before stays active. A cloud update installs the
// package it fetched in the same way.
TEST_F(ConnectorStaging, AStagingFolderSwappedForALinkMidUnpackGetsNothingWrittenThroughTheLink) {
  test::FakeCloud cloud;
  const fs::path v1 = dir_ / "v1.zip";
  const fs::path v2 = dir_ / "v2.zip";
  connectors::test::write_bulky_package(v1, 1, 16);
  connectors::test::write_bulky_package(v2, 200, 256'000, "2.0.0");
  publish_update(cloud, "bulky", "2.0.0", v2);
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"install", install_request(2, v2)},
      {"cloud-update", R"({"id":2,"cmd":"install_connector_update","args":{"connectorId":"bulky"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path profile = dir_ / c.name;
    const fs::path outside = dir_ / (c.name + "-outside");
    fs::create_directories(outside);
    auto q = start(profile, cloud.variables());
    q->send(install_request(1, v1));
    ASSERT_EQ(connector_state(q->reply_to(1), "bulky"), "1.0.0:1.0.0=whole,");
    const fs::path held = hold_request(*q, c.request, connectors_of(profile));
    ASSERT_FALSE(held.empty());
    fs::rename(held, dir_ / (c.name + "-moved"));
    fs::create_directory_symlink(outside, held);
    resume(*q);
    EXPECT_EQ(testing::member_of(q->reply_to(2, {}, 120s), {"err"}),
              "quillet:connectorInstall|" + held.string() + ": moved while it was filled");
    EXPECT_EQ(names_in(outside), std::vector<std::string>{}) << "written through the link";
    EXPECT_EQ(connector_state(q->call(3, "list_automation_connectors"), "bulky"), "1.0.0:1.0.0=whole,");
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// A staging folder that a kill left holding a bind mount of an outside folder, or
// itself one (a root case, in a private mount namespace of the test's own): the
// start's sweep removes nothing behind a mount point, a bind mount of the same file
// system included, and still removes the rest.
TEST_F(ConnectorStaging, TheStartsSweepNeverCrossesAMountPoint) {
  const fs::path connectors = connectors_of(a_);
  const fs::path holding = connectors / ".installing-0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const fs::path bound = connectors / ".installing-1b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const fs::path outside = dir_ / "outside";
  test::write_text(outside / "kept.txt", "kept");
  test::write_text(outside / "deeper" / "kept.txt", "kept");
  test::write_text(holding / "data" / "000.bin", "left by a kill");
  fs::create_directories(holding / "data" / "mounted");
  fs::create_directories(bound);
  {
    test::PrivateMounts mounts;
    if (!mounts.bind(outside, holding / "data" / "mounted") || !mounts.bind(outside, bound))
      QUILLET_SKIP_MISSING("a bind mount of the test's own: " + mounts.error());
    start_and_end(a_);
    EXPECT_FALSE(fs::exists(holding / "data" / "000.bin")) << "the sweep did not run";
  }
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
  EXPECT_EQ(test::read_text(outside / "deeper" / "kept.txt"), "kept");
}

// Two instances over one connectors folder (B's automation folder a link to A's)
// install the same archive at the same moment, round after round: both succeed,
// as the same archive installed again does.
TEST_F(ConnectorStaging, TwoInstancesInstallingTheSameArchiveAtOnceBothSucceed) {
  constexpr int kRounds = 5;
  fs::create_directories(a_ / "automation");
  fs::create_directories(b_);
  fs::create_symlink(a_ / "automation", b_ / "automation");
  std::vector<fs::path> packages;
  for (int round = 0; round < kRounds; ++round) {
    packages.push_back(dir_ / ("round" + std::to_string(round) + ".zip"));
    connectors::test::write_bulky_package(packages.back(), 40, 64'000, "1.0." + std::to_string(round));
  }
  auto a = start(a_);
  auto b = start(b_);
  std::string versions;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "1.0." + std::to_string(round);
    versions = version + "=whole," + versions;
    a->send(install_request(10 + round, packages[round]));
    b->send(install_request(10 + round, packages[round]));
    for (Child* q : {a.get(), b.get()}) {
      const std::string installed = q->reply_to(10 + round, {}, 60s);
      EXPECT_EQ(connector_state(installed, "bulky"), version + ":" + versions) << installed;
    }
  }
  for (Child* q : {a.get(), b.get()}) {
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
  EXPECT_EQ(staging_in(connectors_of(a_)), std::vector<fs::path>{});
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

// What the staged tree holds beyond the package's bytes is refused too: a folder
// the manifest does not list, or a file made set-user-ID while it was staged. The
// version active before stays active.
TEST_F(ConnectorStaging, AStagedTreeWithAnExtraFolderOrASetIdFileIsRefused) {
  const fs::path v1 = dir_ / "v1.zip";
  connectors::test::write_bulky_package(v1, 1, 16);
  const fs::path connectors = connectors_of(a_);
  struct Case {
    const char* name;
    std::function<void(const fs::path& staged)> tamper;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"an extra empty folder", [](const fs::path& staged) { fs::create_directory(staged / "extra"); },
       "unexpected folder: extra"},
      {"a set-user-ID file",
       [](const fs::path& staged) {
         fs::permissions(staged / "data" / "000.bin", fs::perms::set_uid, fs::perm_options::add);
       },
       "set-ID bit: data/000.bin"},
  };
  auto q = start(a_);
  q->send(install_request(1, v1));
  ASSERT_EQ(connector_state(q->reply_to(1), "bulky"), "1.0.0:1.0.0=whole,");
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A version of its own: one that a case wrongly installed is not refused again.
    const fs::path v2 = dir_ / ("v2." + std::to_string(id) + ".zip");
    connectors::test::write_bulky_package(v2, 200, 256'000, "2.0." + std::to_string(id));
    // Held once the second file is being written, the first is whole.
    const fs::path held = hold_install(*q, ++id, v2, connectors, "001.bin");
    ASSERT_FALSE(held.empty());
    c.tamper(held);
    resume(*q);
    EXPECT_EQ(testing::member_of(q->reply_to(id, {}, 120s), {"err"}),
              std::string("quillet:connectorInstall|the unpacked files do not match the manifest: ") + c.fault);
    EXPECT_EQ(connector_state(q->call(++id, "list_automation_connectors"), "bulky"), "1.0.0:1.0.0=whole,");
    EXPECT_EQ(staging_in(connectors), std::vector<fs::path>{});
  }
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
