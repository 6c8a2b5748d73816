/*
 * Checks what opening a catalog seeds into it: system statuses, stock agencies, a Main account for
 * each agency, and transfer profiles linked to those accounts. Each test builds a catalog file,
 * opens it through open_catalog, and looks at the rows over a separate connection. Most then
 * change rows and open again, to see which edits survive, which built-in values return and which
 * deleted rows are made anew. The order matters: rows planted before the first open meet the
 * seeding as existing user data.
 */
#include "db/schema/seed.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/db_test_support.h"
#include "db/connection/catalog_connection.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

class SeedFixture : public ::testing::Test {
 protected:
  // Only builds the file. Nothing is seeded until a test calls open(), which leaves room to plant
  // rows first.
  void SetUp() override { make_catalog(path(), 6); }
  std::filesystem::path path() const { return dir_ / "quillet.db"; }
  void open() {
    Status st = open_catalog(path());
    ASSERT_TRUE(st.ok()) << st.error();
  }
  Connection conn() {
    Connection c = open_db(path());
    // SQLite keeps this setting per connection, so each new one has to turn it on again.
    exec_ok(c, "PRAGMA foreign_keys=ON");
    return c;
  }
  // Everything the seeding writes, ids included.
  std::vector<std::string> snapshot() {
    Connection c = conn();
    std::vector<std::string> all;
    // Whole rows are read, so a new id or a changed timestamp shows up as a difference, not just a
    // changed row count. The fixed sort orders keep two snapshots comparable.
    for (const char* sql : {"SELECT * FROM status_definitions ORDER BY name",
                            "SELECT * FROM stock_definitions ORDER BY name",
                            "SELECT * FROM stock_accounts ORDER BY id",
                            "SELECT * FROM host_transfer_profiles ORDER BY id",
                            "SELECT * FROM stock_account_integrations ORDER BY id"}) {
      for (std::string& r : rows_of(c, sql)) all.push_back(std::move(r));
    }
    return all;
  }
  TempDir dir_;
};

