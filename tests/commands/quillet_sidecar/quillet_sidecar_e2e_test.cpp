// The sidecar and watcher commands as a front end sees them: the real program
// over its standard streams, its catalog filled by another writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/missing_tool.h"
#include "support/process_gone.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;

// Distinct ids for the rows the tests insert. In the conversion test kU has a complete
// `.ims-props`, kNoImsId one without an `assetId`, kPlain none at all, and kDraft a complete one
// plus a row in `metadata_drafts`; elsewhere they serve merely as different assets.
constexpr const char* kU = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNoImsId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kPlain = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kDraft = "9a3f2c1e-5b7d-4e8f-a0b1-c2d3e4f5a6b7";

// Each test gets its own temporary folder, profile and running program. Requests are numbered from
// 1 and SetUp uses up the first, so a test that compares a whole reply line starts at id 2.
class SidecarCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_);
    ASSERT_TRUE(q_.started());
    // The first command opens the catalog.
    EXPECT_EQ(call(R"("get_quillet_sidecar")", R"({"assetId":"nobody"})"), R"({"id":1,"err":"quillet:assetNotFound"})");
  }

  // Writes the file and its catalog row together; `size` is 5 because "bytes" is five characters
  // long, so change both together.
  void add_asset(const char* id, const fs::path& file) {
    test::write_text(file, "bytes");
    db::Connection c = db::testing::open_db(profile_ / "data" / "quillet.db");
    // The program under test has the same database open. With this timeout SQLite waits up to five
    // seconds for a lock instead of failing at once with a busy error.
    db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
    db::testing::add_asset(c, id, {.path = file.string(), .root = ws_.string(), .size = 5});
  }
  void sql(const std::string& statement) {
    db::Connection c = db::testing::open_db(profile_ / "data" / "quillet.db");
    db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
    db::testing::exec_ok(c, statement);
  }

  // The reply line; the events that came before it are kept.
  std::string call(const std::string& cmd_json, const std::string& args = "{}") {
    // Incremented before use, so ids start at 1 and no two requests of a test share one.
    const int id = ++next_id_;
    // Both parameters are pasted in as raw JSON: the command must bring its own quotes, hence the
    // `R"("name")"` form at the call sites, and `args` must be a complete object.
    q_.send("{\"id\":" + std::to_string(id) + ",\"cmd\":" + cmd_json + ",\"args\":" + args + "}");
    return q_.reply_to(id, [&](const std::string& line) { events_.push_back(line); });
  }
  // The reply without its id: `"ok":...}` or `"err":...}`.
  std::string answer(const std::string& cmd_json, const std::string& args = "{}") {
    const std::string reply = call(cmd_json, args);
    // Cuts after the first comma, so `{"id":7,"ok":null}` becomes `"ok":null}`. The outer closing
    // brace stays, which is why expected strings end in one brace more than they open. Without a
    // comma, `npos + 1` wraps to 0 and the whole reply comes back.
    return reply.substr(reply.find(',') + 1);
  }
  // Events that arrive within `quiet` (a ping command collects them).
  std::vector<std::string> events_within(std::chrono::milliseconds quiet) {
    // Nothing reads the program's output during the sleep; the lines that pile up are picked up
    // while the following call waits for its reply.
    std::this_thread::sleep_for(quiet);
    call(R"("poll_ims_sidecars")", R"({"rootFolder":"x"})");
    // Hands over the events and leaves the list empty, so the next check does not see them again.
    // Events gathered by earlier calls since the last hand-over are included.
    return std::exchange(events_, {});
  }

  // Members are built in this order and destroyed in reverse: the paths need `dir_`, the child
  // needs `profile_`, and the child object goes before the folder it works in.
  TempDir dir_;
  fs::path profile_ = dir_ / "profile";
  // Only the parent is canonicalised, because `fs::canonical` fails on a path that does not exist
  // and `ws` is made later, in SetUp. Resolving symlinks here matters since the tests compare
  // paths as exact text.
  fs::path ws_ = fs::canonical(dir_.path()) / "ws";
  Child q_{QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile_.string()}}};
  int next_id_ = 0;
  std::vector<std::string> events_;
};

