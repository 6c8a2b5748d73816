// delete_assets through the real program and the desktop trash (kept inside the
// test's folder through XDG_DATA_HOME), the refusal of file-changing commands
// while a delete cannot be settled, one photo copied again and again, copies that
// do not fit, and copies killed part way.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/db_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/file_mode.h"
#include "support/file_size_limit.h"
#include "support/missing_tool.h"
#include "support/reply_json.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::TempDir;
using testing::ok_value;
using testing::quoted;

TEST(FileCommandsEndToEnd, DeleteToTheTrashThenRefuseWhileARecoveryIsStuck) {
  TempDir dir;
  const fs::path root = dir / "shots";
  test::write_text(root / "photo.jpg", "jpeg bytes");
  test::write_text(root / "photo.eps", "eps bytes");
  test::write_text(root / "other.png", "png bytes");
  const fs::path profile = dir / "profile";
  // The trash goes beside the data home when the files share the home's file system.
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()},
           {"HOME", dir.path().string()},
           {"XDG_DATA_HOME", (dir / "xdg").string()}});
  ASSERT_TRUE(q.started());

  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 2u);
  std::string photo_id, other_id;
  for (const json::Value& a : listed.as_array())
    (a.find("fileName")->as_string() == "other.png" ? other_id : photo_id) = a.find("id")->as_string();

  // The group's files, with any sidecar the scan wrote beside them.
  std::vector<std::string> group_files;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().stem() == "photo") group_files.push_back(e.path().filename().string());
  ASSERT_GE(group_files.size(), 2u);
  json::Value deleted = ok_value(q.call(3, "delete_assets", R"({"assetIds":[")" + photo_id + R"("]})"));
  EXPECT_EQ(deleted.find("deletedFiles")->as_u64(), group_files.size());
  ASSERT_EQ(deleted.find("deletedAssetIds")->as_array().size(), 1u);
  EXPECT_EQ(deleted.find("deletedAssetIds")->as_array()[0].as_string(), photo_id);
  for (const std::string& name : group_files) {
    EXPECT_FALSE(fs::exists(root / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / "xdg" / "Trash" / "files" / name)) << name;
  }
  EXPECT_EQ(test::read_text(dir / "xdg" / "Trash" / "files" / "photo.eps"), "eps bytes");
  json::Value left = ok_value(q.call(4, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.as_array()[0].find("id")->as_string(), other_id);
  const fs::path recovery = profile / "data" / "delete-recovery";
  ASSERT_TRUE(fs::is_directory(recovery));
  EXPECT_TRUE(fs::is_empty(recovery));

  const fs::path stuck = recovery / "T";
  test::write_text(stuck / "journal.json",
                   R"({"version":2,"transactionId":"T","createdAtUtc":"2024-01-01T00:00:00.000Z",)"
                   R"("physicalIds":[],"files":[]})");
  const std::string refusal =
      "Filesystem mutation is blocked by delete recovery: Asset delete recovery is incomplete: " + stuck.string() +
      ": unsupported delete recovery journal version 2";
  EXPECT_EQ(q.call(5, "delete_assets", R"({"assetIds":[")" + other_id + R"("]})"),
            R"({"id":5,"err":")" + refusal + "\"}");
  EXPECT_EQ(q.call(6, "copy_assets", R"({"request":{"assetIds":[")" + other_id + R"("],"destinationFolder":)" +
                                         quoted(root) + R"(,"basenameTemplate":"{name}-copy"}})"),
            R"({"id":6,"err":")" + refusal + "\"}");
  EXPECT_TRUE(fs::exists(root / "other.png"));
  EXPECT_FALSE(fs::exists(root / "other-copy.png"));

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A photo with a sidecar copied into two agency folders, and its copy into a third:
// every copy is a new asset whose sidecar carries the photo's marker under the
// copy's own id.
TEST(FileCommandsEndToEnd, APhotoIsCopiedIntoSeveralFoldersAndSoIsItsCopy) {
  TempDir dir;
  const fs::path root = dir / "shots";
  test::write_text(root / "photo.jpg", "jpeg bytes");
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(q.started());
  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  const std::string photo_id = listed.as_array()[0].find("id")->as_string();
  // The marker is written into the photo's sidecar.
  ok_value(q.call(3, "set_asset_status",
                  R"({"request":{"assetIds":[")" + photo_id + R"("],"markerName":"agency"}})"));
  ASSERT_TRUE(fs::is_regular_file(root / "photo.quillet"));

  std::vector<std::string> ids{photo_id};
  int request = 4;
  for (const auto& [from, folder] : std::vector<std::pair<std::size_t, const char*>>{{0, "a"}, {0, "b"}, {1, "c"}}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir / folder);
    json::Value copied =
        ok_value(q.call(request++, "copy_assets",
                        R"({"request":{"assetIds":[")" + ids[from] + R"("],"destinationFolder":)" +
                            quoted(dir / folder) + R"(,"basenameTemplate":"{name}"}})"));
    const json::Value* assets = copied.find("assets");
    if (!assets || assets->as_array().size() != 1u) {
      ADD_FAILURE() << "no copy";
      continue;
    }
    const std::string id = assets->as_array()[0].find("id")->as_string();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    const std::string sidecar = test::read_text(dir / folder / "photo.quillet");
    EXPECT_NE(sidecar.find(id), std::string::npos) << sidecar;
    EXPECT_NE(sidecar.find("\"agency\""), std::string::npos) << sidecar;
    ids.push_back(id);
  }

  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A copy takes its source's bits as `cp` gives them: less the program's umask,
