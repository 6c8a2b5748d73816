// Sidecars a stop left behind the catalog, as the real program meets them at its
// next start: a profile whose journal names stale sidecars, one whose journal is
// damaged, a status write over many assets killed part way through, and sidecars
// a full media folder refused.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/uuid.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/private_tmpfs.h"
#include "support/reply_json.h"
#include "support/wait.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

constexpr const char* kEmptyJournal = R"({"version":1,"pending":[]})";

class SidecarRepublishEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    // The first start makes the profile and its catalog.
    Child q = program();
    ASSERT_TRUE(q.started());
    ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
    stop(q);
  }

  // `more`: further variables of its environment.
  Child program(const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile_.string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {cloud::kTelemetryOptOutVariable, "1"}};
    env.insert(more.begin(), more.end());
    if (tmpfs_) return Child(test::PrivateTmpfs::kNsenter, tmpfs_->enter_args(QUILLET_BINARY), env);
    return Child(QUILLET_BINARY, {}, env);
  }
  // Where this process reaches a file of the workspace.
  fs::path reach(const fs::path& path) const { return tmpfs_ ? tmpfs_->outside(path) : path; }
  static void stop(Child& q) {
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }
  void sql(const std::string& statement) {
    db::Connection c = db::testing::open_db(profile_ / "data" / "quillet.db");
    db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
    db::testing::exec_ok(c, statement);
  }
  // Catalogued photos with files in the workspace, in id order: the i-th is
  // p<i>.jpg.
  std::vector<std::string> add_photos(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(new_uuid_v4());
    std::sort(ids.begin(), ids.end());
    db::Connection c = db::testing::open_db(profile_ / "data" / "quillet.db");
    db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
    db::testing::exec_ok(c, "BEGIN");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const fs::path file = ws_ / ("p" + std::to_string(i) + ".jpg");
      test::write_text(reach(file), "bytes");
      db::testing::add_asset(c, ids[i], {.path = file.string(), .root = ws_.string(), .size = 5});
    }
    db::testing::exec_ok(c, "COMMIT");
    return ids;
  }
  // A marker the catalog holds, written by another hand: no sidecar knows of it.
  void mark_in_catalog(const std::string& id, const std::string& name) {
    sql("INSERT INTO asset_ims_markers(asset_id,position,marker_name,raw_json) VALUES('" + id +
        "',(SELECT COUNT(*) FROM asset_ims_markers WHERE asset_id='" + id + "'),'" + name + "','{}')");
  }
  fs::path sidecar_of(std::size_t i) { return ws_ / ("p" + std::to_string(i) + ".quillet"); }
  // Whether the i-th sidecar, as it is on disk, carries a marker of that name.
  bool sidecar_says(std::size_t i, const std::string& marker) {
    const Result<json::Value> doc = json::parse_json_value(test::read_text(reach(sidecar_of(i))));
    const json::Value* markers = doc.ok() ? doc->find("markers") : nullptr;
    if (!markers || !markers->if_array()) return false;
    for (const json::Value& m : *markers->if_array()) {
      const json::Value* name = m.find("name");
      if (name && name->if_string() && *name->if_string() == marker) return true;
    }
    return false;
  }
  fs::path journal() { return profile_ / "data" / "sidecar-republish.json"; }
  // Publishes every sidecar through the program, so that each exists before the test.
  void publish_all() {
    Child q = program();
    const std::string reply = q.call(1, "sync_quillet_sidecars", R"({"assetIds":[]})");
    EXPECT_NE(reply.find("\"failures\":[]"), std::string::npos) << reply.substr(0, 300);
    stop(q);
  }

  TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  fs::path ws_ = fs::canonical(dir_.path()) / "ws";
  // Set: the workspace is a small tmpfs that only the program sees.
  std::optional<test::PrivateTmpfs> tmpfs_;
};

TEST_F(SidecarRepublishEndToEnd, WhatTheJournalNamesIsRepublishedBeforeTheFirstCommand) {
  const std::vector<std::string> ids = add_photos(3);
  publish_all();
  for (const std::string& id : ids) mark_in_catalog(id, "mine");
  // As a stop between commit and republish leaves it, for the first two assets.
  test::write_text(journal(), R"({"version":1,"pending":[{"token":"t","assetIds":[")" + ids[0] + R"(",")" + ids[1] +
                                  R"("]}]})");
  Child q = program();
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  EXPECT_TRUE(sidecar_says(0, "mine"));
  EXPECT_TRUE(sidecar_says(1, "mine"));
  EXPECT_FALSE(sidecar_says(2, "mine"));  // not named: left as it was
  EXPECT_EQ(test::read_text(journal()), kEmptyJournal);
  stop(q);
}

