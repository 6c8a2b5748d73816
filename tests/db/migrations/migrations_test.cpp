/*
 * Runs the catalog migration steps on SQLite databases, in memory or in temporary files, and
 * checks the schema, the carried rows and the errors. inspect_catalog classifies a database as
 * empty, unversioned baseline, older or current, or refuses it; ensure_catalog_migrated brings an
 * accepted one to version 6; run_migrations stops at a version the test chooses. The step tests
 * build an old version, insert rows with plain SQL, move on by one step and compare. The name
 * lists and the number 6 describe the latest version, so a new migration step means changing them
 * here.
 */
#include "db/migrations/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>

#include "db/db_test_support.h"
#include "db/schema/catalog_schema.h"
#include "lib/errors.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// A version without a step gives an empty view. Run as SQL that does nothing, so a wrong number
// shows only in the checks that follow.
std::string_view step_sql(std::int64_t version) {
  for (const MigrationStep& s : catalog_migration_steps())
    if (s.version == version) return s.sql;
  return {};
}

// Leaves out SQLite's own objects, such as sqlite_sequence and the automatic indexes behind
// PRIMARY KEY and UNIQUE. The sorted result can be compared directly with the constants below.
std::vector<std::string> names_of(Connection& c, std::string_view type) {
  std::vector<std::string> out;
  Statement st = *c.prepare(
      "SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st.bind(1, type).ok());
  while (*st.step()) out.push_back(st.column_text(0));
  return out;
}

// Must stay in the byte order that ORDER BY name gives, where '_' sorts before 's':
// asset_relocation_commits precedes assets. There are 37 names, one fewer than after step 1,
// because step 2 replaces keywords and asset_keywords with asset_keyword_lists.
const std::vector<std::string> kTablesAtVersion6 = {
    "asset_common_metadata", "asset_ims_markers", "asset_keyword_lists", "asset_metadata",
    "asset_metadata_sets", "asset_relocation_commits", "assets", "automation_events",
    "automation_job_items", "automation_jobs", "automation_proxies", "collection_assets",
    "collections", "common_metadata_drafts", "compound_transaction_commits",
    "destination_job_batch_names", "destination_job_items", "destination_jobs",
    "destination_queue_control", "direct_transfer_job_items", "direct_transfer_jobs",
    "folder_rename_commits", "gemini_accounts", "gemini_api_keys", "host_transfer_profiles",
    "ims_props_documents", "legacy_ims_props_imports", "logical_asset_identities",
    "metadata_drafts", "metadata_set_definitions", "metadata_set_drafts", "quillet_sidecar_state",
    "rule_settings", "status_definitions", "stock_account_integrations", "stock_accounts",
    "stock_definitions"};

// Holds only indexes created under a name of their own, in the same sorted order. A UNIQUE clause
// inside a table adds nothing here, since names_of filters out its automatic index.
const std::vector<std::string> kIndexesAtVersion6 = {
    "idx_asset_ims_markers_lookup", "idx_assets_basename_key", "idx_assets_filename",
    "idx_assets_parent_folder", "idx_assets_root_folder", "idx_assets_switched_type",
    "idx_automation_events_job", "idx_automation_job_items_asset", "idx_automation_job_items_job",
    "idx_automation_jobs_updated", "idx_automation_proxies_lru", "idx_automation_proxies_revision",
    "idx_collection_assets_asset", "idx_common_metadata_drafts_updated",
    "idx_destination_job_items_job", "idx_destination_jobs_created", "idx_destination_jobs_updated",
    "idx_direct_transfer_job_items_job", "idx_direct_transfer_jobs_state_created",
    "idx_gemini_accounts_order", "idx_gemini_api_keys_order", "idx_logical_asset_identities_asset",
    "idx_logical_asset_identities_basename", "idx_metadata_drafts_updated",
    "idx_metadata_set_drafts_updated", "idx_stock_account_integrations_account",
    "idx_stock_account_integrations_host_transfer_account",
    "idx_stock_account_integrations_transfer_profile", "idx_stock_accounts_destination",
    "idx_stock_accounts_one_default_per_destination"};

// ---- Fresh catalogs and classification ---------------------------------------------

TEST(CatalogMigrations, EmptyFileBecomesCurrentCatalog) {
  TempDir dir;
  Connection c = open_db(dir / "quillet.db");
  Result<CatalogState> state = inspect_catalog(c, true);
  ASSERT_TRUE(state.ok()) << state.error();
  // Classification comes before any write, while the file still has neither tables nor a version
  // stamp.
  EXPECT_EQ(*state, CatalogState::empty());

  Status st = ensure_catalog_migrated(c);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(int_of(c, "PRAGMA user_version"), 6);
  // The id is spelled out here, so this check does not follow an edit of kCatalogApplicationId.
  EXPECT_EQ(int_of(c, "PRAGMA application_id"), 1364543820);
  EXPECT_EQ(names_of(c, "table"), kTablesAtVersion6);
  EXPECT_EQ(names_of(c, "index"), kIndexesAtVersion6);
  // The schema seeds this row itself: a new catalog starts with its queue control row present and
  // not paused.
  EXPECT_EQ(rows_of(c, "SELECT id, paused FROM destination_queue_control"),
            std::vector<std::string>{"1|0"});

  state = inspect_catalog(c, true);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(*state, CatalogState::current());
  // Already current: nothing runs again.
  ASSERT_TRUE(ensure_catalog_migrated(c).ok());
  EXPECT_EQ(int_of(c, "PRAGMA user_version"), 6);
}

TEST(CatalogMigrations, StepOneHasTheFirstSchema) {
  Connection c = *Connection::open_memory();
  // The script is run directly, not through run_migrations, so the tables appear while
  // user_version stays 0.
  exec_ok(c, step_sql(1));
  // 38 tables (and the engine's own sequence table for AUTOINCREMENT), 28 indexes.
  EXPECT_EQ(names_of(c, "table").size(), 38u);
  EXPECT_EQ(names_of(c, "index").size(), 28u);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM destination_queue_control"), 1);
  // Every statement is idempotent.
  exec_ok(c, step_sql(1));
  // The second run must skip the seed row as well as the CREATE statements; an unconditional
  // insert would fail or make the count 2.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM destination_queue_control"), 1);
}

TEST(CatalogMigrations, UnversionedBaselineMigratesThroughStepOneAgain) {
  TempDir dir;
  Connection c = open_db(dir / "quillet.db");
  // This gives a file with the full first schema but version 0, which only its schema can tell
  // from a foreign database.
  exec_ok(c, step_sql(1));
  add_asset(c, "a1", {.path = "/r/x.jpg", .size = 10});
  Result<CatalogState> state = inspect_catalog(c, true);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(*state, CatalogState::unversioned_baseline());
  ASSERT_TRUE(ensure_catalog_migrated(c).ok());
  EXPECT_EQ(int_of(c, "PRAGMA user_version"), 6);
  // Step 1 ran again over a table that already held this asset, so the count proves that nothing
  // was dropped and rebuilt empty.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM assets"), 1);
}

TEST(CatalogMigrations, OlderVersionsAreClassified) {
  // The range covers the versions below the latest and grows with it. Every start must end with
  // the same index list as a fresh catalog, so a step that forgets to add or drop an index fails
  // here.
  for (std::int64_t v = 1; v <= 5; ++v) {
    Connection c = *Connection::open_memory();
    ASSERT_TRUE(run_migrations(c, v).ok());
    Result<CatalogState> state = inspect_catalog(c, true);
    ASSERT_TRUE(state.ok()) << v << ": " << state.error();
    EXPECT_EQ(*state, CatalogState::older(v));
    ASSERT_TRUE(ensure_catalog_migrated(c).ok());
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 6);
    EXPECT_EQ(names_of(c, "index"), kIndexesAtVersion6);
  }
}

