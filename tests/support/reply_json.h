#pragma once
// Reading the program's reply lines in the end-to-end tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/json/parse.h"
#include "lib/json/value.h"

namespace quillet::testing {

// The "ok" member of a reply line; a failed reply fails the test.
inline json::Value ok_value(const std::string& reply) {
  Result<json::Value> v = json::parse_json_value(reply);
  EXPECT_TRUE(v.ok()) << reply;
  const json::Value* ok = v.ok() ? v->find("ok") : nullptr;
  EXPECT_NE(ok, nullptr) << reply;
  return ok ? *ok : json::Value();
}

// A path as a JSON string (for paths without quotes or backslashes).
inline std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace quillet::testing
