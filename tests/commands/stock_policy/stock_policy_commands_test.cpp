// get_effective_stock_policy over the stdio bridge of the real binary, the way the
// definition editor asks for it.

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "catalog/stock_policy/effective_policy.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {

using catalog::stock_policy::EffectiveStockPolicy;

namespace {

using testing::Child;
using testing::TempDir;

// The definition goes in as raw JSON, so the caller must pass text that is already valid there.
std::string request(int id, std::string_view definition) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_effective_stock_policy","args":{"definition":)" +
         std::string(definition) + "}}";
}

// The overrides member brings its own leading comma, or is empty. That lets a test tell a member
// left out from one given as null.
std::string definition(std::string_view name, std::string_view overrides_member) {
  return R"({"name":")" + std::string(name) + R"(","title":"T","hidden":false,"additionalPropsValues":{})" +
         std::string(overrides_member) + "}";
}

// Takes the next line without looking at its id, so each request must be read before the next is
// sent. An error reply fails the test here and yields a default value.
json::Value answer(Child& q) {
  auto line = q.line();
  EXPECT_TRUE(line);
  auto v = json::parse_json_value(line.value_or(""));
  EXPECT_TRUE(v && v->find("ok")) << line.value_or("<none>");
  return v && v->find("ok") ? *v->find("ok") : json::Value();
}

// A missing key gives a null pointer, while a JSON null gives a pointer to a null value. The
// result points into `v`, which must outlive it.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (std::string_view k : keys) {
    p = p ? p->find(k) : nullptr;
  }
  return p;
}

TEST(StockPolicyCommands, EffectivePolicyOverTheBridge) {
  TempDir dir;
  // The folder is declared before the child, so it is removed only after the child object is gone.
  Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()}});
  ASSERT_TRUE(q.started());

  // The extensions are trimmed, lose their leading dots, are lower-cased and then deduplicated: "
  // .JPG" and "jpg" become one "jpg", "..png" becomes "png", and the empty entry is dropped.
  q.send(request(1, definition("vecteezy", R"(,"stockPolicyOverrides":{"file":{"photo":{"allowedExtensions":)"
                                           R"([" .JPG","..png","jpg",""]}}})")));
  json::Value vecteezy = answer(q);
  EXPECT_EQ(json::write_compact(*at(vecteezy, {"file", "photo", "allowedExtensions"})), R"(["jpg","png"])");
  // Overriding one field of "photo" leaves its neighbours at the agency's own values.
  EXPECT_EQ(json::write_compact(*at(vecteezy, {"file", "photo", "maxFileBytes"})), "10000000000");
  EXPECT_EQ(at(vecteezy, {"transfer", "filenameMode"})->as_string(), "stock_default");

  // Not the built-in shutterstock: names match exactly. No overrides member at all.
  q.send(request(2, definition("Shutterstock", "")));
  json::Value neutral = answer(q);
  EXPECT_EQ(at(neutral, {"ai", "providerPolicy"})->as_string(), "unknown");
  EXPECT_TRUE(at(neutral, {"content", "editorial"})->is_null());
  EXPECT_EQ(json::write_compact(*at(neutral, {"file", "extensionSizeRules"})), "{}");
  // An absent limit is written out as null, neither left out nor zero.
  for (const char* limit : {"minWidth", "minHeight", "maxWidth", "maxHeight", "maxImagePixels",
                            "minDurationSeconds", "maxDurationSeconds"})
    EXPECT_TRUE(at(neutral, {"file", limit})->is_null()) << limit;
  for (const char* kind : {"photo", "illustration", "vector", "video"}) {
    EXPECT_TRUE(at(neutral, {"file", kind, "minFileBytes"})->is_null()) << kind;
    EXPECT_TRUE(at(neutral, {"file", kind, "maxFileBytes"})->is_null()) << kind;
  }
  EXPECT_EQ(at(neutral, {"transfer", "filenameMode"})->as_string(), "preserve");
  // The whole answer is the neutral policy in its written form.
  EXPECT_EQ(json::write_compact(neutral), json::to_json(EffectiveStockPolicy{}));

  // Overrides given as null are refused before the body runs.
  q.send(request(3, definition("vecteezy", R"(,"stockPolicyOverrides":null)")));
  // The refusal carries the request's id, and the program goes on to answer request 4.
  EXPECT_EQ(q.line().value_or(""),
            R"({"id":3,"err":"invalid args `definition` for command `get_effective_stock_policy`: )"
            R"(invalid type: null, expected struct StockPolicyOverrides"})");
  q.send(R"({"id":4,"cmd":"get_effective_stock_policy","args":{}})");
  auto missing = q.line();
  EXPECT_NE(missing.value_or("").find(R"("err":"invalid args `definition`)"), std::string::npos)
      << missing.value_or("");

  // End of input is what ends the program, so it has to come before the wait.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
