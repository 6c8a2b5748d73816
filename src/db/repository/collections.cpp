/*
 * Keeps collections and their asset memberships in the catalog database. A title is turned into a
 * unique name once, at creation: lower-cased, slugged, collapsed, then numbered if taken; a rename
 * touches the title alone. Adding and removing members each run in one transaction and count the
 * rows really changed, not the ids passed in. Adding also moves the collection's last-used time,
 * which removal leaves alone.
 */
#include "db/repository/collections.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "db/repository/row_reader.h"
#include "db/repository/unicode_alnum.h"
#include "db/connection/catalog_connection.h"
#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "lib/uuid.h"

namespace quillet::db {

// The JSON keys are camelCase while the columns are snake_case; the two sets of names are
// independent of each other.
QUILLET_JSON_RECORD_DEFINE(Collection,
    field<&Self::id>("id"),
    field<&Self::name>("name"),
    field<&Self::title>("title"),
    field<&Self::created_at_utc>("createdAtUtc"),
    field<&Self::last_used_at_utc>("lastUsedAtUtc"));

namespace {

// Ends without a clause because callers append their own WHERE or ORDER BY. Its column order must
// match collection_col below.
constexpr std::string_view kSelectCollection =
    "SELECT id,name,title,created_at_utc,last_used_at_utc FROM collections";

// Where kSelectCollection lists its columns.
namespace collection_col {
enum : int {
  kId = 0,
  kName = 1,
  kTitle = 2,
  kCreatedAtUtc = 3,
  kLastUsedAtUtc = 4,
};
}  // namespace collection_col

Error not_found() { return fail_code_only(err::collectionNotFound); }

}  // namespace

Result<Collection> map_collection_row(const Statement& row) {
  Collection c;
  c.id = QTRY(rows::text(row, collection_col::kId));
  c.name = QTRY(rows::text(row, collection_col::kName));
  c.title = QTRY(rows::text(row, collection_col::kTitle));
  c.created_at_utc = QTRY(rows::text(row, collection_col::kCreatedAtUtc));
  c.last_used_at_utc = QTRY(rows::opt_text(row, collection_col::kLastUsedAtUtc));
  return c;
}

std::string collection_name_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no step of its own: decode_utf8 moves i past the character, and start keeps where
  // it began so that its original bytes can be copied.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    if (is_unicode_alphanumeric(cp))
      out.append(text.substr(start, i - start));
    else
      out.push_back('-');
  }
  return out;
}

// For "Summer -- 2024!" the slug is "summer----2024-", and joining its non-empty pieces gives
// "summer-2024".
std::string collection_base_name(std::string_view trimmed_title) {
  const std::string slug = collection_name_slug(unicode_lower(trimmed_title));
  std::string out;
  std::size_t i = 0;
  while (i < slug.size()) {
    std::size_t end = slug.find('-', i);
    if (end == std::string::npos) end = slug.size();
    // Neighbouring, leading and trailing hyphens yield empty pieces, which are skipped. A
    // separator is added only between two kept pieces.
    if (end > i) {
      if (!out.empty()) out.push_back('-');
      out.append(slug, i, end - i);
    }
    i = end + 1;
  }
  // A title of symbols alone, such as "!!!", leaves no piece and takes the fallback.
  return out.empty() ? std::string("collection") : out;
}

Result<std::vector<Collection>> list_collections(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(fmt::format("{} ORDER BY title COLLATE NOCASE", kSelectCollection)));
  return rows::collect<Collection>(st, map_collection_row);
}

Result<Collection> insert_collection(Catalog catalog, std::string_view title) {
  ConnectionLease conn = QTRY(catalog.connect());
  Collection c;
  c.id = new_uuid_v4();
  c.created_at_utc = rfc3339_utc_millis(catalog.clock().now());
  c.last_used_at_utc = c.created_at_utc;
  c.title = trim_unicode_whitespace(title);

  // Reading the taken names and inserting under one write lock: two creations with
  // one title at the same moment get distinct names instead of one failing.
  Transaction tx = QTRY(Transaction::begin(*conn, TransactionMode::Immediate));
  std::unordered_set<std::string> taken;
  {
    Statement st = QTRY(conn->prepare("SELECT name FROM collections"));
    for (std::string& n : QTRY(rows::text_list(st))) taken.insert(std::move(n));
  }
  const std::string base = collection_base_name(c.title);
  c.name = base;
  // Numbering starts at 2 and takes the first free name: with "trip" and "trip-2" taken the result
  // is "trip-3", and with "trip" and "trip-3" taken it is "trip-2".
  for (std::uint64_t counter = 2; taken.contains(c.name); ++counter) c.name = base + "-" + std::to_string(counter);

  QTRY(conn->execute(
      "INSERT INTO collections(id,name,title,created_at_utc,last_used_at_utc) VALUES(?1,?2,?3,?4,?4)", c.id,
      c.name, c.title, c.created_at_utc));
  QTRY(tx.commit());
  return c;
}