// without set-user-ID and set-group-ID. The sidecar the program writes beside a
// photo, and beside its copy, is no more readable than that file and never
// executable.
TEST(FileCommandsEndToEnd, CopiesTakeTheModeCpGivesAndSidecarsAreNoMoreReadableThanTheirPhoto) {
  struct Case {
    const char* name;
    mode_t source;
    mode_t umask;
    mode_t copy;
    mode_t sidecar;  // beside the source and beside the copy
  };
  const Case cases[] = {
      {"under umask 077", 0755, 077, 0700, 0600},
      {"from a setuid source", 04755, 022, 0755, 0644},
      {"from a setgid source", 02750, 022, 0750, 0640},
      {"from a private photo", 0600, 022, 0600, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "shots", copies = dir / "copies";
    test::write_text(root / "photo.jpg", "jpeg bytes");
    fs::create_directories(copies);
    ASSERT_EQ(::chmod((root / "photo.jpg").c_str(), c.source), 0);
    const mode_t umask_before = ::umask(c.umask);
    Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"HOME", dir.path().string()}});
    ::umask(umask_before);
    ASSERT_TRUE(q.started());
    ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
    json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
    ASSERT_EQ(listed.as_array().size(), 1u);
    const std::string id = listed.as_array()[0].find("id")->as_string();
    // The marker is written into the photo's sidecar.
    ok_value(q.call(3, "set_asset_status", R"({"request":{"assetIds":[")" + id + R"("],"markerName":"agency"}})"));
    ok_value(q.call(4, "copy_assets",
                    R"({"request":{"assetIds":[")" + id + R"("],"destinationFolder":)" + quoted(copies) +
                        R"(,"basenameTemplate":"{name}"}})"));
    EXPECT_EQ(test::read_text(copies / "photo.jpg"), "jpeg bytes");
    const mode_t copy = test::file_mode(copies / "photo.jpg");
    EXPECT_EQ(copy, c.copy) << std::oct << copy;
    for (const fs::path& sidecar : {root / "photo.quillet", copies / "photo.quillet"}) {
      const mode_t mode = test::file_mode(sidecar);
      EXPECT_EQ(mode, c.sidecar) << sidecar << " " << std::oct << mode;
    }
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }
}