// SQLite keeps the text of a CREATE statement with its inner spacing, so two equal schemas can
// differ in sqlite_master. This holds the comparison to ignoring such differences.
TEST(CatalogMigrations, LayoutDifferencesInStoredSqlCompareEqual) {
  // Another wording of the same schema: different line breaks and indentation.
  std::string reflowed;
  // Each space is doubled and each line break becomes a longer run of whitespace; no other
  // character changes, so only the layout differs from step 1.
  for (char ch : step_sql(1)) {
    if (ch == '\n') reflowed += "\n\t   \n    ";
    else if (ch == ' ') reflowed += "  ";
    else reflowed += ch;
  }
  Connection c = *Connection::open_memory();
  exec_ok(c, reflowed);
  Result<CatalogState> state = inspect_catalog(c, true);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(*state, CatalogState::unversioned_baseline());

  // SQLite leaves IF NOT EXISTS out of the text it stores, so it has to go here too before a
  // script can equal a stored statement.
  EXPECT_EQ(normalize_schema_sql("CREATE TABLE IF NOT EXISTS a (\n  x TEXT,\n\ty INT\n)"),
            "CREATE TABLE a ( x TEXT, y INT )");
  // Whitespace at both ends is removed altogether, not merely reduced to one space.
  EXPECT_EQ(normalize_schema_sql("  CREATE  INDEX IF NOT EXISTS  i ON t(x)  "), "CREATE INDEX i ON t(x)");
}

// ---- Refusals leave the file untouched ------------------------------------------

struct RefusalCase {
  const char* name;
  // Receives a connection to a new, empty file and brings it into the state to be refused. A fatal
  // assertion inside leaves only this function, and the test then goes on.
  std::function<void(Connection&)> prepare;
  // The full error text, expected from inspect_catalog and from ensure_catalog_migrated alike.
  std::string expected_error;
};