TEST_F(SidecarCommandsEndToEnd, WatcherReportsOutsideChangesOnly) {
  const std::string r = ws_.string();
  // This file and the `sub` folder are made before the watcher starts, so that their creation is
  // not among the events checked below.
  add_asset(kPlain, ws_ / "pub" / "photo.jpg");
  fs::create_directories(ws_ / "sub");
  const std::string start = R"("start_ims_sidecar_watcher")";
  // Generation 0 is turned down as superseded, yet the answer is still an `ok` with `nativeActive`
  // false, not an `err`.
  EXPECT_EQ(call(start, R"({"rootFolder":")" + r + R"(","generation":0})"),
            R"({"id":2,"ok":{"rootFolder":")" + r + R"(","nativeActive":false,"error":"Superseded watcher request"}})");
  EXPECT_EQ(call(start, R"({"rootFolder":")" + r + R"(","generation":1})"),
            R"({"id":3,"ok":{"rootFolder":")" + r + R"(","nativeActive":true,"error":null}})");

  test::write_text(ws_ / "sub" / "a.jpg", "x");
  const std::string sub_event = R"({"event":"ims-structural-native-change","payload":{"rootFolder":")" + r +
                                R"(","affectedFolders":[")" + r + R"(/sub"]}})";
  EXPECT_EQ(events_within(700ms), std::vector<std::string>{sub_event});
  // Ten new files in one folder must fold into a single event that names the folder once; the
  // comparison is with the whole list, so a second event would fail it.
  for (int i = 0; i < 10; ++i) test::write_text(ws_ / "sub" / ("n" + std::to_string(i) + ".jpg"), "x");
  EXPECT_EQ(events_within(700ms), std::vector<std::string>{sub_event});

  // Sidecar and temporary names in upper case: they must be recognised whatever their case and
  // raise no event.
  test::write_text(ws_ / "x.IMS-PROPS", "x");
  test::write_text(ws_ / "photo.QUILLET.123.TMP", "x");
  // An empty `assetIds` stands for every catalogued asset, here just kPlain. The `photo.quillet`
  // this writes into the watched tree must stay silent too.
  EXPECT_EQ(answer(R"("sync_quillet_sidecars")", R"({"assetIds":[]})"),
            std::string(R"("ok":{"succeededAssetIds":[")") + kPlain +
                R"("],"skippedAssetIds":[],"backupPaths":[],"failures":[]}})");
  EXPECT_TRUE(fs::exists(ws_ / "pub" / "photo.quillet"));
  EXPECT_EQ(events_within(700ms), std::vector<std::string>{});

  EXPECT_EQ(answer(R"("stop_ims_sidecar_watcher")"), R"("ok":null})");
  // Stopping does not reset the generation: 1 was already used and is refused again, while 2 is
  // accepted.
  EXPECT_NE(call(start, R"({"rootFolder":")" + r + R"(","generation":1})").find("Superseded watcher request"),
            std::string::npos);
  EXPECT_NE(call(start, R"({"rootFolder":")" + r + R"(","generation":2})").find("\"nativeActive\":true"),
            std::string::npos);
  EXPECT_EQ(answer(R"("poll_ims_sidecars")", R"({"rootFolder":"anything"})"),
            R"("ok":{"changedIds":[],"conflictIds":[],"errors":[]}})");
}

