#pragma once
// A real catalog file in a temporary profile, with a service context whose catalog
// pool serves it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db_test_support.h"
#include "db/connection/catalog_connection.h"
#include "services/services.h"
#include "support/recording_file_io.h"

namespace quillet::db::testing {

// The value of a call that must succeed (the type's default after a failure, which
// the test reports).
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : T{};
}
inline void ok(Status st) { EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()); }

class RepositoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(path_.parent_path());
    make_catalog(path_, 6);
    ASSERT_TRUE(open_catalog(path_).ok());
    services_ = std::make_unique<Services>(ProfileLayout(dir_.path()), service_options());
    db_ = open_db(path_);
    // The context's own threads (a run's end, a queue pass) may be writing while a
    // test looks: wait for them as the program's connections do.
    ASSERT_TRUE(db_.set_busy_timeout(5000).ok());
    exec_ok(db_, "PRAGMA foreign_keys=ON");
  }
  void TearDown() override {
    db_.close();
    services_.reset();
  }
  // What the context is built with; a fixture that wires a part differently
  // (a telemetry sender) gives its own.
  virtual ServiceOptions service_options() { return {}; }
  CatalogPool& pool() { return services_->catalog(); }
  Services& services() { return *services_; }
  void add_asset(const std::string& id, const AssetRow& row = {}) { ::quillet::db::testing::add_asset(db_, id, row); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "data" / "quillet.db";
  std::unique_ptr<Services> services_;
  Connection db_;  // the test's own look at the file
};

// A fixture whose context's durable file steps go through a recording seam, io_,
// for a test to check their order and grade.
template <class Base>
class RecordingSeam : public Base {
 protected:
  ServiceOptions service_options() override {
    ServiceOptions options = Base::service_options();
    options.file_io = io_;
    return options;
  }
  std::shared_ptr<::quillet::test::RecordingFileIo> io_ = std::make_shared<::quillet::test::RecordingFileIo>();
};

}  // namespace quillet::db::testing