TEST(CatalogMigrations, RefusedCatalogsAreLeftUnchanged) {
  const std::string unrecognized = coded_error(err::profileUpgrade, kUnrecognizedCatalogSchema);
  std::vector<RefusalCase> cases = {
      {"version 7", [](Connection& c) { exec_ok(c, "CREATE TABLE t(x); PRAGMA user_version=7"); },
       "quillet:profileNewer"},
      {"current catalog stamped 7",
       [](Connection& c) {
         // The schema is the latest one and only the stamp is ahead, yet the result is the same as
         // for an unknown table stamped 7: a newer version is refused whatever the tables look
         // like.
         ASSERT_TRUE(run_migrations(c, 6).ok());
         exec_ok(c, "PRAGMA user_version=7");
       },
       "quillet:profileNewer"},
      {"negative version", [](Connection& c) { exec_ok(c, "CREATE TABLE t(x); PRAGMA user_version=-1"); },
       "quillet:profileUpgrade|Invalid database version"},
      {"foreign table at version 0", [](Connection& c) { exec_ok(c, "CREATE TABLE notes(x TEXT)"); },
       unrecognized},
      {"baseline with an extra table",
       [](Connection& c) {
         // Having the whole baseline is not enough; one additional table already makes the schema
         // unrecognized.
         exec_ok(c, step_sql(1));
         exec_ok(c, "CREATE TABLE extra(x TEXT)");
       },
       unrecognized},
      {"baseline with a column missing",
       [](Connection& c) {
         // The set of table names is still right after this, so the refusal shows that the
         // definitions are compared and not just the names.
         exec_ok(c, step_sql(1));
         exec_ok(c, "DROP TABLE rule_settings; CREATE TABLE rule_settings (key TEXT PRIMARY KEY)");
       },
       unrecognized},
      {"version 3 with an index missing",
       [](Connection& c) {
         // A valid stamp does not replace the schema check: version 3 must also have the objects
         // that belong to version 3.
         ASSERT_TRUE(run_migrations(c, 3).ok());
         exec_ok(c, "DROP INDEX idx_assets_filename");
       },
       unrecognized},
      {"version 3 of another program",
       [](Connection& c) {
         // Schema and version are both right here, which leaves the application id as the only
         // reason to refuse.
         ASSERT_TRUE(run_migrations(c, 3).ok());
         exec_ok(c, "PRAGMA application_id=0");
       },
       "quillet:profileUpgrade|Unrecognized catalog application id"},
  };
  for (const RefusalCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    TempDir dir;
    const auto path = dir / "quillet.db";
    {
      // The connection lives in its own block so that it is closed, and its writes are in the
      // file, before the bytes are read.
      Connection c = open_db(path);
      rc.prepare(c);
    }
    const std::string before = read_bytes(path);
    {
      Connection c = open_db(path);
      Result<CatalogState> state = inspect_catalog(c, true);
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error(), rc.expected_error);
      // Called after the inspection on the same connection, to show that the migrating call
      // refuses with the same error instead of starting a step.
      Status st = ensure_catalog_migrated(c);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), rc.expected_error);
    }
    // Comparing raw bytes also catches changes that no query would show, such as a rewritten file
    // header.
    EXPECT_EQ(read_bytes(path), before);
    // SQLite puts its rollback journal under this name beside the database while a write is under
    // way; one left behind would point to an unfinished write.
    EXPECT_FALSE(std::filesystem::exists(dir / "quillet.db-journal"));
  }
}

// These databases have no tables, only stamps. Version 6 with the right id is still accepted, so
// ensure_catalog_current goes by the two stamps and does not look at the schema.
TEST(CatalogMigrations, CurrentCatalogIsRequired) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::int64_t app_id;
    std::string error;
  } cases[] = {
      {"version 5", 5, kCatalogApplicationId, "quillet:profileUpgrade|Catalog must be upgraded before use"},
      {"version 6, foreign id", 6, 7, "quillet:profileUpgrade|Catalog must be upgraded before use"},
      {"version 9", 9, kCatalogApplicationId, "quillet:profileNewer"},
      {"version 6", 6, kCatalogApplicationId, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c = *Connection::open_memory();
    exec_ok(c, "PRAGMA user_version=" + std::to_string(k.version));
    exec_ok(c, "PRAGMA application_id=" + std::to_string(k.app_id));
    Status st = ensure_catalog_current(c);
    // Success is mapped to an empty string, so one comparison serves both the accepted case and
    // the refused ones.
    EXPECT_EQ(st.ok() ? std::string() : st.error(), k.error);
  }
}

// ---- The runner ------------------------------------------------------------------

TEST(CatalogMigrations, FailedStepRollsBackTheWholeRun) {
  TempDir dir;
  Connection c = open_db(dir / "quillet.db");
  // Starts at version 1 because the keywords table used below exists only until step 2 drops it.
  ASSERT_TRUE(run_migrations(c, 1).ok());
  exec_ok(c, "INSERT INTO keywords(id, normalized_text, display_text) VALUES (1, 'a', 'A')");
  // Step 4 adds this column; having it already makes that step fail after steps 2
  // and 3 ran inside the same transaction.
  exec_ok(c, "ALTER TABLE destination_jobs ADD COLUMN use_description_as_title INTEGER");
  // Steps 2 and 3 succeed and step 4 fails, and the catalog must land on version 1 again, not on
  // 3.
  Status st = run_migrations(c, 6);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(coded_error_code(st.error()), "profileUpgrade");
  EXPECT_NE(st.error().find("duplicate column name"), std::string::npos) << st.error();
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(c.in_transaction());
  // SQLite keeps user_version in the database file itself, so the rollback restores it along with
  // the tables.
  EXPECT_EQ(int_of(c, "PRAGMA user_version"), 1);
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM keywords"), 1);  // step 2 undone
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master WHERE name='asset_keyword_lists'"), 0);
}

