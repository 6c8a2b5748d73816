/*
 * Writes the rows a catalog needs before it is useful: system statuses, stock definitions, and for
 * each agency a first account plus, where the agency has host-transfer data, a linked transfer
 * profile. The first two seeders are upserts that refresh their own rows on each run and pass over
 * rows that belong to someone else. The account seeder only fills gaps, so a second run adds
 * nothing where a working setup exists. All of them need the schema in place and stop at the first
 * database error, which they return.
 */
#include "db/schema/seed.h"

#include "lib/clock.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::db {
namespace {

// The initialisers are positional and must follow the member order of SystemStatusSeed. The name
// is the key the upsert matches on, so renaming an entry inserts a second row and leaves the old
// one in the catalog, since nothing here deletes statuses.
constexpr SystemStatusSeed kStatuses[] = {
    {"not-uploaded", "Not uploaded", "fa-circle-o", "#777777", 1, 0, "submit", "destinations", 1, 1,
     nullptr, nullptr, nullptr},
    {"upload-await", "Upload planned", "fa-clock-o", "#4D7AFF", 0, 1, "submit", "destinations", 1, 1,
     nullptr,
     "processes[{$.status = \"awaiting\"}&{$.description.meta.destinationName}]"
     ".description.meta.destinationName",
     nullptr},
    {"upload", "Uploaded", "fa-cloud-upload", "#4D7AFF", 0, 1, "submit", "destinations", 0, 0, nullptr,
     nullptr, nullptr},
    {"submit", "Submitted", "fa-cloud-upload", "#0ca719", 0, 1, "submit", "destinations", 0, 0, nullptr,
     nullptr, nullptr},
    {"accept", "Accepted", "fa-check", "#0ca719", 0, 1, "submit", "destinations", 0, 0, nullptr, nullptr,
     nullptr},
    {"reject", "Rejected", "fa-close", "#d20009", 0, 1, "submit", "destinations", 0, 0, nullptr, nullptr,
     nullptr},
    {"release", "Release", "fa-male", "#333333", 0, 2, nullptr, nullptr, 1, 1, "{len(meta.releases) > 0}",
     nullptr, "len(meta.releases)"},
    {"editorial", "Editorial", "fa-book", "#333333", 0, 2, nullptr, nullptr, 1, 1, "{meta.editorial}",
     nullptr, nullptr},
    {"aiGenerated", "AI Generated", "ri-robot-2-line", "#333333", 0, 2, nullptr, nullptr, 1, 1,
     "{meta.aiGenerated}", nullptr, nullptr},
};

// Used for the status columns that may be NULL: marker_group, subject_type, condition,
// subject_expr and display_text. The null test has to come first because building a string_view
// from a null pointer is undefined. An empty string is not null and stays a present, empty value.
std::optional<std::string_view> opt(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(s);
}

// The WHERE clause guards rows that are not system rows: if a row named "accept" exists with
// is_system 0, the conflict updates nothing and raises no error. For a system row all the other
// columns are overwritten, so a changed title, hidden flag or position lasts only until the next
// seeding.
constexpr std::string_view kUpsertStatus =
    "INSERT INTO status_definitions (name, title, marker_group, subject_type, icon, color, is_system, "
    "is_computed, auto_binding, condition, subject_expr, display_text, hidden, position) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(name) DO UPDATE SET title=excluded.title, marker_group=excluded.marker_group, "
    "subject_type=excluded.subject_type, icon=excluded.icon, color=excluded.color, "
    "is_system=excluded.is_system, is_computed=excluded.is_computed, "
    "auto_binding=excluded.auto_binding, condition=excluded.condition, "
    "subject_expr=excluded.subject_expr, display_text=excluded.display_text, "
    "hidden=excluded.hidden, position=excluded.position "
    "WHERE status_definitions.is_system = 1";

// On conflict only the title, subject, aliases, icon and link are refreshed. The hidden flag,
// limits, rule sets and policy overrides are left out of the update list, so values stored there
// after the first insert survive later runs. Rows with another source, including the column
// default 'quillet', are not touched.
constexpr std::string_view kUpsertStock =
    "INSERT INTO stock_definitions (name, title, current_subject, aliases_json, icon, contributor_link, "
    "hidden, max_number_keywords, max_number_chars_in_title, max_number_chars_in_desc, "
    "metadata_check_rule_set_raw, warnings_set_raw, additional_props_json, "
    "stock_policy_overrides_json, source) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, NULL, NULL, NULL, NULL, NULL, '{}', '{}', 'builtin') "
    "ON CONFLICT(name) DO UPDATE SET title=excluded.title, current_subject=excluded.current_subject, "
    "aliases_json=excluded.aliases_json, icon=excluded.icon, "
    "contributor_link=excluded.contributor_link "
    "WHERE stock_definitions.source='builtin'";

// Runs a "SELECT EXISTS(...)" statement for one key and leaves it ready for the next.
Result<bool> exists_for(Statement& st, std::string_view key) {
  // The statement must have exactly its key as ?1 and must not be in the middle of a run, since
  // SQLite refuses to bind to a statement that was stepped and not reset.
  QTRY(st.bind(1, key));
  // SELECT EXISTS yields a row whether or not there is a match, so the answer is the 0 or 1 in the
  // column; testing the step alone would report each key as found.
  bool found = QTRY(st.step()) && st.column_int64(0) != 0;
  // The value is already copied into the bool, because the reset gives up the current row. It also
  // ends the read and allows the next bind.
  st.reset();
  return found;
}

}  // namespace

