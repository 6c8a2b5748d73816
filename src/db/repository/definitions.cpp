/*
 * Reads and writes the rule settings and the status, stock and metadata set definitions of a
 * catalog. Each definition select has a mapper that reads columns by position, so the select, its
 * enum and its mapper have to change together. Most of the writers are upserts that leave unnamed
 * rows alone. replace_definition_settings instead makes the user's stock and metadata set rows
 * match the given lists: under one write lock it takes a snapshot, deletes unlisted rows, stores
 * the given ones, takes a second snapshot and reports whether the two differ.
 */
#include "db/repository/definitions.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "db/repository/row_reader.h"
#include "db/connection/catalog_connection.h"
#include "lib/text.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "models/catalog/stock_agencies.h"

namespace quillet::db {

using models::MetadataSetDefinition;
using models::StatusDefinition;
using models::StockDefinition;

namespace {

// Gives the trimmed text, or nothing when only white space is left: " a " becomes "a", while "  "
// and an absent value both become absent.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = trim_unicode_whitespace(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// Leading and trailing Unicode white space only (or nothing at all).
bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

// ---- rule_settings ---------------------------------------------------------------

Result<std::optional<std::string>> load_rule_setting(Catalog catalog, std::string_view key) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare("SELECT value FROM rule_settings WHERE key=?1"));
  QTRY(st.bind(1, key));
  // A key without a row and a row whose value is null both come back as an empty optional, so
  // callers cannot tell the two apart.
  if (!QTRY(st.step())) return std::optional<std::string>();
  return rows::opt_text(st, 0);
}

Status upsert_rule_setting(Catalog catalog, std::string_view key, const std::optional<std::string>& value) {
  ConnectionLease conn = QTRY(catalog.connect());
  // A blank value is stored as null and the row stays, so clearing a setting does not remove its
  // key.
  return conn->execute(
      "INSERT INTO rule_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      trimmed_or_absent(value));
}

// ---- status_definitions ----------------------------------------------------------

namespace {
// Where the status definition select lists its columns.
namespace status_def_col {
// These places must match the select in list_status_definitions, and so must the columns of any
// other statement handed to map_status_definition_row.
enum : int {
  kName = 0,
  kTitle = 1,
  kMarkerGroup = 2,
  kSubjectType = 3,
  kIcon = 4,
  kColor = 5,
  kIsSystem = 6,
  kIsComputed = 7,
  kAutoBinding = 8,
  kCondition = 9,
  kSubjectExpr = 10,
  kDisplayText = 11,
  kHidden = 12,
  kPosition = 13,
};
}  // namespace status_def_col
}  // namespace

Result<StatusDefinition> map_status_definition_row(const Statement& row) {
  StatusDefinition d;
  d.name = QTRY(rows::text(row, status_def_col::kName));
  d.title = QTRY(rows::text(row, status_def_col::kTitle));
  d.marker_group = QTRY(rows::opt_text(row, status_def_col::kMarkerGroup));
  d.subject_type = QTRY(rows::opt_text(row, status_def_col::kSubjectType));
  d.icon = QTRY(rows::text(row, status_def_col::kIcon));
  d.color = QTRY(rows::text(row, status_def_col::kColor));
  d.is_system = QTRY(rows::flag(row, status_def_col::kIsSystem));
  d.is_computed = QTRY(rows::flag(row, status_def_col::kIsComputed));
  d.auto_binding = QTRY(rows::flag(row, status_def_col::kAutoBinding));
  d.condition = QTRY(rows::opt_text(row, status_def_col::kCondition));
  d.subject_expr = QTRY(rows::opt_text(row, status_def_col::kSubjectExpr));
  d.display_text = QTRY(rows::opt_text(row, status_def_col::kDisplayText));
  d.hidden = QTRY(rows::flag(row, status_def_col::kHidden));
  d.position = QTRY(rows::int32(row, status_def_col::kPosition));
  return d;
}

Result<std::vector<StatusDefinition>> list_status_definitions(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Rows with the same position are ordered by name without regard to ASCII case.
  Statement st = QTRY(conn->prepare(
      "SELECT name, title, marker_group, subject_type, icon, color, is_system, is_computed, auto_binding, "
      "condition, subject_expr, display_text, hidden, position FROM status_definitions "
      "ORDER BY position, name COLLATE NOCASE"));
  return rows::collect<StatusDefinition>(st, map_status_definition_row);
}

Status upsert_status_definition(Catalog catalog, const std::vector<StatusDefinition>& definitions) {
  ConnectionLease conn = QTRY(catalog.connect());
  // One transaction covers the whole list, and a row that fails returns before the commit. Names
  // missing from the list keep their rows, and of two entries with one name the later wins. The
  // transaction is declared after the lease, so it is destroyed before the connection is given up.
  Transaction tx = QTRY(Transaction::begin(*conn));
  Statement st = QTRY(conn->prepare(
      "INSERT INTO status_definitions(name,title,marker_group,subject_type,icon,color,is_system,is_computed,"
      "auto_binding,condition,subject_expr,display_text,hidden,position) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
      "ON CONFLICT(name) DO UPDATE SET title=excluded.title,marker_group=excluded.marker_group,"
      "subject_type=excluded.subject_type,icon=excluded.icon,color=excluded.color,is_system=excluded.is_system,"
      "is_computed=excluded.is_computed,auto_binding=excluded.auto_binding,condition=excluded.condition,"
      "subject_expr=excluded.subject_expr,display_text=excluded.display_text,hidden=excluded.hidden,"
      "position=excluded.position"));
  for (const StatusDefinition& d : definitions) {
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset.
    // In the first round there is nothing to reset yet.
    st.reset();
    QTRY(st.bind_all(d.name, d.title, d.marker_group, d.subject_type, d.icon, d.color, d.is_system,
                     d.is_computed, d.auto_binding, d.condition, d.subject_expr, d.display_text, d.hidden,
                     static_cast<std::int64_t>(d.position)));
    QTRY(st.run());
  }
  // Lets go of the prepared insert before the commit, because SQLite refuses to commit while a
  // writing statement is still in progress.
  st = Statement();
  return tx.commit();
}

Status delete_status_definition_row(Catalog catalog, std::string_view name) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The check and the delete under one write lock, so that no system status of the
  // same name can be stored between them.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  {
    Statement st = QTRY(conn->prepare("SELECT is_system FROM status_definitions WHERE name=?1"));
    QTRY(st.bind(1, name));
    // An unknown name gives no row, so the check passes, the delete below matches nothing and the
    // call succeeds. The block ends the select before the delete runs.
    if (QTRY(st.step()) && QTRY(rows::flag(st, 0))) return fail_code_only(err::statusSystemDelete);
  }
  QTRY(conn->execute("DELETE FROM status_definitions WHERE name=?1", name));
  return tx.commit();
}

