/*
 * Exercises the stored definitions of rules, statuses, stocks and metadata sets, and the combined
 * save that replaces the stocks, sets and readiness rule at once. The early tests cover each
 * table: order of listing, strict and lenient columns, and batches that succeed or fail as a
 * whole. The last group first reads the current lists into stocks_ and sets_, edits these in
 * memory and saves them through replace(), whose result tells whether the save counted as a
 * change. Several tests clear seeded rows first, because a new catalog already holds statuses and
 * built-in stocks.
 */
#include "db/repository/definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/repository/repository_test_support.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;
using models::MetadataSetDefinition;
using models::StatusDefinition;
using models::StockDefinition;

// Adds nothing to the fixture, but gives the suite its name and serves as the base of the
// replacement tests.
class DefinitionsTest : public RepositoryFixture {};

// ---- rule settings ------------------------------------------------------------------

TEST_F(DefinitionsTest, RuleSettingsTrimOnStoreAndReadBlankAsAbsent) {
  EXPECT_EQ(ok(load_rule_setting(pool(), "readiness")), std::nullopt);
  // In both fields nullopt stands for no value. Blank text and NULL load alike, so a caller cannot
  // tell the two apart.
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> loaded;
  } cases[] = {
      {"  {len(meta.title) > 0}\n", "{len(meta.title) > 0}"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space and no-break space
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The cases share one key, so after the first they also test overwriting an existing row.
  for (const Case& c : cases) {
    ok(upsert_rule_setting(pool(), "readiness", c.stored));
    EXPECT_EQ(ok(load_rule_setting(pool(), "readiness")), c.loaded) << c.stored.value_or("<absent>");
  }
  // Storing no value keeps the row and sets it to NULL; the row is not deleted.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM rule_settings WHERE key='readiness' AND value IS NULL"), 1);

  // Keys are case-sensitive: this makes a second row and leaves the NULL under "readiness" as it
  // was.
  ok(upsert_rule_setting(pool(), "Readiness", std::string("other")));
  EXPECT_EQ(ok(load_rule_setting(pool(), "readiness")), std::nullopt);
  EXPECT_EQ(ok(load_rule_setting(pool(), "Readiness")), "other");
}

TEST_F(DefinitionsTest, RuleSettingOfAnotherTypeFailsTheLoad) {
  // A blob literal is not converted to text, so the load reports the type instead of returning a
  // value.
  exec_ok(db_, "INSERT INTO rule_settings(key,value) VALUES('n', X'35')");
  auto r = load_rule_setting(pool(), "n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid column type Blob at index: 0, name: value");
}

// ---- status definitions ---------------------------------------------------------------

StatusDefinition status(std::string name, std::int32_t position, bool is_system = false) {
  // Only the name, position and system flag vary. The other fields set here get fixed, non-empty
  // values, so a comparison of whole records notices a column that is not stored.
  StatusDefinition d;
  d.name = name;
  d.title = "T " + name;
  d.icon = "fa-tag";
  d.color = "#777777";
  d.position = position;
  d.is_system = is_system;
  d.condition = "{len(meta.title) > 0}";
  return d;
}

TEST_F(DefinitionsTest, StatusesListByPositionThenNameIgnoringCase) {
  // Clears the statuses that come with the catalog, so the list holds just the three added next.
  exec_ok(db_, "DELETE FROM status_definitions");
  // z comes first through its position 5 although its name sorts last; the two at 100 are ordered
  // by name.
  ok(upsert_status_definition(pool(), {status("b", 100), status("A", 100), status("z", 5)}));
  auto list = ok(list_status_definitions(pool()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "z");
  EXPECT_EQ(list[1].name, "A");
  EXPECT_EQ(list[2], status("b", 100));  // every field round-trips
}

TEST_F(DefinitionsTest, StatusUpsertBatchIsAllOrNothing) {
  // The refused row is the second of the batch, so the first has already been written when the
  // insert fails. RAISE(ABORT) undoes only its own statement, so the missing first row needs a
  // rollback of the whole batch.
  exec_ok(db_,
          "CREATE TRIGGER refuse BEFORE INSERT ON status_definitions WHEN NEW.name='bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Status st = upsert_status_definition(pool(), {status("first", 1), status("bad", 2)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "refused");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM status_definitions WHERE name='first'"), 0);
}

TEST_F(DefinitionsTest, SystemStatusesCannotBeDeletedUntilUnflagged) {
  // A new catalog already has the status upload, flagged as a system status.
  Status st = delete_status_definition_row(pool(), "upload");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "quillet:statusSystemDelete");
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM status_definitions WHERE name='upload'"), 1);

  // Deleting a name that does not exist succeeds, unlike deleting a system status.
  ok(delete_status_definition_row(pool(), "no-such-status"));

  auto list = ok(list_status_definitions(pool()));
  auto it = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.name == "upload"; });
  // Stops the test before the iterator is dereferenced if the status is missing.
  ASSERT_NE(it, list.end());
  ASSERT_TRUE(it->is_system);
  // The upsert writes the whole record, so the flag is changed on a copy of what was read and the
  // other values stay. It may clear the system flag, which then lets the delete through.
  StatusDefinition upload = *it;
  upload.is_system = false;
  ok(upsert_status_definition(pool(), {upload}));
  ok(delete_status_definition_row(pool(), "upload"));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM status_definitions WHERE name='upload'"), 0);
}