// Under umask 000 no journal that steers the next start's file changes, and no
// folder that holds one, is writable by anyone but its owner: a journal is 0644
// (connectors run as the same user read it), the folders 0755, and a metadata
// write's own folder, which holds whole copies of the files, 0700. Each change is
// stopped once its journal is in place (the test build's pause before a step), looked
// at, and killed.
TEST(FileCommandsEndToEnd, UnderUmask000NoJournalOrRecoveryFolderIsWritableByOthers) {
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path root = dir / "shots", out = dir / "out", profile = dir / "profile", data = profile / "data";
  fs::create_directories(root);
  fs::create_directories(out);
  test::make_jpeg(root / "photo.jpg");
  test::write_text(root / "other.png", "png bytes");
  auto program = [&](const std::string& pause) {
    struct Umask {
      mode_t before = ::umask(0);
      ~Umask() { ::umask(before); }
    } under_000;
    return Child(QUILLET_BINARY, {},
                 {{"QUILLET_DATA_DIR", profile.string()},
                  {"HOME", dir.path().string()},
                  {"XDG_DATA_HOME", (dir / "xdg").string()},
                  {"QUILLET_TEST_PAUSE_BEFORE_STEP", pause}});
  };
  std::string photo_id, other_id;
  {
    Child q = program("");
    ASSERT_TRUE(q.started());
    ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
    json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
    ASSERT_EQ(listed.as_array().size(), 2u);
    for (const json::Value& a : listed.as_array())
      (a.find("fileName")->as_string() == "other.png" ? other_id : photo_id) = a.find("id")->as_string();
    ok_value(q.call(3, "save_metadata_draft", R"({"metadataValue":{"assetId":")" + photo_id +
                                                  R"(","title":"T","description":"","keywords":[]}})"));
    q.close_stdin();
    ASSERT_EQ(q.wait(), 0);
  }

  struct Case {
    const char* name;
    std::string cmd, args;
    fs::path recovery;
    mode_t folder;  // the change's own folder in `recovery`
  };
  const Case cases[] = {
      {"a move", "relocate_assets",
       R"({"request":{"assetIds":[")" + photo_id + R"("],"destinationFolder":)" + quoted(out) +
           R"(,"basenameTemplate":"{name}"}})",
       data / "relocation-recovery", 0755},
      {"a copy", "copy_assets",
       R"({"request":{"assetIds":[")" + photo_id + R"("],"destinationFolder":)" + quoted(root) +
           R"(,"basenameTemplate":"{name}-copy"}})",
       data / "copy-recovery", 0755},
      {"a delete", "delete_assets", R"({"assetIds":[")" + other_id + R"("]})", data / "delete-recovery", 0755},
      {"a metadata write", "commit_metadata_drafts", R"({"assetIds":[]})", data / "compound-recovery", 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flush of the change's own folder once its journal is renamed into place.
    const std::string pause = "flush_folder " + c.recovery.string() + "/";
    Child q = program(pause);
    ASSERT_TRUE(q.started());
    q.send(R"({"id":1,"cmd":")" + c.cmd + R"(","args":)" + c.args + "}");
    fs::path folder;
    while (auto line = q.err_line(60s)) {
      const std::string said = "test pause before flush_folder ";
      if (line->rfind(said + pause.substr(std::string("flush_folder ").size()), 0) != 0) continue;
      folder = line->substr(said.size());
      break;
    }
    ASSERT_FALSE(folder.empty()) << "the change did not reach its journal";
    const mode_t journal = test::file_mode(folder / "journal.json"), own = test::file_mode(folder),
                 recovery = test::file_mode(c.recovery);
    ::kill(q.pid(), SIGKILL);
    EXPECT_EQ(q.wait(), -1);
    EXPECT_EQ(journal, 0644u) << std::oct << journal;
    EXPECT_EQ(own, c.folder) << std::oct << own;
    EXPECT_EQ(recovery, 0755u) << std::oct << recovery;
  }
}