TEST_F(SeedFixture, NewCatalogGetsTheBuiltInRows) {
  open();
  Connection c = conn();
  std::vector<std::string> expected_statuses;
  for (const SystemStatusSeed& s : builtin_system_statuses()) {
    // Gives null pointers the same text that rows_of gives SQL NULL. Building a std::string
    // straight from a null pointer would be undefined behaviour.
    auto n = [](const char* v) { return v ? std::string(v) : std::string("<null>"); };
    // The parts follow the column order of SELECT *, so adding or moving a column in
    // status_definitions means changing this expression as well.
    expected_statuses.push_back(std::string(s.name) + "|" + std::string(s.title) + "|" + n(s.marker_group) + "|" +
                                n(s.subject_type) + "|" + std::string(s.icon) + "|" + std::string(s.color) +
                                "|1|" + std::to_string(s.is_computed) + "|" + std::to_string(s.auto_binding) +
                                "|" + n(s.condition) + "|" + n(s.subject_expr) + "|" + n(s.display_text) + "|" +
                                std::to_string(s.hidden) + "|" + std::to_string(s.position));
  }
  EXPECT_EQ(rows_of(c, "SELECT * FROM status_definitions ORDER BY position, rowid"), expected_statuses);
  EXPECT_EQ(text_of(c, "SELECT subject_expr FROM status_definitions WHERE name='upload-await'"),
            "processes[{$.status = \"awaiting\"}&{$.description.meta.destinationName}]"
            ".description.meta.destinationName");
  // The comparison above takes its expectation from the same list the code provides; this fixed
  // count also notices an entry that went missing from that list.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM status_definitions"), 9);

  EXPECT_EQ(int_of(c, "SELECT count(*) FROM stock_definitions WHERE source='builtin' AND aliases_json='[]' "
                      "AND hidden=0 AND additional_props_json='{}' AND stock_policy_overrides_json='{}' "
                      "AND icon LIKE 'https://%' AND contributor_link LIKE 'https://%'"),
            17);
  EXPECT_EQ(text_of(c, "SELECT title || '/' || current_subject FROM stock_definitions WHERE name='freepik'"),
            "Magnific/magnific");

  EXPECT_EQ(int_of(c, "SELECT count(*) FROM stock_accounts WHERE label='Main' AND is_default=1 AND enabled=1 "
                      "AND archived_at_utc IS NULL"),
            17);
  // With 17 Main accounts in total, 17 distinct destinations mean exactly one account for each
  // agency.
  EXPECT_EQ(int_of(c, "SELECT count(DISTINCT destination_id) FROM stock_accounts"), 17);

  // Each profile linked to the Main account of its agency; none for the other four.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM host_transfer_profiles"), 13);
  // Expected links come from the agency table, skipping agencies without a host transfer. Each
  // string ends in an empty remote directory and a NULL host key, because seeding fills in
  // neither.
  std::vector<std::string> expected_links;
  for (const models::StockAgencyRow& a : models::kStockAgencies) {
    if (!a.host_transfer) continue;
    const models::AgencyHostTransfer& h = *a.host_transfer;
    expected_links.push_back(std::string(a.id) + "|" + std::string(h.title) + "|" + std::string(h.protocol) + "|" +
                             std::to_string(h.port) + "||<null>");
  }
  // The agency id leads each string, so sorting lines the list up with the query's ORDER BY.
  std::sort(expected_links.begin(), expected_links.end());
  EXPECT_EQ(rows_of(c, "SELECT a.destination_id, p.title, p.protocol, p.port, p.remote_directory, p.host_key_sha256 "
                       "FROM stock_account_integrations i JOIN stock_accounts a ON a.id=i.account_id "
                       "JOIN host_transfer_profiles p ON p.id=i.transfer_profile_id "
                       "WHERE i.kind='host-transfer' AND a.label='Main' ORDER BY a.destination_id"),
            expected_links);
  // These four account for the gap between 17 agencies and 13 profiles.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM stock_accounts a JOIN stock_account_integrations i "
                      "ON i.account_id=a.id WHERE a.destination_id IN ('getty','canva','pixta','motionarray')"),
            0);

  // Ids are version-4 UUIDs; the seed time uses the +00:00 offset, one value for all.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const std::string& id : rows_of(c, "SELECT id FROM stock_accounts UNION ALL SELECT id FROM "
                                          "host_transfer_profiles UNION ALL SELECT id FROM stock_account_integrations"))
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  // Gathers creation and update times from three tables; a single distinct value shows that one
  // clock reading was used for the whole seeding.
  std::vector<std::string> stamps =
      rows_of(c, "SELECT DISTINCT created_at_utc FROM (SELECT created_at_utc FROM stock_accounts UNION ALL "
                 "SELECT updated_at_utc FROM stock_accounts UNION ALL SELECT created_at_utc FROM "
                 "host_transfer_profiles UNION ALL SELECT updated_at_utc FROM stock_account_integrations)");
  ASSERT_EQ(stamps.size(), 1u);
  // The fraction may be absent or have 3, 6 or 9 digits, but the offset must be written out; a
  // trailing "Z" would not match.
  EXPECT_TRUE(std::regex_match(
      stamps[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamps[0];
}

TEST_F(SeedFixture, OpeningAgainAddsNothing) {
  open();
  // The first snapshot is taken after seeding, so the second open must leave ids and timestamps
  // alone as well as the number of rows.
  std::vector<std::string> first = snapshot();
  open();
  EXPECT_EQ(snapshot(), first);
}

TEST_F(SeedFixture, UserChangesSurviveAndBuiltInValuesReturn) {
  {
    // A user status that took a system name before the first seeding.
    Connection c = conn();
    // Takes a built-in name while is_system is 0. Seeding must neither replace this row nor turn
    // it into a system status.
    exec_ok(c, "INSERT INTO status_definitions(name, title, is_system, condition) "
               "VALUES ('release', 'My releases', 0, '{mine}')");
  }
  open();
  {
    Connection c = conn();
    // Edits both kinds of built-in row and adds an agency of the user's own. The two kinds are
    // treated differently at the next open, as the checks below show.
    exec_ok(c, R"sql(
      UPDATE stock_definitions SET hidden=1, title='Renamed', max_number_keywords=49 WHERE name='pond5';
      UPDATE status_definitions SET hidden=1, color='#000000' WHERE name='upload-await';
      INSERT INTO stock_definitions(name, title) VALUES ('myagency', 'Mine');
    )sql");
  }
  open();
  Connection c = conn();
  // For an agency the title returns to the built-in one, while the user's hidden flag and keyword
  // limit of 49 stay.
  EXPECT_EQ(rows_of(c, "SELECT title, hidden, max_number_keywords FROM stock_definitions WHERE name='pond5'"),
            std::vector<std::string>{"Pond5|1|49"});
  // For a system status even the hidden flag and the color go back to the built-in values.
  EXPECT_EQ(rows_of(c, "SELECT hidden, color FROM status_definitions WHERE name='upload-await'"),
            std::vector<std::string>{"0|#4D7AFF"});
  EXPECT_EQ(rows_of(c, "SELECT title, is_system, condition FROM status_definitions WHERE name='release'"),
            std::vector<std::string>{"My releases|0|{mine}"});
  // The insert named no source, and the row reads back as "quillet" and not "builtin"; seeding
  // leaves it as it is.
  EXPECT_EQ(rows_of(c, "SELECT title, source FROM stock_definitions WHERE name='myagency'"),
            std::vector<std::string>{"Mine|quillet"});
}

TEST_F(SeedFixture, ArchivedAgencyGetsNoAccountAndNoProfile) {
  {
    Connection c = conn();
    // The agency's only account has an archive time. It still counts as an account, so seeding
    // must not add a Main one next to it, nor a profile that no active account would use.
    exec_ok(c, "INSERT INTO stock_accounts(id, destination_id, label, enabled, is_default, created_at_utc, "
               "updated_at_utc, archived_at_utc) VALUES ('old', 'pond5', 'Old', 1, 1, 't', 't', 't')");
  }
  open();
  Connection c = conn();
  EXPECT_EQ(rows_of(c, "SELECT id FROM stock_accounts WHERE destination_id='pond5'"), std::vector<std::string>{"old"});
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM stock_account_integrations WHERE account_id='old'"), 0);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM host_transfer_profiles WHERE title='Pond5 FTP'"), 0);
}

