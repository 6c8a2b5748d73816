// What a rollback puts back into the files, over the real program and the real
// ExifTool: another instance's write that landed meanwhile stays, and a rollback
// after a kill gives back the very text the files held, in whatever case.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/drafts.h"
#include "db/sqlite.h"
#include "lib/atomic_write.h"
#include "lib/json/value.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/exiftool_mid_write.h"
#include "support/file_mode.h"
#include "support/process_gone.h"
#include "support/reply_json.h"
#include "support/wait.h"
#include "tools/tools.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::ok_value;
using testing::quoted;
using testing::TempDir;

std::unique_ptr<Child> start_program(const fs::path& profile, std::map<std::string, std::string> env = {}) {
  env["QUILLET_DATA_DIR"] = profile.string();
  auto q = std::make_unique<Child>(QUILLET_BINARY, std::vector<std::string>{}, env);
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
// second file, after the first; meanwhile another program writes the first file,
// and B asks to write it too, which waits for A's write to end. A's read-back then
// sees the other program's title and A rolls that file back: the other write
// stays, A says that another program changed the file, and B's write then lands.
TEST(CompoundRollbackEndToEnd, AnotherWritersVerifiedWriteSurvivesTheRollback) {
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

  test::exiftool_set(first, {"-XMP-dc:Title=Other first", "-IPTC:Keywords=o"});
  const std::string b_first = b_ids.at(first.string());
  b->send(R"({"id":3,"cmd":"write_file_metadata","args":{"assetId":")" + b_first +
          R"(","metadataValue":{"assetId":")" + b_first +
          R"(","title":"B first","description":"","keywords":["b"]}}})");
  ASSERT_EQ(::kill(exiftool, SIGCONT), 0);

  const std::string a_reply = a->reply_to(3);
  EXPECT_EQ(testing::member_of(a_reply, {"ok", "committedIds"}), "[\"" + a_second + "\"]") << a_reply;
  const std::string errors = testing::member_of(a_reply, {"ok", "errors"});
  EXPECT_NE(errors.find("quillet:metadataChangedElsewhere|" + first.string()), std::string::npos) << a_reply;
  EXPECT_EQ(b->reply_to(3), R"({"id":3,"ok":{"successCount":1,"errors":[]}})");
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
        ASSERT_TRUE(
            db::testing::catalogue_file(pool, id_of(i), media, files[i], {{id_of(i), "Draft", "Draft", {"draft"}}}));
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

// Photos catalogued in a running program's profile, each titled "Old" in its file
// and with a draft titled "Draft"; their ids sort as they are numbered, which is
// the order the commit writes them in, and the last one's write lasts.
struct Photos {
  std::vector<fs::path> files;
  std::vector<std::string> ids;
};

Photos catalogued_photos(Child& q, const fs::path& profile, const fs::path& media, std::size_t count) {
  EXPECT_EQ(q.call(900, "list_metadata_drafts"), R"({"id":900,"ok":[]})");
  fs::create_directories(media);
  const fs::path seed = test::make_jpeg(media.parent_path() / "seed.jpg");
  test::exiftool_set(seed, {"-XMP-dc:Title=Old"});
  Photos p;
  db::CatalogPool pool(profile / "data" / "quillet.db");
  for (std::size_t i = 0; i < count; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08zu-4444-4444-8444-444444444444", i + 1);
    p.ids.push_back(id);
    p.files.push_back(media / ("img" + std::to_string(1000 + i) + ".jpg"));
    fs::copy_file(seed, p.files.back());
    if (i + 1 == count) test::lengthen_for_a_slow_write(p.files.back());
    EXPECT_TRUE(db::testing::catalogue_file(pool, id, media, p.files.back(), {{id, "Draft", "", {"draft"}}}));
  }
  return p;
}

const std::string kCommitAll = R"({"id":2,"cmd":"commit_metadata_drafts","args":{"assetIds":[]}})";

