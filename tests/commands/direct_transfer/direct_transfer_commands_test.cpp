// The direct transfer commands as the front end reaches them: the real program over
// its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <string>

#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

TEST(DirectTransferCommands, RefusedRequestsLeaveNoJobAndUnknownJobsAreInvalid) {
  TempDir dir;
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  const std::string invalid = R"("err":"quillet:automationHostTransferInvalid"})";
  EXPECT_EQ(q.call(1, "create_direct_transfer_jobs", R"({"assetIds":[],"profileIds":["p"]})"), R"({"id":1,)" + invalid);
  q.call(2, "upsert_host_transfer_profile",
         R"({"profile":{"id":"p","title":"P","protocol":"ftp","host":"localhost","port":21}})");
  q.call(3, "save_host_transfer_credentials", R"({"profileId":"p","username":"me","password":"pw"})");
  EXPECT_EQ(q.call(4, "create_direct_transfer_jobs", R"({"assetIds":["a"],"profileIds":["p","unknown"]})"),
            R"({"id":4,"err":"quillet:assetNotInCatalog"})");
  EXPECT_EQ(q.call(5, "create_direct_transfer_jobs", R"({"assetIds":[],"profileIds":["p","unknown"],"sendGroupId":null})"),
            R"({"id":5,)" + invalid);
  EXPECT_EQ(q.call(6, "list_direct_transfer_jobs", R"({"limit":10})"), R"({"id":6,"ok":[]})");
  EXPECT_EQ(q.call(7, "get_direct_transfer_job", R"({"jobId":"nope"})"), R"({"id":7,)" + invalid);
  EXPECT_EQ(q.call(8, "cancel_direct_transfer_job", R"({"jobId":"nope"})"), R"({"id":8,)" + invalid);
  EXPECT_EQ(q.call(9, "start_direct_transfer_queue"), R"({"id":9,"ok":null})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