TEST_F(DefinitionsTest, AnyNonZeroSystemFlagRefusesTheDelete) {
  // The list shows such a row as a system status; deleting it must agree.
  ok(upsert_status_definition(pool(), {status("custom", 1)}));
  // The record holds the flag as a bool, so the value 2 has to be written by SQL. A delete that
  // tested for exactly 1 would let this row go.
  exec_ok(db_, "UPDATE status_definitions SET is_system=2 WHERE name='custom'");
  Status st = delete_status_definition_row(pool(), "custom");
  EXPECT_EQ(st.ok() ? "" : st.error(), "quillet:statusSystemDelete");
}

TEST_F(DefinitionsTest, StatusRowMapping) {
  exec_ok(db_, "DELETE FROM status_definitions");
  ok(upsert_status_definition(pool(), {status("s", 1)}));
  // A non-zero number counts as true, and a NULL group reads as no value.
  exec_ok(db_, "UPDATE status_definitions SET hidden=5, marker_group=NULL");
  auto list = ok(list_status_definitions(pool()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].hidden);
  EXPECT_EQ(list[0].marker_group, std::nullopt);

  // One more than the largest 32-bit signed integer. The value is not wrapped or clamped, and one
  // such row fails the whole list.
  exec_ok(db_, "UPDATE status_definitions SET position=2147483648");
  auto big = list_status_definitions(pool());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Integer 2147483648 out of range at index 13");

  // Puts the position back into range, so that the next error can come only from the text in
  // is_computed.
  exec_ok(db_, "UPDATE status_definitions SET position=1, is_computed='yes'");
  auto typed = list_status_definitions(pool());
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), "Invalid column type Text at index: 7, name: is_computed");
}

TEST_F(DefinitionsTest, MarkerNamesAreDistinctAndKeepCase) {
  add_asset("a1");
  add_asset("a2");
  // 'upload' is carried by two assets and must be listed once, while 'Upload' counts as a name of
  // its own.
  exec_ok(db_,
          "INSERT INTO asset_ims_markers(asset_id,position,marker_name,raw_json) VALUES"
          "('a1',0,'upload','{}'),('a1',1,'Upload','{}'),('a2',0,'upload','{}'),('a2',1,'accept','{}')");
  auto names = ok(list_ims_marker_names(pool()));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "accept");
  // Compared as a set, because the order of two names that differ only in case is left open.
  EXPECT_EQ((std::set<std::string>{names[1], names[2]}), (std::set<std::string>{"Upload", "upload"}));
}

// ---- stock definitions ---------------------------------------------------------------