// A view of the static table the seeder writes from, valid for the life of the program.
std::span<const SystemStatusSeed> builtin_system_statuses() { return kStatuses; }

// One prepared statement serves all rows. No transaction is opened here, so unless the caller
// holds one, the rows written before a failure stay; running the seeder again completes the set.
Status seed_system_statuses(Connection& conn) {
  Statement st = QTRY(conn.prepare(kUpsertStatus));
  for (const SystemStatusSeed& s : kStatuses) {
    // The arguments follow ?1 to ?14 in order. The constant 1 is ?7, is_system: it marks the row
    // as one the upsert may refresh on the next run.
    QTRY(st.bind_all(s.name, s.title, opt(s.marker_group), opt(s.subject_type), s.icon, s.color,
                     std::int64_t{1}, s.is_computed, s.auto_binding, opt(s.condition), opt(s.subject_expr),
                     opt(s.display_text), s.hidden, s.position));
    QTRY(st.run());
  }
  return ok_status();
}

// Works like seed_system_statuses, on the agency table. The agency id becomes the stock's name
// here and the destination_id of its accounts in seed_default_accounts.
Status seed_builtin_stocks(Connection& conn) {
  Statement st = QTRY(conn.prepare(kUpsertStock));
  for (const models::StockAgencyRow& s : models::kStockAgencies) {
    // Only ?1 to ?6 are bound; the other columns are literals in the statement. The alias list is
    // written as an empty JSON array, on refresh as well as on insert.
    QTRY(st.bind_all(s.id, s.title, s.current_subject, std::string_view("[]"), s.icon, s.contributor_link));
    QTRY(st.run());
  }
  return ok_status();
}