TEST(CatalogMigrations, RunnerRefusals) {
  {
    Connection c = *Connection::open_memory();
    ASSERT_TRUE(run_migrations(c, 4).ok());
    // The target lies below the version in the file. There is no way down, so the runner answers
    // as it does for a catalog that is too new.
    Status st = run_migrations(c, 3);
    EXPECT_EQ(st.ok() ? "" : st.error(), "quillet:profileNewer");
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 4);
  }
  {
    Connection c = *Connection::open_memory();
    // The known steps end at 6. The gap up to 9 is noticed before any of them runs, which is why
    // the checks below find version 0 and no tables.
    Status st = run_migrations(c, 9);
    EXPECT_EQ(st.ok() ? "" : st.error(), "quillet:profileUpgrade|Incomplete migration sequence");
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 0);
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master"), 0);
  }
  {
    Connection c = *Connection::open_memory();
    ASSERT_TRUE(run_migrations(c, 1).ok());
    // With enforcement on, the orphan row below would be refused on insert. The runner's check
    // finds it although enforcement is off.
    exec_ok(c, "PRAGMA foreign_keys=OFF");
    exec_ok(c, "INSERT INTO asset_metadata(asset_id) VALUES ('missing')");
    Status st = run_migrations(c, 6);
    EXPECT_EQ(st.ok() ? "" : st.error(),
              "quillet:profileUpgrade|Foreign-key check failed before migration");
    // The bad row was there before the run, so the refusal comes first and no step is applied.
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 1);
  }
}

// ---- Each step carries rows over ---------------------------------------------------

class StepFixture : public ::testing::Test {
 protected:
  void at_version(std::int64_t v) {
    conn_ = open_db(dir_ / "quillet.db");
    // As when a profile is opened: foreign keys are enforced while migrating.
    exec_ok(conn_, "PRAGMA foreign_keys=ON");
    ASSERT_TRUE(run_migrations(conn_, v).ok());
  }
  // Inspects before it migrates, so each step test also proves that the version it starts from is
  // recognized with rows in it.
  void migrate_to(std::int64_t v) {
    Result<CatalogState> state = inspect_catalog(conn_, true);
    ASSERT_TRUE(state.ok()) << state.error();
    Status st = run_migrations(conn_, v);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(int_of(conn_, "PRAGMA user_version"), v);
  }
  // The qualifier is needed: without it the name would find this member again and not the free
  // function. Inside quillet::db, testing means the project's own namespace, which is why the base
  // class is written ::testing::Test.
  void add_asset(const std::string& id) { testing::add_asset(conn_, id, {.size = 10}); }
  // Declared before conn_, so it is destroyed after it: the connection is closed by the time the
  // directory goes.
  TempDir dir_;
  Connection conn_;
};

TEST_F(StepFixture, Step2BuildsKeywordListsInLinkOrder) {
  at_version(1);
  // Foreign keys are enforced, so the assets must exist before any keyword link refers to them.
  for (const char* id : {"a1", "a2", "a3", "a4"}) add_asset(id);
  exec_ok(conn_, R"sql(
    INSERT INTO keywords(id, normalized_text, display_text) VALUES
      (1, 'a', 'A'), (2, 'b', 'b "quoted"'), (3, 'c', 'Ünïcode'), (4, 'd', 'D');
    -- a1: b at position 2, a at position 1
    INSERT INTO asset_keywords(asset_id, keyword_id, position) VALUES ('a1', 2, 2), ('a1', 1, 1);
    -- a2: equal positions fall back to the keyword id
    INSERT INTO asset_keywords(asset_id, keyword_id, position) VALUES
      ('a2', 4, 5), ('a2', 3, 5), ('a2', 1, 9);
    -- a3: one keyword; a4: none
    INSERT INTO asset_keywords(asset_id, keyword_id, position) VALUES ('a3', 3, 0);
    INSERT INTO asset_metadata(asset_id, title) VALUES ('a1', 'kept');
  )sql");
  migrate_to(2);
  // For a2, keywords 4 and 3 share position 5 and keyword 1 has position 9, so the order is 3, 4,
  // 1, giving "Ünïcode", "D", "A". The quotes in b's text arrive escaped as JSON, and a4, having
  // no keywords, gets no row instead of an empty list.
  EXPECT_EQ(rows_of(conn_, "SELECT asset_id, keywords_json FROM asset_keyword_lists ORDER BY asset_id"),
            (std::vector<std::string>{"a1|[\"A\",\"b \\\"quoted\\\"\"]", "a2|[\"Ünïcode\",\"D\",\"A\"]",
                                      "a3|[\"Ünïcode\"]"}));
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM sqlite_master WHERE name IN ('keywords','asset_keywords')"), 0);
  EXPECT_EQ(text_of(conn_, "SELECT title FROM asset_metadata WHERE asset_id='a1'"), "kept");
}

