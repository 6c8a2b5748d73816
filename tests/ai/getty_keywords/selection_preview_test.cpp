/*
 * Checks the parts and notes of a prompt preview for both selection stages, with the second
 * argument of build_getty_prompt_preview choosing the stage. Without an asset the file and the
 * lists come from the sample. With an asset the title and description come from its stored
 * metadata, and the lists come from its cache entry if one is found, else from the sample. The
 * notes tell which sample data was used. The cached case depends on order: the connector is
 * active, the metadata committed and the file written before the key is made and the entry stored.
 */
#include "ai/getty_keywords/selection_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/getty_keywords/candidate_cache.h"
#include "connectors/installed_connector.h"
#include "connectors/registry.h"
#include "db/repository/asset_test_support.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"

namespace quillet::ai::getty_keywords {
namespace {

using db::testing::meta;
using Notes = std::vector<std::string>;

class GettyPromptPreviewTest : public db::testing::MetadataFixture {};

TEST_F(GettyPromptPreviewTest, SampleStagesShowTheirListsAndInstructions) {
  // The instruction is passed with spaces around it and must come out trimmed, as the text part
  // below starts with "Choose.".
  auto one = build_getty_prompt_preview(services(), false, " Choose. ", std::nullopt, std::nullopt);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->notes, (Notes{"sampleFile", "gettySample"}));
  // Stage one sends the picture and the text. Stage two, further down, has a text part alone.
  ASSERT_EQ(one->parts.size(), 2u);
  EXPECT_EQ(one->parts[0], (PromptPreviewPart{"media", "sample.jpg"}));
  EXPECT_EQ(one->parts[1].kind, "text");
  EXPECT_TRUE(one->parts[1].text.starts_with(
      "Choose.\n\nTitle: Red vintage bicycle leaning against an old brick wall\nDescription: A red vintage"));
  // Numbers run on across headings: vintage uses 1 to 3, so brick wall starts at 4. An answer can
  // then name a term by its number alone.
  EXPECT_TRUE(one->parts[1].text.ends_with(
      "\n\nTerms:\nvintage: 1 = Vintage - Style; 2 = Retro Style; 3 = Old-fashioned\nbrick wall: 4 = Brick Wall; 5 = "
      "Brick\n\nAnswer with JSON only: {\"ids\": [...]} where ... are the chosen numbers. Answer {\"ids\": []} if "
      "nothing fits."))
      << one->parts[1].text;

  auto two = build_getty_prompt_preview(services(), true, "Fill.", std::nullopt, std::nullopt);
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two->notes, (Notes{"sampleFile", "gettySample", "gettyStageTwo"}));
  ASSERT_EQ(two->parts.size(), 1u);
  const std::string& text = two->parts[0].text;
  // The limit of 47 is the 49 places of a full list less the two sample terms already kept.
  EXPECT_NE(text.find("\n\nSuggested keywords:\n1 = Street\n2 = Urban Scene\n3 = Nobody\n4 = Transportation\n\n"
                      "Choose at most 47 numbers, the best first. "),
            std::string::npos)
      << text;

  // With local AI settings given, the answer schema is written into the prompt text itself, which
  // the search for the required "ids" shows.
  LocalAiSettings local{"lmstudio", "http://127.0.0.1:1234/v1", "m", 1, "on"};
  auto inline_schema = build_getty_prompt_preview(services(), true, "Fill.", std::nullopt, local);
  ASSERT_TRUE(inline_schema.ok());
  EXPECT_NE(inline_schema->parts[0].text.find(R"("required":["ids"])"), std::string::npos)
      << inline_schema->parts[0].text;
}

TEST_F(GettyPromptPreviewTest, AnAssetWithoutCachedCandidatesUsesTheSample) {
  add_asset("a");
  db::CommittedKeywordsRevision revision;
  ASSERT_TRUE(db::write_committed_metadata(db_, meta("a", "Common", "", {"sky"}), revision).ok());
  const models::Asset asset = db::testing::asset_at("a", dir_.path().string(), (dir_ / "a.jpg").string());
  // The asset supplies the file, so the sampleFile note is gone. No candidates were cached for it,
  // so gettySample stays.
  auto one = build_getty_prompt_preview(services(), false, "Choose.", asset, std::nullopt);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->notes, Notes{"gettySample"});
  EXPECT_EQ(one->parts[0], (PromptPreviewPart{"media", "a.jpg"}));
  // The effective "getty" set shows the common values where it holds none of its own.
  EXPECT_NE(one->parts[1].text.find("Title: Common\nDescription: (none)"), std::string::npos) << one->parts[1].text;

  // With the table gone the metadata cannot be read, and the preview must return an error instead
  // of falling back to the sample. This comes last because the database is no longer complete
  // afterwards.
  db::testing::exec_ok(db_, "DROP TABLE metadata_drafts");
  EXPECT_FALSE(build_getty_prompt_preview(services(), false, "Choose.", asset, std::nullopt).ok());
}

TEST_F(GettyPromptPreviewTest, AnAssetWithCachedCandidatesShowsThem) {
  // The default keyword source, installed and active.
  using namespace quillet::connectors::test;
  AutomationConnectorManifest m = metadata_manifest("didazuze-darurede", "1.0.0", default_files());
  m.kind = "keyword-source";
  m.manifest_version = 4;
  place_active_connector(services(), m);
  auto connector = connectors::load_active_connector(services(), "didazuze-darurede");
  ASSERT_TRUE(connector.ok()) << connector.error();

  add_asset("a");
  db::CommittedKeywordsRevision revision;
  ASSERT_TRUE(db::write_committed_metadata(db_, meta("a", "Harbour", "Boats", {"boat"}), revision).ok());
  write_text(dir_ / "a.jpg", "jpeg");
  // The item repeats the metadata committed above. The preview receives just the asset, so the key
  // made here and the one it works out itself have to describe the same file.
  GettySourceItem item;
  item.asset = db::testing::asset_at("a", dir_.path().string(), (dir_ / "a.jpg").string());
  item.title = "Harbour";
  item.description = "Boats";
  item.keywords = {"boat"};
  auto key = candidate_cache_key(*connector, item);
  ASSERT_TRUE(key.ok()) << key.error();
  // The values are keywords_1, keywords_2 and the headings, in that order. "port" is not among the
  // valid terms, so its heading is open and its two terms are numbered 1 and 2.
  const Candidates cached{{"Boat"}, {"Harbor", "Sea"}, {{"port", {"Port - Harbor", "Port Wine"}}}};
  ASSERT_TRUE(write_candidate_cache_entry(services(), *key, cached).ok());

  auto one = build_getty_prompt_preview(services(), false, "Choose.", item.asset, std::nullopt);
  ASSERT_TRUE(one.ok()) << one.error();
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(one->notes.empty()) << one->notes.front();
  EXPECT_NE(one->parts[1].text.find("Title: Harbour\nDescription: Boats\n\nTerms:\nport: 1 = Port - Harbor; 2 = Port "
                                    "Wine\n\n"),
            std::string::npos)
      << one->parts[1].text;
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