// Twelve photos of 400 KB copied where they cannot all fit: onto a disk of 3 MB,
// and past the program's file-size limit. The copy names the source that could not
// be copied with the write's own cause, not an I/O error of the source, and
// leaves nothing in the destination folder.
TEST(FileCommandsEndToEnd, ACopyThatCannotBeWrittenWholeTellsTheWritesOwnCause) {
  TempDir dir;
  const fs::path root = dir / "shots";
  std::string bytes(400 << 10, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  for (int i = 0; i < 12; ++i) test::write_text(root / ("img" + std::string(i < 10 ? "000" : "00") + std::to_string(i) + ".jpg"), bytes);
  test::SmallDisk disk(dir / "small", 3 << 20);
  if (!disk.ready()) QUILLET_SKIP_MISSING("a small disk of the test's own: " + disk.error());
  const fs::path roomy = dir / "roomy";
  fs::create_directories(roomy);

  // Started while this thread sees the small disk, so the program sees it too.
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir / "profile").string()}, {"HOME", dir.path().string()}});
  ASSERT_TRUE(q.started());
  ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(root) + R"(,"workspaceRoots":[]})"));
  json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(root) + "]}"));
  ASSERT_EQ(listed.as_array().size(), 12u);
  std::string ids;
  for (const json::Value& a : listed.as_array()) ids += (ids.empty() ? "\"" : ",\"") + a.find("id")->as_string() + "\"";

  struct Case {
    fs::path destination;
    rlim_t file_size_limit;
    std::string cause;
  };
  int request = 3;
  for (const Case& c : {Case{disk.folder(), RLIM_INFINITY, "No space left on device (os error 28)."},
                        Case{roomy, 64 << 10, "File too large (os error 27)."}}) {
    SCOPED_TRACE(c.cause);
    ASSERT_TRUE(test::limit_file_size(q.pid(), c.file_size_limit));
    const std::string reply = q.call(request, "copy_assets",
                                     R"({"request":{"assetIds":[)" + ids + R"(],"destinationFolder":)" +
                                         quoted(c.destination) + R"(,"basenameTemplate":"copy-{name}"}})");
    ASSERT_TRUE(test::limit_file_size(q.pid(), RLIM_INFINITY));
    const std::string lead = "{\"id\":" + std::to_string(request++) + ",\"err\":\"quillet:copyFailed|" + root.string() + "/img00";
    EXPECT_EQ(reply.rfind(lead, 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with(".jpg: " + c.cause + "\"}")) << reply;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(c.destination)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << reply;
  }
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

namespace copy_kills {

constexpr int kAssets = 30;

std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }
std::string photo(int i) { return "p" + two_digits(i) + ".jpg"; }
std::string title(int i) { return "Title " + two_digits(i); }

std::size_t count_in(const fs::path& folder, const std::function<bool(const std::string&)>& counts) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    n += counts(it->path().filename().string()) ? 1 : 0;
  return n;
}

// The committed title of the row at `path`, "<no row>" without one.
std::string catalogued_title(const fs::path& profile, const fs::path& path) {
  db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
  db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
  const std::string where = " FROM assets WHERE full_path='" + path.string() + "'";
  const std::int64_t rows = db::testing::int_of(c, "SELECT COUNT(*)" + where);
  if (rows != 1) return rows == 0 ? "<no row>" : std::to_string(rows) + " rows";
  return db::testing::text_of(c, "SELECT COALESCE((SELECT title FROM asset_metadata WHERE asset_id=(SELECT id" +
                                     where + ")),'')");
}

std::string sidecar_title(const fs::path& sidecar) {
  if (!fs::exists(sidecar)) return "<no sidecar>";
  auto doc = sidecars::quillet_sidecar::load_quillet_sidecar_document(sidecar);
  return doc ? doc->metadata.title : "unreadable: " + doc.error();
}

}  // namespace copy_kills

