// Sidecars a stop left behind the catalog, as the real program meets them at its
// next start: a profile whose journal names stale sidecars, one whose journal is
// damaged, a status write over many assets killed part way through, metadata
// writes into the files killed right after their catalog commit, and sidecars a
// full media folder refused.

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
#include "media/exiftool/exiftool_fixtures.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "profile/data_root.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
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
    return Child(QUILLET_BINARY, {}, env);
  }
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
      test::write_text(file, "bytes");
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
    const Result<json::Value> doc = json::parse_json_value(test::read_text(sidecar_of(i)));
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
  // Set: the workspace is a small disk that only this thread and the programs it
  // starts see.
  std::optional<test::SmallDisk> disk_;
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

// The catalog's ids of the files of `folder`, by file name: a compound asset under
// each member's name.
std::map<std::string, std::string> catalog_ids(Child& q, int request, const fs::path& folder) {
  std::map<std::string, std::string> ids;
  const json::Value assets =
      testing::ok_value(q.call(request, "load_catalog_assets", R"({"rootFolders":[)" + testing::quoted(folder) + "]}"));
  if (!assets.is_array()) return ids;
  for (const json::Value& a : assets.as_array()) {
    const std::string& id = a.find("id")->as_string();
    ids[fs::path(a.find("fullPath")->as_string()).filename().string()] = id;
    if (const json::Value* files = a.find("files"); files && files->is_array())
      for (const json::Value& f : files->as_array())
        ids[fs::path(f.find("fullPath")->as_string()).filename().string()] = id;
  }
  return ids;
}

std::string sidecar_title(const fs::path& sidecar) {
  const Result<models::QuilletSidecarDocument> doc = sidecars::quillet_sidecar::load_quillet_sidecar_document(sidecar);
  return doc.ok() ? doc->metadata.title : "unreadable: " + doc.error();
}

std::string metadata_value(const std::string& id, const std::string& title) {
  return R"({"assetId":")" + id + R"(","title":")" + title + R"(","description":"","keywords":["k"]})";
}

// A kill right after the catalog commit of a write into the media files, before
// the sidecar follows it (the program stops itself there for the test to kill):
// the next start brings the sidecar up to the catalog. Before, it kept the old
// values for good, and a scan elsewhere or a restore brought them back.
TEST_F(SidecarRepublishEndToEnd, AMetadataWriteKilledRightAfterItsCommitHasItsSidecarCaughtUpAtTheNextStart) {
  // A photo, and a compound asset whose members disagree: only the JPEG has text.
  test::make_jpeg(ws_ / "w.jpg");
  test::exiftool_set(ws_ / "w.jpg", {"-XMP-dc:Title=Before"});
  test::make_jpeg(ws_ / "c.jpg");
  test::exiftool_set(ws_ / "c.jpg", {"-XMP-dc:Title=Source"});
  file_changes::compound_recovery::testing::make_plain_eps(ws_ / "c.eps");
  std::map<std::string, std::string> ids;
  {
    Child q = program();
    ASSERT_NE(q.call(1, "index_folder", R"({"rootFolder":)" + testing::quoted(ws_) + R"(,"workspaceRoots":[)" +
                                            testing::quoted(ws_) + "]}")
                  .find("\"ok\""),
              std::string::npos);
    ids = catalog_ids(q, 2, ws_);
    ASSERT_EQ(ids["c.jpg"], ids["c.eps"]) << "the JPEG and the EPS are not one asset";
    // The catalog and then the sidecars before the write: "Before" for both.
    int request = 3;
    for (const char* name : {"w.jpg", "c.jpg"})
      ASSERT_NE(q.call(request++, "save_metadata", R"({"metadata":)" + metadata_value(ids[name], "Before") + "}")
                    .find("\"ok\""),
                std::string::npos);
    const std::string published = q.call(request, "sync_quillet_sidecars", R"({"assetIds":[]})");
    ASSERT_NE(published.find("\"failures\":[]"), std::string::npos) << published.substr(0, 300);
    stop(q);
  }
  const std::string pause = "remove " + ProfileLayout(profile_).compound_recovery_dir().string();
  struct Case {
    std::string command;
    std::string args;
    fs::path sidecar;
    std::string written;  // what the catalog and then the sidecar hold
  };
  const std::vector<Case> cases = {
      {"write_file_metadata",
       R"({"assetId":")" + ids["w.jpg"] + R"(","metadataValue":)" + metadata_value(ids["w.jpg"], "After") + "}",
       ws_ / "w.quillet", "After"},
      {"sync_compound_members", R"({"assetIds":[")" + ids["c.jpg"] + R"("]})", ws_ / "c.quillet", "Source"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sidecar_title(c.sidecar), "Before") << c.command;
    {
      Child q = program({{"QUILLET_TEST_PAUSE_BEFORE_STEP", pause}});
      ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
      q.send(R"({"id":2,"cmd":")" + c.command + R"(","args":)" + c.args + "}");
      bool paused = false;
      while (auto line = q.err_line(60s))
        if ((paused = line->rfind("test pause before " + pause, 0) == 0)) break;
      ASSERT_TRUE(paused) << c.command << " did not reach its commit";
      ::kill(q.pid(), SIGKILL);
      EXPECT_EQ(q.wait(), -1);
    }
    // The kill came between the commit and the sidecar.
    const std::string id = c.command == "write_file_metadata" ? ids["w.jpg"] : ids["c.jpg"];
    {
      db::Connection db = db::testing::open_db(profile_ / "data" / "quillet.db");
      EXPECT_EQ(db::testing::text_of(db, "SELECT title FROM asset_metadata WHERE asset_id='" + id + "'"), c.written)
          << c.command;
    }
    EXPECT_EQ(sidecar_title(c.sidecar), "Before") << c.command;

    // As the front end starts it: the start-up recovery clears the write's journal.
    Child q = program();
    ASSERT_NE(q.call(1, "initialize_app").find("\"ok\""), std::string::npos);
    EXPECT_EQ(sidecar_title(c.sidecar), c.written) << c.command;
    EXPECT_EQ(test::read_text(journal()), kEmptyJournal) << c.command;
    stop(q);
  }
}

// A status over assets whose media folder is full: the markers are stored, each
// sidecar write fails and says so, and the sidecars stay noted; once there is room
// again, the next start writes every one of them.
TEST_F(SidecarRepublishEndToEnd, SidecarsAFullMediaFolderRefusedAreWrittenAtTheNextStartOnceThereIsRoom) {
  disk_.emplace(ws_, 1 << 20);
  if (!disk_->ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk_->error());
  constexpr int kAssets = 8;
  const std::vector<std::string> ids = add_photos(kAssets);
  publish_all();
  ASSERT_TRUE(disk_->fill());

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

  disk_->free_space();
  Child q = program();
  ASSERT_NE(q.call(1, "get_app_info").find("\"ok\""), std::string::npos);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(sidecar_says(i, "mine")) << i;
  EXPECT_EQ(test::read_text(journal()), kEmptyJournal);
  stop(q);
}

}  // namespace
}  // namespace quillet