// Works in two passes whose order matters: the first gives an account to each agency that has
// none, and the second attaches host transfer to an existing account, which may be the one just
// made. An agency whose accounts are all disabled or archived gets neither a new account nor a
// profile.
Status seed_default_accounts(Connection& conn) {
  // Read once, so all rows of one run carry the same creation time.
  const std::string now = catalog_timestamp(conn.clock().now());

  {
    // Counts disabled and archived accounts too, so an account the user archived does not come
    // back as a new 'Main' on the next run.
    Statement exists = QTRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM stock_accounts WHERE destination_id=?1)"));
    // Setting is_default to 1 cannot break the index that allows one default per destination,
    // because the insert runs only for a destination without accounts. Both timestamps come from
    // ?3.
    Statement insert = QTRY(conn.prepare(
        "INSERT INTO stock_accounts (id, destination_id, label, enabled, is_default, created_at_utc, "
        "updated_at_utc) VALUES(?1,?2,'Main',1,1,?3,?3)"));
    for (const models::StockAgencyRow& s : models::kStockAgencies) {
      if (QTRY(exists_for(exists, s.id))) continue;
      QTRY(insert.bind_all(new_uuid_v4(), s.id, now));
      QTRY(insert.run());
    }
  }

  // The inner join on profiles makes a link count only if its profile still exists; a NULL or
  // dangling transfer_profile_id drops out. One such link on any enabled, unarchived account of
  // the destination is enough.
  Statement working = QTRY(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM stock_account_integrations integration "
      "JOIN stock_accounts account ON account.id=integration.account_id "
      "JOIN host_transfer_profiles profile ON profile.id=integration.transfer_profile_id "
      "WHERE integration.kind='host-transfer' AND account.destination_id=?1 "
      "AND account.enabled=1 AND account.archived_at_utc IS NULL)"));
  // The default account wins even over an older one, because is_default DESC sorts 1 before 0.
  // Without a default the oldest is taken, and the id settles equal timestamps so that the choice
  // is repeatable.
  Statement pick = QTRY(conn.prepare(
      "SELECT id FROM stock_accounts WHERE destination_id=?1 AND enabled=1 AND archived_at_utc IS NULL "
      "ORDER BY is_default DESC, created_at_utc, id LIMIT 1"));
  // The schema puts no foreign key on transfer_profile_id, so deleting a profile can leave a link
  // that points nowhere. This removes such links, and those with NULL, from the chosen account
  // only.
  Statement drop_broken = QTRY(conn.prepare(
      "DELETE FROM stock_account_integrations WHERE account_id=?1 AND kind='host-transfer' "
      "AND (transfer_profile_id IS NULL OR NOT EXISTS (SELECT 1 FROM host_transfer_profiles profile "
      "WHERE profile.id=stock_account_integrations.transfer_profile_id))"));
  Statement add_profile = QTRY(conn.prepare(
      "INSERT INTO host_transfer_profiles (id, title, protocol, host, port, remote_directory, "
      "host_key_sha256, created_at_utc, updated_at_utc) VALUES(?1,?2,?3,?4,?5,'',NULL,?6,?6)"));
  // A unique index lets a transfer profile belong to one integration only, which is why each
  // agency gets a profile of its own instead of sharing one.
  Statement link = QTRY(conn.prepare(
      "INSERT INTO stock_account_integrations (id, account_id, kind, transfer_profile_id, created_at_utc, "
      "updated_at_utc) VALUES(?1,?2,'host-transfer',?3,?4,?4)"));

  for (const models::StockAgencyRow& agency : models::kStockAgencies) {
    // The dereference below relies on this test; agencies without host-transfer data keep their
    // account and nothing more.
    if (!agency.host_transfer) continue;
    const models::AgencyHostTransfer& h = *agency.host_transfer;
    // This makes repeated runs harmless: once an agency has been linked, the next run finds the
    // link and adds no second profile.
    if (QTRY(exists_for(working, agency.id))) continue;

    QTRY(pick.bind(1, agency.id));
    bool found = QTRY(pick.step());
    // The id is copied into a string because the row's text does not outlive the reset below.
    std::string account_id = found ? pick.column_text(0) : std::string();
    // LIMIT 1 still leaves the statement standing on its row after one step. The reset ends that
    // read before the write transaction begins and readies the statement for the next agency; it
    // comes before the test on found so that both paths get it.
    pick.reset();
    if (!found) continue;

    // Clearing the broken links, adding the profile and linking it go together: a
    // profile left without its link would be duplicated by the next start.
    Transaction tx = QTRY(Transaction::begin(conn, TransactionMode::Immediate));
    // The picked account is enabled and the destination has no working link, so any host-transfer
    // link still on this account is a broken one.
    QTRY(drop_broken.bind(1, account_id));
    QTRY(drop_broken.run());
    // Kept in a variable because the same id goes into the profile row and then into the link.
    const std::string profile_id = new_uuid_v4();
    QTRY(add_profile.bind_all(profile_id, h.title, h.protocol, h.host, h.port, now));
    QTRY(add_profile.run());
    QTRY(link.bind_all(new_uuid_v4(), account_id, profile_id, now));
    QTRY(link.run());
    // Each agency commits on its own, so a failure at a later agency leaves the earlier ones
    // complete, and the next run continues with those still lacking a link.
    QTRY(tx.commit());
  }
  return ok_status();
}

}  // namespace quillet::db