std::vector<std::string> names_of(const std::vector<StockDefinition>& list) {
  // Keeps the order of the list, so tests can compare the listing order by names alone.
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

StockDefinition user_stock(std::string name, std::string title) {
  // Sets the subject to the name, which is also what a blank subject column reads as, and the
  // extra properties to an empty object, which is also what malformed JSON reads as.
  StockDefinition d;
  d.name = std::move(name);
  d.title = std::move(title);
  d.current_subject = d.name;
  d.additional_props_values = json::Value(json::Object());
  return d;
}

// The expected rank of the built-in stocks. Tests below rely on positions in it, such as index 6
// for getty, so moving an entry means adjusting them too.
const std::vector<std::string> kBuiltinOrder = {
    "shutterstock", "adobestock", "vecteezy", "depositphotos", "pond5",      "dreamstime",
    "getty",        "canva",      "alamy",    "envato",        "mplus",      "a123rf",
    "freepik",      "pixta",      "mostphotos", "motionelements", "motionarray"};

TEST_F(DefinitionsTest, StocksListBuiltInsInRankThenUsersByTitle) {
  auto fresh = ok(get_stock_definitions(pool()));
  EXPECT_EQ(names_of(fresh), kBuiltinOrder);
  EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](const auto& d) { return d.built_in; }));

  // The rows name no source and so are not built-in. By title they list as u0, u2, u1, which is
  // neither the order of insertion nor that of the names.
  exec_ok(db_,
          "INSERT INTO stock_definitions(name,title) VALUES('u1','beta'),('u2','Alpha'),('u0','AAA first?')");
  exec_ok(db_, "UPDATE stock_definitions SET hidden=1 WHERE name='getty'");
  auto list = ok(get_stock_definitions(pool()));
  std::vector<std::string> expected = kBuiltinOrder;
  expected.insert(expected.end(), {"u0", "u2", "u1"});
  EXPECT_EQ(names_of(list), expected);
  // A hidden stock stays in the list at its usual rank; leaving it out is up to the caller.
  EXPECT_TRUE(list[6].hidden);
  EXPECT_FALSE(list.back().built_in);
}

