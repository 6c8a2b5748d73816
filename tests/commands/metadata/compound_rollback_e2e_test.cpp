// What a rollback puts back into the files, over the real program and the real
// ExifTool: another instance's write that landed meanwhile stays, and a rollback
// after a kill gives back the very text the files held, in whatever case.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/drafts.h"
#include "lib/atomic_write.h"
#include "lib/json/value.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/exiftool_mid_write.h"
#include "support/process_gone.h"
#include "support/reply_json.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ok_value;
using testing::quoted;
using testing::TempDir;

std::unique_ptr<Child> start_program(const fs::path& profile) {
  auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{},
                                   std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile.string()}});
  EXPECT_TRUE(q->started());
  return q;
}

// Scans `folder` into the program's catalog; the id of each file by its path.
std::map<std::string, std::string> scan(Child& q, int id, const fs::path& folder) {
  ok_value(q.call(id, "index_folder", R"({"rootFolder":)" + quoted(folder) + R"(,"workspaceRoots":[]})"));
  std::map<std::string, std::string> ids;
  const json::Value listed = ok_value(q.call(id + 1, "load_catalog_assets", R"({"rootFolders":[)" + quoted(folder) + "]}"));
  for (const json::Value& a : listed.as_array()) ids[a.find("fullPath")->as_string()] = a.find("id")->as_string();
  return ids;
}

