#pragma once
// Small helpers shared by the metadata repository tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "models/catalog/asset_metadata.h"

namespace quillet::db::testing {

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(*r) : T{};
}
inline void ok(Status st) { EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error()); }

inline models::AssetMetadata meta(std::string id, std::string title, std::string description = "",
                                  std::vector<std::string> keywords = {}) {
  return models::AssetMetadata{std::move(id), std::move(title), std::move(description), std::move(keywords)};
}

}  // namespace quillet::db::testing
