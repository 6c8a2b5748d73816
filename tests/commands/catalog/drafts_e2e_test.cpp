// The draft listing as a front end sees it: the real program over its standard
// streams, on a fresh profile and after drafts were stored in its catalog.

#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

TEST(DraftListingEndToEnd, FreshProfileThenStoredDrafts) {
  TempDir dir;
  const std::filesystem::path profile = dir.path() / "profile";
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  q.send(R"({"id":1,"cmd":"list_metadata_drafts"})");
  EXPECT_EQ(q.line().value_or(""), R"({"id":1,"ok":[]})");

  // Another writer of the same catalog (the program keeps it in write-ahead-log mode).
  {
    db::Connection c = db::testing::open_db(profile / "data" / "quillet.db");
    db::testing::exec_ok(c, "PRAGMA busy_timeout=5000");
    db::testing::add_asset(c, "b", {.path = "/r/b.jpg"});
    db::testing::add_asset(c, "a", {.path = "/r/a.jpg"});
    db::testing::exec_ok(
        c,
        "INSERT INTO metadata_set_drafts(asset_id, metadata_set, fields_json) VALUES('b','s','{}');"
        "INSERT INTO metadata_drafts(asset_id, title) VALUES('a','T');"
        "INSERT INTO common_metadata_drafts(asset_id) VALUES('a');");
  }
  q.send(R"({"id":2,"cmd":"list_metadata_drafts","args":{}})");
  EXPECT_EQ(q.line().value_or(""), R"({"id":2,"ok":["a","b"]})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