Result<std::vector<std::string>> list_ims_marker_names(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The names come from the markers on assets and not from status_definitions, so a name can
  // appear here without having a definition.
  Statement st = QTRY(
      conn->prepare("SELECT DISTINCT marker_name FROM asset_ims_markers ORDER BY marker_name COLLATE NOCASE"));
  return rows::text_list(st);
}

// ---- stock_definitions -----------------------------------------------------------

namespace {
// Where the stock definition select lists its columns.
namespace stock_def_col {
// These places follow the select in get_stock_definitions. The mapper reads them in another order,
// so a column that moves in the select has to move here as well.
enum : int {
  kName = 0,
  kTitle = 1,
  kCurrentSubject = 2,
  kAliasesJson = 3,
  kIcon = 4,
  kContributorLink = 5,
  kHidden = 6,
  kMaxNumberKeywords = 7,
  kMaxNumberCharsInTitle = 8,
  kMaxNumberCharsInDesc = 9,
  kMetadataCheckRuleSetRaw = 10,
  kAdditionalPropsJson = 11,
  kStockPolicyOverridesJson = 12,
  kSource = 13,
};
}  // namespace stock_def_col
}  // namespace

Result<StockDefinition> map_stock_definition_row(const Statement& row) {
  // The columns are read in a fixed order so that a row with several unreadable
  // columns always reports the same one.
  std::string aliases_text = QTRY(rows::text(row, stock_def_col::kAliasesJson));
  std::string props_text = QTRY(rows::text(row, stock_def_col::kAdditionalPropsJson));
  StockDefinition d;
  d.name = QTRY(rows::text(row, stock_def_col::kName));
  std::string subject = QTRY(rows::text(row, stock_def_col::kCurrentSubject));
  // Needs d.name, which is why the name is read first. A row named "x" with a blank subject gets
  // the subject "x"; a subject with other text is kept as stored, outer spaces included.
  d.current_subject = is_blank(subject) ? d.name : std::move(subject);
  d.title = QTRY(rows::text(row, stock_def_col::kTitle));
  // Only the exact source text "builtin" marks a row as built in; any other text makes it a user
  // row.
  d.built_in = QTRY(rows::text(row, stock_def_col::kSource)) == "builtin";
  d.icon = QTRY(rows::opt_text(row, stock_def_col::kIcon));
  d.contributor_link = QTRY(rows::opt_text(row, stock_def_col::kContributorLink));
  d.hidden = QTRY(rows::flag(row, stock_def_col::kHidden));
  d.max_number_keywords = QTRY(rows::opt_int32(row, stock_def_col::kMaxNumberKeywords));
  d.max_number_chars_in_title = QTRY(rows::opt_int32(row, stock_def_col::kMaxNumberCharsInTitle));
  d.max_number_chars_in_desc = QTRY(rows::opt_int32(row, stock_def_col::kMaxNumberCharsInDesc));
  d.metadata_check_rule_set_raw = QTRY(rows::opt_text(row, stock_def_col::kMetadataCheckRuleSetRaw));
  std::string overrides_text = QTRY(rows::text(row, stock_def_col::kStockPolicyOverridesJson));

  // Decoding starts once all columns have been read, and from here on nothing fails the row.
  // Aliases that do not decode keep their default, and properties that do not parse become an
  // empty object, so one bad text does not hide the whole list of definitions.
  if (auto aliases = json::from_text<std::vector<std::string>>(aliases_text)) d.aliases = std::move(*aliases);
  if (auto props = json::parse_json_value(props_text))
    d.additional_props_values = std::move(*props);
  else
    d.additional_props_values = json::Value(json::Object());
  // An overrides text that does not read leaves the agency's built-in policy.
  if (auto overrides = parse_stock_policy_overrides_json(overrides_text))
    d.stock_policy_overrides = std::move(*overrides);
  return d;
}