TEST_F(StepFixture, Step2KeywordOrderHoldsForManyAssets) {
  at_version(1);
  // The fixed seed gives the same number sequence on each run. The shuffles may still differ
  // between standard libraries, which does no harm because the expected lists are built from the
  // same data.
  std::mt19937 rng(12345);
  const int kAssets = 150, kKeywords = 40;
  // One transaction spares a commit for each of the many inserts. It has to be closed before
  // migrate_to, because the runner works in a transaction of its own and SQLite does not nest
  // BEGIN.
  exec_ok(conn_, "BEGIN");
  for (int k = 1; k <= kKeywords; ++k) {
    ASSERT_TRUE(conn_.execute("INSERT INTO keywords(id, normalized_text, display_text) VALUES(?1, ?2, ?3)",
                              k, "k" + std::to_string(k), "K" + std::to_string(k)).ok());
  }
  std::map<std::string, std::string> expected;
  for (int a = 0; a < kAssets; ++a) {
    std::string id = "asset" + std::to_string(a);
    add_asset(id);
    std::vector<int> ids(kKeywords);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), rng);
    // The length is between 1 and 40, never 0, so every asset must get a list row. Taking the ids
    // from a shuffled 1..40 keeps them distinct within an asset.
    ids.resize(1 + rng() % kKeywords);
    // Positions drawn from a small range, so ties are common; inserted in shuffled order.
    std::vector<std::pair<int, int>> links;  // (position, keyword id)
    for (int k : ids) links.emplace_back(static_cast<int>(rng() % 8), k);
    std::vector<std::pair<int, int>> order = links;
    // Pairs compare by position first and then by keyword id, the same rule the step has to
    // follow: (5,4), (5,3), (2,9) become 9, 3, 4.
    std::sort(order.begin(), order.end());
    std::string json = "[";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) json += ',';
      // The list must hold the display text with its capital "K"; the normalized form differs only
      // in case, so a mix-up would show.
      json += "\"K" + std::to_string(order[i].second) + "\"";
    }
    json += "]";
    expected[id] = json;
    // Inserting in a new random order keeps a list from coming out right merely because the rows
    // were read in insertion order.
    std::shuffle(links.begin(), links.end(), rng);
    // The pair holds the position first, while the statement takes the keyword id as ?2 and the
    // position as ?3.
    for (auto [pos, k] : links) {
      ASSERT_TRUE(conn_.execute("INSERT INTO asset_keywords(asset_id, keyword_id, position) VALUES(?1,?2,?3)",
                                id, k, pos).ok());
    }
  }
  exec_ok(conn_, "COMMIT");
  migrate_to(2);
  Statement st = *conn_.prepare("SELECT asset_id, keywords_json FROM asset_keyword_lists");
  std::size_t seen = 0;
  while (*st.step()) {
    ++seen;
    // An asset id that was never created looks up an empty string here and so fails the
    // comparison.
    EXPECT_EQ(st.column_text(1), expected[st.column_text(0)]) << st.column_text(0);
  }
  // The loop checks only rows that exist; this count catches assets whose list is missing.
  EXPECT_EQ(seen, expected.size());
}

// In a named set's document, title, description and keywords are dropped unless quilletOverrides
// lists them: with ["title"], the title stays and the other two go. Other keys such as "other"
// stay. A document without an override array is left as it was.
TEST_F(StepFixture, Step2DropsRepeatedSetFieldsUnlessOverridden) {
  at_version(1);
  add_asset("a1");
  struct Row {
    const char* set;
    const char* before;
    // Compared as text, so the order of the remaining keys and the absence of spaces count too.
    const char* after;
  } rows[] = {
      {"only-title", R"({"title":"T","description":"D","keywords":["k"],"quilletOverrides":["title"]})",
       R"({"title":"T","quilletOverrides":["title"]})"},
      {"no-overrides", R"({"title":"T","description":"D","keywords":["k"]})",
       R"({"title":"T","description":"D","keywords":["k"]})"},
      {"", R"({"title":"T","description":"D","keywords":["k"],"quilletOverrides":[]})",
       R"({"title":"T","description":"D","keywords":["k"],"quilletOverrides":[]})"},
      {"all", R"({"title":"T","description":"D","keywords":["k"],"quilletOverrides":["keywords","description","title"]})",
       R"({"title":"T","description":"D","keywords":["k"],"quilletOverrides":["keywords","description","title"]})"},
      {"empty-overrides", R"({"title":"T","description":"D","keywords":["k"],"other":1,"quilletOverrides":[]})",
       R"({"other":1,"quilletOverrides":[]})"},
      {"overrides-not-array", R"({"title":"T","quilletOverrides":"title"})",
       R"({"title":"T","quilletOverrides":"title"})"},
      {"not-json", R"({"title":"T", broken)", R"({"title":"T", broken)"},
      {"array-doc", R"(["title"])", R"(["title"])"},
  };
  // The rows share asset a1 and are told apart by set name alone, so a new case needs a name not
  // used yet.
  for (const Row& r : rows) {
    ASSERT_TRUE(conn_.execute("INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES('a1',?1,?2)",
                              r.set, r.before).ok());
  }
  // SQLite's JSON functions raise an error on malformed text, so the step has to pass over the
  // "not-json" row; otherwise that one document would stop the whole migration.
  migrate_to(2);
  for (const Row& r : rows) {
    Statement st = *conn_.prepare("SELECT json_blob, source FROM asset_metadata_sets WHERE metadata_set=?1");
    ASSERT_TRUE(st.bind(1, r.set).ok());
    ASSERT_TRUE(*st.step()) << r.set;
    EXPECT_EQ(st.column_text(0), r.after) << "set '" << r.set << "'";
    // The inserts name no source, so this value has to come from the schema or the step.
    EXPECT_EQ(st.column_text(1), "ims-props");
  }
}

