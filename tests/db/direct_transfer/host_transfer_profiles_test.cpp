/*
 * Exercises saving, listing, counting, finding and deleting host transfer profiles on a catalog
 * database, along with the stock_account_integrations row that ties a profile to its account. The
 * tests write through the repository calls and often read the tables back with raw SQL, so that
 * stored times and links are seen apart from what the loader returns. Between calls, raw UPDATEs
 * plant marker times or bad values, which makes a later change or refusal visible. An account must
 * exist before a profile can be linked to it, so the fixture inserts two first.
 */
#include "db/direct_transfer/host_transfer_profiles.h"

#include <gtest/gtest.h>

#include "db/destination_accounts/account_integrations.h"
#include "db/destination_accounts/account_test_support.h"
#include "db/destination_accounts/stock_accounts.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::HostTransferProfile;
using models::TransferProtocol;

// The result depends on the arguments alone, so a second profile("p") equals the saved one and can
// serve as the expected value. Its title is "Title p".
HostTransferProfile profile(const std::string& id, TransferProtocol protocol = TransferProtocol::Sftp) {
  return HostTransferProfile{id, "Title " + id, protocol, "upload.example.com", 22, "in/box", "SHA256:abc"};
}

class HostTransferProfilesTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The tests name these ids as owners; "zz" is left out on purpose of the foreign key cases, as
    // no account row carries it.
    ok(insert_stock_account(pool(), account("a", "shutterstock", "t0")));
    ok(insert_stock_account(pool(), account("b", "adobestock", "t0")));
  }
  // "account|created|updated" of the profile's integration rows.
  std::vector<std::string> links(const std::string& profile_id) {
    // There is no ORDER BY, so callers may rely on the first element only while the profile has a
    // single link.
    return rows_of(db_, "SELECT account_id, created_at_utc, updated_at_utc FROM stock_account_integrations "
                        "WHERE transfer_profile_id='" + profile_id + "'");
  }
  std::string times(const std::string& profile_id) {
    return text_of(db_, "SELECT created_at_utc || '|' || updated_at_utc FROM host_transfer_profiles WHERE id='" +
                            profile_id + "'");
  }
};

TEST_F(HostTransferProfilesTest, SaveMovesTheAccountLink) {
  ok(save_host_transfer_profile(pool(), profile("p"), std::string("a")));
  EXPECT_EQ(ok(load_host_transfer_profiles(pool())), (std::vector<HostTransferProfile>{profile("p")}));
  const std::string first = times("p");
  // The creation half is cut off at the separator and doubled below, which proves that a new row
  // gets one and the same stamp in both columns.
  const std::string created = first.substr(0, first.find('|'));
  EXPECT_EQ(first, created + "|" + created);
  EXPECT_TRUE(is_change_stamp(created));
  ASSERT_EQ(links("p").size(), 1u);
  const std::string first_link = links("p")[0];

  // Same owner: both creation times stay, both update times move on.
  exec_ok(db_, "UPDATE host_transfer_profiles SET created_at_utc='c0', updated_at_utc='u0';"
               "UPDATE stock_account_integrations SET created_at_utc='lc0', updated_at_utc='lu0'");
  HostTransferProfile edited = profile("p", TransferProtocol::FtpsExplicit);
  // The row already holds a fingerprint, so the comparison after the save fails unless the update
  // writes null over it.
  edited.host_key_sha256.reset();
  edited.port = 21;
  ok(save_host_transfer_profile(pool(), edited, std::string("a")));
  EXPECT_EQ(ok(load_host_transfer_profiles(pool())), (std::vector<HostTransferProfile>{edited}));
  EXPECT_EQ(text_of(db_, "SELECT protocol FROM host_transfer_profiles"), "ftps-explicit");
  // The new update time comes from the clock and cannot be predicted, so only the kept "c0|"
  // prefix and a difference from "u0" are checked.
  EXPECT_EQ(times("p").substr(0, 3), "c0|");
  EXPECT_NE(times("p"), "c0|u0");
  ASSERT_EQ(links("p").size(), 1u);
  EXPECT_EQ(links("p")[0].substr(0, 6), "a|lc0|");
  EXPECT_NE(links("p")[0], "a|lc0|lu0");

  // Another owner: the same row moves, its creation time renewed.
  ok(save_host_transfer_profile(pool(), edited, std::string("b")));
  auto moved = links("p");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].substr(0, 2), "b|");
  // The creation time was "lc0" until this save, so equal columns mean it was renewed together
  // with the update time.
  EXPECT_EQ(text_of(db_, "SELECT created_at_utc = updated_at_utc FROM stock_account_integrations"), "1");
  EXPECT_EQ(ok(find_profile_account_id(pool(), "p")), "b");

  // No owner: the link goes, the profile stays.
  ok(save_host_transfer_profile(pool(), edited, std::nullopt));
  EXPECT_TRUE(links("p").empty());
  EXPECT_EQ(ok(count_host_transfer_profiles(pool())), 1u);
}

