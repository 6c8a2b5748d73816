#pragma once
// Profile folders for the profile tests: catalogs at a chosen version, settings
// files, small file helpers.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "db/migrations/migrations.h"
#include "db/sqlite.h"
#include "lib/file_io.h"
#include "support/temp_dir.h"

namespace quillet::test {

// The real file system as the profile code's seam, for a test that does not watch
// its steps.
inline FileIo& real_file_io() {
  static RealFileIo io;
  return io;
}

inline std::filesystem::path catalog_of(const std::filesystem::path& profile) {
  return profile / "data" / "quillet.db";
}

// A catalog migrated to `version` (6: current).
inline void make_catalog(const std::filesystem::path& profile, std::int64_t version = 6) {
  std::filesystem::create_directories(profile / "data");
  auto conn = db::Connection::open(catalog_of(profile));
  ASSERT_TRUE(conn) << conn.error();
  auto st = db::run_migrations(*conn, version);
  ASSERT_TRUE(st) << st.error();
}

inline db::Connection open_catalog_file(const std::filesystem::path& profile) {
  auto conn = db::Connection::open(catalog_of(profile));
  EXPECT_TRUE(conn) << conn.error();
  return std::move(conn).value();
}

inline std::int64_t catalog_version(const std::filesystem::path& profile) {
  auto conn = open_catalog_file(profile);
  auto v = db::read_user_version(conn);
  EXPECT_TRUE(v) << v.error();
  return v.value_or(-1);
}

inline std::vector<std::filesystem::path> list_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` as an ordinary user and returns its result (0 to 99). Permission checks
// do not apply to root, so under root the tree is handed to "nobody" and `body` runs
// in a forked child that has dropped its privileges; 100 means it could not drop them.
inline int run_unprivileged(const std::filesystem::path& tree, const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  for (auto& e : std::filesystem::recursive_directory_iterator(tree))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return 100;
  if (::chown(tree.c_str(), kNobody, kNobody) != 0) return 100;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace quillet::test