TEST_F(StepFixture, Step3LetsAnAccountOwnSeveralTransports) {
  at_version(2);
  exec_ok(conn_, R"sql(
    INSERT INTO stock_accounts(id, destination_id, label, created_at_utc, updated_at_utc)
      VALUES ('acc', 'pond5', 'Main', 't1', 't1');
    INSERT INTO stock_account_integrations(id, account_id, kind, transfer_profile_id, created_at_utc, updated_at_utc)
      VALUES ('i1', 'acc', 'host-transfer', 'p1', 't1', 't1');
  )sql");
  // The same statement is run before and after the step. The refused first try leaves no row, so
  // id i2 is still free for the second.
  const char* second =
      "INSERT INTO stock_account_integrations(id, account_id, kind, transfer_profile_id, created_at_utc, "
      "updated_at_utc) VALUES ('i2', 'acc', 'host-transfer', 'p2', 't2', 't2')";
  EXPECT_FALSE(conn_.exec(second).ok());
  migrate_to(3);
  EXPECT_TRUE(conn_.exec(second).ok());
  // i1 must come through the step unchanged, and i2 now stands beside it under the same account.
  EXPECT_EQ(rows_of(conn_, "SELECT id, transfer_profile_id FROM stock_account_integrations ORDER BY id"),
            (std::vector<std::string>{"i1|p1", "i2|p2"}));
  // Still one owner per transfer profile.
  EXPECT_FALSE(conn_.exec("INSERT INTO stock_account_integrations(id, account_id, kind, transfer_profile_id, "
                          "created_at_utc, updated_at_utc) VALUES ('i3', 'acc', 'host-transfer', 'p2', 't', 't')")
                   .ok());
}

TEST_F(StepFixture, Step4AddsNullableTitleChoice) {
  at_version(3);
  exec_ok(conn_, "INSERT INTO destination_jobs(id, destination_id, account_id, account_label, connector_id, "
                 "connector_version, operation, submit_mode, state, created_at_utc, updated_at_utc) "
                 "VALUES ('j1','pond5','acc','Main','c','1','upload','auto','done','t','t')");
  migrate_to(4);
  // The old job reads null, not 0: no choice was recorded for it. The insert gave no attempt
  // either, so the 1 is the column's default.
  EXPECT_EQ(rows_of(conn_, "SELECT id, state, attempt, use_description_as_title FROM destination_jobs"),
            std::vector<std::string>{"j1|done|1|<null>"});
  EXPECT_TRUE(conn_.exec("UPDATE destination_jobs SET use_description_as_title=0").ok());
  EXPECT_TRUE(conn_.exec("UPDATE destination_jobs SET use_description_as_title=1").ok());
  // Only null, 0 and 1 are valid; the column refuses any other number itself.
  EXPECT_FALSE(conn_.exec("UPDATE destination_jobs SET use_description_as_title=2").ok());
}

TEST_F(StepFixture, Step5AddsLookupIndexesOnly) {
  at_version(4);
  add_asset("a1");
  exec_ok(conn_, "INSERT INTO logical_asset_identities(root_folder, basename_key, asset_id) VALUES ('/r','x','a1')");
  migrate_to(5);
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM sqlite_master WHERE name IN "
                          "('idx_assets_basename_key','idx_logical_asset_identities_basename')"),
            2);
  // The step may add indexes, but the row written under version 4 has to read back the same.
  EXPECT_EQ(rows_of(conn_, "SELECT root_folder, basename_key, asset_id FROM logical_asset_identities"),
            std::vector<std::string>{"/r|x|a1"});
}

