// The coverage and calendar commands as the front end calls them.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/value.h"
#include "lib/json/write.h"

namespace quillet::catalog::stock_coverage {
namespace {

using db::testing::exec_ok;

// Asks for coverage and the upload calendar over a tiny catalog built in SetUp: one stock, one
// asset under /r, and one outside it that belongs to a collection. The tests vary assetIds and
// rootFolders to show which assets are counted, and the calendar test adds markers to the
// collection member.
class CoverageCommandsTest : public quillet::testing::CommandFixture<db::testing::RepositoryFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The stocks already in the catalog are cleared so that alpha is the one entry in the replies
    // below.
    exec_ok(db_, "DELETE FROM stock_definitions");
    exec_ok(db_, "INSERT INTO stock_definitions(name, title) VALUES('alpha','A')");
    add_asset("in-root");  // under /r
    add_asset("kept", {.path = "/elsewhere/k.mp4", .type = 2});
    exec_ok(db_, "INSERT INTO collections(id,name,title,created_at_utc) VALUES('c','c','C','t')");
    exec_ok(db_, "INSERT INTO collection_assets(collection_id,asset_id,added_at_utc) VALUES('c','kept','t')");
  }
  std::uint64_t total(const std::string& args) {
    return ok_value(call("get_stock_coverage", args)).find("total")->as_u64();
  }
};

TEST_F(CoverageCommandsTest, IdsOrRootsChooseTheAssets) {
  EXPECT_EQ(total(R"({"assetIds":null,"rootFolders":["/r"]})"), 2u);  // the root and the collection member
  EXPECT_EQ(total(R"({"rootFolders":[]})"), 1u);                       // the collection member only
  // Given ids win over the empty roots, and the unknown x is not counted.
  EXPECT_EQ(total(R"({"assetIds":["kept","in-root","x"],"rootFolders":[]})"), 2u);
  // An empty id list means no assets; it does not fall back to the roots, which would give 2.
  EXPECT_EQ(json::write_compact(ok_value(call("get_stock_coverage", R"({"assetIds":[],"rootFolders":["/r"]})"))),
            R"({"total":0,"types":{"image":0,"video":0,"vector":0,"unknown":0},"stocks":[)"
            R"({"stock":"alpha","uploaded":0,"uploadedTypes":{"image":0,"video":0,"vector":0,"unknown":0},)"
            R"("missing":0,"missingTypes":{"image":0,"video":0,"vector":0,"unknown":0},)"
            R"("ineligible":0,"ineligibleTypes":{"image":0,"video":0,"vector":0,"unknown":0}}]})");
}

TEST_F(CoverageCommandsTest, CalendarEventsCarryUtcInstants) {
  exec_ok(db_,
          "INSERT INTO asset_ims_markers(asset_id,position,marker_name,subject,at_utc,account_label,raw_json) VALUES"
          "('kept',0,'accept',' ALPHA ','2024-03-01T12:00:00+02:00','  me ','{}'),"
          "('kept',1,'upload','alpha','not a time',NULL,'{}')");
  // 12:00 at +02:00 is 10:00 UTC, 1709287200000 in milliseconds; the time that can't be parsed is
  // counted as undated. Stock and account lose their surrounding blanks, and ALPHA matches alpha.
  EXPECT_EQ(json::write_compact(ok_value(call("get_upload_calendar", R"({"rootFolders":[]})"))),
            R"({"stocks":["alpha"],"accounts":["me"],"assetTypes":["video"],"events":[[1709287200000,0,2,0,0]],)"
            R"("undated":1})");
}

}  // namespace
}  // namespace quillet::catalog::stock_coverage
