#include "db/automation_v2/automation_events.h"

#include <gtest/gtest.h>

#include <string>

#include "db/job_rows.h"
#include "db/job_test_support.h"
#include "lib/json/parse.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class AutomationEventsTest : public RepositoryFixture {
 protected:
  void SetUp() override {
    RepositoryFixture::SetUp();
    for (const char* id : {"a", "b"}) add_automation_job(db_, id, {.state = "running"});
  }
  void append(const std::string& job, int n) {
    ok(append_automation_event(pool(), job, "info", "batch_queued", "m" + std::to_string(n), std::nullopt));
  }
};

TEST_F(AutomationEventsTest, LogIsTrimmedToItsCapPerJobAndKeepsTheFirstSettingsSnapshot) {
  // Job b's older events, many more than a's cap allows, are never touched by a's trim.
  exec_ok(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2100) "
               "INSERT INTO automation_events(job_id,at_utc,level,event_type,message) "
               "SELECT 'b','t','info','x','b'||i FROM n");
  // Job a starts with its settings snapshot, as the run's creation writes it.
  exec_ok(db_, "INSERT INTO automation_events(job_id,at_utc,level,event_type,message,details_json) "
               "VALUES('a','t','info','ai_run_settings_v1','AI run configuration saved.','{\"batchSize\":3}')");
  // A later event of the same type is not the one a retry reads: it ages like the rest.
  ok(append_automation_event(pool(), "a", "info", "ai_run_settings_v1", "m1", std::nullopt));
  exec_ok(db_, "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<1999) "
               "INSERT INTO automation_events(job_id,at_utc,level,event_type,message) "
               "SELECT 'a','t','info','x','m'||i FROM n");
  append("a", 2000);
  auto events = ok(list_automation_events(pool(), "a"));
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events[0].message, "AI run configuration saved.");
  EXPECT_EQ(events[1].message, "m2");
  EXPECT_EQ(events.back().message, "m2000");
  for (int i = 2001; i <= 2005; ++i) append("a", i);
  events = ok(list_automation_events(pool(), "a"));
  // The cap counts the snapshot: it and the newest 1999 others.
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events[0].event_type, "ai_run_settings_v1");
  ASSERT_TRUE(events[0].details && events[0].details->find("batchSize"));
  EXPECT_EQ(events[0].details->find("batchSize")->as_u64(), 3u);
  EXPECT_EQ(events[1].message, "m7");
  EXPECT_EQ(events.back().message, "m2005");
  EXPECT_TRUE(events.front().id < events.back().id);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_events WHERE job_id='a' AND event_type='ai_run_settings_v1'"),
            1);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_events WHERE job_id='b'"), 2100);

  // A log without a snapshot (a connector job's) keeps its newest events only.
  for (int i = 1; i <= 5; ++i) append("b", i);
  events = ok(list_automation_events(pool(), "b"));
  ASSERT_EQ(events.size(), 2000u);
  EXPECT_EQ(events.front().message, "b106");
  EXPECT_EQ(events.back().message, "m5");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_events WHERE job_id='a'"), 2000);
}

TEST_F(AutomationEventsTest, DetailsAreStoredCompactAndReadTolerantly) {
  ok(append_automation_event(pool(), "a", "warning", "answer_rejected", "M",
                             *json::parse_json_value(R"({ "inputTokens" : 10 })")));
  ok(append_automation_event(pool(), "a", "info", "run_completed", "N", std::nullopt));
  EXPECT_EQ(rows_of(db_, "SELECT details_json FROM automation_events ORDER BY id"),
            (std::vector<std::string>{R"({"inputTokens":10})", "<null>"}));
  exec_ok(db_, "INSERT INTO automation_events(job_id,at_utc,level,event_type,message,details_json) "
               "VALUES('a','t','info','x','y','not json'), ('a','t','info','x','z','{} trailing')");
  auto events = ok(list_automation_events(pool(), "a"));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].job_id, "a");
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].event_type, "answer_rejected");
  EXPECT_TRUE(is_change_stamp(events[0].at_utc)) << events[0].at_utc;
  ASSERT_TRUE(events[0].details && events[0].details->find("inputTokens"));
  EXPECT_EQ(events[0].details->find("inputTokens")->as_u64(), 10u);
  EXPECT_EQ(events[1].details, std::nullopt);
  EXPECT_EQ(events[2].details, std::nullopt);
  EXPECT_EQ(events[3].details, std::nullopt);
}

TEST_F(AutomationEventsTest, UnknownJob) {
  EXPECT_NE(error_of(append_automation_event(pool(), "zz", "info", "x", "m", std::nullopt)).find("FOREIGN KEY"),
            std::string::npos);
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM automation_events"), 0);
  EXPECT_TRUE(ok(list_automation_events(pool(), "zz")).empty());
}

}  // namespace
}  // namespace quillet::db
