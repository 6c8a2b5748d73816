#pragma once
// Shared pieces of the catalog tests: a temporary folder that removes itself and
// small helpers over real SQLite files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrations/migrations.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace quillet::db::testing {

using quillet::test::TempDir;


inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline Connection open_db(const std::filesystem::path& p) {
  Result<Connection> c = Connection::open(p);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(*c);
}

inline void exec_ok(Connection& c, std::string_view sql) {
  Status st = c.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

inline std::int64_t int_of(Connection& c, std::string_view sql) {
  Result<std::int64_t> v = c.query_int64(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error()) << "\n" << sql;
  return v.ok() ? *v : -999;
}

inline std::string text_of(Connection& c, std::string_view sql) {
  Result<std::optional<std::string>> v = c.query_opt_text(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error()) << "\n" << sql;
  return v.ok() && *v ? **v : std::string("<null>");
}

// All rows of a query, each row's columns joined with '|' (NULL as "<null>").
inline std::vector<std::string> rows_of(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  Result<Statement> st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()) << "\n" << sql;
  if (!st.ok()) return out;
  for (;;) {
    Result<bool> r = st->step();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok() || !*r) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) {
      if (i) line += '|';
      line += st->column_is_null(i) ? std::string("<null>") : st->column_text(i);
    }
    out.push_back(line);
  }
  return out;
}

// The columns of an asset row that a test chooses; the others hold fixed values.
struct AssetRow {
  // full_path; "/r/<id>" when unset. The file name is its last part.
  std::optional<std::string> path = std::nullopt;
  // root_folder; the path's folder when unset.
  std::optional<std::string> root = std::nullopt;
  int type = 1;  // asset_type: 1 image, 2 video, 3 vector
  std::int64_t size = 1;
};

// An asset row, enough for the rows and foreign keys that name it.
inline void add_asset(Connection& c, const std::string& id, const AssetRow& row = {}) {
  const std::filesystem::path path = row.path.value_or("/r/" + id);
  const std::string root = row.root.value_or(path.parent_path().string());
  Status st = c.execute(
      "INSERT INTO assets(id,root_folder,filename,full_path,asset_type,file_size,modified_at_utc,indexed_at_utc) "
      "VALUES(?1,?2,?3,?4,?5,?6,'t','t')",
      id, root, path.filename().string(), path.string(), row.type, row.size);
  ASSERT_TRUE(st.ok()) << st.error() << " (asset " << id << ")";
}

// A catalog file brought to `version` by the program's own steps.
inline void make_catalog(const std::filesystem::path& p, std::int64_t version) {
  Connection c = open_db(p);
  Status st = run_migrations(c, version);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace quillet::db::testing