Result<std::vector<StockDefinition>> get_stock_definitions(Catalog catalog) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  // Built on the first call and then kept for the life of the process; C++ makes this
  // initialization happen once even when threads race for it. Built-in rows sort by their agency
  // number, built-in names not in the table by 99 and user rows by 100, with the title deciding
  // between equals.
  static const std::string select = [] {
    std::string sql =
        "SELECT name,title,current_subject,aliases_json,icon,contributor_link,hidden,max_number_keywords,"
        "max_number_chars_in_title,max_number_chars_in_desc,metadata_check_rule_set_raw,additional_props_json,"
        "stock_policy_overrides_json,source FROM stock_definitions "
        "ORDER BY CASE WHEN source='builtin' THEN CASE name";
    // A row with the id "x" and the number 3 adds " WHEN 'x' THEN 3". The id is pasted between
    // single quotes, so it must not contain one, and the numbers must stay below 99 to sort ahead
    // of unknown built-in names.
    for (const models::StockAgencyRow& row : models::kStockAgencies)
      sql += " WHEN '" + std::string(row.id) + "' THEN " + std::to_string(static_cast<int>(row.agency));
    sql += " ELSE 99 END ELSE 100 END,title COLLATE NOCASE";
    return sql;
  }();
  Statement st = QTRY(conn.prepare(select));
  return rows::collect<StockDefinition>(st, map_stock_definition_row);
}

Result<json::Object> collect_stock_definition_rows(const std::vector<StockDefinition>& definitions) {
  std::vector<std::pair<std::string, json::Value>> pairs;
  pairs.reserve(definitions.size());
  for (const StockDefinition& d : definitions) {
    json::Value v = QTRY(json::try_to_value(d));
    // The three limits and the raw rule set are dropped from the result. Since
    // snapshot_definitions builds on this function, a change to nothing but these four values does
    // not count as a change in replace_definition_settings.
    if (json::Object* o = v.if_object()) {
      for (std::string_view key :
           {"maxNumberKeywords", "maxNumberCharsInTitle", "maxNumberCharsInDesc", "metadataCheckRuleSetRaw"})
        o->erase(key);
    }
    pairs.emplace_back(d.name, std::move(v));
  }
  // The rows arrive ordered by agency and title; sorting by name makes the order of insertion
  // independent of both.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [name, v] : pairs) out.insert(std::move(name), std::move(v));
  return out;
}

// ---- metadata_set_definitions ----------------------------------------------------

namespace {
// Where the metadata set definition select lists its columns.
namespace set_def_col {
enum : int {
  kName = 0,
  kTitle = 1,
  kColor = 2,
};
}  // namespace set_def_col
}  // namespace