// Commits every draft and kills the program while its ExifTool writes the last
// photo, after all the others.
void kill_commit_midway(Child& q, const Photos& p) {
  q.send(kCommitAll);
  const pid_t exiftool = test::stop_exiftool_mid_write(q.pid(), p.files.back().string() + "_exiftool_tmp");
  ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << p.files.back();
  ASSERT_EQ(::kill(q.pid(), SIGKILL), 0);
  q.wait();
  // What the next start ends of an earlier run's children.
  ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
  ASSERT_TRUE(test::process_gone(exiftool));
}

std::size_t folders_in(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The real ExifTool, which the stand-ins below run.
std::string real_exiftool() {
  auto real = locate_tool("exiftool", "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
  EXPECT_TRUE(real) << "exiftool not found";
  return real ? real->string() : "exiftool";
}

// The real ExifTool behind a script that notes each start in `log`.
fs::path counting_exiftool(const fs::path& dir, const fs::path& log) {
  return test::write_script(dir / "counting-exiftool",
                            "echo started >> '" + log.string() + "'\nexec '" + real_exiftool() + "' \"$@\"");
}

std::size_t starts_in(const fs::path& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// The real ExifTool, but for a run of its kind that names `poison` in its argument
// file: there the script does `failure` instead. The guarded restore's runs are
// told by their "-if", the reads by their "-j".
fs::path exiftool_failing_over(const fs::path& dir, const fs::path& poison, const std::string& kind,
                               const std::string& failure) {
  return test::write_script(dir / "failing-exiftool",
                            "args=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -@ ] && args=$a; prev=$a; done\n"
                            "if [ -n \"$args\" ] && grep -qxF -- '" + poison.string() + "' \"$args\" && grep -qx -- '" +
                                kind + "' \"$args\"; then\n" + failure + "\nfi\nexec '" + real_exiftool() +
                                "' \"$@\"");
}

// The real ExifTool, but for the commit's write (told by its "-progress"): once
// that has written every file, the script notes its pid in `stopped` and stops.
fs::path exiftool_stopping_after_the_write(const fs::path& dir, const fs::path& stopped) {
  return test::write_script(dir / "stopping-exiftool",
                            "for a in \"$@\"; do [ \"$a\" = -progress ] || continue\n'" + real_exiftool() +
                                "' \"$@\"\necho $$ > '" + stopped.string() + ".part'\nmv '" + stopped.string() +
                                ".part' '" + stopped.string() + "'\nkill -STOP $$\nexit 1\ndone\nexec '" +
                                real_exiftool() + "' \"$@\"");
}

std::string write_title(int id, const std::string& asset_id, const std::string& title) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"write_file_metadata","args":{"assetId":")" + asset_id +
         R"(","metadataValue":{"assetId":")" + asset_id + R"(","title":")" + title +
         R"(","description":"","keywords":[]}}})";
}

// A commit of 40 photos killed before its catalog commit leaves 40 transactions;
// the next start rolls them all back with one ExifTool run for each of its three
// steps (read, guarded restore, read back), where it took three for each.
TEST(CompoundRollbackEndToEnd, FortyTransactionsCutBeforeTheirCommitAreRolledBackAtTheStartInThreeExifToolRuns) {
  constexpr std::size_t kPhotos = 40;
  TempDir dir;
  const fs::path profile = dir / "profile";
  Photos p;
  {
    auto q = start_program(profile);
    p = catalogued_photos(*q, profile, dir / "media", kPhotos);
    kill_commit_midway(*q, p);
  }
  ASSERT_EQ(folders_in(profile / "data" / "compound-recovery"), kPhotos);
  ASSERT_EQ(test::exiftool_print(p.files.front(), "-XMP:Title"), "Draft");

  const fs::path log = dir / "exiftool-starts";
  auto q = start_program(profile, {{"QUILLET_EXIFTOOL_PATH", counting_exiftool(dir.path(), log).string()}});
  q->send(R"({"id":1,"cmd":"initialize_app","args":{}})");
  EXPECT_EQ(q->reply_to(1, {}, std::chrono::seconds(180)), R"({"id":1,"ok":null})");
  EXPECT_LE(starts_in(log), 3u);
  EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
  for (const fs::path& file : p.files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// A commit whose catalog transaction fails rolls every written photo back in the
// command: as many ExifTool runs for 40 photos as for one.
TEST(CompoundRollbackEndToEnd, ARollbackInTheCommandStartsAsManyExifToolRunsForFortyPhotosAsForOne) {
  std::map<std::size_t, std::size_t> starts;
  for (const std::size_t photos : {std::size_t{1}, std::size_t{40}}) {
    SCOPED_TRACE(photos);
    TempDir dir;
    const fs::path profile = dir / "profile";
    const fs::path log = dir / "exiftool-starts";
    auto q = start_program(profile, {{"QUILLET_EXIFTOOL_PATH", counting_exiftool(dir.path(), log).string()}});
    const Photos p = catalogued_photos(*q, profile, dir / "media", photos);
    {
      auto catalog = db::Connection::open(profile / "data" / "quillet.db");
      ASSERT_TRUE(catalog.ok()) << catalog.error();
      ASSERT_TRUE(catalog->exec("CREATE TRIGGER refuse_marker BEFORE INSERT ON compound_transaction_commits "
                                "BEGIN SELECT RAISE(ABORT, 'marker refused'); END")
                      .ok());
    }
    const std::size_t before = starts_in(log);
    q->send(kCommitAll);
    const std::string reply = q->reply_to(2, {}, std::chrono::seconds(180));
    EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), "[]") << reply;
    EXPECT_NE(reply.find("Catalog transaction failed: "), std::string::npos) << reply;
    EXPECT_EQ(reply.find("rollback"), std::string::npos) << reply;
    starts[photos] = starts_in(log) - before;
    EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
    for (const fs::path& file : p.files) EXPECT_EQ(test::exiftool_print(file, "-XMP:Title"), "Old") << file;
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
  EXPECT_EQ(starts[40], starts[1]);
}

// A rollback of many journals shares its ExifTool runs. However the shared run
// fails as a whole while one journal's photo is in it (an exit status with a line
// that names no file, a signal, an answer that does not read), the next start
// rolls each of the others back alone: only that journal stays, and its error is
// what every file change is refused with.
TEST(CompoundRollbackEndToEnd, AStartWhoseSharedRollbackRunFailsAsAWholeRollsTheOthersBackAlone) {
  struct Case {
    const char* name;
    const char* kind;     // the runs that fail: the restore's, or the reads
    const char* failure;  // what the stand-in does in them
    const char* told;     // in the refusal, after the photo's name
  };
  const Case cases[] = {
      {"an exit status with a line naming no file", "-if", "echo 'Error: Not enough memory' >&2; exit 1",
       "embedded rollback was not verified; missing: {}; errors: ExifTool batch: Error: Not enough memory"},
      {"a signal", "-if", "kill -KILL $$", "ended by signal 9"},
      {"an answer that does not read", "-j", "echo 'no answer'; exit 0", "quillet:exiftoolJson"},
  };
  constexpr std::size_t kPhotos = 6, kPoison = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path profile = dir / "profile";
    Photos p;
    {
      // Killed once ExifTool has written every photo, before the catalog commit.
      const fs::path stopped = dir / "stopped";
      auto q = start_program(profile,
                             {{"QUILLET_EXIFTOOL_PATH", exiftool_stopping_after_the_write(dir.path(), stopped).string()}});
      p = catalogued_photos(*q, profile, dir / "media", kPhotos);
      q->send(kCommitAll);
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(stopped); }, std::chrono::seconds(180)));
      const pid_t exiftool = std::stoi(test::read_file(stopped));
      ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
      q->wait();
      ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
      ASSERT_TRUE(test::process_gone(exiftool));
    }
    ASSERT_EQ(folders_in(profile / "data" / "compound-recovery"), kPhotos);
    for (const fs::path& file : p.files) ASSERT_EQ(test::exiftool_print(file, "-XMP:Title"), "Draft") << file;
    const fs::path poison = p.files[kPoison];

    auto q = start_program(
        profile, {{"QUILLET_EXIFTOOL_PATH", exiftool_failing_over(dir.path(), poison, c.kind, c.failure).string()}});
    q->send(R"({"id":1,"cmd":"initialize_app","args":{}})");
    EXPECT_EQ(q->reply_to(1, {}, std::chrono::seconds(180)), R"({"id":1,"ok":null})");
    ASSERT_EQ(folders_in(profile / "data" / "compound-recovery"), 1u);
    const fs::path kept = fs::directory_iterator(profile / "data" / "compound-recovery")->path();
    EXPECT_NE(test::read_file(kept / "journal.json").find(poison.string()), std::string::npos);
    for (std::size_t i = 0; i < kPhotos; ++i)
      EXPECT_EQ(test::exiftool_print(p.files[i], "-XMP:Title"), i == kPoison ? "Draft" : "Old") << p.files[i];

    std::string told = c.told;
    if (const std::size_t at = told.find("{}"); at != std::string::npos) told.replace(at, 2, poison.string());
    q->send(write_title(2, p.ids[0], "Later"));
    const std::string refused = q->reply_to(2, {}, std::chrono::seconds(180));
    const std::string issues = "Compound metadata recovery is incomplete: " + poison.filename().string() + ": ";
    const std::size_t at = refused.find(issues);
    ASSERT_NE(at, std::string::npos) << refused;
    EXPECT_NE(refused.find(told, at), std::string::npos) << refused;
    // Only its journal is an issue.
    EXPECT_EQ(refused.find(" | "), std::string::npos) << refused;
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// The same in the command: a commit whose catalog transaction fails rolls its
// photos back at once, and a shared run that fails as a whole while one photo is
// in it leaves only that photo's journal.
TEST(CompoundRollbackEndToEnd, ARollbackInTheCommandWhoseSharedRunFailsAsAWholeRollsTheOthersBackAlone) {
  constexpr std::size_t kPhotos = 6, kPoison = 2;
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path poison = dir / "media" / ("img" + std::to_string(1000 + kPoison) + ".jpg");
  auto q = start_program(profile, {{"QUILLET_EXIFTOOL_PATH",
                                    exiftool_failing_over(dir.path(), poison, "-if",
                                                          "echo 'Error: Not enough memory' >&2; exit 1")
                                        .string()}});
  const Photos p = catalogued_photos(*q, profile, dir / "media", kPhotos);
  ASSERT_EQ(p.files[kPoison], poison);
  {
    auto catalog = db::Connection::open(profile / "data" / "quillet.db");
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    ASSERT_TRUE(catalog->exec("CREATE TRIGGER refuse_marker BEFORE INSERT ON compound_transaction_commits "
                              "BEGIN SELECT RAISE(ABORT, 'marker refused'); END")
                    .ok());
  }
  q->send(kCommitAll);
  const std::string reply = q->reply_to(2, {}, std::chrono::seconds(180));
  EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), "[]") << reply;
  const std::string failed = poison.filename().string() + ": recovery rollback failed: embedded rollback was not "
                             "verified; missing: " + poison.string() + "; errors: ExifTool batch: Error: Not enough memory";
  EXPECT_NE(reply.find(failed), std::string::npos) << reply;
  std::size_t failures = 0;
  for (std::size_t at = reply.find("rollback failed"); at != std::string::npos; at = reply.find("rollback failed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << reply;
  EXPECT_EQ(folders_in(profile / "data" / "compound-recovery"), 1u);
  for (std::size_t i = 0; i < kPhotos; ++i)
    EXPECT_EQ(test::exiftool_print(p.files[i], "-XMP:Title"), i == kPoison ? "Draft" : "Old") << p.files[i];
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// Another program deletes a photo the commit has written, or puts a folder in its
// place, while the commit writes the next one. That photo is reported as changed
// elsewhere, the others are committed, and file changes go on working after it.
TEST(CompoundRollbackEndToEnd, APhotoGoneDuringTheCommitIsReportedAndBlocksNothing) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder in its place" : "deleted");
    TempDir dir;
    const fs::path profile = dir / "profile";
    auto q = start_program(profile);
    // Three photos, the second one slow to write.
    Photos p = catalogued_photos(*q, profile, dir / "media", 2);
    {
      const fs::path third = dir / "media" / "img9999.jpg";
      fs::copy_file(dir / "seed.jpg", third);
      db::CatalogPool pool(profile / "data" / "quillet.db");
      const std::string id = "00000099-4444-4444-8444-444444444444";
      ASSERT_TRUE(db::testing::catalogue_file(pool, id, dir / "media", third, {{id, "Draft", "", {"draft"}}}));
      p.ids.push_back(id);
      p.files.push_back(third);
    }
    q->send(kCommitAll);
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), p.files[1].string() + "_exiftool_tmp");
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing " << p.files[1];
    ASSERT_EQ(test::exiftool_print(p.files[0], "-XMP:Title"), "Draft");
    fs::remove(p.files[0]);
    if (folder) fs::create_directories(p.files[0]);
    ASSERT_EQ(::kill(exiftool, SIGCONT), 0);

    const std::string reply = q->reply_to(2);
    EXPECT_EQ(testing::member_of(reply, {"ok", "committedIds"}), R"([")" + p.ids[1] + R"(",")" + p.ids[2] + R"("])")
        << reply;
    EXPECT_NE(reply.find("quillet:metadataChangedElsewhere|" + p.files[0].string()), std::string::npos) << reply;
    EXPECT_EQ(reply.find("rollback"), std::string::npos) << reply;
    EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
    EXPECT_EQ(folder, fs::is_directory(p.files[0]));
    EXPECT_EQ(q->call(3, "initialize_app"), R"({"id":3,"ok":null})");
    q->send(write_title(4, p.ids[1], "Later"));
    EXPECT_EQ(q->reply_to(4), R"({"id":4,"ok":{"successCount":1,"errors":[]}})");
    EXPECT_EQ(test::exiftool_print(p.files[1], "-XMP:Title"), "Later");
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// A commit killed midway, and a photo it had written deleted before the next
// start: the start succeeds and names that photo, and file changes go on working.
TEST(CompoundRollbackEndToEnd, APhotoDeletedAfterACommitWasKilledIsNamedAtTheStartAndBlocksNothing) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  Photos p;
  {
    auto q = start_program(profile);
    p = catalogued_photos(*q, profile, dir / "media", 3);
    kill_commit_midway(*q, p);
  }
  ASSERT_EQ(test::exiftool_print(p.files[0], "-XMP:Title"), "Draft");
  fs::remove(p.files[0]);

  auto q = start_program(profile);
  q->send(R"({"id":1,"cmd":"initialize_app","args":{}})");
  EXPECT_EQ(q->reply_to(1), R"({"id":1,"ok":null})");
  EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
  const std::string named = p.files[0].filename().string() + ": quillet:metadataChangedElsewhere|" + p.files[0].string();
  EXPECT_TRUE(q->err_line_seen(named, std::chrono::seconds(5))) << named;
  EXPECT_EQ(test::exiftool_print(p.files[1], "-XMP:Title"), "Old");
  q->send(write_title(2, p.ids[2], "Later"));
  EXPECT_EQ(q->reply_to(2), R"({"id":2,"ok":{"successCount":1,"errors":[]}})");
  EXPECT_EQ(test::exiftool_print(p.files[2], "-XMP:Title"), "Later");
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
}

