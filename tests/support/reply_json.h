#pragma once
// Reading the program's reply lines in the end-to-end tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"

namespace quillet::testing {

// The "ok" member of a reply line; a failed reply fails the test.
inline json::Value ok_value(const std::string& reply) {
  Result<json::Value> v = json::parse_json_value(reply);
  EXPECT_TRUE(v.ok()) << reply;
  const json::Value* ok = v.ok() ? v->find("ok") : nullptr;
  EXPECT_NE(ok, nullptr) << reply;
  return ok ? *ok : json::Value();
}

// The member at `path` of a JSON line: a string as itself, anything else compact;
// `absent` when the line is no JSON or the member is missing.
inline std::string member_of(const std::string& line, std::initializer_list<std::string_view> path,
                             std::string_view absent = "<absent>") {
  auto parsed = json::parse_json_value(line);
  if (!parsed.ok()) return std::string(absent);
  const json::Value* at = &*parsed;
  for (std::string_view key : path) {
    at = at->find(key);
    if (!at) return std::string(absent);
  }
  return at->is_string() ? at->as_string() : json::write_compact(*at);
}

// A path as a JSON string (for paths without quotes or backslashes).
inline std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace quillet::testing
