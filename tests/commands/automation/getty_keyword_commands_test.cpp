// The Getty keyword run and its candidate cache as the front end reads them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "support/temp_dir.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

using GettyKeywordCommands = quillet::testing::CommandFixture<RepositoryFixture>;

TEST_F(GettyKeywordCommands, CacheStatsCountOnlyEntryFiles) {
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":0,"bytes":0})");
  const auto folder = services().profile().root() / "cache" / "getty-candidates";
  const std::string key(64, 'c');
  quillet::test::write_text(folder / (key + ".json"), "1234");
  quillet::test::write_text(folder / (std::string(64, 'D') + ".json"), "12");
  quillet::test::write_text(folder / (key + ".JSON"), "99999");
  quillet::test::write_text(folder / (key + ".json.tmp"), "99999");
  quillet::test::write_text(folder / "0123.json", "99999");
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":2,"bytes":6})");
}

TEST_F(GettyKeywordCommands, BeforeAnyRunThereIsNothingToReadCancelOrReview) {
  EXPECT_EQ(json::write_compact(ok_value(call_entry("get_getty_keyword_run"))), "null");
  EXPECT_EQ(error_of(call_entry("cancel_getty_keyword_run", R"({"runId":"r"})")), "quillet:automationNotRunning");
  EXPECT_EQ(error_of(call_entry("update_getty_keyword_run_item_keywords",
                             R"({"runId":"r","assetId":"a","finalKeywords":[],"removedKeywords":[]})")),
            "quillet:automationResultKeywordsInvalid");
  const auto folder = services().profile().root() / "cache" / "getty-candidates";
  quillet::test::write_text(folder / (std::string(64, 'c') + ".json"), "1234");
  EXPECT_EQ(json::write_compact(ok_value(call("clear_getty_candidate_cache"))), R"({"files":1,"bytes":4})");
  EXPECT_EQ(json::write_compact(ok_value(call("getty_candidate_cache_stats"))), R"({"files":0,"bytes":0})");
}

}  // namespace
}  // namespace quillet::db