Result<Collection> update_collection_title(Catalog catalog, std::string_view id, std::string_view title) {
  ConnectionLease conn = QTRY(catalog.connect());
  const std::string trimmed = trim_unicode_whitespace(title);
  QTRY(conn->execute("UPDATE collections SET title=?2 WHERE id=?1", id, trimmed));
  // SQLite counts every row the WHERE matched, even if the title stays the same, so zero means
  // that the id is unknown.
  if (conn->changes() == 0) return not_found();
  Statement st = QTRY(conn->prepare(fmt::format("{} WHERE id=?1", kSelectCollection)));
  QTRY(st.bind(1, id));
  // The update has already taken effect by itself, so another connection may delete the row before
  // this read; that too is reported as not found.
  if (!QTRY(st.step())) return not_found();
  return map_collection_row(st);
}

Status delete_collection_by_id(Catalog catalog, std::string_view id) {
  ConnectionLease conn = QTRY(catalog.connect());
  QTRY(conn->execute("DELETE FROM collections WHERE id=?1", id));
  if (conn->changes() == 0) return not_found();
  return {};
}

Result<std::uint64_t> add_collection_members(Catalog catalog, std::string_view collection_id,
                                             const std::vector<std::string>& asset_ids) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  // An empty list returns before the last-used time is touched, and the collection id is not
  // checked.
  if (asset_ids.empty()) {
    QTRY(tx.commit());
    return std::uint64_t{0};
  }
  // One time serves all new members and the collection's last use, so the members of one call tie
  // and are listed by rowid.
  const std::string now = rfc3339_utc_millis(catalog.clock().now());
  std::uint64_t added = 0;
  {
    // OR IGNORE skips a membership that already exists, but it does not cover foreign-key
    // failures, which still end the call.
    Statement st = QTRY(conn->prepare(
        "INSERT OR IGNORE INTO collection_assets(collection_id,asset_id,added_at_utc) VALUES(?1,?2,?3)"));
    for (const std::string& asset_id : asset_ids) {
      st.reset();
      QTRY(st.bind_all(collection_id, asset_id, now));
      QTRY(st.run());
      // Must be read right after each run, as it tells of the latest statement only. An ignored
      // row counts 0: adding a, b and a again when b is already a member gives 1.
      added += static_cast<std::uint64_t>(conn->changes());
    }
  }
  // Runs even when every asset was already a member and nothing was added.
  QTRY(conn->execute("UPDATE collections SET last_used_at_utc=?2 WHERE id=?1", collection_id, now));
  QTRY(tx.commit());
  return added;
}

// An unknown collection id gives an empty list, not an error.
Result<std::vector<std::string>> list_collection_asset_ids(Catalog catalog, std::string_view collection_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  // Members added in one call share their time; among them, the order of insertion.
  Statement st = QTRY(conn->prepare(
      "SELECT asset_id FROM collection_assets WHERE collection_id=?1 ORDER BY added_at_utc ASC, rowid ASC"));
  QTRY(st.bind(1, collection_id));
  return rows::text_list(st);
}

Result<std::uint64_t> remove_collection_members(Catalog catalog, std::string_view collection_id,
                                                const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return std::uint64_t{0};
  ConnectionLease conn = QTRY(catalog.connect());
  // One transaction over all chunks: a failing chunk leaves no removal half done.
  Transaction tx = QTRY(Transaction::begin(*conn));
  std::uint64_t removed = 0;
  // Chunks bound the number of placeholders in one statement, which SQLite limits. With a chunk
  // size of 3, seven ids would go as 3, 3 and 1, so the SQL is built anew for each chunk's length.
  for (std::size_t begin = 0; begin < asset_ids.size(); begin += rows::kInListChunk) {
    const std::size_t end = std::min(asset_ids.size(), begin + rows::kInListChunk);
    std::string sql = "DELETE FROM collection_assets WHERE collection_id = ? AND asset_id IN (";
    for (std::size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
    sql += ")";
    Statement st = QTRY(conn->prepare(sql));
    QTRY(st.bind(1, collection_id));
    // Bind positions count from 1 and the first holds the collection id, so each chunk's first
    // asset goes to position 2.
    for (std::size_t i = begin; i < end; ++i) QTRY(st.bind(static_cast<int>(i - begin + 2), asset_ids[i]));
    QTRY(st.run());
    // An id listed twice counts once: within a chunk IN matches its row once, and a later chunk
    // finds the row already gone.
    removed += static_cast<std::uint64_t>(conn->changes());
  }
  QTRY(tx.commit());
  return removed;
}

}  // namespace quillet::db