Result<MetadataSetDefinition> map_metadata_set_definition_row(const Statement& row) {
  MetadataSetDefinition d;
  d.name = QTRY(rows::text(row, set_def_col::kName));
  d.title = QTRY(rows::text(row, set_def_col::kTitle));
  d.color = QTRY(rows::opt_text(row, set_def_col::kColor));
  return d;
}

Result<std::vector<MetadataSetDefinition>> get_metadata_set_definitions(Catalog catalog) {
  ConnectionLease lease = QTRY(catalog.connect());
  Connection& conn = *lease;
  Statement st =
      QTRY(conn.prepare("SELECT name,title,color FROM metadata_set_definitions ORDER BY title COLLATE NOCASE"));
  return rows::collect<MetadataSetDefinition>(st, map_metadata_set_definition_row);
}

Status upsert_metadata_set_definition(Catalog catalog, const std::vector<MetadataSetDefinition>& definitions) {
  // An empty list returns before a connection or a transaction is taken.
  if (definitions.empty()) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  {
    // This insert does not name the source column: an existing row keeps its source and a new one
    // gets the column's default. store_metadata_set_definitions sets it explicitly.
    Statement st = QTRY(conn->prepare(
        "INSERT INTO metadata_set_definitions(name,title,color) VALUES(?1,?2,?3) "
        "ON CONFLICT(name) DO UPDATE SET title=excluded.title,color=excluded.color"));
    for (const MetadataSetDefinition& d : definitions) {
      st.reset();
      QTRY(st.bind_all(d.name, d.title, d.color));
      QTRY(st.run());
    }
  }
  return tx.commit();
}

std::optional<json::Object> parse_json_object_text(const std::optional<std::string>& text) {
  // Absent text, text that does not parse and JSON of another kind, such as "[1]", all give
  // nothing. The text "{}" gives an empty object, which is a present value.
  if (!text) return std::nullopt;
  Result<json::Value> v = json::parse_json_value(*text);
  if (!v) return std::nullopt;
  if (json::Object* o = v->if_object()) return std::move(*o);
  return std::nullopt;
}

// ---- the definition settings as a whole -----------------------------------------

namespace {

// What replace_definition_settings compares before and after its writes. The readiness setting is
// not part of it, so the result speaks of the definitions alone.
struct DefinitionSnapshot {
  json::Object stocks;
  json::Array metadata_sets;
};

Result<DefinitionSnapshot> snapshot_definitions(Connection& conn) {
  DefinitionSnapshot s;
  // `conn` is passed as the catalog, so both lists are read on the transaction's own connection
  // and include its uncommitted writes.
  s.stocks = QTRY(collect_stock_definition_rows(QTRY(get_stock_definitions(conn))));
  // The array follows the title order of the select, and arrays compare by position.
  for (const MetadataSetDefinition& d : QTRY(get_metadata_set_definitions(conn)))
    s.metadata_sets.push_back(QTRY(json::try_to_value(d)));
  return s;
}

bool same_stock_snapshot(const json::Object& a, const json::Object& b) {
  return json::Value(a) == json::Value(b);
}

// Deletes the user's rows of `table` whose names are not in `keep`.
Status delete_unlisted_user_rows(Connection& conn, std::string_view select_sql, std::string_view delete_sql,
                                 const std::unordered_set<std::string>& keep) {
  // The names are collected and the select is closed before the first delete, so no row is removed
  // from a table that is still being read. An empty `keep` removes every name the select returns:
  // for the names a, b and c, a `keep` of a and c deletes just b.
  std::vector<std::string> names;
  {
    Statement st = QTRY(conn.prepare(select_sql));
    names = QTRY(rows::text_list(st));
  }
  for (const std::string& name : names)
    if (!keep.contains(name)) QTRY(conn.execute(delete_sql, name));
  return {};
}

Status store_stock_definitions(Connection& conn, const std::vector<StockDefinition>& definitions) {
  // A new row always gets the source 'quillet', whatever d.built_in says. On a conflict the CASE
  // looks at the stored source, so a built-in row takes the new values but stays built in, and
  // delete_unlisted_user_rows keeps passing it over.
  Statement st = QTRY(conn.prepare(
      "INSERT INTO stock_definitions(name,title,current_subject,aliases_json,icon,contributor_link,hidden,"
      "max_number_keywords,max_number_chars_in_title,max_number_chars_in_desc,metadata_check_rule_set_raw,"
      "additional_props_json,stock_policy_overrides_json,source) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'quillet') "
      "ON CONFLICT(name) DO UPDATE SET title=excluded.title,current_subject=excluded.current_subject,"
      "aliases_json=excluded.aliases_json,icon=excluded.icon,contributor_link=excluded.contributor_link,"
      "hidden=excluded.hidden,max_number_keywords=excluded.max_number_keywords,"
      "max_number_chars_in_title=excluded.max_number_chars_in_title,"
      "max_number_chars_in_desc=excluded.max_number_chars_in_desc,"
      "metadata_check_rule_set_raw=excluded.metadata_check_rule_set_raw,"
      "additional_props_json=excluded.additional_props_json,"
      "stock_policy_overrides_json=excluded.stock_policy_overrides_json,"
      "source=CASE WHEN stock_definitions.source='builtin' THEN 'builtin' ELSE 'quillet' END"));
  for (const StockDefinition& d : definitions) {
    // The three texts are named variables so that they outlive st.run() and not just the bind
    // call.
    std::string aliases = json::to_json(d.aliases);
    std::string props = json::write_compact(d.additional_props_values);
    std::string overrides = serialize_stock_policy_overrides(d.stock_policy_overrides);
    st.reset();
    QTRY(st.bind_all(d.name, d.title, d.current_subject, aliases, d.icon, d.contributor_link, d.hidden,
                     d.max_number_keywords, d.max_number_chars_in_title, d.max_number_chars_in_desc,
                     d.metadata_check_rule_set_raw, props, overrides));
    QTRY(st.run());
  }
  return {};
}

Status store_metadata_set_definitions(Connection& conn, const std::vector<MetadataSetDefinition>& definitions) {
  // In contrast to the stock rows, a conflict here always sets the source to 'quillet'. A listed
  // row thus becomes a user row, and a later replace whose list lacks its name deletes it.
  Statement st = QTRY(conn.prepare(
      "INSERT INTO metadata_set_definitions(name,title,color,source) VALUES(?1,?2,?3,'quillet') "
      "ON CONFLICT(name) DO UPDATE SET title=excluded.title,color=excluded.color,source='quillet'"));
  for (const MetadataSetDefinition& d : definitions) {
    st.reset();
    QTRY(st.bind_all(d.name, d.title, d.color));
    QTRY(st.run());
  }
  return {};
}

}  // namespace