TEST_F(SidecarCommandsEndToEnd, ConversionRecoveryExportAndDeletion) {
  add_asset(kU, ws_ / "photo.jpg");
  add_asset(kNoImsId, ws_ / "noid.jpg");
  add_asset(kPlain, ws_ / "plain.jpg");
  add_asset(kDraft, ws_ / "draft.jpg");
  // Values chosen to exercise the conversion: the keywords split at commas and semicolons, lose
  // their spaces and drop blank pieces, giving sky, sea and sun; the text "TRUE" and the number 2
  // both become `true`.
  const std::string ims =
      R"({"assetId":"ims:acc","props":{"":{"title":"T","keywords":"sky, sea; ;sun,","mature":"TRUE","render3d":2}}})";
  test::write_text(ws_ / "photo.ims-props", ims);
  test::write_text(ws_ / "draft.ims-props", ims);
  const std::string no_id = R"({"props":{"":{"title":"x"}}})";
  test::write_text(ws_ / "noid.ims-props", no_id);
  // This draft is what makes the recovery further down report a conflict for `draft.jpg`.
  sql(std::string("INSERT INTO metadata_drafts(asset_id, title) VALUES('") + kDraft + "','D')");

  // Left without its closing brace so that each call can append further arguments or just `}`.
  const std::string id_u = std::string(R"({"assetIds":[")") + kU + "\"]";
  // The value is matched by case: "Keep" is rejected where "keep" is accepted below, and the
  // rejection must come before any sidecar is written.
  const std::string bad = call(R"("convert_ims_props_to_quillet")", id_u + R"(,"disposition":"Keep"})");
  EXPECT_NE(bad.find("invalid args `disposition` for command `convert_ims_props_to_quillet`"), std::string::npos) << bad;
  EXPECT_FALSE(fs::exists(ws_ / "photo.quillet"));
  EXPECT_NE(call(R"("convert_ims_props_to_quillet")", id_u + "}").find("invalid args `disposition`"),
            std::string::npos);

  EXPECT_EQ(answer(R"("convert_ims_props_to_quillet")", id_u + R"(,"disposition":"keep"})"),
            std::string(R"("ok":{"succeededAssetIds":[")") + kU +
                R"("],"skippedAssetIds":[],"backupPaths":[],"failures":[]}})");
  const std::string got = call(R"("get_quillet_sidecar")", std::string(R"({"assetId":")") + kU + "\"}");
  EXPECT_NE(got.find(R"("metadata":{"title":"T","keywords":["sky","sea","sun"]})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("common":{"mature":true,"render3d":true})"), std::string::npos) << got;
  EXPECT_EQ(answer(R"("get_quillet_sidecar")", std::string(R"({"assetId":")") + kPlain + "\"}"), R"("ok":null})");
  EXPECT_EQ(answer(R"("restore_quillet_sidecar")", std::string(R"({"assetId":")") + kU + "\"}"),
            std::string(R"("ok":{"assetId":")") + kU + R"(","restored":true,"warnings":[]}})");

  // One request with two outcomes: the asset whose `.ims-props` lacks an id is a failure and its
  // file stays byte for byte the same, while kPlain is skipped and gets no file.
  const std::string exported = call(R"("export_imstocker_sidecars")",
                                    std::string(R"({"assetIds":[")") + kNoImsId + "\",\"" + kPlain + "\"]}");
  EXPECT_NE(exported.find(std::string(R"("skippedAssetIds":[")") + kPlain + "\"]"), std::string::npos) << exported;
  EXPECT_NE(exported.find(R"("fileName":"noid.jpg","error":"Existing .ims-props has no valid assetId; refusing to invent one")"),
            std::string::npos)
      << exported;
  EXPECT_EQ(test::read_text(ws_ / "noid.ims-props"), no_id);
  EXPECT_FALSE(fs::exists(ws_ / "plain.ims-props"));

  // kU is passed twice on purpose. Counting its id across the whole reply shows that duplicates
  // are handled once, whichever list the asset ends up in.
  const std::string recovered =
      call(R"("recover_missing_quillet_sidecars_from_ims_props")",
           std::string(R"({"assetIds":[")") + kU + "\",\"" + kU + "\",\"" + kDraft + "\"]}");
  std::size_t mentions = 0;
  for (auto at = recovered.find(kU); at != std::string::npos; at = recovered.find(kU, at + 1)) ++mentions;
  EXPECT_EQ(mentions, 1u) << recovered;
  EXPECT_NE(recovered.find(R"("fileName":"draft.jpg","error":"quillet:imsRecoveryDraftConflict")"), std::string::npos)
      << recovered;

  // Only the first of these may go: the suffix matches in any case, but a `.bak` after it does not
  // count and subfolders are not entered, hence a `deletedCount` of 1.
  test::write_text(ws_ / "del" / "a.IMS-PROPS", "x");
  test::write_text(ws_ / "del" / "a.ims-props.bak", "x");
  test::write_text(ws_ / "del" / "sub" / "b.ims-props", "x");
  EXPECT_EQ(answer(R"("delete_imstocker_sidecars_in_folder")", R"({"folder":")" + (ws_ / "del").string() + "\"}"),
            R"("ok":{"deletedCount":1,"failures":[]}})");
  EXPECT_TRUE(fs::exists(ws_ / "del" / "a.ims-props.bak"));
  EXPECT_TRUE(fs::exists(ws_ / "del" / "sub" / "b.ims-props"));
  // A path to a file in place of a folder gives an `ok` reply with one entry in `failures`, not an
  // `err`.
  const std::string file = (ws_ / "photo.jpg").string();
  EXPECT_EQ(answer(R"("delete_imstocker_sidecars_in_folder")", R"({"folder":")" + file + "\"}"),
            R"("ok":{"deletedCount":0,"failures":[")" + file + R"(: folder not found"]}})");
}

