/*
 * Converts metadata sets both ways between the short object a sidecar holds and the full native
 * object, and compares the compact text. Expanding fills the slots from base and common metadata
 * and lists the set's own ones in quilletOverrides. Projecting back keeps the listed slots and the
 * stock's extras, and gives nothing when there are neither. The native and sidecar_form helpers
 * run one direction each over the same fixed metadata, and the last test chains them.
 */
#include "sidecars/quillet_sidecar/metadata_set_projection.h"

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace quillet::sidecars::quillet_sidecar {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_value(text); }

models::AssetMetadata metadata() { return {"a1", "Base", "D", {"k"}}; }

models::CommonMetadata common() {
  models::CommonMetadata c;
  c.country = "NO";
  // Mature is true here, so an own value of false in a set can be told apart from the inherited
  // one.
  c.mature = true;
  return c;
}

// Only these two stocks have definitions. The alias lets "dt" be treated as dreamstime.
std::vector<models::StockDefinition> stocks() {
  models::StockDefinition pond, dream;
  pond.name = "pond5";
  dream.name = "dreamstime";
  dream.aliases = {"DT"};
  return {pond, dream};
}

// The native object of a sidecar set object, as compact text (or the error).
std::string native(std::string_view name, std::string_view set) {
  Result<json::Value> v = native_metadata_set_projection("a1", name, parse(set), metadata(), common(), stocks());
  return v ? json::write_compact(*v) : v.error();
}

std::string sidecar_form(std::string_view name, std::string_view stored) {
  std::optional<json::Object> o = project_sidecar_metadata("a1", name, parse(stored), metadata(), common(), stocks());
  return o ? json::write_compact(json::Value(std::move(*o))) : "<none>";
}

TEST(MetadataSetProjection, SidecarSetObjectsToNativeObjects) {
  // The fragment ends before quilletOverrides, because that list and the extras after it differ
  // from case to case.
  const std::string inherited =
      R"("title":"Base","description":"D","keywords":["k"],"country":"NO","mature":true,"editorial":false,)"
      R"("aiGenerated":false,"render3d":false,"categories":[],"asIllustration":false,"dateTaken":null,"releases":[],)";
  struct Case {
    const char* name;
    const char* set;
    std::string expected;
  };
  // An explicit null for country is an own value and is listed as an override, while a value of
  // the wrong type leaves the slot inherited. A pond5 price must be written as an integer: 1e2
  // equals 100 but still gives null. Licence flags missing from a dreamstime set default to true,
  // and a price in a set that is not pond5 is dropped.
  const Case cases[] = {
      {"other", "{}", "{" + inherited + R"("quilletOverrides":[]})"},
      // Wrong types are ignored: a keyword list holding a number, a price with a fraction.
      {"other", R"({"keywords":["a",1],"title":5,"country":null,"mature":false,"price":1.5})",
       R"({"title":"Base","description":"D","keywords":["k"],"country":null,"mature":false,"editorial":false,)"
       R"("aiGenerated":false,"render3d":false,"categories":[],"asIllustration":false,"dateTaken":null,"releases":[],)"
       R"("quilletOverrides":["country","mature"]})"},
      // A pond5 set by any written form of its name: price (negative accepted), includesAudio.
      {" POND5 ", R"({"price":-3,"includesAudio":true})",
       "{" + inherited + R"("quilletOverrides":[],"price":-3,"looped":false,"includesAudio":true})"},
      {"pond5", R"({"price":1e2})", "{" + inherited + R"("quilletOverrides":[],"price":null,"looped":false,"includesAudio":false})"},
      {"dt", R"({"licenseWEl":false,"licenseSRElPrice":250})",
       "{" + inherited +
           R"("quilletOverrides":[],"licenseWEl":false,"licensePEl":true,"licenseSREl":true,"licenseSRElPrice":250})"},
      {"other", "[]", "Native metadata set 'other' must be an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(native(c.name, c.set), c.expected) << c.name << " " << c.set;
}

TEST(MetadataSetProjection, NativeObjectsToSidecarSetObjects) {
  struct Case {
    const char* name;
    const char* stored;
    const char* expected;
  };
  const Case cases[] = {
      {"other", R"({"quilletOverrides":[],"title":"x"})", "<none>"},  // every slot inherited
      {"other", "[1]", "<none>"},
      {"other", R"({"quilletOverrides":["title","country","keywords","mature"],"title":"T","mature":"no"})",
       R"({"title":"T","keywords":[],"country":null,"mature":false})"},
      {"dt", R"({"quilletOverrides":[]})", R"({"licenseWEl":true,"licensePEl":true,"licenseSREl":true})"},
      {"dreamstime", R"({"quilletOverrides":[],"licensePEl":false,"licenseSRElPrice":null})",
       R"({"licenseWEl":true,"licensePEl":false,"licenseSREl":true,"licenseSRElPrice":null})"},
      {"shutterstock", R"({"quilletOverrides":[],"caseNumber":4})", R"({"caseNumber":4})"},
      {"pond5", R"({"quilletOverrides":[],"price":null,"includesAudio":false})", R"({"price":null})"},
      {"pond5", R"({"quilletOverrides":[],"price":9,"includesAudio":true})", R"({"price":9,"includesAudio":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(sidecar_form(c.name, c.stored), c.expected) << c.name << " " << c.stored;
}

TEST(MetadataSetProjection, SidecarFormExpandsBackToTheSameNativeObject) {
  const json::Value stored = parse(native("pond5", R"({"title":"Own","price":12,"includesAudio":true})"));
  std::optional<json::Object> sidecar = project_sidecar_metadata("a1", "pond5", stored, metadata(), common(), stocks());
  ASSERT_TRUE(sidecar.has_value());
  // The stored object also holds "looped":false and the inherited slots. None of these belong to
  // the set itself, so they must not reach the sidecar.
  EXPECT_EQ(json::write_compact(json::Value(*sidecar)), R"({"title":"Own","price":12,"includesAudio":true})");
  // Expanding the short form again restores what was left out, so nothing is lost by omitting it.
  EXPECT_EQ(native("pond5", json::write_compact(json::Value(*sidecar))), json::write_compact(stored));
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar
