/*
 * Takes profile backups through their life: choosing the paths that go in, writing and reading the
 * manifest, copying the profile and verifying the copy. The path and manifest tests work on text
 * alone, while those on ProfileBackupTest get a new profile folder each. The usual course is to
 * fill the profile, call backup() and hand the returned folder to verify_profile_backup. The
 * tampering tests then change a finished backup, either its files or its manifest.json, and expect
 * one particular error for each change.
 */
#include "profile/profile_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/db_test_support.h"
#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "platform/test_support.h"
#include "profile/profile_test_support.h"
#include "support/test_clock.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The cases mark the borders of the rules. Under automation/profiles, three further names are
// still in (a/b/c) and a fourth is out (a/b/c/d). A folder named diagnostics is out at the top, in
// the middle and at the end of a path. The database files are refused here because the catalog
// enters a backup as a snapshot and not as a plain copy.
TEST(ProfileBackupRules, WhichPathsBelongInABackup) {
  struct Case {
    const char* path;
    bool included;
  } cases[] = {
      {"settings.json", true},
      {"cloud/installation-id", true},
      {"cloud/app-update-preferences.json", true},
      {"data/delete-recovery/j.json", true},
      {"automation/secrets/vault.bin", true},
      {"automation/profiles/a/b/c", true},
      {"automation/profiles/a/b/c/d", false},
      {"cache/thumbnails/256/a.jpg", false},
      {"cache", false},
      {"cloud/downloads/pkg.zip", false},
      {"automation/browser-runs/r/log.txt", false},
      {"backups/20250101T000000-x/settings.json", false},
      {".profile.lock", false},
      {"upgrade-pending.json", false},
      {"release-backups/a", false},
      {"x/diagnostics/trace.txt", false},
      {"diagnostics", false},
      {"automation/profiles/a/diagnostics", false},
      {"data/quillet.db", false},
      {"data/quillet.db-wal", false},
      {"other/quillet.db-shm", false},
      {"quillet.db-journal", false},
      {"automation/profiles/a/quillet.db", true},  // the browser-profile rule decides first
      {"Cache/x", true},                           // names compare exactly
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(include_in_profile_backup(c.path), c.included) << c.path;
}

// Doubled and trailing slashes are cleaned away, so a//b comes back as a/b. Dot names are refused
// and not resolved, even where the path would stay inside the backup, as with a/./b.
TEST(ProfileBackupRules, SafeBackupPaths) {
  struct Case {
    // A std::string, because the case with a NUL byte must keep all 3 of its bytes; a plain C
    // string would end after the a.
    std::string text;
    std::string expected;  // "" for unsafe
  } cases[] = {
      {"settings.json", "settings.json"},
      {"data/quillet.db", "data/quillet.db"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"a\\b", "a\\b"},  // a plain name on Linux
      {"", ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"./a", ""},
      {"a/./b", ""},
      {"/", ""},
      {"//", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    auto r = safe_backup_path(c.text);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "quillet:profileUpgrade|Unsafe backup path");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->string(), c.expected);
    }
  }
}

// Compares the exact text, so member order, indentation and the form of empty values are all
// fixed. A missing database version is written as null and not left out, and an empty list stays
// on one line.
TEST(ProfileBackupManifest, WritesIndentedMembersInOrder) {
  Manifest m;
  m.app_version = "1.2.3";
  EXPECT_EQ(*write_backup_manifest(m),
            "{\n  \"formatVersion\": 1,\n  \"appVersion\": \"1.2.3\",\n  \"databaseVersion\": null,\n"
            "  \"entries\": []\n}");
  m.database_version = 6;
  m.entries.push_back({"a.txt", 3, std::string(64, 'a')});
  std::string text = *write_backup_manifest(m);
  EXPECT_EQ(text,
            "{\n  \"formatVersion\": 1,\n  \"appVersion\": \"1.2.3\",\n  \"databaseVersion\": 6,\n"
            "  \"entries\": [\n    {\n      \"path\": \"a.txt\",\n      \"bytes\": 3,\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') + "\"\n    }\n  ]\n}");
  // White space around the document is accepted, and what is read back equals the manifest that
  // was written.
  auto back = read_backup_manifest("  " + text + "\n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

// Unknown, repeated and missing members, negative counts, wrong types and text after the closing
// brace all make the read fail. databaseVersion is the exception: it may be absent, and it may be
// negative, as -3 shows. A digest of "x" passes too, so the reader does not judge the form of
// sha256; comparing it with the file is left to verify_profile_backup.
TEST(ProfileBackupManifest, ReadingIsStrict) {
  const std::string entry = R"({"path":"a","bytes":1,"sha256":"x"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"formatVersion":1,"appVersion":"v","entries":[]})", true},  // databaseVersion may be missing
      {R"({"formatVersion":1,"appVersion":"v","databaseVersion":-3,"entries":[)" + entry + "]}", true},
      {R"({"formatVersion":1,"appVersion":"v","entries":[],"extra":1})", false},
      {R"({"formatVersion":1,"appVersion":"v","entries":[{"path":"a","bytes":1,"sha256":"x","more":0}]})",
       false},
      {R"({"formatVersion":1,"formatVersion":1,"appVersion":"v","entries":[]})", false},
      {R"({"appVersion":"v","entries":[]})", false},
      {R"({"formatVersion":1,"entries":[]})", false},
      {R"({"formatVersion":1,"appVersion":"v"})", false},
      {R"({"formatVersion":1,"appVersion":"v","entries":[{"path":"a","bytes":1}]})", false},
      {R"({"formatVersion":-1,"appVersion":"v","entries":[]})", false},
      {R"({"formatVersion":1,"appVersion":"v","entries":[{"path":"a","bytes":-1,"sha256":"x"}]})", false},
      {R"({"formatVersion":1,"appVersion":"v","databaseVersion":"6","entries":[]})", false},
      {R"({"formatVersion":1,"appVersion":"v","entries":[]} x)", false},
  };
  for (const Case& c : cases) {
    auto r = read_backup_manifest(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r ? "" : " -> " + r.error());
  }
}

class ProfileBackupTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path profile = tmp / "profile";

  void SetUp() override { fs::create_directories(profile); }

  // A failed backup is recorded without ending the test, since the ASSERT macros cannot be used in
  // a function that returns a value. The caller then gets an empty path.
  fs::path backup() {
    auto r = backup_profile(test::real_file_io(), profile);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(fs::path());
  }

  static json::Value manifest_value(const fs::path& backup) {
    auto v = json::parse_json_value(read_text(backup / "manifest.json"));
    EXPECT_TRUE(v) << v.error();
    return std::move(v).value();
  }
  // Touches the manifest only. The copied files stay as they are, which lets a test make the two
  // disagree.
  static void rewrite_manifest(const fs::path& backup, const json::Value& v) {
    write_text(backup / "manifest.json", json::write_pretty(v));
  }
  // Keeps the manifest's own order, so comparing the result with a list checks the sorting as well
  // as the names.
  static std::vector<std::string> entry_paths(const Manifest& m) {
    std::vector<std::string> out;
    for (const auto& e : m.entries) out.push_back(e.path);
    return out;
  }
};

// Ten files go in and three are expected in the manifest; the others each fall under a rule of
// include_in_profile_backup. No catalog is made, so the database version stays empty.
TEST_F(ProfileBackupTest, ProfileWithoutCatalogBacksUpItsFilesAndVerifies) {
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  write_text(profile / "cloud" / "installation-id", "id");
  write_text(profile / "cloud" / "downloads" / "pkg.bin", "pkg");
  write_text(profile / "cache" / "thumbnails" / "256" / "a.jpg", "thumb");
  write_text(profile / "automation" / "browser-runs" / "r" / "log.txt", "log");
  write_text(profile / "automation" / "profiles" / "a" / "b" / "c", "kept");
  write_text(profile / "automation" / "profiles" / "a" / "b" / "x" / "d", "too deep");
  write_text(profile / "notes" / "diagnostics" / "trace.txt", "trace");
  write_text(profile / "notes" / "quillet.db-wal", "wal");
  write_text(profile / ".profile.lock", "");

  fs::path b = backup();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.parent_path(), profile / "backups");
  // 15 characters of date and time, a hyphen and a UUID of 36 characters: 52 in all.
  EXPECT_EQ(b.filename().string().size(), 15 + 1 + 36);

  auto m = verify_profile_backup(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format_version, 1u);
  EXPECT_EQ(m->app_version, QUILLET_VERSION);
  EXPECT_FALSE(m->database_version.has_value());
  EXPECT_EQ(entry_paths(*m), (std::vector<std::string>{"automation/profiles/a/b/c",
                                                       "cloud/installation-id", "settings.json"}));
  EXPECT_EQ(read_text(b / "cloud" / "installation-id"), "id");
  EXPECT_FALSE(fs::exists(b / "cache"));
  // Once the finished folder has been returned, nothing under its .preparing- name may be left
  // beside it.
  EXPECT_FALSE(fs::exists(profile / "backups" / (".preparing-" + b.filename().string())));
  EXPECT_TRUE(manifest_value(b).find("databaseVersion")->is_null());
}

