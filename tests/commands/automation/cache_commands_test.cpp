// The shared AI media proxy cache as the settings screen counts and trims it: from
// the catalog rows only, least recently used first, never a proxy that a job or a
// keyword run is using, never a file outside the cache folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "runner/automation_runner/runner_service.h"
#include "commands/command_test_support.h"
#include "db/automation_v2/automation_proxies.h"
#include "db/job_rows.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "support/temp_dir.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using db::testing::ok;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinimumLimit = 256 * kMiB;

class ProxyCacheCommands : public quillet::testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  fs::path proxies() { return services().profile().automation_proxies_dir(); }
  // A proxy row of `size` bytes last used on the given day of January 2026.
  fs::path put(const std::string& id, std::int64_t size, int day, std::optional<fs::path> file = std::nullopt) {
    const fs::path path = file.value_or(proxies() / (id + ".jpg"));
    quillet::test::write_text(path, "x");
    const std::string used = day ? fmt::format("2026-01-{:02}T00:00:00+00:00", day) : "not a time";
    ok(db::upsert_automation_proxy(pool(), AutomationProxy{id, "asset-" + id, 1, "t", models::AssetType::Image, 4,
                                                           "tok-" + id, path.string(), size, "ready", used, used,
                                                           std::nullopt}));
    return path;
  }
  void limit_to_minimum() {
    json::Value settings = ok_value(call("get_gemini_automation_settings"));
    settings.as_object().insert("cacheLimitBytes", json::Value(kMinimumLimit));
    settings.as_object().insert("cacheRetentionDays", json::Value(365));
    ok_value(call("save_gemini_automation_settings", R"({"settings":)" + json::write_compact(settings) + "}"));
  }
  std::string result(std::string_view command) { return json::write_compact(ok_value(call_entry(command))); }
};

TEST_F(ProxyCacheCommands, StatisticsComeFromTheRows) {
  put("a", 100, 1);
  put("b", 0, 2);
  put("c", -5, 3);
  fs::remove(proxies() / "a.jpg");  // the folder is not walked
  const std::uint64_t limit =
      ok_value(call("get_gemini_automation_settings")).find("cacheLimitBytes")->as_u64();
  EXPECT_EQ(result("automation_cache_stats"),
            fmt::format(R"({{"jobs":0,"files":3,"bytes":100,"limitBytes":{}}})", limit));
}

TEST_F(ProxyCacheCommands, PrunesOldestFirstSparingWhatIsInUse) {
  limit_to_minimum();
  // 100 MiB each, oldest first: in use by a running job, held by a keyword run,
  // unreadable time, then four more; one of them outside the cache folder.
  const fs::path used = put("used", 100 * kMiB, 1);
  const fs::path held = put("held", 100 * kMiB, 2);
  const fs::path garbled = put("garbled", 100 * kMiB, 0);
  const fs::path p3 = put("p3", 100 * kMiB, 3);
  const fs::path outside = put("outside", 100 * kMiB, 4, dir_ / "elsewhere" / "outside.jpg");
  const fs::path p5 = put("p5", 100 * kMiB, 5);
  const fs::path p6 = put("p6", 100 * kMiB, 6);
  db::testing::add_automation_job(db_, "j", {.state = "running"});
  db::testing::add_automation_job_item(db_, "j", "i", {.state = "queued", .proxy = used.string()});
  media::proxy_store::AiMediaProxyHold hold(services(), held.string());

  // 700 MiB over a 256 MiB limit: the free rows go oldest first while more than
  // 256 MiB remain (the two in use still count), and the unreadable one in any case.
  EXPECT_EQ(result("cleanup_gemini_proxy_cache"),
            fmt::format(R"({{"removedJobs":0,"removedFiles":5,"removedBytes":{},"remainingJobs":0,)"
                        R"("remainingFiles":2,"remainingBytes":{}}})",
                        500 * kMiB, 200 * kMiB));
  for (const fs::path& gone : {garbled, p3, p5, p6}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const fs::path& kept : {used, held, outside}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(ok(db::list_automation_proxies_lru(pool())).size(), 2u);

  // The same prune behind the runner's status check; a broken runner lock refuses it.
  put("p7", 100 * kMiB, 7);
  EXPECT_EQ(result("cleanup_automation_cache"),
            fmt::format(R"({{"removedJobs":0,"removedFiles":1,"removedBytes":{},"remainingJobs":0,)"
                        R"("remainingFiles":2,"remainingBytes":{}}})",
                        100 * kMiB, 200 * kMiB));
  EXPECT_TRUE(fs::exists(held));
  auto& runner = services().part<runner::automation_runner::AutomationRunnerService>();
  try {
    auto guard = runner.cell().lock.lock();
    throw std::runtime_error("half-done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(call_entry("cleanup_automation_cache")), "quillet:automationRunnerStart");
}

}  // namespace
}  // namespace quillet