// A private video whose strip is killed once its journal exists, while ExifTool
// strips it or while it writes the catalog's values back into what the strip left:
// its byte copy in the profile is the owner's alone while it lies there, and the
// next start's rollback gives the video back its bytes and its own mode.
TEST(CompoundRollbackEndToEnd, APrivateVideoWhoseStripWasKilledComesBackPrivate) {
  for (const bool writing_back : {false, true}) {
    SCOPED_TRACE(writing_back ? "killed writing back" : "killed stripping");
    TempDir dir;
    const fs::path profile = dir / "profile";
    const fs::path media = dir / "media";
    fs::create_directories(media);
    const fs::path clip = test::make_mp4(media / "clip.mp4");
    test::exiftool_set(clip, {"-QuickTime:Title=Camera title"});
    test::lengthen_for_a_slow_write(clip);
    fs::permissions(clip, static_cast<fs::perms>(0600));
    const std::string id = "55555555-5555-4555-8555-555555555555";
    const std::string leftover = clip.string() + "_exiftool_tmp";
    {
      auto q = start_program(profile);
      EXPECT_EQ(q->call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
      {
        db::CatalogPool pool(profile / "data" / "quillet.db");
        ASSERT_TRUE(db::testing::catalogue_file(pool, id, media, clip, {{id, "Clip", "", {"wave"}}},
                                                models::AssetType::Video));
      }
      q->send(R"({"id":2,"cmd":"strip_other_metadata","args":{"assetIds":[")" + id + R"("]}})");
      pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), leftover);
      ASSERT_GT(exiftool, 0) << "ExifTool was not caught stripping " << clip;
      std::vector<fs::path> copies;
      for (const auto& transaction : fs::directory_iterator(profile / "data" / "compound-recovery"))
        for (const auto& file : fs::directory_iterator(transaction.path()))
          if (file.path().filename().string().starts_with("member-")) copies.push_back(file.path());
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(fs::file_size(copies[0]), fs::file_size(clip));
      EXPECT_EQ(test::file_mode(copies[0]), 0600u) << std::oct << test::file_mode(copies[0]);
      if (writing_back) {
        // The strip ends; the write-back's own ExifTool is caught in turn.
        ASSERT_EQ(::kill(exiftool, SIGCONT), 0);
        ASSERT_TRUE(test::wait_until([&] { return !fs::exists(leftover); }, std::chrono::seconds(60)));
        exiftool = test::stop_exiftool_mid_write(q->pid(), leftover);
        ASSERT_GT(exiftool, 0) << "ExifTool was not caught writing back " << clip;
        ASSERT_EQ(test::exiftool_print(clip, "-QuickTime:Title"), "");
      }
      ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
      q->wait();
      // What the next start ends of an earlier run's children.
      ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
      ASSERT_TRUE(test::process_gone(exiftool));
    }

    auto q = start_program(profile);
    EXPECT_EQ(q->call(1, "initialize_app"), R"({"id":1,"ok":null})");
    EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
    EXPECT_EQ(test::exiftool_print(clip, "-QuickTime:Title"), "Camera title");
    EXPECT_EQ(test::file_mode(clip), 0600u) << std::oct << test::file_mode(clip);
    q->close_stdin();
    EXPECT_EQ(q->wait(), 0);
  }
}