TEST_F(ProfileBackupTest, FolderIsNamedAfterTheClocksTime) {
  write_text(profile / "settings.json", "{}");
  // The tests that do not look at the time leave this argument out; here the clock is set so that
  // the name can be foretold.
  Clock clock;
  test::set_time(clock, test::kTestInstant);
  auto r = backup_profile(test::real_file_io(), profile, clock);
  ASSERT_TRUE(r) << r.error();
  const std::string name = r->filename().string();
  // The first 16 characters are the time and its hyphen, and everything after them must be the
  // UUID.
  EXPECT_EQ(name.substr(0, 16), "20260304T050607-") << name;
  EXPECT_TRUE(is_uuid_text(name.substr(16))) << name;
}

TEST_F(ProfileBackupTest, CatalogEntersAsASnapshotAndEntriesAreSorted) {
  test::make_catalog(profile);
  {
    auto conn = test::open_catalog_file(profile);
    // SQLite stores WAL mode in the database file, so the catalog is still in that mode when the
    // backup is taken, after this connection has gone.
    ASSERT_TRUE(conn.exec("PRAGMA journal_mode=WAL"));
    db::testing::add_asset(conn, "a1", {.path = "/photos/a.jpg"});
  }
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  write_text(profile / "data" / "delete-recovery" / "j.json", "{}");

  fs::path b = backup();
  auto m = verify_profile_backup(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->database_version, 6);
  EXPECT_EQ(entry_paths(*m), (std::vector<std::string>{"data/delete-recovery/j.json",
                                                       "data/quillet.db", "settings.json"}));
  EXPECT_FALSE(fs::exists(b / "data" / "quillet.db-wal"));
  auto snapshot = db::Connection::open(b / "data" / "quillet.db");
  ASSERT_TRUE(snapshot);
  // The asset added above must be readable from the copy by itself, with no -wal file next to it.
  EXPECT_EQ(*snapshot->query_int64("SELECT COUNT(*) FROM assets"), 1);
}

// The cache folder is left out as a whole, so a link in it does not matter. The data folder
// belongs to the backup, and there one link makes the whole backup fail instead of being skipped.
TEST_F(ProfileBackupTest, LinksInsideTheBackupAreRefusedButNotInsideExcludedFolders) {
  write_text(profile / "settings.json", "{}");
  write_text(tmp / "outside" / "secret", "s");
  fs::create_directories(profile / "cache");
  fs::create_directory_symlink(tmp / "outside", profile / "cache" / "link");
  EXPECT_TRUE(backup_profile(test::real_file_io(), profile));

  fs::create_directories(profile / "data");
  fs::create_directory_symlink(tmp / "outside", profile / "data" / "link");
  auto r = backup_profile(test::real_file_io(), profile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "quillet:profileUpgrade|Links are not permitted in durable profile backups");
  // With the folder link gone, the file link is the only thing left to object to. It points at a
  // file inside the profile, which does not excuse it.
  fs::remove(profile / "data" / "link");
  fs::create_symlink(profile / "settings.json", profile / "data" / "file-link");
  EXPECT_FALSE(backup_profile(test::real_file_io(), profile));
}

TEST_F(ProfileBackupTest, BrowserSingletonLinksAndSocketsAreLeftOut) {
  write_text(profile / "automation" / "profiles" / "c" / "acc" / "Local State", "{}");
  // The target does not exist, so this link leads nowhere. Unlike the links under data in the test
  // above, it is passed over and the backup succeeds.
  fs::create_symlink("host-12345", profile / "automation" / "profiles" / "c" / "acc" / "SingletonLock");
  // A named pipe is no regular file, and opening it to read would wait for a writer. It must be
  // neither listed nor waited for.
  ASSERT_EQ(::mkfifo((profile / "fifo").c_str(), 0600), 0);
  fs::path b = backup();
  auto m = verify_profile_backup(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(entry_paths(*m), (std::vector<std::string>{"automation/profiles/c/acc/Local State"}));
}

// Two backups made in a row can fall within the same second, so the time in the name may be equal;
// the UUID keeps the folders apart.
TEST_F(ProfileBackupTest, EveryBackupGetsItsOwnFolder) {
  write_text(profile / "settings.json", "{}");
  fs::path first = backup();
  fs::path second = backup();
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::exists(first / "manifest.json"));
  EXPECT_TRUE(fs::exists(second / "manifest.json"));
  // An earlier backup is never copied into a later one.
  EXPECT_FALSE(fs::exists(second / "backups"));
}

