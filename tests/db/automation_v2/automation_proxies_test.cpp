#include "db/automation_v2/automation_proxies.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/job_rows.h"
#include "db/job_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::AssetType;

AutomationProxy make_proxy(const std::string& id, const std::string& asset, const std::string& used) {
  AutomationProxy p;
  p.id = id;
  p.asset_id = asset;
  p.source_size = 1000;
  p.source_modified_at_utc = "2025-03-04T05:06:07.000000000Z";
  p.asset_type = AssetType::Video;
  p.profile_version = 2;
  p.identity_token = "tok-" + id;
  p.proxy_path = "/cache/" + id + ".mp4";
  p.proxy_size = 10;
  p.state = "ready";
  p.created_at_utc = used;
  p.last_used_at_utc = used;
  return p;
}

class AutomationProxiesTest : public RepositoryFixture {};

TEST_F(AutomationProxiesTest, RevisionLookupAndUpsert) {
  const AutomationProxy p = make_proxy("p1", "a1", "2025-01-02T00:00:00+00:00");
  ok(upsert_automation_proxy(pool(), p));
  EXPECT_EQ(ok(find_automation_proxy(pool(), "a1", 1000, p.source_modified_at_utc, AssetType::Video, 2)), p);
  // Every part of the revision key counts; the time as exact text.
  EXPECT_EQ(ok(find_automation_proxy(pool(), "a1", 1000, "2025-03-04T05:06:07.000000000+00:00", AssetType::Video, 2)),
            std::nullopt);
  EXPECT_EQ(ok(find_automation_proxy(pool(), "a1", 1000, p.source_modified_at_utc, AssetType::Image, 2)), std::nullopt);
  EXPECT_EQ(ok(find_automation_proxy(pool(), "a1", 1000, p.source_modified_at_utc, AssetType::Video, 3)), std::nullopt);

  AutomationProxy again = make_proxy("p1", "other", "2025-02-02T00:00:00+00:00");
  again.identity_token = "tok-new";
  again.proxy_path = "/cache/new.mp4";
  again.proxy_size = 20;
  again.state = "failed";
  again.error = "E";
  ok(upsert_automation_proxy(pool(), again));
  AutomationProxy expected = p;
  expected.proxy_path = "/cache/new.mp4";
  expected.proxy_size = 20;
  expected.state = "failed";
  expected.last_used_at_utc = again.last_used_at_utc;
  expected.error = "E";
  EXPECT_EQ(ok(list_automation_proxies_lru(pool())), (std::vector<AutomationProxy>{expected}));

  // Another id for a revision that already has its row.
  AutomationProxy twin = make_proxy("p2", "a1", "2025-01-03T00:00:00+00:00");
  EXPECT_NE(error_of(upsert_automation_proxy(pool(), twin)).find("UNIQUE"), std::string::npos);
  EXPECT_EQ(ok(list_automation_proxies_lru(pool())), (std::vector<AutomationProxy>{expected}));
}

TEST_F(AutomationProxiesTest, LruTouchDeleteAndBadRows) {
  EXPECT_TRUE(ok(list_automation_proxies_lru(pool())).empty());
  ok(upsert_automation_proxy(pool(), make_proxy("new", "a1", "2025-01-03T00:00:00+00:00")));
  ok(upsert_automation_proxy(pool(), make_proxy("old", "a2", "2025-01-01T00:00:00+00:00")));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const AutomationProxy& p : ok(list_automation_proxies_lru(pool()))) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"old", "new"}));
  ok(touch_automation_proxy(pool(), "old"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(is_change_stamp(text_of(db_, "SELECT last_used_at_utc FROM automation_proxies WHERE id='old'")));
  ok(touch_automation_proxy(pool(), "missing"));
  ok(delete_automation_proxy(pool(), "missing"));
  ok(delete_automation_proxy(pool(), "new"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"old"}));

  exec_ok(db_, "UPDATE automation_proxies SET asset_type=7");
  EXPECT_EQ(ok(list_automation_proxies_lru(pool()))[0].asset_type, AssetType::Unknown);
  exec_ok(db_, "UPDATE automation_proxies SET source_size='big'");
  EXPECT_EQ(error_of(list_automation_proxies_lru(pool())), "Invalid column type Text at index: 2, name: source_size");
}

TEST_F(AutomationProxiesTest, ActivePathsComeFromUnfinishedJobs) {
  EXPECT_TRUE(ok(list_active_proxy_paths(pool())).empty());
  auto job = [&](const std::string& id, const std::string& state, const std::optional<std::string>& proxy) {
    add_automation_job(db_, id, {.state = state});
    add_automation_job_item(db_, id, id + "-i", {.state = "x", .proxy = proxy});
  };
  job("r1", "running", "/shared");
  job("r2", "cancelling", "/shared");
  job("q", "queued", "/q");
  job("p", "preparing", std::nullopt);
  job("v", "validated", "/done");
  job("s", "starting", "/starting");
  EXPECT_EQ(ok(list_active_proxy_paths(pool())), (std::unordered_set<std::string>{"/shared", "/q"}));
}

}  // namespace
}  // namespace quillet::db