// A second copy of 30 committed assets, killed at random points of its staging,
// its placing and its cataloguing: after the next start every copy in place is
// catalogued once with its source's title (its sidecar too), a copy not in place
// has neither row nor sidecar, and nothing the copy made is left in the folder.
TEST(FileCommandsEndToEnd, CopiesKilledAtRandomPointsAreCataloguedWithTheirSourcesMetadataAtTheNextStart) {
  using namespace copy_kills;
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path fixture = dir / "fixture";
  const fs::path work = fs::canonical(dir.path()) / "work";
  const fs::path shots = work / "shots", second = work / "second", profile = work / "profile";
  const std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile.string()}, {"HOME", dir.path().string()}};
  std::string ids;
  {
    for (int i = 0; i < kAssets; ++i) test::write_text(shots / photo(i), "bytes of " + photo(i));
    fs::create_directories(work / "first");
    Child q(QUILLET_BINARY, {}, env);
    ASSERT_TRUE(q.started());
    ok_value(q.call(1, "index_folder", R"({"rootFolder":)" + quoted(shots) + R"(,"workspaceRoots":[]})"));
    json::Value listed = ok_value(q.call(2, "load_catalog_assets", R"({"rootFolders":[)" + quoted(shots) + "]}"));
    std::map<std::string, std::string> by_name;
    for (const json::Value& a : listed.as_array()) by_name[a.find("fileName")->as_string()] = a.find("id")->as_string();
    ASSERT_EQ(by_name.size(), static_cast<std::size_t>(kAssets));
    for (int i = 0; i < kAssets; ++i) {
      const std::string& id = by_name[photo(i)];
      ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
      ok_value(q.call(3 + i, "save_metadata", R"({"metadata":{"assetId":")" + id + R"(","title":")" + title(i) +
                                                  R"(","description":"","keywords":["k"]}})"));
    }
    ok_value(q.call(40, "sync_quillet_sidecars", R"({"assetIds":[]})"));
    // The first copy: the second one's sources each have a copy of the same bytes.
    ok_value(q.call(41, "copy_assets", R"({"request":{"assetIds":[)" + ids + R"(],"destinationFolder":)" +
                                           quoted(work / "first") + R"(,"basenameTemplate":"{name}"}})"));
    q.close_stdin();
    ASSERT_EQ(q.wait(), 0);
    fs::copy(work, fixture, fs::copy_options::recursive);
  }
  const std::string copy = R"({"id":2,"cmd":"copy_assets","args":{"request":{"assetIds":[)" + ids +
                           R"(],"destinationFolder":)" + quoted(second) + R"(,"basenameTemplate":"{name}"}}})";
  // Where a kill comes: once so many staging files, copies in place or sidecars
  // are in the folder.
  const std::function<bool(const std::string&)> phases[] = {
      [](const std::string& name) { return name.starts_with(".quillet-copy-"); },
      [](const std::string& name) { return name.ends_with(".jpg"); },
      [](const std::string& name) { return name.ends_with(".quillet"); },
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> reached(1, kAssets - 1);
  int mended = 0;
  for (int trial = 0; trial < 9; ++trial) {
    const std::size_t phase = trial % 3, target = reached(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": phase " + std::to_string(phase) + " at " + std::to_string(target));
    fs::remove_all(work);
    fs::copy(fixture, work, fs::copy_options::recursive);
    fs::create_directories(second);
    {
      Child q(QUILLET_BINARY, {}, env);
      ASSERT_TRUE(q.started());
      ok_value(q.call(1, "get_app_info"));
      q.send(copy);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (count_in(second, phases[phase]) < target && std::chrono::steady_clock::now() < deadline)
        if (q.line(0ms)) break;  // the copy answered before the kill
      ::kill(q.pid(), SIGKILL);
      EXPECT_EQ(q.wait(), -1);
    }
    // What the kill left that a start must mend: a copy in place without its title,
    // or a file of the copy's own.
    bool broken = count_in(second, [](const std::string& name) { return name.front() == '.'; }) > 0;
    for (int i = 0; i < kAssets; ++i)
      if (fs::exists(second / photo(i)) && catalogued_title(profile, second / photo(i)) != title(i)) broken = true;
    mended += broken ? 1 : 0;

    {
      Child q(QUILLET_BINARY, {}, env);
      ASSERT_TRUE(q.started());
      ok_value(q.call(1, "initialize_app"));
      q.close_stdin();
      EXPECT_EQ(q.wait(), 0);
    }
    for (int i = 0; i < kAssets; ++i) {
      const fs::path copied = second / photo(i);
      const fs::path sidecar = fs::path(copied).replace_extension(".quillet");
      if (fs::exists(copied)) {
        EXPECT_EQ(catalogued_title(profile, copied), title(i)) << copied;
        EXPECT_EQ(sidecar_title(sidecar), title(i)) << sidecar;
      } else {
        EXPECT_EQ(catalogued_title(profile, copied), "<no row>") << copied;
        EXPECT_FALSE(fs::exists(sidecar)) << sidecar;
      }
    }
    for (const auto& e : fs::directory_iterator(second)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.front() != '.' && !name.ends_with(".tmp")) << name;
    }
    EXPECT_EQ(count_in(profile / "data" / "copy-recovery", [](const std::string&) { return true; }), 0u);
  }
  EXPECT_GT(mended, 0) << "no kill left anything to mend";
}

}  // namespace
}  // namespace quillet