Result<bool> replace_definition_settings(Catalog catalog, const std::vector<StockDefinition>& stock_definitions,
                                         const std::vector<MetadataSetDefinition>& metadata_set_definitions,
                                         const std::optional<std::string>& readiness) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Immediate mode takes the write lock before the first snapshot, so a difference between the
  // snapshots comes from this call and not from another writer.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  const DefinitionSnapshot before = QTRY(snapshot_definitions(*conn));

  // Names of built-in stocks may be in this set without effect, since the select and the delete
  // below both ask for source 'quillet'. A built-in row missing from the list therefore stays as
  // it is.
  std::unordered_set<std::string> stock_names;
  for (const StockDefinition& d : stock_definitions) stock_names.insert(d.name);
  QTRY(delete_unlisted_user_rows(*conn, "SELECT name FROM stock_definitions WHERE source='quillet'",
                                 "DELETE FROM stock_definitions WHERE name=?1 AND source='quillet'", stock_names));
  QTRY(store_stock_definitions(*conn, stock_definitions));

  std::unordered_set<std::string> set_names;
  for (const MetadataSetDefinition& d : metadata_set_definitions) set_names.insert(d.name);
  QTRY(delete_unlisted_user_rows(*conn, "SELECT name FROM metadata_set_definitions WHERE source='quillet'",
                                 "DELETE FROM metadata_set_definitions WHERE name=?1 AND source='quillet'",
                                 set_names));
  QTRY(store_metadata_set_definitions(*conn, metadata_set_definitions));

  // Readiness is stored as given, without the trimming that upsert_rule_setting does; an absent
  // value is stored as null.
  QTRY(conn->execute(
      "INSERT INTO rule_settings(key,value) VALUES('readiness',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      readiness));

  // Read before the commit and through the same mappers as the first snapshot. Decoded values are
  // compared, not stored text, so JSON that is merely spaced differently is no change.
  const DefinitionSnapshot after = QTRY(snapshot_definitions(*conn));
  const bool changed = !same_stock_snapshot(before.stocks, after.stocks) ||
                       json::Value(before.metadata_sets) != json::Value(after.metadata_sets);
  // A failed commit returns its error in place of `changed`, so true or false is reported only for
  // settings that were committed.
  QTRY(tx.commit());
  return changed;
}

}  // namespace quillet::db
