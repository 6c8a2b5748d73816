/*
 * Gives the metadata tests a short way to build records and to plant rows, including rows the
 * store functions would not produce. The fixture's helpers all write on db_, so rows planted
 * between its BEGIN and COMMIT become visible to other connections together.
 */
#pragma once
// Small helpers shared by the metadata repository tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db::testing {

// Parts left out are empty, so meta("a", "") is the empty record that loaders return for an id
// with nothing stored.
inline models::AssetMetadata meta(std::string id, std::string title, std::string description = "",
                                  std::vector<std::string> keywords = {}) {
  return models::AssetMetadata{std::move(id), std::move(title), std::move(description), std::move(keywords)};
}

class MetadataFixture : public RepositoryFixture {
 protected:
  // `n` assets named prefix000, prefix001, ... in one transaction; `each` runs for
  // every asset inside it.
  std::vector<std::string> add_assets(int n, std::string_view prefix,
                                      const std::function<void(const std::string&, int)>& each = {}) {
    std::vector<std::string> ids;
    // The callback runs inside this transaction and must not issue a BEGIN of its own on db_,
    // because SQLite does not nest them.
    exec_ok(db_, "BEGIN");
    for (int i = 0; i < n; ++i) {
      // Three digits keep text order equal to number order up to 999: 7 gives "a007" and 400 gives
      // "a400".
      ids.push_back(fmt::format("{}{:03}", prefix, i));
      add_asset(ids.back());
      if (each) each(ids.back(), i);
    }
    exec_ok(db_, "COMMIT");
    return ids;
  }
  void stored_set(const std::string& id, const std::string& set, const std::string& blob) {
    Status st = db_.execute("INSERT INTO asset_metadata_sets(asset_id, metadata_set, json_blob) VALUES(?1, ?2, ?3)",
                            id, set, blob);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  // Skips the comparison with the committed set that the store call makes, so the row stays
  // whatever it holds, even text that is not a readable draft.
  void set_draft_row(const std::string& id, const std::string& set, const std::string& fields) {
    Status st = db_.execute("INSERT INTO metadata_set_drafts(asset_id, metadata_set, fields_json) VALUES(?1, ?2, ?3)",
                            id, set, fields);
    ASSERT_TRUE(st.ok()) << st.error();
  }
};

}  // namespace quillet::db::testing
