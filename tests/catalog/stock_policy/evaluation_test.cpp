/*
 * Runs evaluate_stock_policy over policies built from a stock name plus JSON overrides, with small
 * asset descriptions and flags for AI material, generated people and editorial use. The table test
 * turns the findings into JSON and compares the whole text, so it pins the codes, the blocking
 * flags and the absence of extra findings together. The second test makes every step report at
 * once to fix the order, then turns to how file extensions are compared. The helpers fill in just
 * the fields a row names and leave the rest at their defaults.
 */
#include "catalog/stock_policy/evaluation.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::catalog::stock_policy {
namespace {

// Goes through the same parser and merge as real overrides, so a row tests the stock's own rules
// with the JSON laid on top. A stock such as "x" brings no findings of its own here, which leaves
// the overrides as the sole source of rules. Overrides that do not parse fail the test but do not
// stop it: the policy is then built without them.
EffectiveStockPolicy policy(std::string name, std::string_view overrides = "{}") {
  models::StockDefinition d;
  d.name = std::move(name);
  auto o = parse_stock_policy_overrides_json(overrides);
  EXPECT_TRUE(o.ok()) << overrides;
  if (o) d.stock_policy_overrides = *o;
  return effective_stock_policy(d);
}

// The defaults describe a one-byte .jpg with unknown dimensions and duration. Rows use designated
// initialisers, which C++ requires in declaration order, so moving a field here breaks rows that
// name several.
struct AssetFacts {
  const char* path = "/p/a.jpg";
  int64_t size = 1;
  std::optional<int32_t> width{};
  std::optional<int32_t> height{};
  std::optional<int64_t> duration_ms{};
};

// An absent width, height or duration stays an empty optional and is not turned into 0, because
// the cases tell an unknown value from a number.
models::Asset asset(const AssetFacts& f) {
  models::Asset a;
  a.full_path = f.path;
  a.file_size = f.size;
  a.width = f.width;
  a.height = f.height;
  a.duration_ms = f.duration_ms;
  return a;
}

// These constants hold the complete expected output: exactly one finding, and a blocking one. A
// row using them also fails if a second finding appears.
constexpr const char* kPixels = R"([{"code":"stock_policy_image_pixels_too_large","blocking":true}])";
constexpr const char* kTooLarge = R"([{"code":"stock_policy_file_too_large","blocking":true}])";
constexpr const char* kTooSmall = R"([{"code":"stock_policy_file_too_small","blocking":true}])";
constexpr const char* kExtension = R"([{"code":"stock_policy_extension","blocking":true}])";
constexpr const char* kUnknownSize = R"([{"code":"stock_policy_image_dimensions_unknown","blocking":true}])";
constexpr const char* kShortClip = R"([{"code":"stock_policy_duration_too_short","blocking":true}])";

TEST(StockPolicyEvaluation, Cases) {
  // An explicit null lifts the limit, which differs from leaving the key out. With it a
  // 60,000,000-byte .eps vector passes, while 999,999 bytes is still too small, because the
  // extension rule's minimum stays in force.
  const std::string vector_max_lifted = R"({"file":{"vector":{"maxFileBytes":null}}})";
  // A minimum set for the kind replaces the extension rule's minimum, even when it is lower:
  // 999,999 bytes passes against 10. The rule's maximum is untouched, so 60,000,000 bytes is still
  // refused.
  const std::string vector_min_set = R"({"file":{"vector":{"minFileBytes":10}}})";
  // Durations are judged in whole seconds with the remainder dropped. 4,999 ms counts as 4 and is
  // too short, 10,999 ms counts as 10 and passes, and 11,000 ms is too long.
  const std::string durations = R"({"file":{"minDurationSeconds":5,"maxDurationSeconds":10}})";
  // The bounds are inclusive and judged separately: 201 by 200 gives a finding for the width
  // alone. An unknown side is skipped, so a height of 300 without a width yields one finding.
  const std::string dimensions = R"({"file":{"minWidth":100,"minHeight":100,"maxWidth":200,"maxHeight":200}})";
  struct Case {
    const char* label;
    std::string stock, overrides;
    AssetFacts facts;
    const char* kind;
    bool ai, people, editorial;
    const char* expected;
    // Last and defaulted, so that a row spells it out just to turn the file checks off.
    bool check_files = true;
  };
  // The pixel limit is inclusive: 10000 x 7000 is 70,000,000 and passes, 10000 x 7001 is
  // 70,010,000 and does not. A missing or zero side makes the count unknown, which is itself a
  // blocking finding for photos and illustrations; that is why the "people only" and "people warn"
  // rows carry dimensions. The "unknown kind" row keeps the AI and editorial findings but gets
  // none for its kind, or for a width of 1 under a minimum of 9.
  const Case cases[] = {
      // AI material and AI-generated people, by enforcement.
      {"ai block", "shutterstock", "{}", {}, "photo", true, false, false,
       R"([{"code":"stock_policy_ai_generated","blocking":true}])"},
      {"ai warn", "shutterstock", R"({"ai":{"enforcement":"warn"}})", {}, "photo", true, false, false,
       R"([{"code":"stock_policy_ai_generated","blocking":false}])"},
      {"ai allow", "shutterstock", R"({"ai":{"enforcement":"allow"}})", {}, "photo", true, false, false, "[]"},
      {"people count as AI", "pond5", "{}", {}, "photo", false, true, false,
       R"([{"code":"stock_policy_ai_generated","blocking":true}])"},
      {"people only", "dreamstime", "{}", {.width = 10, .height = 10}, "photo", false, true, false,
       R"([{"code":"stock_policy_ai_generated_people","blocking":true}])"},
      {"people warn", "dreamstime", R"({"ai":{"generatedPeopleEnforcement":"warn"}})", {.width = 1, .height = 1},
       "photo", true, true, false, R"([{"code":"stock_policy_ai_generated_people","blocking":false}])"},
      {"unknown stance", "getty", "{}", {}, "photo", true, true, true, "[]"},
      // Kinds and the editorial rule.
      {"kind refused", "x", R"({"content":{"video":false}})", {}, "video", false, false, false,
       R"([{"code":"stock_policy_content_type","blocking":true}])"},
      {"editorial refused", "x", R"({"content":{"editorial":false}})", {}, "photo", false, false, true,
       R"([{"code":"stock_policy_editorial","blocking":true}])"},
      {"editorial unset", "x", "{}", {}, "photo", false, false, true, "[]"},
      {"unknown kind", "pond5", R"({"content":{"editorial":false,"photo":false},"file":{"minWidth":9}})",
       {.path = "/p/x.exe", .width = 1}, "unknown", true, false, true,
       R"([{"code":"stock_policy_ai_generated","blocking":true},{"code":"stock_policy_editorial","blocking":true}])"},
      // Pixels: photos and illustrations only.
      {"pixels over", "dreamstime", "{}", {.width = 10000, .height = 7001}, "photo", false, false, false, kPixels},
      {"pixels at limit", "dreamstime", "{}", {.width = 10000, .height = 7000}, "photo", false, false, false, "[]"},
      {"illustration over", "dreamstime", "{}", {.width = 7001, .height = 10000}, "illustration", false, false,
       false, kPixels},
      {"no height", "dreamstime", "{}", {.width = 10000}, "photo", false, false, false, kUnknownSize},
      {"zero width", "dreamstime", "{}", {.width = 0, .height = 5}, "illustration", false, false, false,
       kUnknownSize},
      {"vector any size", "dreamstime", "{}", {.path = "/p/a.eps", .width = 90000, .height = 90000}, "vector",
       false, false, false, "[]"},
      {"video no size", "dreamstime", "{}", {.path = "/p/a.mp4"}, "video", false, false, false, "[]"},
      // Extensions and bytes: the extension's size rule against the kind's limit.
      {"jpg rule max", "vecteezy", "{}", {.path = "/p/IMG.JPG", .size = 60'000'000}, "photo", false, false, false,
       kTooLarge},
      {"png no rule", "vecteezy", "{}", {.path = "/p/IMG.PNG", .size = 60'000'000}, "photo", false, false, false,
       "[]"},
      {"jpg rule min", "vecteezy", "{}", {.path = "/p/IMG.jpg", .size = 999'999}, "photo", false, false, false,
       kTooSmall},
      {"bounds pass", "vecteezy", "{}", {.path = "/p/IMG.jpeg", .size = 1'000'000}, "illustration", false, false,
       false, "[]"},
      {"upper bound passes", "vecteezy", "{}", {.path = "/p/IMG.jpeg", .size = 50'000'000}, "photo", false, false,
       false, "[]"},
      {"tif refused", "vecteezy", "{}", {.path = "/p/IMG.tif", .size = 5}, "photo", false, false, false,
       kExtension},
      {"kind max", "vecteezy", "{}", {.path = "/p/IMG.png", .size = 10'000'000'001}, "photo", false, false, false,
       kTooLarge},
      {"mov accepted", "vecteezy", "{}", {.path = "/p/clip.MOV"}, "video", false, false, false, "[]"},
      {"no extension", "vecteezy", "{}", {.path = "/p/clip"}, "video", false, false, false, kExtension},
      {"hidden name", "vecteezy", "{}", {.path = "/p/.mp4"}, "video", false, false, false, kExtension},
      {"empty list takes none", "x", "{}", {.path = "/p/clip"}, "video", false, false, false, "[]"},
      {"lifted max", "vecteezy", vector_max_lifted, {.path = "/p/logo.eps", .size = 60'000'000}, "vector", false,
       false, false, "[]"},
      {"lifted max keeps rule min", "vecteezy", vector_max_lifted, {.path = "/p/logo.eps", .size = 999'999},
       "vector", false, false, false, kTooSmall},
      {"set min wins", "vecteezy", vector_min_set, {.path = "/p/logo.eps", .size = 999'999}, "vector", false,
       false, false, "[]"},
      {"set min keeps rule max", "vecteezy", vector_min_set, {.path = "/p/logo.eps", .size = 60'000'000}, "vector",
       false, false, false, kTooLarge},
      {"other kind keeps rule", "vecteezy", vector_max_lifted, {.path = "/p/a.eps", .size = 60'000'000},
       "illustration", false, false, false, kTooLarge},
      // Dimensions and durations.
      {"dimensions low", "x", dimensions, {.width = 99, .height = 99}, "video", false, false, false,
       R"([{"code":"stock_policy_width_too_small","blocking":true},)"
       R"({"code":"stock_policy_height_too_small","blocking":true}])"},
      {"dimensions high", "x", dimensions, {.width = 201, .height = 200}, "vector", false, false, false,
       R"([{"code":"stock_policy_width_too_large","blocking":true}])"},
      {"dimension unknown", "x", dimensions, {.height = 300}, "photo", false, false, false,
       R"([{"code":"stock_policy_height_too_large","blocking":true}])"},
      {"4.999 s", "x", durations, {.duration_ms = 4'999}, "video", false, false, false, kShortClip},
      {"5 s", "x", durations, {.duration_ms = 5'000}, "video", false, false, false, "[]"},
      {"10.999 s", "x", durations, {.duration_ms = 10'999}, "video", false, false, false, "[]"},
      {"11 s", "x", durations, {.duration_ms = 11'000}, "photo", false, false, false,
       R"([{"code":"stock_policy_duration_too_long","blocking":true}])"},
      {"negative", "x", durations, {.duration_ms = -999}, "video", false, false, false, kShortClip},
      {"no duration", "x", durations, {}, "video", false, false, false, "[]"},
      // Without the file checks only the first four steps run.
      {"files unchecked", "vecteezy", R"({"file":{"minWidth":5000,"maxImagePixels":1,"minDurationSeconds":99}})",
       {.path = "/p/IMG.tif", .size = 60'000'000'000, .width = 10, .height = 10, .duration_ms = 1}, "photo", false,
       false, false, "[]", false},
      {"pixels unchecked", "dreamstime", "{}", {}, "photo", false, false, false, "[]", false},
  };
  for (const Case& c : cases) {
    auto issues = evaluate_stock_policy(policy(c.stock, c.overrides), asset(c.facts), c.kind, c.ai, c.people,
                                        c.editorial, c.check_files);
    // A failed row is reported by its label and the loop goes on, so one run shows every broken
    // case.
    EXPECT_EQ(json::to_json(issues), c.expected) << c.label;
  }
}

// Every step raising at once shows the order of the findings.
TEST(StockPolicyEvaluation, FindingsFollowTheStepOrder) {
  // The limits contradict each other on purpose: with each minimum above its maximum, a value in
  // between breaks both. AI enforcement is "warn" while people enforcement is "block", so the two
  // findings can be told apart by their flag as well as their code.
  EffectiveStockPolicy p = policy(
      "x", R"({"ai":{"providerPolicy":"not_allowed","enforcement":"warn","generatedPeoplePolicy":"not_allowed",)"
           R"("generatedPeopleEnforcement":"block"},"content":{"photo":false,"editorial":false},)"
           R"("file":{"photo":{"allowedExtensions":["png"],"minFileBytes":100,"maxFileBytes":10},)"
           R"("minWidth":100,"minHeight":100,"maxWidth":10,"maxHeight":10,"maxImagePixels":1,)"
           R"("minDurationSeconds":100,"maxDurationSeconds":1}})");
  // Every value falls between the bounds: 50 bytes is under 100 and over 10, 50 pixels a side
  // likewise, and 50,000 ms is 50 seconds, under 100 and over 1. The 2,500 pixels exceed the limit
  // of 1, and jpg is not in the list holding png.
  models::Asset a = asset({.path = "/p/a.jpg", .size = 50, .width = 50, .height = 50, .duration_ms = 50'000});
  std::vector<std::string> codes;
  std::vector<bool> blocking;
  // The AI flag is false and the people flag true, so the first finding shows that generated
  // people count as AI material even when the asset is not marked as such.
  for (const StockPolicyIssue& i : evaluate_stock_policy(p, a, "photo", false, true, true, true)) {
    codes.emplace_back(stock_policy_issue_code_text(i.code));
    blocking.push_back(i.blocking);
  }
  // Within the dimension step both "too small" findings come before both "too large" ones; they
  // are not grouped by side.
  EXPECT_EQ(codes, (std::vector<std::string>{
                       "stock_policy_ai_generated", "stock_policy_ai_generated_people", "stock_policy_content_type",
                       "stock_policy_editorial", "stock_policy_extension", "stock_policy_file_too_small",
                       "stock_policy_file_too_large", "stock_policy_width_too_small",
                       "stock_policy_height_too_small", "stock_policy_width_too_large",
                       "stock_policy_height_too_large", "stock_policy_image_pixels_too_large",
                       "stock_policy_duration_too_short", "stock_policy_duration_too_long"}));
  // Of the 14 findings the first alone comes from a "warn" setting, which leaves 13 that block.
  EXPECT_FALSE(blocking[0]);
  EXPECT_EQ(std::count(blocking.begin(), blocking.end(), true), 13);
  // With the file checks off, just the AI, people, content type and editorial findings remain.
  EXPECT_EQ(evaluate_stock_policy(p, a, "photo", false, true, true, false).size(), 4u);

  // Extension entries compare without regard to ASCII case.
  p = EffectiveStockPolicy{};
  // A non-empty list is the sole rule in this policy, so the outcome depends on the extension
  // alone. The byte 0xff cannot occur in UTF-8, and a name without a usable extension is refused
  // whenever a list exists.
  p.file.photo.allowed_extensions = {"JPG"};
  EXPECT_TRUE(evaluate_stock_policy(p, asset({.path = "/p/a.Jpg"}), "photo", false, false, false, true).empty());
  // An extension that is not valid text counts as none.
  EXPECT_EQ(evaluate_stock_policy(p, asset({.path = "/p/a.jp\xff"}), "photo", false, false, false, true).size(), 1u);
}

}  // namespace
}  // namespace quillet::catalog::stock_policy