TEST_F(StepFixture, Step6AddsSendGroupsWithoutRewritingRows) {
  at_version(5);
  // The destination job sets use_description_as_title, which exists from version 4 on, so that a
  // step copying the table without that column would be noticed.
  exec_ok(conn_, R"sql(
    INSERT INTO destination_jobs(id, destination_id, account_id, account_label, connector_id,
      connector_version, operation, submit_mode, state, created_at_utc, updated_at_utc, use_description_as_title)
      VALUES ('j1','pond5','acc','Main','c','1','upload','auto','done','t','t', 1);
    INSERT INTO direct_transfer_jobs(id, profile_id, profile_title, state, created_at_utc, updated_at_utc)
      VALUES ('d1','p','P','queued','t','t');
  )sql");
  migrate_to(6);
  // Null in send_group_id marks a job that belongs to no group, and the earlier title choice of 1
  // is still in place.
  EXPECT_EQ(rows_of(conn_, "SELECT id, use_description_as_title, send_group_id FROM destination_jobs"),
            std::vector<std::string>{"j1|1|<null>"});
  EXPECT_EQ(rows_of(conn_, "SELECT id, state, send_group_id FROM direct_transfer_jobs"),
            std::vector<std::string>{"d1|queued|<null>"});
  EXPECT_EQ(int_of(conn_, "SELECT count(*) FROM sqlite_master WHERE name='idx_destination_jobs_created'"), 1);
  Result<CatalogState> state = inspect_catalog(conn_, true);
  ASSERT_TRUE(state.ok()) << state.error();
  // Version 6 is the last step, so the result must count as current and no longer as older.
  EXPECT_EQ(*state, CatalogState::current());
}

// ---- The schema's own rules ------------------------------------------------------

TEST(CatalogSchema, ConstraintsAcceptAndRefuse) {
  Connection c = *Connection::open_memory();
  // SQLite enforces foreign keys per connection and usually starts with them off. Without this
  // line the insert for 'missing' and the delete of acc1 would both be accepted.
  exec_ok(c, "PRAGMA foreign_keys=ON");
  ASSERT_TRUE(run_migrations(c, 6).ok());
  add_asset(c, "a1", {.path = "/r/x.jpg", .size = 10});
  // These rows are what later cases collide with: acc1 is already the default for pond5, 'n' is a
  // taken collection name, and p1 covers one state of the source file of a1.
  exec_ok(c, R"sql(
    INSERT INTO stock_accounts(id, destination_id, label, is_default, created_at_utc, updated_at_utc)
      VALUES ('acc1','pond5','Main',1,'t','t');
    INSERT INTO collections(id, name, title, created_at_utc) VALUES ('c1','n','N','t');
    INSERT INTO automation_proxies(id, asset_id, source_size, source_modified_at_utc, asset_type, profile_version,
      identity_token, proxy_path, proxy_size, state, created_at_utc, last_used_at_utc)
      VALUES ('p1','a1',10,'t',1,1,'tok1','/p1',5,'ready','t','t');
  )sql");
  // The cases run in order on one database, so accepted rows stay: link i1 is what makes the
  // delete of acc1 fail afterwards. acc2 is refused as a second default for pond5, while acc3 and
  // acc4 both pass because accounts that are not the default may repeat. p2 has a new id, token
  // and path, so what is refused is a second proxy for the same source state.
  struct Case {
    const char* sql;
    bool accepted;
  } cases[] = {
      {"INSERT INTO asset_keyword_lists VALUES ('a1', '[]')", true},
      {"INSERT INTO asset_keyword_lists VALUES ('a1', '{}')", false},
      {"INSERT INTO asset_keyword_lists VALUES ('a1', 'not json')", false},
      {"INSERT INTO assets(id, root_folder, filename, full_path, asset_type, file_size, modified_at_utc, "
       "indexed_at_utc) VALUES ('a2','/r','x.jpg','/r/x.jpg',1,10,'t','t')", false},
      {"INSERT INTO collections(id, name, title, created_at_utc) VALUES ('c2','n','N2','t')", false},
      {"INSERT INTO destination_queue_control VALUES (2, 0)", false},
      {"INSERT INTO destination_queue_control VALUES (1, 0)", false},
      {"UPDATE destination_queue_control SET paused = 2", false},
      {"INSERT INTO stock_accounts(id, destination_id, label, is_default, created_at_utc, updated_at_utc) "
       "VALUES ('acc2','pond5','Second',1,'t','t')", false},
      {"INSERT INTO stock_accounts(id, destination_id, label, is_default, created_at_utc, updated_at_utc) "
       "VALUES ('acc3','pond5','Third',0,'t','t')", true},
      {"INSERT INTO stock_accounts(id, destination_id, label, is_default, created_at_utc, updated_at_utc) "
       "VALUES ('acc4','pond5','Fourth',0,'t','t')", true},
      {"INSERT INTO automation_proxies(id, asset_id, source_size, source_modified_at_utc, asset_type, "
       "profile_version, identity_token, proxy_path, proxy_size, state, created_at_utc, last_used_at_utc) "
       "VALUES ('p2','a1',10,'t',1,1,'tok2','/p2',5,'ready','t','t')", false},
      {"INSERT INTO gemini_accounts(id, label, enabled, created_at_utc, updated_at_utc) VALUES ('g','G',2,'t','t')",
       false},
      {"INSERT INTO asset_metadata(asset_id) VALUES ('missing')", false},
      {"INSERT INTO stock_account_integrations(id, account_id, kind, created_at_utc, updated_at_utc) "
       "VALUES ('i1','acc1','connector','t','t')", true},
      {"DELETE FROM stock_accounts WHERE id='acc1'", false},
  };
  for (const Case& k : cases) {
    Status st = c.exec(k.sql);
    EXPECT_EQ(st.ok(), k.accepted) << k.sql << (st.ok() ? "" : "\n" + st.error());
  }
}