TEST_F(DefinitionsTest, StockRowMappingReadsMalformedJsonAsEmpty) {
  exec_ok(db_, "DELETE FROM stock_definitions");
  struct Case {
    const char* column;
    const char* sql_value;
    std::string (*read)(const StockDefinition&);
    std::string expected;
  };
  // The plus sign turns a lambda without captures into a plain function pointer, the type of the
  // read member in Case.
  auto subject = +[](const StockDefinition& d) { return d.current_subject; };
  auto aliases = +[](const StockDefinition& d) { return json::write_compact(json::to_value(d.aliases)); };
  auto props = +[](const StockDefinition& d) { return json::write_compact(d.additional_props_values); };
  auto built_in = +[](const StockDefinition& d) { return std::string(d.built_in ? "true" : "false"); };
  auto limit = +[](const StockDefinition& d) {
    return d.max_number_keywords ? std::to_string(*d.max_number_keywords) : std::string("none");
  };
  // A blank subject falls back to the name s, while " x y " keeps its outer spaces. One element
  // that is not text empties the whole alias list, as does text after the array. The extra
  // properties accept an array as it is and keep the key order; only broken JSON gives {}. The
  // source must match 'builtin' exactly, capitals included.
  const Case cases[] = {
      {"current_subject", "'   '", subject, "s"},
      {"current_subject", "' x y '", subject, " x y "},
      {"aliases_json", "'[\"a\",\"b\"]'", aliases, "[\"a\",\"b\"]"},
      {"aliases_json", "'{\"a\":1}'", aliases, "[]"},
      {"aliases_json", "'[\"a\",1]'", aliases, "[]"},
      {"aliases_json", "'[\"a\"] x'", aliases, "[]"},
      {"additional_props_json", "'{\"z\":1,\"a\":2}'", props, "{\"z\":1,\"a\":2}"},
      {"additional_props_json", "'[]'", props, "[]"},
      {"additional_props_json", "'{\"a\":'", props, "{}"},
      {"source", "'Builtin'", built_in, "false"},
      {"source", "'builtin'", built_in, "true"},
      {"max_number_keywords", "50", limit, "50"},
      {"max_number_keywords", "NULL", limit, "none"},
  };
  // The row is built anew for each case, so a value set for one column cannot affect the next
  // case.
  for (const Case& c : cases) {
    exec_ok(db_, "DELETE FROM stock_definitions");
    exec_ok(db_, "INSERT INTO stock_definitions(name,title) VALUES('s','S')");
    // The column name has to be part of the SQL text, since a bound parameter can stand only for a
    // value.
    exec_ok(db_, std::string("UPDATE stock_definitions SET ") + c.column + "=" + c.sql_value);
    auto list = ok(get_stock_definitions(pool()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(c.read(list[0]), c.expected) << c.column << " = " << c.sql_value;
  }

  // This is 2 to the power of 32, which would become 0 if cut down to 32 bits; it has to be
  // refused instead.
  exec_ok(db_, "UPDATE stock_definitions SET max_number_keywords=4294967296");
  auto big = get_stock_definitions(pool());
  EXPECT_EQ(big.ok() ? "" : big.error(), "Integer 4294967296 out of range at index 7");
  exec_ok(db_, "UPDATE stock_definitions SET max_number_keywords=NULL, hidden='x', title=X'00'");
  auto typed = get_stock_definitions(pool());
  // Of several unreadable columns, the first in the fixed reading order is told.
  EXPECT_EQ(typed.ok() ? "" : typed.error(), "Invalid column type Blob at index: 1, name: title");
  // The title is still a blob at this point, yet the message now names index 11. The extra
  // properties are therefore read before the title, so the reading order is not the order of the
  // indexes.
  exec_ok(db_, "UPDATE stock_definitions SET additional_props_json=X'00'");
  typed = get_stock_definitions(pool());
  EXPECT_EQ(typed.ok() ? "" : typed.error(), "Invalid column type Blob at index: 11, name: additional_props_json");
}

// The overrides column keeps every shape a definition can hold: present empty
// parts, lifted (null) limits and the array forms read as objects.
TEST_F(DefinitionsTest, PolicyOverridesColumnRoundTrips) {
  exec_ok(db_, "DELETE FROM stock_definitions");
  // Each pair holds the text to parse and the text expected in the column. A null photo part is
  // dropped, but a null editorial limit is kept, as null there has a meaning of its own. Array
  // forms are read by position: the fourth element of the outer array is transfer, and [["
  // .JPG",""],null,10] fills the extensions, the minimum and the maximum in turn. Unknown keys
  // such as "own" disappear, and the known ones are written in a fixed order.
  const std::pair<const char*, const char*> shapes[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"ai":{}})", R"({"ai":{}})"},
      {R"({"content":{"photo":null}})", R"({"content":{}})"},
      {R"({"content":{"editorial":null}})", R"({"content":{"editorial":null}})"},
      {R"({"file":{"maxImagePixels":null,"minWidth":-2147483648}})",
       R"({"file":{"minWidth":-2147483648,"maxImagePixels":null}})"},
      {R"({"file":{"vector":{"allowedExtensions":[],"maxFileBytes":null}}})",
       R"({"file":{"vector":{"allowedExtensions":[],"maxFileBytes":null}}})"},
      {R"([null,null,null,{"filenameMode":"preserve"}])", R"({"transfer":{"filenameMode":"preserve"}})"},
      {R"({"file":{"photo":[[" .JPG",""],null,10]}})",
       R"({"file":{"photo":{"allowedExtensions":[" .JPG",""],"minFileBytes":null,"maxFileBytes":10}}})"},
      {R"({"ai":{"enforcement":{"warn":null}},"own":[1]})", R"({"ai":{"enforcement":"warn"}})"},
  };
  std::vector<StockDefinition> stocks;
  for (size_t i = 0; i < std::size(shapes); ++i) {
    // The titles S0 to S9 make the list come back in the order of this table, which the comparison
    // by index below needs. An eleventh shape would get the title S10, which sorts before S2 as
    // text and would break that pairing.
    StockDefinition d = user_stock("s" + std::to_string(i), "S" + std::to_string(i));
    d.stock_policy_overrides = ok(parse_stock_policy_overrides_json(shapes[i].first));
    stocks.push_back(std::move(d));
  }
  // The save replaces the two definition lists and the readiness rule together; here the sets are
  // empty and the rule has no value.
  ok(replace_definition_settings(pool(), stocks, {}, std::nullopt));
  auto read = ok(get_stock_definitions(pool()));
  ASSERT_EQ(read.size(), stocks.size());
  for (size_t i = 0; i < stocks.size(); ++i) {
    SCOPED_TRACE(shapes[i].first);
    EXPECT_EQ(read[i].stock_policy_overrides, stocks[i].stock_policy_overrides);
    // Reads the raw column, since comparing parsed overrides alone would not show how they are
    // written.
    Statement st = *db_.prepare("SELECT stock_policy_overrides_json FROM stock_definitions WHERE name=?1");
    ASSERT_TRUE(st.bind_all(stocks[i].name).ok());
    // step() has to report a row before a column can be read.
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.column_text(0), shapes[i].second);
  }

  // A column text that does not read gives the empty overrides, and the list still loads.
  for (const char* stored : {R"({"file":{},"file":{}})", "not json", R"("{}")", R"({"ai":{"enforcement":"Warn"}})",
                             R"({"transfer":{}} x)", ""}) {
    exec_ok(db_, "DELETE FROM stock_definitions");
    exec_ok(db_, "INSERT INTO stock_definitions(name,title) VALUES('s','S')");
    // The text is bound as a parameter, so its quotes need no escaping.
    Status st = db_.execute("UPDATE stock_definitions SET stock_policy_overrides_json=?1", std::string(stored));
    ASSERT_TRUE(st.ok()) << st.error();
    auto list = ok(get_stock_definitions(pool()));
    ASSERT_EQ(list.size(), 1u);
    // A fault anywhere drops the whole text: a repeated key, trailing characters after a complete
    // object, or "Warn" where "warn" is accepted. No part that could be read on its own survives.
    EXPECT_EQ(list[0].stock_policy_overrides, StockPolicyOverrides{}) << stored;
  }
}

