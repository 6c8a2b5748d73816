// The prompt library's preview over a real catalog: every slot family, the three
// transports, a chosen asset or the sample.

#include "ai/prompt_preview/prompt_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/local_ai/media_parts.h"
#include "ai/motion_array/request_builders.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/metadata_test_support.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/text.h"
#include "support/result_text.h"

namespace quillet::ai::prompt_preview {
namespace {

using db::testing::meta;
using quillet::test::error_of;
using Notes = std::vector<std::string>;

// Builds the coded error without any detail, so a refusal is compared as a whole value and extra
// detail in it would fail the test.
std::string code(ErrorCode c) { return coded_error_code_only(c); }

class PromptPreviewTest : public db::testing::MetadataFixture {
 protected:
  // Returns the Result unopened, so one helper serves both the refusal cases and the cases that
  // unwrap it with ok(). Without an asset id the preview falls back to a sample file.
  Result<PromptPreview> preview(std::string slot, std::string transport, std::optional<std::string> asset = std::nullopt,
                                std::string text = "Describe the file.") {
    return render_prompt_preview(services(), PromptPreviewRequest{std::move(slot), std::move(text),
                                                                  std::move(transport), std::move(asset)});
  }
  // Keeps the order of the parts. Tests assert this list before they index into parts, since a
  // missing part would otherwise be read out of range.
  static std::vector<std::string> kinds(const PromptPreview& p) {
    std::vector<std::string> out;
    for (const PromptPreviewPart& part : p.parts) out.push_back(part.kind);
    return out;
  }
};

TEST_F(PromptPreviewTest, RefusalsBeforeAnythingIsBuilt) {
  // Transport names are matched by case: "api" passes in the next lines, while "API" is refused
  // with a code of its own.
  EXPECT_EQ(error_of(preview("metadata.photo", "API")), code(err::automationTransportInvalid));
  // A prompt of nothing but spaces and line ends counts as empty.
  EXPECT_EQ(error_of(preview("metadata.photo", "api", std::nullopt, " \r\n \n")), code(err::automationPromptInvalid));
  // An unknown slot shares the code of a blank prompt, so the code alone does not tell the two
  // apart.
  EXPECT_EQ(error_of(preview("metadata.audio", "api")), code(err::automationPromptInvalid));
  // The family name alone is no slot; the full name "motionArray.keywords" is accepted further
  // down.
  EXPECT_EQ(error_of(preview("motionArray", "browser")), code(err::automationPromptInvalid));
}

TEST_F(PromptPreviewTest, MetadataSlots) {
  const PromptPreview local = db::testing::ok(preview("metadata.video", "local"));
  // The local transport adds a contact sheet for video, which shows up both as a note and as a
  // second text part ahead of the media.
  EXPECT_EQ(local.notes, (Notes{"previewToken", "runContext", "sampleFile", "localContactSheet"}));
  ASSERT_EQ(kinds(local), (std::vector<std::string>{"text", "text", "media", "text"}));
  EXPECT_EQ(local.parts[0].text, "Quillet identity token for the following media: QL-PREVIEW-0001");
  EXPECT_EQ(local.parts[1].text, local_ai::kLocalAiContactSheetText);
  // Comparing with the constant alone would still pass after the constant is edited. The fixed
  // count makes a change of its length fail here.
  EXPECT_EQ(utf8_scalar_count(local.parts[1].text), 552u);
  EXPECT_EQ(local.parts[2].text, "sample.mp4");
  // The user's text comes first, then a blank line, then the output rules with the row count,
  // which is 1 for a single file.
  EXPECT_TRUE(local.parts[3].text.starts_with("Describe the file.\n\nReturn exactly 1 rows. Copy each explicit "
                                              "Quillet identity token unchanged into filename."));
  // The sample's name appears in the media part only; the file name of the preview is kept for a
  // chosen asset.
  EXPECT_FALSE(local.file_name);

  add_asset("v", {.path = "/r/clip.mov", .type = 2});
  const PromptPreview photo_of_video = db::testing::ok(preview("metadata.photo", "api", "v"));
  // A video in a photo slot is still rendered, and the mismatch becomes a note instead of an
  // error. The sampleFile note is gone because the asset was found.
  EXPECT_EQ(photo_of_video.notes, (Notes{"previewToken", "runContext", "otherMediaType"}));
  ASSERT_EQ(kinds(photo_of_video), (std::vector<std::string>{"text", "text", "media"}));
  EXPECT_EQ(photo_of_video.parts[1].text, "Quillet identity token for the next file: QL-PREVIEW-0001");
  // Only the last part of the path is shown: "/r/clip.mov" gives "clip.mov".
  EXPECT_EQ(photo_of_video.parts[2].text, "clip.mov");
  EXPECT_EQ(photo_of_video.file_name, "clip.mov");

  const PromptPreview browser = db::testing::ok(preview("metadata.photo", "browser", "missing"));
  EXPECT_EQ(browser.notes, (Notes{"previewToken", "runContext", "sampleFile"})) << "an unknown id is the sample";
  ASSERT_EQ(kinds(browser), (std::vector<std::string>{"text", "media"}));
  // Here the token has no text part of its own. It stands inside the prompt as a file name with
  // the sample's extension.
  EXPECT_NE(browser.parts[0].text.find("QL-PREVIEW-0001.jpg"), std::string::npos) << browser.parts[0].text;
  EXPECT_FALSE(browser.file_name);

  // CR LF and LF line ends give the same preview.
  EXPECT_EQ(db::testing::ok(preview("metadata.photo", "api", std::nullopt, "A\r\nB\r\n")),
            db::testing::ok(preview("metadata.photo", "api", std::nullopt, "A\nB")));
}

TEST_F(PromptPreviewTest, PeopleAndCategorySlots) {
  const PromptPreview browser = db::testing::ok(preview("people.detect", "browser"));
  // An unsupported transport is a successful result with no parts and one note. Comparing the JSON
  // also pins that a missing file name is written as null, not left out.
  EXPECT_EQ(json::to_json(browser), R"({"parts":[],"notes":["transportUnsupported"],"fileName":null})");

  add_asset("v", {.path = "/r/clip.mov", .type = 2});
  const PromptPreview video = db::testing::ok(preview("people.detect", "local", "v"));
  // People detection has its own contact-sheet note and carries no runContext note, unlike the
  // metadata slots.
  EXPECT_EQ(video.notes, (Notes{"previewToken", "peopleContactSheet"}));
  EXPECT_EQ(kinds(video), (std::vector<std::string>{"text", "media", "text"})) << "no contact-sheet text part";
  EXPECT_EQ(video.parts[0].text, "Media identity: QL-PREVIEW-0001");

  const PromptPreview still = db::testing::ok(preview("people.detect", "api"));
  EXPECT_EQ(still.notes, (Notes{"previewToken", "sampleFile"}));
  EXPECT_EQ(still.parts[1].text, "sample.jpg");

  const PromptPreview categories = db::testing::ok(preview("categories.classify", "browser"));
  EXPECT_EQ(categories.notes, (Notes{"transportUnsupported"}));
  EXPECT_TRUE(categories.parts.empty());
}

TEST_F(PromptPreviewTest, KeywordSourceSlotsShowTheRequestOfTheirRun) {
  const PromptPreview title = db::testing::ok(preview("shortening.title", "browser", std::nullopt, "Fit {{title_limit}}."));
  // The shortening slots have no limits of their own in a preview, so example values fill the
  // placeholders: {{title_limit}} becomes 80 below.
  EXPECT_EQ(title.notes, (Notes{"sampleFile", "exampleLimits"}));
  ASSERT_EQ(kinds(title), (std::vector<std::string>{"media", "text"}));
  EXPECT_EQ(title.parts[0].text, "sample.jpg");
  // With the browser transport the system instruction is put in front of the prompt in the same
  // text part. The api transport below sends it as a separate system part.
  EXPECT_TRUE(title.parts[1].text.starts_with(std::string(motion_array::title_system_instruction()) +
                                              "\n\nFit 80.\n\nTASK DATA"))
      << title.parts[1].text;
  EXPECT_NE(title.parts[1].text.find("\"original_title\": \"Red vintage bicycle leaning against an old brick wall on "
                                     "a quiet city street in the morning\""),
            std::string::npos);

  const PromptPreview keywords = db::testing::ok(preview("motionArray.keywords", "api", std::nullopt, "Keep {{target_keywords}}."));
  EXPECT_EQ(keywords.notes, (Notes{"sampleFile"})) << "the Motion Array limits are the stock's";
  ASSERT_EQ(kinds(keywords), (std::vector<std::string>{"system", "media", "text"}));
  EXPECT_EQ(keywords.parts[0].text, motion_array::selection_system_instruction());
  EXPECT_TRUE(keywords.parts[2].text.starts_with("Keep 12.\n\nTASK DATA")) << "12 sample keywords under 20";

  add_asset("a", {.path = "/r/a.mp4", .type = 2});
  db::CommittedKeywordsRevision revision;
  // The stored title has blanks around it, and the request below must show it trimmed. The three
  // keywords make the target 3, in place of the sample's 12.
  ASSERT_TRUE(db::write_committed_metadata(db_, meta("a", "  Own title ", "", {"sun", "set", "sunset"}), revision).ok());
  const PromptPreview own = db::testing::ok(preview("shortening.keywords", "local", "a", "Keep {{target_keywords}}."));
  EXPECT_EQ(own.notes, (Notes{"exampleLimits", "localContactSheet"}));
  ASSERT_EQ(kinds(own), (std::vector<std::string>{"text", "media", "text"}));
  EXPECT_EQ(own.parts[1].text, "a.mp4");
  EXPECT_EQ(own.file_name, "a.mp4");
  EXPECT_NE(own.parts[2].text.find("\"title\": \"Own title\""), std::string::npos) << own.parts[2].text;
  EXPECT_NE(own.parts[2].text.find("Keep 3.\n\nTASK DATA"), std::string::npos);
}

}  // namespace
}  // namespace quillet::ai::prompt_preview
