/*
 * Checks which ids collect_model_ids takes from a JSON array, first on parsed text and then on
 * elements built by hand, where odd bytes are easier to place.
 */
#include "lib/json/helpers.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"

namespace quillet::json {
namespace {

// If the text doesn't parse, the failure is recorded and an empty array is used instead of the
// missing value.
std::vector<std::string> ids_of(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return collect_model_ids(v.ok() ? v->as_array() : Array{});
}

TEST(CollectModelIds, SkipsUnusableElementsKeepsOrderAndDuplicates) {
  EXPECT_EQ(ids_of(R"([{"id":"a"},{"id":""},{"id":5},{"name":"x"},"a",{"id":"a"}])"),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(ids_of("[]").empty());
  EXPECT_TRUE(collect_model_ids({}).empty());
}

TEST(CollectModelIds, LengthInBytesAndControlCharacters) {
  Array elements;
  auto add = [&](std::string id) {
    Object o;
    o.insert("id", std::move(id));
    elements.emplace_back(std::move(o));
  };
  add(std::string(200, 'x'));                                 // taken
  add(std::string(201, 'x'));                                 // too long
  std::string wide;
  for (int i = 0; i < 67; ++i) wide += "\xC3\xA9";  // 134 bytes, 67 characters
  add(wide + std::string(67, 'x'));                           // 201 bytes, 134 characters
  add("a\tb");
  add("a\nb");
  add("a\x7f");
  add("a\xC2\x85");                                           // U+0085
  // U+00A0 lies just past the control characters U+0080 to U+009F. The literal is split because
  // "\xA0b" would be read as one longer hex escape.
  add("a\xC2\xA0" "b");                                       // U+00A0, taken
  add(std::string("a\0b", 3));
  auto ids = collect_model_ids(elements);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], std::string(200, 'x'));
  EXPECT_EQ(ids[1], "a\xC2\xA0" "b");
}

}  // namespace
}  // namespace quillet::json