// Each step makes one change to a good backup, checks the error and then undoes the change. A new
// step must do the same, or the next one may fail for the wrong reason.
TEST_F(ProfileBackupTest, TamperedBackupsAreRefused) {
  test::make_catalog(profile);
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  write_text(profile / "cloud" / "installation-id", "0123456789");
  fs::path b = backup();
  ASSERT_TRUE(verify_profile_backup(b));
  // Writing this text back undoes any change to the manifest.
  const std::string pristine = read_text(b / "manifest.json");

  // One changed byte.
  write_text(b / "cloud" / "installation-id", "0123456788");
  // The changed file still has 10 bytes, so its size agrees with the manifest and only the digest
  // can tell.
  EXPECT_EQ(verify_profile_backup(b).error(), "quillet:profileUpgrade|Backup hash mismatch");
  write_text(b / "cloud" / "installation-id", "0123456789");

  // A file the manifest does not list changes nothing.
  write_text(b / "unlisted.txt", "x");
  EXPECT_TRUE(verify_profile_backup(b));

  // A missing file fails with the system's not-found text.
  fs::rename(b / "cloud" / "installation-id", tmp / "moved");
  auto missing = verify_profile_backup(b);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  fs::rename(tmp / "moved", b / "cloud" / "installation-id");

  // Entries: cloud/installation-id, data/quillet.db, settings.json.
  auto with_entry_path = [&](size_t index, const std::string& path) {
    // Starts from the manifest now on disk, so the pristine text must be written first or the
    // changes would pile up. It relies on insert replacing a member that exists, as the reader
    // refuses repeated ones.
    json::Value v = manifest_value(b);
    v.as_object().find("entries")->as_array()[index].as_object().insert("path", path);
    rewrite_manifest(b, v);
  };
  // The first two paths are unsafe in form. The next two are well formed but belong to folders
  // that a backup leaves out. The last two give settings.json the path of entry 0;
  // cloud//installation-id counts as a duplicate as well, so paths are compared after cleaning.
  struct Case {
    size_t index;
    std::string path, error;
  } cases[] = {
      {0, "../outside", "quillet:profileUpgrade|Unsafe backup path"},
      {0, "/etc/passwd", "quillet:profileUpgrade|Unsafe backup path"},
      {0, "backups/x/settings.json", "quillet:profileUpgrade|Unexpected backup file"},
      {0, "cache/x", "quillet:profileUpgrade|Unexpected backup file"},
      {2, "cloud/installation-id", "quillet:profileUpgrade|Duplicate backup file"},
      {2, "cloud//installation-id", "quillet:profileUpgrade|Duplicate backup file"},
  };
  for (const Case& c : cases) {
    write_text(b / "manifest.json", pristine);
    with_entry_path(c.index, c.path);
    EXPECT_EQ(verify_profile_backup(b).error(), c.error) << c.path;
  }

  // A link planted in the backup that leads outside it.
  write_text(b / "manifest.json", pristine);
  // Holds the same 10 bytes as the real file, so size and digest would match. Only the place the
  // link leads to is wrong.
  write_text(tmp / "elsewhere" / "id", "0123456789");
  fs::remove(b / "cloud" / "installation-id");
  fs::create_symlink(tmp / "elsewhere" / "id", b / "cloud" / "installation-id");
  EXPECT_EQ(verify_profile_backup(b).error(), "quillet:profileUpgrade|Backup path escapes snapshot");
  // The link has to go first, since writing through it would change the file outside and leave the
  // link in place.
  fs::remove(b / "cloud" / "installation-id");
  write_text(b / "cloud" / "installation-id", "0123456789");

  // A newer format, and a manifest the reader does not know.
  write_text(b / "manifest.json", pristine);
  {
    json::Value v = manifest_value(b);
    v.as_object().insert("formatVersion", json::Value(2));
    rewrite_manifest(b, v);
    EXPECT_EQ(verify_profile_backup(b).error(), "quillet:profileNewer");
    // Back to the known format, so that the extra member is the only thing wrong. Format 2 has an
    // error code of its own, while an unknown member falls under profileUpgrade.
    v.as_object().insert("formatVersion", json::Value(1));
    v.as_object().insert("comment", json::Value("hi"));
    rewrite_manifest(b, v);
    EXPECT_EQ(coded_error_code(verify_profile_backup(b).error()), "profileUpgrade");
  }

  // The catalog declaration must match the files.
  write_text(b / "manifest.json", pristine);
  {
    json::Value v = manifest_value(b);
    // Null says there is no catalog, yet the entries still list data/quillet.db.
    v.as_object().insert("databaseVersion", json::Value());
    rewrite_manifest(b, v);
    EXPECT_EQ(verify_profile_backup(b).error(),
              "quillet:profileUpgrade|Backup database declaration mismatch");
    // The copied catalog is at version 6, so declaring 5 contradicts the file itself.
    v.as_object().insert("databaseVersion", json::Value(5));
    rewrite_manifest(b, v);
    EXPECT_EQ(verify_profile_backup(b).error(), "quillet:profileUpgrade|Backup version mismatch");
  }

  write_text(b / "manifest.json", pristine);
  // Passing again shows that every change above was undone and that no refusal came from leftover
  // damage.
  EXPECT_TRUE(verify_profile_backup(b));
}