// A kill between a sidecar's write and its rename leaves the temporary file beside
// the photo: the next batch of sidecar writes into that folder takes away what dead
// writers left for the sidecars it writes, and the temporaries of `.ims-props`
// writes that dead writers left there, and nothing else.
TEST_F(SidecarCommandsEndToEnd, ABatchOfSidecarWritesClearsWhatDeadWritersLeftForThem) {
  add_asset(kU, ws_ / "p0.jpg");
  add_asset(kPlain, ws_ / "p1.jpg");
  add_asset(kNoImsId, ws_ / "p2.jpg");
  const std::string dead = std::to_string(test::ended_process_id());
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  // The last name belongs to no asset here: `.ims-props` temporaries go by their dead writer
  // alone, whereas `.quillet` ones must also belong to a sidecar being written.
  const std::string gone[] = {"p0.quillet." + dead + ".1.tmp", "p0.quillet." + dead + ".2.tmp",
                              "p2.quillet." + dead + ".1.tmp", ".p0.ims-props.vantorel." + uuid + "." + dead + ".tmp",
                              ".other.ims-props.vantorel." + uuid + "." + dead + ".tmp"};
  // The test's own process id serves as that of a writer still running.
  const std::string kept[] = {"p1.quillet." + std::to_string(::getpid()) + ".1.tmp",  // its writer runs
                              "p0.jpg." + dead + ".1.tmp",                            // no sidecar's
                              "other.quillet." + dead + ".1.tmp",                     // not written
                              ".p1.ims-props.vantorel." + uuid + "." + std::to_string(::getpid()) + ".tmp",
                              ".p1.ims-props.vantorel." + uuid + ".tmp"};  // no writer's id: whose is unknown
  for (const std::string& name : gone) test::write_text(ws_ / name, "{");
  for (const std::string& name : kept) test::write_text(ws_ / name, "{");

  EXPECT_NE(answer(R"("sync_quillet_sidecars")", R"({"assetIds":[]})").find(R"("failures":[])"), std::string::npos);
  std::vector<std::string> names;
  // Comparing the full listing catches both a file wrongly removed and one unexpectedly left.
  // Directory iteration has no set order, so both lists are sorted first.
  for (const auto& entry : fs::directory_iterator(ws_)) names.push_back(entry.path().filename().string());
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  for (const char* file : {"p0.jpg", "p0.quillet", "p1.jpg", "p1.quillet", "p2.jpg", "p2.quillet"})
    expected.push_back(file);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// Running as root, the batch keeps every temporary that another user left beside
// the photos, whatever its writer's id, as the temporary folder's sweep does; this
// user's go as before.
TEST_F(SidecarCommandsEndToEnd, ABatchOfSidecarWritesKeepsAnotherUsersTemporaries) {
  // Giving a file to another user with `chown` needs root.
  if (::geteuid() != 0) QUILLET_SKIP_MISSING("root, to leave files of another user beside the photos");
  add_asset(kU, ws_ / "p0.jpg");
  const std::string dead = std::to_string(test::ended_process_id());
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  // A second uuid keeps this user's `.ims-props` temporary from having the same name as the other
  // user's, which would make the two cases one file.
  const std::string uuid2 = "1b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    // Also the expected result: the file must still exist after the batch exactly when this is
    // true.
    bool other_users;
  };
  const Case cases[] = {
      {"p0.quillet." + dead + ".1.tmp", true},
      {".p0.ims-props.vantorel." + uuid + "." + dead + ".tmp", true},
      {".quillet-copy-" + uuid + "." + dead + ".tmp", true},
      {".p0.jpg.vantorel-recovery-" + uuid + "." + dead + ".tmp", true},
      {"p0.quillet." + dead + ".2.tmp", false},
      {".p0.ims-props.vantorel." + uuid2 + "." + dead + ".tmp", false},
  };
  for (const Case& c : cases) {
    test::write_text(ws_ / c.name, "{");
    if (c.other_users) {
      ASSERT_EQ(::chown((ws_ / c.name).c_str(), kNobody, kNobody), 0) << c.name;
    }
  }

  EXPECT_NE(answer(R"("sync_quillet_sidecars")", R"({"assetIds":[]})").find(R"("failures":[])"), std::string::npos);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(ws_ / c.name), c.other_users) << c.name;
}

}  // namespace
}  // namespace quillet
