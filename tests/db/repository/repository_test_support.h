#pragma once
// A real catalog file in a temporary profile, wired as the process-wide pool's
// source for the test and drained afterwards.

#include <gtest/gtest.h>

#include <string>

#include "db/db_test_support.h"
#include "db/schema/catalog_connection.h"

namespace quillet::db::testing {

class RepositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "quillet.db";
    make_catalog(path_, 6);
    ASSERT_TRUE(open_catalog(path_).ok());
    set_catalog_path_source([p = path_]() -> Result<std::filesystem::path> { return p; });
    db_ = open_db(path_);
    exec_ok(db_, "PRAGMA foreign_keys=ON");
  }
  void TearDown() override {
    db_.close();
    while (catalog_pool().idle_count() > 0) open_pooled_connection()->discard();
    set_catalog_path_source({});
  }
  // An asset row with the given id, enough for the foreign keys that name it.
  void add_asset(const std::string& id) {
    Status st = db_.execute(
        "INSERT INTO assets(id,root_folder,filename,full_path,asset_type,file_size,modified_at_utc,indexed_at_utc) "
        "VALUES(?1,'/r',?1,'/r/' || ?1,1,1,'t','t')",
        id);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  TempDir dir_;
  std::filesystem::path path_;
  Connection db_;  // the test's own look at the file
};

}  // namespace quillet::db::testing