// Four videos whose strip is killed while ExifTool writes the first, after their
// byte copies are made; before the next start the user renames another video over
// the first, appends to the second in place, makes the third private and leaves
// the fourth alone. The start puts the bytes back only over the two files it
// copied, the third no more readable than the user left it, and keeps the other
// two as they stand, naming each.
TEST(CompoundRollbackEndToEnd, AKilledStripPutsBytesBackOnlyOverTheVideosItCopied) {
  TempDir dir;
  const fs::path profile = dir / "profile";
  const fs::path media = dir / "media";
  fs::create_directories(media);
  struct Clip {
    fs::path path;
    std::string id;
    std::string bytes;
    ino_t inode = 0;
  };
  std::vector<Clip> clips;
  for (int i = 1; i <= 4; ++i) {
    Clip c;
    c.path = test::make_mp4(media / ("c" + std::to_string(i) + ".mp4"));
    test::exiftool_set(c.path, {"-QuickTime:Title=Camera title"});
    // The strip writes the clips in the order of their ids, and is caught on the first.
    if (i == 1) test::lengthen_for_a_slow_write(c.path);
    fs::permissions(c.path, static_cast<fs::perms>(0644));
    c.id = "5555555" + std::to_string(i) + "-5555-4555-8555-555555555555";
    if (i > 1) c.bytes = test::read_file(c.path);
    struct stat st {};
    EXPECT_EQ(::stat(c.path.c_str(), &st), 0);
    c.inode = st.st_ino;
    clips.push_back(std::move(c));
  }
  // Another video with the same title, which reads as the first did.
  const fs::path other = test::make_mp4(dir / "other.mp4");
  test::exiftool_set(other, {"-QuickTime:Title=Camera title"});
  fs::permissions(other, static_cast<fs::perms>(0644));
  const std::string other_bytes = test::read_file(other);
  {
    auto q = start_program(profile);
    EXPECT_EQ(q->call(1, "list_metadata_drafts"), R"({"id":1,"ok":[]})");
    std::string ids;
    {
      db::CatalogPool pool(profile / "data" / "quillet.db");
      for (const Clip& c : clips) {
        ASSERT_TRUE(db::testing::catalogue_file(pool, c.id, media, c.path, {{c.id, "Clip", "", {"wave"}}},
                                                models::AssetType::Video));
        ids += (ids.empty() ? "\"" : ",\"") + c.id + "\"";
      }
    }
    q->send(R"({"id":2,"cmd":"strip_other_metadata","args":{"assetIds":[)" + ids + "]}}");
    const pid_t exiftool = test::stop_exiftool_mid_write(q->pid(), clips[0].path.string() + "_exiftool_tmp");
    ASSERT_GT(exiftool, 0) << "ExifTool was not caught stripping " << clips[0].path;
    ASSERT_EQ(::kill(q->pid(), SIGKILL), 0);
    q->wait();
    // What the next start ends of an earlier run's children.
    ASSERT_EQ(::kill(exiftool, SIGKILL), 0);
    ASSERT_TRUE(test::process_gone(exiftool));
  }
  for (const Clip& c : clips) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    ASSERT_EQ(st.st_ino, c.inode) << c.path << " was written before the kill";
  }
  fs::rename(other, clips[0].path);
  std::ofstream(clips[1].path, std::ios::app | std::ios::binary) << "the user's own tail";
  fs::permissions(clips[2].path, static_cast<fs::perms>(0600));

  auto q = start_program(profile);
  EXPECT_EQ(q->call(1, "initialize_app"), R"({"id":1,"ok":null})");
  EXPECT_TRUE(fs::is_empty(profile / "data" / "compound-recovery"));
  q->close_stdin();
  EXPECT_EQ(q->wait(), 0);
  std::vector<std::string> named;
  while (std::optional<std::string> line = q->err_line(std::chrono::seconds(5)))
    if (line->find("metadataChangedElsewhere") != std::string::npos) named.push_back(*line);
  const auto told = [](const Clip& c) {
    return c.path.filename().string() + ": quillet:metadataChangedElsewhere|" + c.path.string();
  };
  // One line each; the journals are listed in no set order.
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{told(clips[0]), told(clips[1])}));
  // Bytes compared whole, not printed.
  EXPECT_TRUE(test::read_file(clips[0].path) == other_bytes) << clips[0].path;
  EXPECT_TRUE(test::read_file(clips[1].path) == clips[1].bytes + "the user's own tail") << clips[1].path;
  for (const Clip* c : {&clips[2], &clips[3]}) {
    EXPECT_TRUE(test::read_file(c->path) == c->bytes) << c->path;
    EXPECT_EQ(test::exiftool_print(c->path, "-QuickTime:Title"), "Camera title") << c->path;
  }
  const std::vector<mode_t> modes = {0644, 0644, 0600, 0644};
  for (std::size_t i = 0; i < clips.size(); ++i)
    EXPECT_EQ(test::file_mode(clips[i].path), modes[i]) << clips[i].path << std::oct << " "
                                                        << test::file_mode(clips[i].path);
}

}  // namespace
}  // namespace quillet
