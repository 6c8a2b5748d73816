#include "db/destination/destination_jobs.h"

#include <gtest/gtest.h>

#include "db/destination/destination_test_support.h"
#include "db/job_test_support.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class DestinationJobsTest : public RepositoryFixture {};

TEST_F(DestinationJobsTest, InsertLoadsBackWhole) {
  models::DestinationJob job = destination_job("j", {{"a1", "pending"}, {"a2", "skipped_uploaded"}, {"a3", "pending"}});
  job.batch_name = "";
  job.use_description_as_title = false;
  job.send_group_id = "g";
  job.items[0].warnings = {"w1", "w\"2"};
  job.items[1].remote_upload_id = "u";
  ok(insert_destination_job_row(pool(), job));
  EXPECT_EQ(ok(load_destination_job(pool(), "j")), job);
  EXPECT_EQ(rows_of(db_, "SELECT created_at_utc, updated_at_utc, errors_json, warnings_json "
                         "FROM destination_job_items ORDER BY rowid LIMIT 1"),
            (std::vector<std::string>{std::string(job.created_at_utc) + "|" + job.created_at_utc + R"(|[]|["w1","w\"2"])"}));

  models::DestinationJob plain = destination_job("k");
  ok(insert_destination_job_row(pool(), plain));
  auto loaded = ok(load_destination_job(pool(), "k"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->batch_name, std::nullopt);
  EXPECT_EQ(loaded->use_description_as_title, std::nullopt);
  EXPECT_TRUE(loaded->items.empty());
  exec_ok(db_, "UPDATE destination_jobs SET use_description_as_title=1 WHERE id='k'");
  EXPECT_EQ(ok(load_destination_job(pool(), "k"))->use_description_as_title, true);
  EXPECT_EQ(ok(load_destination_job(pool(), "nope")), std::nullopt);
}

TEST_F(DestinationJobsTest, AFailingItemLeavesNothingOfTheJob) {
  ok(insert_destination_job_row(pool(), destination_job("old", {{"x", "pending"}})));
  models::DestinationJob job = destination_job("j", {{"a1", "pending"}, {"a2", "pending"}});
  job.batch_name = "B";
  job.items[1].id = "old-x";
  EXPECT_NE(error_of(insert_destination_job_row(pool(), job)).find("UNIQUE"), std::string::npos);
  EXPECT_EQ(int_of(db_, "SELECT (SELECT count(*) FROM destination_jobs WHERE id='j') + "
                        "(SELECT count(*) FROM destination_job_batch_names) + "
                        "(SELECT count(*) FROM destination_job_items WHERE job_id='j')"),
            0);
}

TEST_F(DestinationJobsTest, MessageListsReadTolerantlyButColumnsStrictly) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> read;
  } cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {"{}", {}},
      {"[1]", {}},
      {"null", {}},
      {"[\"a\"] x", {}},
      {"[\"a\",\"b\"]  \n", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json_string_list(c.stored), c.read) << c.stored.value_or("<null>");
  EXPECT_EQ(write_json_string_list({}), "[]");

  ok(insert_destination_job_row(pool(), destination_job("j", {{"a1", "pending"}})));
  exec_ok(db_, "UPDATE destination_job_items SET errors_json='[1,2]'");
  EXPECT_TRUE(ok(load_destination_job(pool(), "j"))->items[0].errors.empty());
  exec_ok(db_, "UPDATE destination_jobs SET attempt='two'");
  EXPECT_EQ(error_of(load_destination_job(pool(), "j")), "Invalid column type Text at index: 9, name: attempt");
}

}  // namespace
}  // namespace quillet::db