// verify_profile_backup in a forked child that a timer ends if it blocks: its result
// ("ok" or the error), or "blocked".
std::string verify_in_child(const fs::path& backup) {
  // Carries the result from the child to the parent, as the two share no memory after the fork.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);
    // If this call hangs, the SIGALRM set above arrives after 20 seconds and by default ends the
    // child, while the test run itself goes on.
    auto r = verify_profile_backup(backup);
    std::string out = r ? "ok" : r.error();
    // After this the child leaves through _exit, so it runs no exit handlers and does not go on
    // with the parent's remaining tests.
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. Otherwise read would never return 0 after the
  // child ends, and the loop below would wait forever.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED is false for a child ended by a signal, which is how the timer shows. Any other
  // deadly signal reads as "blocked" too.
  return WIFEXITED(status) ? out : "blocked";
}

TEST_F(ProfileBackupTest, PipesInATamperedBackupAreRefusedWithoutWaiting) {
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  write_text(profile / "cloud" / "installation-id", "0123456789");
  fs::path b = backup();

  fs::remove(b / "cloud" / "installation-id");
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang.
  // Verification has to refuse it and return.
  ASSERT_EQ(::mkfifo((b / "cloud" / "installation-id").c_str(), 0600), 0);
  EXPECT_EQ(verify_in_child(b), "quillet:profileUpgrade|Backup hash mismatch");

  fs::remove(b / "manifest.json");
  ASSERT_EQ(::mkfifo((b / "manifest.json").c_str(), 0600), 0);
  std::string unreadable = verify_in_child(b);
  // Only the code is compared; the detail text is left open and printed if the check fails.
  EXPECT_EQ(coded_error_code(unreadable), "profileUpgrade") << unreadable;
}

TEST_F(ProfileBackupTest, NewerSettingsInABackupAreRefused) {
  write_text(profile / "settings.json", R"({"FormatVersion":1})");
  fs::path b = backup();
  // Rewrite the copy and its manifest entry consistently: only the content check
  // can object.
  write_text(b / "settings.json", R"({"FormatVersion":2})");
  // Size and digest are taken from the new content, so the manifest agrees with the file again.
  auto digest = sha256_file(b / "settings.json");
  json::Value v = manifest_value(b);
  // settings.json is the only file in this profile, so its entry is the first.
  auto& e = v.as_object().find("entries")->as_array()[0].as_object();
  e.insert("bytes", json::Value(digest->bytes));
  e.insert("sha256", json::Value(digest->sha256));
  rewrite_manifest(b, v);
  EXPECT_EQ(verify_profile_backup(b).error(), "quillet:profileNewer");
}

TEST_F(ProfileBackupTest, Sha256OfAFile) {
  write_text(tmp / "abc", "abc");
  auto d = sha256_file(tmp / "abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, 3u);
  // The published SHA-256 test value for the text "abc".
  EXPECT_EQ(d->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 196613 bytes, which is 5 past a multiple of 65536, so a reader working in blocks of that size
  // must also count a short last one.
  std::string big(3 * 65536 + 5, 'q');
  write_text(tmp / "big", big);
  EXPECT_EQ(sha256_file(tmp / "big")->bytes, big.size());
  EXPECT_EQ(coded_error_code(sha256_file(tmp / "missing").error()), "profileUpgrade");
}

}  // namespace
}  // namespace quillet
