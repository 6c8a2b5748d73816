/*
 * Composes a stock's metadata set into an ims-props JSON document, writes the general set's
 * fields, and puts the result on disk, checking each step against exact text. Most cases parse a
 * small document, let one call edit it in place and compare the compact output, so key order
 * counts as much as values. The metadata() and common() fixtures supply the inherited values, and
 * a MetadataSetDraft says which slots the set overrides. The cases about files go through
 * RealFileIo in a temporary directory and also check what else is left in the folder.
 */
#include "sidecars/quillet_sidecar/ims_props_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

#include "lib/errors.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "models/catalog/ims_props.h"
#include "sidecars/quillet_sidecar/ims_props_reader.h"
#include "support/build_paths.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace quillet::sidecars::quillet_sidecar {
namespace {

namespace fs = std::filesystem;
using models::CommonMetadata;
using models::MetadataSetDraft;

const fs::path kData = fs::path(QUILLET_SOURCE_DIR) / "tests/sidecars/quillet_sidecar/data";
const std::vector<models::StockDefinition> kNoStocks;

// The parse result is dereferenced unchecked, so the text handed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_value(text); }

// The fields are positional: asset id, title, description, keywords. The id does not appear in the
// composed sets below.
models::AssetMetadata metadata() { return {"a1", "Base", "D", {"k1", "k2"}}; }

// Only four fields are set. The others stay unset and appear in a composed set as false or null,
// for example "editorial":false and "dateTaken":null.
CommonMetadata common() {
  CommonMetadata c;
  c.country = "NO";
  c.mature = false;
  c.categories = {"Nature"};
  c.releases = {parse(R"({"assetId":"r"})")};
  return c;
}

// Every slot inherited.
MetadataSetDraft inherited() {
  // A slot with auto_ true takes its value from the base or common metadata. A slot with auto_
  // false holds the set's own value and is listed by name in quilletOverrides.
  MetadataSetDraft d;
  for (auto* s : {&d.mature, &d.editorial, &d.ai_generated, &d.render3d, &d.as_illustration}) s->auto_ = true;
  d.title.auto_ = d.description.auto_ = d.keywords.auto_ = d.categories.auto_ = true;
  d.country.auto_ = d.date_taken.auto_ = true;
  return d;
}

// The set `name` of the composed document, as compact text.
std::string composed_set(std::string_view document, std::string_view name, const MetadataSetDraft& draft,
                         const std::optional<CommonMetadata>& c = common(),
                         const std::vector<models::StockDefinition>& stocks = kNoStocks) {
  // Failures come back as text too: the error when composing fails, "<no set>" when no set has
  // exactly this name. A comparison then shows what went wrong instead of dereferencing a null
  // pointer.
  json::Value doc = parse(document);
  Status st = compose_ims_props_json(doc, name, metadata(), c, draft, stocks);
  if (!st) return st.error();
  const json::Object* sets = models::ims_props_sets_object(doc);
  return sets && sets->find(name) ? json::write_compact(*sets->find(name)) : "<no set>";
}

TEST(ImsPropsWriter, ComposedFileMatchesItsExpectedBytes) {
  test::TempDir dir;
  const fs::path target = dir / "photo.ims-props";
  json::Value doc = parse(test::read_text(kData / "compose.input.ims-props"));
  MetadataSetDraft draft = inherited();
  draft.mature = {false, true};  // edited first, listed in field order
  // A slot is written as {auto_, value}, so this title is the set's own, while {false, true} above
  // means an own value of true.
  draft.title = {false, "Nuevo título"};
  ASSERT_TRUE(compose_ims_props_json(doc, "shutterstock", metadata(), common(), draft, kNoStocks).ok());
  RealFileIo io;
  // No photo.jpg exists in this directory; the write has to succeed without one.
  Status written = write_ims_props_file(io, target, dir / "photo.jpg", doc);
  ASSERT_TRUE(written.ok()) << written.error();
  const std::string expected = test::read_text(kData / "compose.expected.ims-props");
  // Keeps an empty fixture from matching an empty target and passing the test.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(test::read_text(target), expected);
  // Exactly one entry in the folder means the write left no temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // What was written reads back.
  EXPECT_TRUE(read_ims_props(target).ok());
}

TEST(ImsPropsWriter, ComposingIntoTheSetsObject) {
  struct Case {
    const char* document;
    const char* set;
    std::string expected;  // the whole document after composing
  };
  // The fields in the order a new set receives them. The releases are left out because their place
  // varies: a new set gets them after dateTaken, while a set that already has the key keeps it
  // where it was, with its old value.
  const std::string all_inherited =
      R"("title":"Base","description":"D","keywords":["k1","k2"],"country":"NO","mature":false,"editorial":false,)"
      R"("aiGenerated":false,"render3d":false,"categories":["Nature"],"asIllustration":false,"dateTaken":null,)";
  const Case cases[] = {
      // `props` holding a string is replaced in place by an object.
      {R"({"a":1,"props":"x","z":2})", "other",
       R"({"a":1,"props":{"other":{)" + all_inherited + R"("releases":[{"assetId":"r"}],"quilletOverrides":[]}},"z":2})"},
      // Sets go into `metadataSets`; no `props` is added. Existing releases stay.
      {R"({"metadataSets":{"other":{"releases":[1]}}})", "other",
       R"({"metadataSets":{"other":{"releases":[1],)" + all_inherited + R"("quilletOverrides":[]}}})"},
  };
  for (const Case& c : cases) {
    json::Value doc = parse(c.document);
    ASSERT_TRUE(compose_ims_props_json(doc, c.set, metadata(), common(), inherited(), kNoStocks).ok());
    EXPECT_EQ(json::write_compact(doc), c.expected) << c.document;
  }
  // A root that is not an object is an error, unlike a `props` of the wrong type, which is
  // replaced.
  json::Value not_object = parse("[]");
  EXPECT_EQ(compose_ims_props_json(not_object, "x", metadata(), common(), inherited(), kNoStocks).error(),
            "quillet:imsPropsRootObject");
}

TEST(ImsPropsWriter, ComposedValuesAndStockExtras) {
  // Without common metadata everything inherited is false, null or empty.
  EXPECT_EQ(composed_set("{}", "x", inherited(), std::nullopt),
            R"({"title":"Base","description":"D","keywords":["k1","k2"],"country":null,"mature":false,)"
            R"("editorial":false,"aiGenerated":false,"render3d":false,"categories":[],"asIllustration":false,)"
            R"("dateTaken":null,"releases":[],"quilletOverrides":[]})");

  MetadataSetDraft own = inherited();
  // An own slot may be empty. Country becomes null and keywords an empty list, yet both count as
  // overrides, so the inherited "NO" and k1, k2 must not come back.
  own.country = {false, std::nullopt};
  own.keywords = {false, {}};
  own.date_taken = {false, "2024"};
  // Extras of several stocks are filled at once, so each stock below has to pick out its own
  // fields and leave the others.
  own.extra.price = -5;
  own.extra.case_number = 7;
  own.extra.license_w_el = true;
  own.extra.license_sr_el_price = 300;
  own.extra.looped = true;            // the common flag counts, not this
  own.extra.fictional_models = true;  // idem
  // Overrides are listed in field order, not in the order they were set: keywords comes first
  // although country was assigned before it. Stock extras follow this list, so the text after it
  // is what a stock adds.
  const std::string tail_of = R"("quilletOverrides":["keywords","country","dateTaken"])";
  auto extras = [&](std::string_view name, const std::vector<models::StockDefinition>& stocks = kNoStocks) {
    std::string set = composed_set("{}", name, own, common(), stocks);
    size_t at = set.find(tail_of);
    // When the overrides differ from the expected list, the whole set is returned, so the failure
    // message shows it.
    return at == std::string::npos ? set : set.substr(at + tail_of.size());
  };
  // A negative price passes through unchanged. common() leaves the looped flag unset, so false is
  // written although the draft says true.
  EXPECT_EQ(extras("pond5"), R"(,"price":-5,"looped":false})");
  EXPECT_EQ(extras("shutterstock"), R"(,"caseNumber":7})");
  EXPECT_EQ(extras("adobestock"), R"(,"fictionalModels":false})");
  // The draft sets only the first licence flag; the two left alone are written as false, not
  // omitted.
  EXPECT_EQ(extras("dreamstime"), R"(,"licenseWEl":true,"licensePEl":false,"licenseSREl":false,"licenseSRElPrice":300})");
  EXPECT_EQ(extras(" Pond5 "), "}");  // no definition names it
  models::StockDefinition pond;
  pond.name = "pond5";
  // With a definition for pond5, the padded and capitalised name is matched to it and the pond5
  // extras appear.
  EXPECT_EQ(extras(" Pond5 ", {pond}), R"(,"price":-5,"looped":false})");
  EXPECT_NE(composed_set("{}", " Pond5 ", own, common(), {pond}), "<no set>");  // the entry keeps its name
}

TEST(ImsPropsWriter, GeneralSetWriters) {
  CommonMetadata unset;
  struct Case {
    const char* document;
    CommonMetadata common;
    const char* expected;
  };
  // The two flags land in different stock sets: the people flag in adobestock, the looped flag in
  // pond5. One call can therefore touch both of those as well as the general set.
  CommonMetadata people;
  people.ai_generated_people = true;
  people.looped_video = false;
  CommonMetadata released;
  // The release carries only a first name. A shootDate already in the document must therefore
  // become null, while release keys that are neither set nor present are not added.
  released.release = models::ReleaseDetails{};
  released.release->model_first_name = "Kari";
  released.date_taken = "2024";
  const Case cases[] = {
      // Absent and unset stays absent; present and unset becomes null; an emptied list clears.
      {R"({"props":{"":{"country":"NO","categories":["a"]}}})", unset,
       R"({"props":{"":{"country":null,"categories":[]}}})"},
      {"{}", unset, R"({"props":{"":{}}})"},
      // True makes the adobestock set; false touches only an existing pond5 set (here in metadataSets).
      {R"({"metadataSets":{"pond5":{}}})", people,
       R"({"metadataSets":{"pond5":{"looped":false},"":{},"adobestock":{"fictionalModels":true}}})"},
      {R"({"props":{"":{"shootDate":"x"}}})", released,
       R"({"props":{"":{"shootDate":null,"modelFirstName":"Kari","dateTaken":"2024"}}})"},
  };
  for (const Case& c : cases) {
    json::Value doc = parse(c.document);
    ASSERT_TRUE(write_ims_props_common_fields(doc, c.common).ok());
    EXPECT_EQ(json::write_compact(doc), c.expected) << c.document;
  }
  // The general set holds a string here and is replaced by an object. Keywords are written as an
  // empty list although the set had none, where the common-field writer leaves an unset field
  // absent. The asset id is not written.
  json::Value doc = parse(R"({"props":{"":"x"}})");
  ASSERT_TRUE(write_ims_props_text_fields(doc, {"a", "T", "", {}}).ok());
  EXPECT_EQ(json::write_compact(doc), R"({"props":{"":{"title":"T","description":"","keywords":[]}}})");
  // Both general-set writers refuse an array at the root with the same error that composing gives.
  json::Value array = parse("[1]");
  EXPECT_EQ(write_ims_props_text_fields(array, {}).error(), "quillet:imsPropsRootObject");
  EXPECT_EQ(write_ims_props_common_fields(array, {}).error(), "quillet:imsPropsRootObject");
}

TEST(ImsPropsWriter, WriteFailuresLeaveTheTargetAsItWas) {
  test::TempDir dir;
  RealFileIo io;
  // A bare file name has no parent folder, and that is reported as an error of its own, naming the
  // target.
  EXPECT_EQ(write_ims_props_file(io, "a.ims-props", "a.jpg", parse("{}")).error(),
            "quillet:imsPropsNoParent|a.ims-props");
  const fs::path target = dir / "photo.ims-props";
  // A directory standing at the target path makes the final rename fail, because a file cannot
  // replace a directory.
  fs::create_directories(target / "inside");
  EXPECT_EQ(write_ims_props_file(io, target, dir / "photo.jpg", parse(R"({"a":1})")).error(),
            target.string() + ": atomic replace failed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The failed replace must also clear up after itself: the directory put there by the test is the
  // only entry left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Folders are made as needed; a document that is not an object is written as it is.
  ASSERT_TRUE(write_ims_props_file(io, dir / "new" / "b.ims-props", dir / "new" / "b.jpg",
                                   parse("[ 1, {\"b\":1,\"a\":2} ]")).ok());
  // Spaces are dropped, but key order is kept: "b" stays before "a".
  EXPECT_EQ(test::read_text(dir / "new" / "b.ims-props"), R"([1,{"b":1,"a":2}])");
}

// The file holds the photo's title, description and keywords: it is never readable
// by more users than the photo, and never executable. A file rewritten is no more
// readable than it was either: one the user made private stays so.
TEST(ImsPropsWriter, TheFileIsNoMoreReadableThanThePhotoBesideIt) {
  struct Case {
    const char* name;
    std::optional<mode_t> photo;  // none: no photo there
    std::optional<mode_t> before;  // the file's own bits, when it is there already
    mode_t want;
  };
  // The wanted mode is the bits shared by the photo and the file already there, without execute. A
  // photo of 0644 beside a file of 0755 gives 0644; 0600 beside 0644 gives 0600 whichever of the
  // two is the private one. With no photo to compare with, only the owner may read and write.
  const Case cases[] = {
      {"a private photo", 0600, std::nullopt, 0600},
      {"a group-readable photo", 0640, std::nullopt, 0640},
      {"an executable photo", 0755, std::nullopt, 0644},
      {"a read-only photo", 0444, std::nullopt, 0444},
      {"no photo", std::nullopt, std::nullopt, 0600},
      {"a private file beside a readable photo", 0644, 0600, 0600},
      {"a readable file beside a private photo", 0600, 0644, 0600},
      {"an executable file beside a readable photo", 0644, 0755, 0644},
      {"a file as readable as its photo", 0640, 0640, 0640},
  };
  // The umask belongs to the whole process and masks the modes of new files. A fixed value keeps
  // the expected bits independent of the environment the tests run in.
  const mode_t umask_before = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so a file written by one case is not taken as the existing
    // file of the next.
    test::TempDir dir;
    const fs::path photo = dir / "photo.jpg";
    if (c.photo) {
      test::write_text(photo, "jpeg");
      // The mode is set after the content, since an ordinary user could not open a file already
      // made 0444 for writing.
      fs::permissions(photo, static_cast<fs::perms>(*c.photo));
    }
    if (c.before) {
      test::write_text(dir / "photo.ims-props", "{}");
      fs::permissions(dir / "photo.ims-props", static_cast<fs::perms>(*c.before));
    }
    RealFileIo io;
    ASSERT_TRUE(write_ims_props_file(io, dir / "photo.ims-props", photo, parse("{}")).ok());
    const mode_t mode = test::file_mode(dir / "photo.ims-props");
    // Printed in octal on failure, to match the way the table is written.
    EXPECT_EQ(mode, c.want) << std::oct << mode;
  }
  ::umask(umask_before);
}

}  // namespace
}  // namespace quillet::sidecars::quillet_sidecar
