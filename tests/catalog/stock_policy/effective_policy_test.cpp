/*
 * Checks how a stock's policy is put together: a built-in policy is looked up by the stock's name,
 * and the overrides parsed from the definition's JSON are then laid over it field by field. The
 * first tests look at the lookup alone, the later ones at the overlay, often against the built-in
 * policy as the baseline. Results are compared as structs or as JSON text; the text also fixes key
 * order and what is left out of the answer. The tests share no state, so they can run in any
 * order.
 */
#include "catalog/stock_policy/effective_policy.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet::catalog::stock_policy {
namespace {

// Overrides go through the real parser, so the tests cover JSON as it would be stored. A parse
// error is recorded with its text but does not stop the test; the definition then comes back
// without overrides, and later checks in the same test may fail as a result.
models::StockDefinition definition(std::string name, std::string_view overrides = "{}") {
  models::StockDefinition d;
  d.name = std::move(name);
  auto o = parse_stock_policy_overrides_json(overrides);
  EXPECT_TRUE(o.ok()) << overrides << ": " << (o.ok() ? "" : o.error());
  if (o) d.stock_policy_overrides = *o;
  return d;
}

// What a stock without built-in rules gets: every content kind accepted, editorial undecided, no
// limits and file names preserved. It is compared as text, so a new or reordered field in the JSON
// has to be reflected here.
constexpr std::string_view kNeutralJson =
    R"({"ai":{"providerPolicy":"unknown","enforcement":"allow","generatedPeoplePolicy":"unknown",)"
    R"("generatedPeopleEnforcement":"allow"},)"
    R"("content":{"photo":true,"illustration":true,"vector":true,"video":true,"editorial":null},)"
    R"("file":{"photo":{"allowedExtensions":[],"minFileBytes":null,"maxFileBytes":null},)"
    R"("illustration":{"allowedExtensions":[],"minFileBytes":null,"maxFileBytes":null},)"
    R"("vector":{"allowedExtensions":[],"minFileBytes":null,"maxFileBytes":null},)"
    R"("video":{"allowedExtensions":[],"minFileBytes":null,"maxFileBytes":null},)"
    R"("minWidth":null,"minHeight":null,"maxWidth":null,"maxHeight":null,"maxImagePixels":null,)"
    R"("minDurationSeconds":null,"maxDurationSeconds":null,"extensionSizeRules":{}},)"
    R"("transfer":{"filenameMode":"preserve"}})";

TEST(BuiltinStockPolicy, NamesMatchExactlyElseTheNeutralPolicy) {
  // Near misses of real names: other case, a space after or before, an unlisted name and an empty
  // one. The lookup neither trims nor folds case, unlike the matching of marker subjects to
  // stocks.
  for (const char* name : {"Shutterstock", "shutterstock ", " vecteezy", "getty", "", "DREAMSTIME"}) {
    EXPECT_EQ(builtin_stock_policy_defaults(name), EffectiveStockPolicy{}) << name;
    EXPECT_EQ(json::to_json(effective_stock_policy(definition(name))), kNeutralJson) << name;
  }
}

TEST(BuiltinStockPolicy, FiveAgencies) {
  using P = ProviderPolicyState;
  using E = EnforcementMode;
  // The four AI fields stand in the order in which StockAiPolicy is initialised below; keep both
  // in step, since swapping two fields of the same type would still compile.
  struct Case {
    const char* name;
    P provider;
    E enforcement;
    P people;
    E people_enforcement;
    FilenameMode mode;
  };
  const Case cases[] = {
      {"pond5", P::NotAllowed, E::Block, P::Unknown, E::Allow, FilenameMode::Preserve},
      {"vecteezy", P::Unknown, E::Allow, P::Unknown, E::Allow, FilenameMode::StockDefault},
      {"dreamstime", P::Allowed, E::Allow, P::NotAllowed, E::Block, FilenameMode::Preserve},
      {"adobestock", P::Allowed, E::Allow, P::Unknown, E::Allow, FilenameMode::Preserve},
      {"shutterstock", P::NotAllowed, E::Block, P::Unknown, E::Allow, FilenameMode::StockDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveStockPolicy p = builtin_stock_policy_defaults(c.name);
    EXPECT_EQ(p.ai, (StockAiPolicy{c.provider, c.enforcement, c.people, c.people_enforcement}));
    EXPECT_EQ(p.transfer.filename_mode, c.mode);
    EXPECT_EQ(p.content, StockContentPolicy{});
    // Compared as string_view because the name is a char pointer, and == on pointers would compare
    // addresses. Vecteezy is left out here, as its file rules are checked as JSON after the loop.
    if (std::string_view(c.name) != "vecteezy") {
      // No byte, extension or dimension rule; dreamstime only limits pixels.
      StockFilePolicy file;
      if (std::string_view(c.name) == "dreamstime") file.max_image_pixels = 70'000'000;
      EXPECT_EQ(p.file, file);
    }
  }

  const std::string vecteezy = json::to_json(builtin_stock_policy_defaults("vecteezy").file);
  // Photo, illustration and vector share this one rule; video differs in its extensions but has
  // the same maximum of 10,000,000,000 bytes, which does not fit in 32 bits.
  const std::string still =
      R"({"allowedExtensions":["jpg","jpeg","eps","png","psd"],"minFileBytes":null,"maxFileBytes":10000000000})";
  EXPECT_EQ(vecteezy,
            R"({"photo":)" + still + R"(,"illustration":)" + still + R"(,"vector":)" + still +
                R"(,"video":{"allowedExtensions":["mp4","mov","r3d","mogrt"],"minFileBytes":null,)"
                R"("maxFileBytes":10000000000},"minWidth":null,"minHeight":null,"maxWidth":null,)"
                R"("maxHeight":null,"maxImagePixels":null,"minDurationSeconds":null,"maxDurationSeconds":null,)"
                R"("extensionSizeRules":{"eps":{"minFileBytes":1000000,"maxFileBytes":50000000},)"
                R"("jpeg":{"minFileBytes":1000000,"maxFileBytes":50000000},)"
                R"("jpg":{"minFileBytes":1000000,"maxFileBytes":50000000}}})");
}

TEST(EffectiveStockPolicy, ExtensionOverridesAreNormalizedAndReplaceTheList) {
  EffectiveStockPolicy p = effective_stock_policy(definition(
      "vecteezy", R"({"file":{"photo":{"allowedExtensions":[" .JPG","..png","jpg",""]},)"
                  R"("video":{"allowedExtensions":["\u3000.MOV\t","Mp4","...","  "]},)"
                  R"("vector":{"allowedExtensions":[]}}})"));
  // " .JPG" loses its space and dot and is lowered to "jpg", "..png" loses both dots, the second
  // "jpg" is a duplicate and the empty entry is dropped. First appearance sets the order.
  EXPECT_EQ(p.file.photo.allowed_extensions, (std::vector<std::string>{"jpg", "png"}));
  // The ideographic space and the tab are trimmed like plain spaces. "..." and the blank entry
  // have nothing left after trimming, so they vanish instead of becoming an empty extension.
  EXPECT_EQ(p.file.video.allowed_extensions, (std::vector<std::string>{"mov", "mp4"}));
  EXPECT_TRUE(p.file.vector.allowed_extensions.empty());  // a present empty list lifts the restriction
  // The list not overridden keeps its table order; the byte limits stay.
  EXPECT_EQ(p.file.illustration.allowed_extensions,
            (std::vector<std::string>{"jpg", "jpeg", "eps", "png", "psd"}));
  EXPECT_EQ(p.file.photo.max_file_bytes, 10'000'000'000);
  // Replacing an extension list marks no byte limit as overridden.
  EXPECT_EQ(p.file.overridden_byte_limits, OverriddenByteLimits{});
}

TEST(EffectiveStockPolicy, ThreeStatesOfEveryOverride) {
  // Absent keeps, null lifts, a value replaces; the size rules never change.
  EffectiveStockPolicy p = effective_stock_policy(definition(
      "vecteezy", R"({"file":{"vector":{"maxFileBytes":null},"photo":{"minFileBytes":5},)"
                  R"("video":{},"minWidth":640,"maxImagePixels":null}})"));
  // The built-in 10,000,000,000 is lifted by the null, whereas the photo maximum, absent from the
  // overrides, survives next to the new photo minimum of 5.
  EXPECT_FALSE(p.file.vector.max_file_bytes);
  EXPECT_EQ(p.file.photo.min_file_bytes, 5);
  EXPECT_EQ(p.file.photo.max_file_bytes, 10'000'000'000);
  EXPECT_EQ(p.file.min_width, 640);
  EXPECT_FALSE(p.file.max_image_pixels);
  // A limit is marked when its key is present, even with null: vector.max is marked though it now
  // holds no value, which tells a lifted limit from one that was not touched. The empty video
  // object marks nothing.
  OverriddenByteLimits marks;
  marks.vector.max = true;
  marks.photo.min = true;
  EXPECT_EQ(p.file.overridden_byte_limits, marks);
  // The jpg rule still starts at 1,000,000 bytes although the photo minimum has become 5.
  EXPECT_EQ(p.file.extension_size_rules, builtin_stock_policy_defaults("vecteezy").file.extension_size_rules);
  // The markers are no part of the answer.
  EXPECT_EQ(json::to_json(p).find("overridden"), std::string::npos);

  // Null removes the built-in limit of 70,000,000 pixels. The second call below overrides another
  // field with null, and there the pixel limit stays.
  p = effective_stock_policy(definition("dreamstime", R"({"file":{"maxImagePixels":null,"maxDurationSeconds":30}})"));
  EXPECT_FALSE(p.file.max_image_pixels);
  EXPECT_EQ(p.file.max_duration_seconds, 30);
  EXPECT_EQ(effective_stock_policy(definition("dreamstime", R"({"file":{"minHeight":null}})")).file.max_image_pixels,
            70'000'000);

  // editorial: null unsets, absent keeps; a kind given as null keeps its flag.
  p = effective_stock_policy(definition("x", R"({"content":{"editorial":false,"video":false,"photo":null}})"));
  EXPECT_EQ(p.content.editorial, false);
  EXPECT_FALSE(p.content.video);
  EXPECT_TRUE(p.content.photo);
  models::StockDefinition d = definition("x", R"({"content":{"editorial":null}})");
  EXPECT_FALSE(effective_stock_policy(d).content.editorial.has_value());
  EXPECT_EQ(effective_stock_policy(definition("x", R"({"content":{"editorial":true}})")).content.editorial, true);

  p = effective_stock_policy(definition(
      "shutterstock", R"({"ai":{"enforcement":"warn","generatedPeoplePolicy":"not_allowed"},)"
                      R"("transfer":{"filenameMode":"preserve"}})"));
  // Each field is overlaid by itself: the provider policy stays not allowed while its enforcement
  // drops from block to warn. Forbidding generated people does not raise their enforcement, which
  // keeps the built-in allow.
  EXPECT_EQ(p.ai, (StockAiPolicy{ProviderPolicyState::NotAllowed, EnforcementMode::Warn,
                                 ProviderPolicyState::NotAllowed, EnforcementMode::Allow}));
  EXPECT_EQ(p.transfer.filename_mode, FilenameMode::Preserve);
  // A section that is present but empty overrides nothing, so the result equals the built-in
  // policy.
  EXPECT_EQ(effective_stock_policy(definition("shutterstock", R"({"ai":{},"transfer":{}})")),
            builtin_stock_policy_defaults("shutterstock"));
}

}  // namespace
}  // namespace quillet::catalog::stock_policy