// Two profiles over one folder. A's commit is caught while its ExifTool writes the
// second file, after the first; meanwhile B writes the first file, verified and
// committed. A's read-back then sees B's title and A rolls that file back: B's
// write stays, and A says that another program changed the file.
TEST(CompoundRollbackEndToEnd, AnotherInstancesVerifiedWriteSurvivesTheRollback) {
  TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  const fs::path one = test::make_jpeg(media / "one.jpg");
  const fs::path two = test::make_jpeg(media / "two.jpg");

  auto a = start_program(dir / "profile-a");
  auto b = start_program(dir / "profile-b");
  const std::map<std::string, std::string> a_ids = scan(*a, 1, media);
  const std::map<std::string, std::string> b_ids = scan(*b, 1, media);
  ASSERT_EQ(a_ids.size(), 2u);
  ASSERT_EQ(b_ids.size(), 2u);
  // The commit writes in the order of the assets' ids: the first is written, then
  // ExifTool is caught on the second.
  const bool one_first = a_ids.at(one.string()) < a_ids.at(two.string());
  const fs::path first = one_first ? one : two, second = one_first ? two : one;
  test::lengthen_for_a_slow_write(second);
  const std::string a_first = a_ids.at(first.string()), a_second = a_ids.at(second.string());
  {
    db::CatalogPool pool(dir / "profile-a" / "data" / "quillet.db");
    ASSERT_TRUE(db::store_metadata_draft(pool, {a_first, "A first", "", {"a"}}).ok());
    ASSERT_TRUE(db::store_metadata_draft(pool, {a_second, "A second", "", {"a"}}).ok());
  }

  a->send(R"({"id":3,"cmd":"commit_metadata_drafts","args":{"assetIds":[")" + a_first + R"(",")" + a_second +
          R"("]}})");
  const pid_t exiftool = test::stop_exiftool_mid_write(a->pid(), second.string() + "_exiftool_tmp");
  ASSERT_GT(exiftool, 0) << "A's ExifTool was not caught writing " << second;
  ASSERT_EQ(test::exiftool_print(first, "-XMP:Title"), "A first");

  const std::string b_first = b_ids.at(first.string());
  const std::string b_reply =
      b->call(3, "write_file_metadata",
              R"({"assetId":")" + b_first + R"(","metadataValue":{"assetId":")" + b_first +
                  R"(","title":"B first","description":"","keywords":["b"]}})");
  EXPECT_EQ(b_reply, R"({"id":3,"ok":{"successCount":1,"errors":[]}})");
  ASSERT_EQ(::kill(exiftool, SIGCONT), 0);

  const std::string a_reply = a->reply_to(3);
  EXPECT_EQ(testing::member_of(a_reply, {"ok", "committedIds"}), "[\"" + a_second + "\"]") << a_reply;
  const std::string errors = testing::member_of(a_reply, {"ok", "errors"});
  EXPECT_NE(errors.find("quillet:metadataChangedElsewhere|" + first.string()), std::string::npos) << a_reply;
  EXPECT_EQ(test::exiftool_print(first, "-XMP:Title"), "B first");
  EXPECT_EQ(test::exiftool_print(first, "-IPTC:Keywords"), "b");
  EXPECT_EQ(test::exiftool_print(second, "-XMP:Title"), "A second");
  // A's draft of the file it could not commit is kept.
  EXPECT_NE(a->call(4, "list_metadata_drafts").find(a_first), std::string::npos);
  for (auto* q : {a.get(), b.get()}) {
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// ExifTool prints these texts as JSON booleans and numbers. A commit killed in the
// middle is rolled back at the next start, and every file reads as it did before,
// letter for letter.
TEST(CompoundRollbackEndToEnd, ACommitKilledMidwayIsRolledBackToTheTextTheFilesHeld) {
  const std::vector<std::string> texts = {"True", "FALSE", "true", "007", "-0", "1e05"};
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path media = dir / "media";
  fs::create_directories(media);
  const fs::path plain = test::make_jpeg(dir / "plain.jpg");
  std::vector<fs::path> files;
  for (size_t i = 0; i < texts.size(); ++i) {
    files.push_back(media / ("v" + std::to_string(i) + ".jpg"));
    fs::copy_file(plain, files.back());
    test::exiftool_set(files.back(), {"-XMP-dc:Title=" + texts[i], "-IPTC:Caption-Abstract=" + texts[i],
                                      "-IPTC:Keywords=" + texts[i], "-IPTC:Keywords=sea"});
  }
  test::lengthen_for_a_slow_write(files.back());
  auto id_of = [](size_t i) { return "4444444" + std::to_string(i) + "-4444-4444-8444-444444444444"; };

  {
    auto q = start_program(profile);
    EXPECT_EQ(q->call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
    {
      db::CatalogPool pool(profile / "data" / "quillet.db");
      for (size_t i = 0; i < files.size(); ++i) {
        models::Asset a = db::testing::asset_at(id_of(i), media.string(), files[i].string());
        a.file_size = static_cast<std::int64_t>(fs::file_size(files[i]));
        ASSERT_TRUE(db::save_asset(pool, {a}).ok());
        ASSERT_TRUE(db::store_metadata_draft(pool, {id_of(i), "Draft", "Draft", {"draft"}}).ok());
      }
    }
    q->send(R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})");
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), files.back().string() + "_exiftool_tmp");
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << files.back();
    ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
    q->wait();
    // What the next start ends of an earlier run's children.
    ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
    ASSERT_TRUE(test::process_gone(exiftool));
  }
  ASSERT_FALSE(fs::is_empty(profile / "data" / "compound-recovery"));
  // What killed writers leave beside the members: a sidecar's temporary and a byte
  // restore's. The next start's recovery takes them; a live writer's stays.
  const std::string dead = std::to_string(test::ended_process_id());
  const std::string uuid = "0b6f2d6e-4d7a-4c55-9a3b-2f1e0c9d8a7b";
  const fs::path left[] = {atomic_write_temp_path(media / "v0.quillet", std::stol(dead), 3),
                           media / (".v1.jpg.vantorel-recovery-" + uuid + "." + dead + ".tmp")};
  const fs::path live = media / (".v1.jpg.vantorel-recovery-" + uuid + "." + std::to_string(::getpid()) + ".tmp");
  for (const fs::path& file : left) test::write_text(file, "partial");
  test::write_text(live, "being written");

  auto q = start_program(profile);
  EXPECT_EQ(q->call(1, "initialize_app"), R"({"id":1,"ok":null})");
  EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
  for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(live));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test::exiftool_print(files[i], "-XMP:Title"), texts[i]) << files[i];
    EXPECT_EQ(test::exiftool_print(files[i], "-IPTC:Caption-Abstract"), texts[i]) << files[i];
    EXPECT_EQ(test::exiftool_print(files[i], "-IPTC:Keywords"), texts[i] + ", sea") << files[i];
  }
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

}  // namespace
}  // namespace quillet