TEST_F(DefinitionsTest, ComparisonEntriesIgnoreLimitsAndRuleSet) {
  StockDefinition a = user_stock("s", "S");
  StockDefinition b = a;
  // Limits and the rule set are left out of the entries that are compared, so the two stocks look
  // the same although their stored rows would differ. The hidden flag, set further down, does
  // count.
  b.max_number_chars_in_title = 70;
  b.metadata_check_rule_set_raw = "rules";
  EXPECT_EQ(json::Value(ok(collect_stock_definition_rows({a}))), json::Value(ok(collect_stock_definition_rows({b}))));
  b.hidden = true;
  EXPECT_NE(json::Value(ok(collect_stock_definition_rows({a}))), json::Value(ok(collect_stock_definition_rows({b}))));

  // Entries are keyed by name and sorted, so a comes first although b was given first. Of the two
  // stocks named b, the later one wins, with the title 3.
  auto map = ok(collect_stock_definition_rows({user_stock("b", "1"), user_stock("a", "2"), user_stock("b", "3")}));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entry(0).first, "a");
  EXPECT_EQ(map.find("b")->find("title")->as_string(), "3");
}

// ---- metadata-set definitions ----------------------------------------------------------

TEST_F(DefinitionsTest, MetadataSetsListByTitleAndUpsertKeepsSource) {
  // Starts with a row that has a colour and a foreign source, to show which of the two an upsert
  // overwrites.
  exec_ok(db_, "INSERT INTO metadata_set_definitions(name,title,color,source) VALUES('x','beta','#fff','ims')");
  // The list gives no colour for x, and that clears the stored one; the source is not touched. The
  // new row y gets the source quillet.
  ok(upsert_metadata_set_definition(pool(), {{"y", "Alpha", std::nullopt}, {"x", "beta", std::nullopt}}));
  auto list = ok(get_metadata_set_definitions(pool()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (MetadataSetDefinition{"y", "Alpha", std::nullopt}));
  EXPECT_EQ(list[1], (MetadataSetDefinition{"x", "beta", std::nullopt}));  // colour cleared
  EXPECT_EQ(rows_of(db_, "SELECT name, source FROM metadata_set_definitions ORDER BY name"),
            (std::vector<std::string>{"x|ims", "y|quillet"}));
}

TEST_F(DefinitionsTest, EmptyMetadataSetUpsertNeedsNoConnection) {
  // The folder does not exist, so a connection cannot be opened. The empty list must succeed
  // before one is asked for, while one entry on the same pool gives the dbOpen error.
  CatalogPool missing(dir_ / "nowhere" / "quillet.db");
  ok(upsert_metadata_set_definition(missing, {}));
  Status st = upsert_metadata_set_definition(missing, {{"a", "A", std::nullopt}});
  EXPECT_EQ(coded_error_code(st.ok() ? "" : st.error()), "dbOpen");
}

TEST(ParseJsonObjectText, OnlyAnObjectFollowedByWhiteSpaceCounts) {
  EXPECT_EQ(parse_json_object_text(std::nullopt), std::nullopt);
  // Valid JSON of another kind is refused just like broken text, and so is a complete object
  // followed by more characters.
  for (const char* bad : {"[1]", "null", "{\"a\":1", "{} x", "\"s\"", "", "1"})
    EXPECT_EQ(parse_json_object_text(std::string(bad)), std::nullopt) << bad;
  auto empty = parse_json_object_text(std::string("{} \t\r\n"));
  // An empty object is a value of its own and must not be confused with the missing result for bad
  // text.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto ordered = parse_json_object_text(std::string(R"({"b":1,"a":2})"));
  // The keys keep the order of the text and are not sorted.
  ASSERT_TRUE(ordered);
  EXPECT_EQ(json::write_compact(json::Value(*ordered)), R"({"b":1,"a":2})");
}

// ---- replacing the definition settings ------------------------------------------------

class ReplaceDefinitionsTest : public DefinitionsTest {
 protected:
  // The base has to run first, as it prepares the database used here. The rows are added before
  // the lists are read, so stocks_ holds the built-ins plus mine and other, and sets_ holds set1.
  void SetUp() override {
    DefinitionsTest::SetUp();
    exec_ok(db_, "INSERT INTO stock_definitions(name,title) VALUES('mine','Mine'),('other','Other')");
    exec_ok(db_, "INSERT INTO metadata_set_definitions(name,title) VALUES('set1','Set 1')");
    stocks_ = ok(get_stock_definitions(pool()));
    sets_ = ok(get_metadata_set_definitions(pool()));
  }
  // Saves the lists as they now stand in memory and returns whether that counted as a change. A
  // failed save is not for this helper; the failure test calls the function directly to see the
  // error.
  bool replace(const std::optional<std::string>& readiness = std::string("{r}")) {
    return ok(replace_definition_settings(pool(), stocks_, sets_, readiness));
  }
  // The name must be in stocks_, since the search result is dereferenced at once. The reference
  // points into the vector and is invalid after an insertion or removal.
  StockDefinition& stock(std::string_view name) {
    return *std::find_if(stocks_.begin(), stocks_.end(), [&](const auto& d) { return d.name == name; });
  }
  std::vector<StockDefinition> stocks_;
  std::vector<MetadataSetDefinition> sets_;
};

TEST_F(ReplaceDefinitionsTest, SavingWhatWasReadChangesNothing) {
  // The readiness rule goes from no row to {r} in this save, yet the result is false: the rule
  // takes no part in the answer.
  EXPECT_FALSE(replace());
  EXPECT_EQ(names_of(ok(get_stock_definitions(pool()))), names_of(stocks_));
  EXPECT_EQ(ok(get_stock_definitions(pool())), stocks_);
  EXPECT_EQ(ok(get_metadata_set_definitions(pool())), sets_);
}

TEST_F(ReplaceDefinitionsTest, UnlistedUserRowsGoBuiltInsStay) {
  stocks_.erase(std::remove_if(stocks_.begin(), stocks_.end(), [](const auto& d) { return d.name == "mine"; }),
                stocks_.end());
  EXPECT_TRUE(replace());
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM stock_definitions WHERE name='mine'"), 0);

  // An empty list removes the user's remaining stock, other, and that is the change reported. The
  // built-ins are not in the list either, but stay.
  stocks_.clear();
  EXPECT_TRUE(replace());
  EXPECT_EQ(names_of(ok(get_stock_definitions(pool()))), kBuiltinOrder);
  EXPECT_FALSE(replace());  // nothing of the user's left to remove

  // Sets have no built-in rows here, so an empty list removes set1 and leaves the table empty.
  sets_.clear();
  EXPECT_TRUE(replace());
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_set_definitions"), 0);
}

TEST_F(ReplaceDefinitionsTest, EditingABuiltInKeepsItBuiltIn) {
  // The edit is finished before push_back, which may move the elements and end the life of the
  // reference.
  stock("getty").title = "Getty Images (edited)";
  stocks_.push_back(user_stock("newcomer", "New"));
  EXPECT_TRUE(replace());
  // An edited built-in keeps its source, while a stock with a new name is stored as the user's
  // own.
  EXPECT_EQ(rows_of(db_, "SELECT source FROM stock_definitions WHERE name IN ('getty','newcomer') ORDER BY name"),
            (std::vector<std::string>{"builtin", "quillet"}));
  auto list = ok(get_stock_definitions(pool()));
  EXPECT_EQ(list[6].title, "Getty Images (edited)");  // still ranked as getty
}

TEST_F(ReplaceDefinitionsTest, LimitsAndReadinessAreStoredButAreNoChange) {
  // Both values are written, as the queries below show, but the result stays false because the
  // comparison leaves out limits and rule sets. A caller must not take false to mean that nothing
  // was stored.
  stock("adobestock").max_number_keywords = 7;
  stock("mine").metadata_check_rule_set_raw = "rules";
  EXPECT_FALSE(replace(std::string("  {len(meta.title) > 0}  ")));
  EXPECT_EQ(int_of(db_, "SELECT max_number_keywords FROM stock_definitions WHERE name='adobestock'"), 7);
  EXPECT_EQ(text_of(db_, "SELECT metadata_check_rule_set_raw FROM stock_definitions WHERE name='mine'"), "rules");
  // This save keeps the spaces around the rule as they were given.
  EXPECT_EQ(text_of(db_, "SELECT value FROM rule_settings WHERE key='readiness'"), "  {len(meta.title) > 0}  ");

  // No value replaces the stored rule with NULL and keeps the row.
  EXPECT_FALSE(replace(std::nullopt));
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM rule_settings WHERE key='readiness' AND value IS NULL"), 1);

  // An added set does count, which shows that the false results above come from the fields chosen
  // and not from the save as such.
  sets_.push_back({"set2", "Set 2", std::string("#123456")});
  EXPECT_TRUE(replace());
}

TEST_F(ReplaceDefinitionsTest, AListedForeignSetBecomesTheUsers) {
  // Added after SetUp read the lists, so sets_ does not contain it yet.
  exec_ok(db_, "INSERT INTO metadata_set_definitions(name,title,source) VALUES('imported','Imp','ims')");
  EXPECT_FALSE(replace());  // an unlisted foreign set stays
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM metadata_set_definitions WHERE name='imported'"), 1);
  // Reading again puts the imported set into sets_. Saving it then changes its source to quillet,
  // but the result stays false, as a new source alone is not reported as a change.
  sets_ = ok(get_metadata_set_definitions(pool()));
  EXPECT_FALSE(replace());
  EXPECT_EQ(text_of(db_, "SELECT source FROM metadata_set_definitions WHERE name='imported'"), "quillet");
}

TEST_F(ReplaceDefinitionsTest, AFailureLaterInTheSaveUndoesEverything) {
  exec_ok(db_,
          "CREATE TRIGGER refuse BEFORE INSERT ON metadata_set_definitions WHEN NEW.name='bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // With no stocks listed, this save would also remove mine and other, which gives the rollback
  // something to restore.
  stocks_.clear();
  // Takes whole rows, so a change to a column of a surviving stock would be noticed as well as a
  // missing row.
  const auto stock_definitions_before_ = rows_of(db_, "SELECT * FROM stock_definitions ORDER BY name");
  sets_.push_back({"bad", "Bad", std::nullopt});
  auto r = replace_definition_settings(pool(), stocks_, sets_, std::string("{r}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(rows_of(db_, "SELECT * FROM stock_definitions ORDER BY name"), stock_definitions_before_);
  // The readiness rule given to the failed save must not remain either.
  EXPECT_EQ(int_of(db_, "SELECT count(*) FROM rule_settings"), 0);
}

}  // namespace
}  // namespace quillet::db