TEST_F(SidecarRepublishEndToEnd, ADamagedJournalRepublishesEverySidecarAndSaysSo) {
  const std::vector<std::string> ids = add_photos(3);
  publish_all();
  for (const std::string& id : ids) mark_in_catalog(id, "mine");
  test::write_text(journal(), R"({"version":1,"pending":[{"tok)");
  Child q = program();
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(sidecar_says(i, "mine")) << i;
  EXPECT_EQ(test::read_text(journal()), kEmptyJournal);
  stop(q);
  std::string said;
  while (auto line = q.err_line(1s)) said += *line + "\n";
  EXPECT_NE(said.find("Sidecar republish journal unreadable, republishing every sidecar: " + journal().string() + ": "),
            std::string::npos)
      << said;
}

TEST_F(SidecarRepublishEndToEnd, AStatusWriteKilledPartWayIsFinishedAtTheNextStart) {
  constexpr int kAssets = 300;
  const std::vector<std::string> ids = add_photos(kAssets);
  publish_all();

  std::string asset_list;
  for (const std::string& id : ids) asset_list += (asset_list.empty() ? "\"" : ",\"") + id + "\"";
  {
    Child q = program();
    ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
    q.send(R"({"id":2,"cmd":"set_asset_status","args":{"request":{"assetIds":[)" + asset_list +
           R"(],"markerName":"mine"}}})");
    // The catalog has committed once the first sidecar is republished.
    ASSERT_TRUE(test::wait_until([&] { return sidecar_says(0, "mine"); }, 60s));
    ::kill(q.pid(), SIGKILL);
    EXPECT_EQ(q.wait(), -1);
  }
  // The kill came between the commit and the last republish.
  std::size_t stale = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) stale += sidecar_says(i, "mine") ? 0 : 1;
  ASSERT_GT(stale, 0u) << "the status write finished before the kill";

  Child q = program();
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  std::size_t still_stale = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) still_stale += sidecar_says(i, "mine") ? 0 : 1;
  EXPECT_EQ(still_stale, 0u) << "of " << stale << " stale after the kill";
  EXPECT_EQ(test::read_text(journal()), kEmptyJournal);
  stop(q);
}

// A status over assets whose media folder is full: the markers are stored, each
// sidecar write fails and says so, and the sidecars stay noted; once there is room
// again, the next start writes every one of them.
TEST_F(SidecarRepublishEndToEnd, SidecarsAFullMediaFolderRefusedAreWrittenAtTheNextStartOnceThereIsRoom) {
  tmpfs_.emplace(ws_, 1 << 20);
  if (!tmpfs_->ready()) QUILLET_SKIP_MISSING(tmpfs_->reason);
  constexpr int kAssets = 8;
  const std::vector<std::string> ids = add_photos(kAssets);
  publish_all();
  const fs::path filler = ws_ / "filler";
  ASSERT_TRUE(tmpfs_->fill(filler));

  std::string asset_list;
  for (const std::string& id : ids) asset_list += (asset_list.empty() ? "\"" : ",\"") + id + "\"";
  {
    Child q = program();
    const std::string reply =
        q.call(1, "set_asset_status", R"({"request":{"assetIds":[)" + asset_list + R"(],"markerName":"mine"}})");
    (void)testing::ok_value(reply);
    std::size_t refused = 0;
    const std::string full = "No space left on device";
    for (std::size_t at = reply.find(full); at != std::string::npos; at = reply.find(full, at + 1)) ++refused;
    EXPECT_EQ(refused, static_cast<std::size_t>(kAssets)) << reply.substr(0, 600);
    stop(q);
  }
  {
    db::Connection db = db::testing::open_db(profile_ / "data" / "quillet.db");
    EXPECT_EQ(db::testing::int_of(db, "SELECT COUNT(*) FROM asset_ims_markers WHERE marker_name='mine'"), kAssets);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_FALSE(sidecar_says(i, "mine")) << i;

  ASSERT_TRUE(fs::remove(reach(filler)));
  Child q = program();
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(sidecar_says(i, "mine")) << i;
  EXPECT_EQ(test::read_text(journal()), kEmptyJournal);
  stop(q);
}

}  // namespace
}  // namespace quillet
