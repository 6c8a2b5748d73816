#pragma once
// The real program on a fresh profile for the transfer tests over its standard
// streams: the profile's environment, a first start that makes the catalog, and
// assets whose main files are large sparse files (they take no room on disk).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/telemetry.h"
#include "db/db_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/wait.h"
#include "transfer/host_transfer/loopback_host.h"

namespace quillet::testing {

// The environment of the program on the profile in `dir`, with `extra` on top.
inline std::map<std::string, std::string> transfer_program_env(const TempDir& dir,
                                                               const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
                                         {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                         {cloud::kTelemetryOptOutVariable, "1"}};
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

struct ProgramAsset {
  std::string id;
  std::string file_name;
  std::uintmax_t size = 0;
};

// A first start makes the profile and its catalog; then each asset gets its main
// file under dir/files/<id>/ and the row of a photo whose dimensions and size (as the
// catalog knows them) every agency takes.
inline void make_transfer_profile(const TempDir& dir, const std::vector<ProgramAsset>& assets) {
  {
    Child first(QUILLET_BINARY, {}, transfer_program_env(dir));
    first.close_stdin();
    ASSERT_EQ(first.wait(), 0);
  }
  db::Connection c = db::testing::open_db(dir.path() / "profile" / "data" / "quillet.db");
  for (const ProgramAsset& asset : assets) {
    const std::filesystem::path file = dir.path() / "files" / asset.id / asset.file_name;
    ASSERT_TRUE(test::make_sparse_file(file, asset.size)) << file;
    ASSERT_NO_FATAL_FAILURE(db::testing::add_asset(
        c, asset.id, {.path = file.string(), .root = std::nullopt, .type = 1, .size = 8'000'000}));
    db::testing::exec_ok(c, "UPDATE assets SET width=5000, height=4000 WHERE id='" + asset.id + "'");
  }
}

// One text of the catalog of the profile in `dir` (the program may hold it open).
inline std::string transfer_profile_text(const TempDir& dir, const std::string& sql) {
  db::Connection c = db::testing::open_db(dir.path() / "profile" / "data" / "quillet.db");
  EXPECT_TRUE(c.set_busy_timeout(5000).ok());
  return db::testing::text_of(c, sql);
}

// Sends a request and reads up to its reply; event lines go to `other`.
inline std::string request(Child& q, int id, std::string_view cmd, std::string_view args = "{}",
                           const std::function<void(const std::string&)>& other = {}) {
  q.send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + std::string(args) +
         "}");
  return q.reply_to(id, other);
}

// Asks `get_command` ("get_destination_job", "get_direct_transfer_job") for the job
// until it reads `state` or `bound` has passed; the state it read last. Request ids
// go on from `id`.
inline std::string wait_for_job_state(Child& q, int& id, std::string_view get_command, const std::string& job_id,
                                      std::string_view state, std::chrono::milliseconds bound) {
  std::string seen;
  test::wait_until(
      [&] {
        seen = member_of(request(q, ++id, get_command, R"({"jobId":")" + job_id + R"("})"), {"ok", "state"});
        return seen == state;
      },
      bound);
  return seen;
}

}  // namespace quillet::testing