TEST_F(HostTransferProfilesTest, UnknownAccountLeavesNothing) {
  ok(save_host_transfer_profile(pool(), profile("p"), std::string("a")));
  // A refused save must undo its profile part too: had that part stayed, the title would read
  // "Title p" again instead of "kept".
  exec_ok(db_, "UPDATE host_transfer_profiles SET title='kept'");
  EXPECT_NE(error_of(save_host_transfer_profile(pool(), profile("p"), std::string("zz"))).find("FOREIGN KEY"),
            std::string::npos);
  EXPECT_NE(error_of(save_host_transfer_profile(pool(), profile("new"), std::string("zz"))).find("FOREIGN KEY"),
            std::string::npos);
  EXPECT_EQ(rows_of(db_, "SELECT id, title FROM host_transfer_profiles"), (std::vector<std::string>{"p|kept"}));
  EXPECT_EQ(links("p")[0].substr(0, 2), "a|");
}

TEST_F(HostTransferProfilesTest, ListOrderCountAndDelete) {
  EXPECT_TRUE(ok(load_host_transfer_profiles(pool())).empty());
  ok(save_host_transfer_profile(pool(), profile("z"), std::nullopt));
  ok(save_host_transfer_profile(pool(), profile("y"), std::nullopt));
  ok(save_host_transfer_profile(pool(), profile("x"), std::nullopt));
  // Fixed times make the order independent of the clock. z comes first with t0; x and y tie on t1
  // and fall back to the id, although y was saved before x.
  exec_ok(db_, "UPDATE host_transfer_profiles SET created_at_utc='t1' WHERE id IN ('y','x');"
               "UPDATE host_transfer_profiles SET created_at_utc='t0' WHERE id='z'");
  ok(save_host_transfer_profile(pool(), profile("z"), std::nullopt));  // re-saved: keeps its place
  std::vector<std::string> ids;
  for (const HostTransferProfile& p : ok(load_host_transfer_profiles(pool()))) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "x", "y"}));
  EXPECT_EQ(ok(count_host_transfer_profiles(pool())), 3u);
  EXPECT_TRUE(ok(delete_host_transfer_profile_row(pool(), "x")));
  // Deleting a missing row is a success that reports false, not an error.
  EXPECT_FALSE(ok(delete_host_transfer_profile_row(pool(), "x")));
  EXPECT_EQ(ok(count_host_transfer_profiles(pool())), 2u);
}

TEST_F(HostTransferProfilesTest, StoredValuesOutsideTheirRangeFailTheList) {
  ok(save_host_transfer_profile(pool(), profile("p"), std::nullopt));
  struct Case {
    // The indexes in the messages count the selected columns from zero, protocol being 2 and port
    // 4, so reordering the query's columns changes these texts.
    std::string set, error;
  } cases[] = {
      {"port=70000", "Integer 70000 out of range at index 4"},
      {"port=-1", "Integer -1 out of range at index 4"},
      {"port='22a'", "Invalid column type Text at index: 4, name: port"},
      // A protocol the program does not know is never taken for plain FTP, which
      // would send the login in clear.
      {"protocol='FTPS-EXPLICIT'", "Invalid transfer protocol \"FTPS-EXPLICIT\" at index: 2, name: protocol"},
      {"protocol='ftps'", "Invalid transfer protocol \"ftps\" at index: 2, name: protocol"},
  };
  for (const Case& c : cases) {
    // Restoring both columns first leaves one bad value per case, so the error cannot come from
    // the case before.
    exec_ok(db_, "UPDATE host_transfer_profiles SET port=22, protocol='sftp'");
    exec_ok(db_, "UPDATE host_transfer_profiles SET " + c.set);
    EXPECT_EQ(error_of(load_host_transfer_profiles(pool())), c.error) << c.set;
  }
  for (const char* text : {"ftp", "ftps-explicit", "sftp"}) {
    // Port 0 is the lowest value accepted, next to the refused -1.
    exec_ok(db_, std::string("UPDATE host_transfer_profiles SET port=0, protocol='") + text + "'");
    auto list = ok(load_host_transfer_profiles(pool()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(models::transfer_protocol_text(list[0].protocol), text);
  }
}

}  // namespace
}  // namespace quillet::db