TEST(CatalogSchema, DeletingParentsCascades) {
  Connection c = *Connection::open_memory();
  // Cascades are part of foreign key enforcement; with it off the deletes would succeed and leave
  // the child rows behind.
  exec_ok(c, "PRAGMA foreign_keys=ON");
  ASSERT_TRUE(run_migrations(c, 6).ok());
  add_asset(c, "a1", {.path = "/r/x.jpg", .size = 10});
  // A second asset shows that a delete removes only the rows of its own asset.
  add_asset(c, "a2", {.path = "/r/y.jpg", .size = 10});
  exec_ok(c, R"sql(
    INSERT INTO quillet_sidecar_state(asset_id, sidecar_path, content_hash) VALUES ('a1','/s','h');
    INSERT INTO asset_metadata(asset_id) VALUES ('a1');
    INSERT INTO asset_keyword_lists VALUES ('a1','[]');
    INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES ('a1','','{}');
    INSERT INTO asset_common_metadata(asset_id) VALUES ('a1');
    INSERT INTO metadata_drafts(asset_id) VALUES ('a1');
    INSERT INTO common_metadata_drafts(asset_id) VALUES ('a1');
    INSERT INTO metadata_set_drafts(asset_id, metadata_set) VALUES ('a1','s');
    INSERT INTO ims_props_documents(asset_id, path, raw_json) VALUES ('a1','/p','{}');
    INSERT INTO legacy_ims_props_imports(asset_id, source_path, imported_at_utc) VALUES ('a1','/p','t');
    INSERT INTO asset_ims_markers(asset_id, position, marker_name, raw_json) VALUES ('a1',0,'m','{}');
    INSERT INTO collections(id, name, title, created_at_utc) VALUES ('c1','n','N','t');
    INSERT INTO collection_assets VALUES ('c1','a1','t'), ('c1','a2','t');
    INSERT INTO logical_asset_identities(root_folder, basename_key, asset_id) VALUES ('/r','x','a1');
    INSERT INTO automation_jobs(id, kind, connector_id, state, batch_size, created_at_utc, updated_at_utc)
      VALUES ('aj','k','c','s',1,'t','t');
    INSERT INTO automation_job_items(id, job_id, asset_id, file_name, asset_type, state, identity_token,
      created_at_utc, updated_at_utc) VALUES ('ai','aj','a1','f',1,'s','tok','t','t');
    INSERT INTO automation_events(job_id, at_utc, level, event_type, message) VALUES ('aj','t','info','e','m');
    INSERT INTO destination_jobs(id, destination_id, account_id, account_label, connector_id, connector_version,
      operation, submit_mode, state, created_at_utc, updated_at_utc)
      VALUES ('dj','pond5','acc','Main','c','1','upload','auto','done','t','t');
    INSERT INTO destination_job_items(id, job_id, asset_id, state, created_at_utc, updated_at_utc)
      VALUES ('di','dj','a1','s','t','t');
    INSERT INTO destination_job_batch_names VALUES ('dj','batch');
    INSERT INTO direct_transfer_jobs(id, profile_id, profile_title, state, created_at_utc, updated_at_utc)
      VALUES ('tj','p','P','s','t','t');
    INSERT INTO direct_transfer_job_items(id, job_id, asset_id, local_path, remote_path, state)
      VALUES ('ti','tj','a1','/l','/r','s');
  )sql");
  exec_ok(c, "DELETE FROM assets WHERE id='a1'");
  // The setup gave each of these tables exactly one row, for a1, so a count of 0 can only come
  // from the cascade.
  for (const char* table : {"quillet_sidecar_state", "asset_metadata", "asset_keyword_lists",
                            "asset_metadata_sets", "asset_common_metadata", "metadata_drafts",
                            "common_metadata_drafts", "metadata_set_drafts", "ims_props_documents",
                            "legacy_ims_props_imports", "asset_ims_markers"}) {
    EXPECT_EQ(int_of(c, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(rows_of(c, "SELECT collection_id, asset_id FROM collection_assets"), std::vector<std::string>{"c1|a2"});
  // This row outlives its asset: logical identities are not tied to the assets table by a cascade.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM logical_asset_identities"), 1);

  // Only the parents are named here, so the tables checked next can be emptied by nothing but
  // their cascades.
  exec_ok(c, "DELETE FROM collections; DELETE FROM automation_jobs; DELETE FROM destination_jobs; "
             "DELETE FROM direct_transfer_jobs");
  for (const char* table : {"collection_assets", "automation_job_items", "automation_events",
                            "destination_job_items", "destination_job_batch_names", "direct_transfer_job_items"}) {
    EXPECT_EQ(int_of(c, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // Deleting works downwards only: a2 was in the deleted collection and is still there.
  EXPECT_EQ(int_of(c, "SELECT count(*) FROM assets"), 1);
}

}  // namespace
}  // namespace quillet::db