TEST_F(SeedFixture, DeletedProfileComesBackAndDanglingLinkGoes) {
  open();
  std::string old_profile;
  {
    Connection c = conn();
    // Remembered because the profile made at the next open gets a new id, and the surviving link
    // must not point to the old one.
    old_profile = text_of(c, "SELECT id FROM host_transfer_profiles WHERE title='Pond5 FTP'");
    exec_ok(c, "DELETE FROM host_transfer_profiles WHERE title='Pond5 FTP'");
    // A link without any profile id is broken as well.
    exec_ok(c, "INSERT INTO stock_account_integrations(id, account_id, kind, created_at_utc, updated_at_utc) "
               "SELECT 'nulllink', id, 'host-transfer', 't', 't' FROM stock_accounts WHERE destination_id='pond5'");
  }
  open();
  Connection c = conn();
  std::vector<std::string> links = rows_of(
      c, "SELECT i.id, i.transfer_profile_id FROM stock_account_integrations i JOIN stock_accounts a "
         "ON a.id=i.account_id WHERE a.destination_id='pond5'");
  // Exactly one link is left, and neither the old profile id nor the planted "nulllink" row is in
  // it. Each row is joined text, so one search covers both columns.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].find(old_profile), std::string::npos);
  EXPECT_EQ(links[0].find("nulllink"), std::string::npos);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM host_transfer_profiles WHERE title='Pond5 FTP'"), 1);
  // Back to 13: only the deleted profile was made again, and the others were not doubled.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM host_transfer_profiles"), 13);
}

TEST_F(SeedFixture, DeletedAccountsComeBackAsMain) {
  open();
  {
    Connection c = conn();
    // Links go before the accounts they refer to, since conn() enforces foreign keys. Unlike an
    // archived account, a deleted one leaves nothing behind, so the next open creates Main again.
    exec_ok(c, "DELETE FROM stock_account_integrations WHERE account_id IN "
               "(SELECT id FROM stock_accounts WHERE destination_id='getty'); "
               "DELETE FROM stock_accounts WHERE destination_id='getty'");
  }
  open();
  Connection c = conn();
  EXPECT_EQ(rows_of(c, "SELECT label, is_default FROM stock_accounts WHERE destination_id='getty'"),
            std::vector<std::string>{"Main|1"});
}

}  // namespace
}  // namespace quillet::db
