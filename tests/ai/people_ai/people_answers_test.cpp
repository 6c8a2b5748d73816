/*
 * Checks the three pure steps of the people analysis: validating a request, building the prompt
 * with its media manifest, and reading the model's answer back into results. An answer is tied to
 * its media by the identity strings, which the manifest sends out and each row must return
 * unchanged. row() and rows() write answers for the two media of media(), and the tests then spoil
 * one detail at a time or compare the written JSON in full.
 */
#include "ai/people_ai/people_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/people_ai/people_prompt.h"
#include "lib/json/codec.h"
#include "lib/json/write.h"

namespace quillet::ai::people_ai {
namespace {

// Fixed identities in the form that new_people_identity() makes, so that whole answers and
// manifests can be written out as expected text.
const std::string kImageId = "QL-PEOPLE-11111111-1111-4111-8111-111111111111";
const std::string kVideoId = "QL-PEOPLE-22222222-2222-4222-8222-222222222222";

// One image without a duration and one video of 10000 ms. The video's six frames lie at 0 to 9.5 s
// in steps of 1.9, so frame 3 is at 3.8 s; the frame times expected further down all come from
// this duration.
std::vector<PreparedPeopleMedium> media() {
  return {PreparedPeopleMedium{"img", kImageId, false, 0, "/p/img.jpg", "rev-img"},
          PreparedPeopleMedium{"vid", kVideoId, true, 10000, "/p/vid.jpg", "rev-vid"}};
}

// The review, reason and frame values go in as raw JSON, so a case can pass "1.0" or "-1" as a
// frame. A reason therefore has to bring its own quotes; identity and faces get theirs here.
std::string row(const std::string& identity, std::string_view faces = "no", std::string_view review = "false",
                std::string_view reason = "\"r\"", std::string_view frame = "0") {
  return "{\"identity\":\"" + identity + "\",\"visibleFaces\":\"" + std::string(faces) +
         "\",\"bodiesWithoutFaces\":\"no\",\"needsReview\":" + std::string(review) + ",\"reason\":" +
         std::string(reason) + ",\"evidenceFrame\":" + std::string(frame) + "}";
}
std::string rows(const std::string& a, const std::string& b) { return "{\"rows\":[" + a + "," + b + "]}"; }

// The defaults are valid, so a case breaks only what it passes itself. The first field, the AI
// settings, is left unset.
PeopleAiRequest request(std::vector<std::string> ids, std::string transport = "api",
                        std::string request_id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  return PeopleAiRequest{std::nullopt, std::move(ids), std::move(transport), std::move(request_id)};
}

// The limits are ten ids of 1 to 256 bytes with no repeats. The request id may be a UUID in plain,
// braced or URN form and in either case, while the transport must be written exactly and the
// browser is not accepted.
TEST(PeopleRequest, ChecksIdsTransportAndRequestId) {
  std::vector<std::string> ten;
  // Ten different ids of 255 + 1 = 256 bytes, the longest allowed, so both limits are met exactly
  // in one request.
  for (char c = 'a'; c < 'a' + 10; ++c) ten.push_back(std::string(255, 'x') + c);
  std::vector<std::string> eleven = ten;
  // Short and not a repeat, so the count alone is what makes this list invalid.
  eleven.push_back("k");
  const struct {
    const char* label;
    PeopleAiRequest request;
    bool ok;
  } cases[] = {
      {"ten ids of 256 bytes", request(ten), true},
      {"braced id", request({"a"}, "local", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"), true},
      {"urn id", request({"a"}, "api", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), true},
      {"eleven ids", request(eleven), false},
      {"no ids", request({}), false},
      {"empty id", request({""}), false},
      {"id of 257 bytes", request({std::string(257, 'x')}), false},
      {"id twice", request({"a", "b", "a"}), false},
      {"request id not a uuid", request({"a"}, "api", "request-1"), false},
      {"browser transport", request({"a"}, "browser"), false},
      {"transport in capitals", request({"a"}, "API"), false},
  };
  for (const auto& c : cases) {
    const Status s = validate_people_ai_request(c.request);
    EXPECT_EQ(s.ok(), c.ok) << c.label;
    if (!s.ok()) {
      // Every refusal gives the same error, which does not tell which check failed.
      EXPECT_EQ(s.error(), kInvalidRequest) << c.label;
    }
  }
}

TEST(PeopleRequest, ReadsOnlyItsFourKeys) {
  // The array form is read by position, with null for the optional settings. Reading checks the
  // shape only: the request id "r" passes here, though validation would refuse it as no UUID.
  auto array_form = json::from_text<PeopleAiRequest>(R"([null,["a"],"api","r"])");
  ASSERT_TRUE(array_form.ok()) << array_form.error();
  EXPECT_EQ(array_form->asset_ids, std::vector<std::string>{"a"});
  EXPECT_FALSE(array_form->ai_settings);
  EXPECT_TRUE(json::from_text<PeopleAiRequest>(R"({"assetIds":["a"],"transport":"api","requestId":"r"})").ok());
  // An unknown key and, below it, a repeated key make reading fail instead of being ignored.
  EXPECT_FALSE(json::from_text<PeopleAiRequest>(R"({"assetIds":["a"],"transport":"api","requestId":"r","x":1})").ok());
  EXPECT_FALSE(
      json::from_text<PeopleAiRequest>(R"({"assetIds":["a"],"transport":"api","transport":"api","requestId":"r"})")
          .ok());
}

TEST(PeopleAnswers, RefusesEveryAnswerThatDoesNotMatchTheMedia) {
  // Both rows are good by themselves, so each case below fails for the one thing its label names.
  const std::string fine = row(kImageId);
  const std::string video = row(kVideoId);
  // Here nothing is read tolerantly, not even a code fence or prose after the object. Each medium
  // needs exactly one row with its exact identity and the six known keys. A frame is a whole
  // number from 0 to 6 for the video and only 0 for the image, and a reason may have 300
  // characters but no carriage return.
  const struct {
    const char* label;
    std::string text;
  } invalid[] = {
      {"fenced", "```json\n" + rows(fine, video) + "\n```"},
      {"prose after", rows(fine, video) + " That is all."},
      {"row missing", "{\"rows\":[" + fine + "]}"},
      {"row too many", "{\"rows\":[" + fine + "," + video + "," + video + "]}"},
      {"identity twice", rows(fine, fine)},
      {"unknown identity", rows(fine, row("QL-PEOPLE-x"))},
      {"identity in other case", rows(fine, row("ql-people-22222222-2222-4222-8222-222222222222"))},
      {"seventh key", rows(fine, video.substr(0, video.size() - 1) + ",\"extra\":1}")},
      {"reason missing", rows(fine, "{\"identity\":\"" + kVideoId +
                                        "\",\"visibleFaces\":\"no\",\"bodiesWithoutFaces\":\"no\",\"needsReview\":"
                                        "false,\"evidenceFrame\":0}")},
      {"presence capitalised", rows(fine, row(kVideoId, "Yes"))},
      {"fraction frame", rows(fine, row(kVideoId, "yes", "false", "\"r\"", "1.0"))},
      {"negative frame", rows(fine, row(kVideoId, "yes", "false", "\"r\"", "-1"))},
      {"frame 7", rows(fine, row(kVideoId, "yes", "false", "\"r\"", "7"))},
      {"frame for an image", rows(row(kImageId, "yes", "false", "\"r\"", "1"), video)},
      {"reason of 301 characters", rows(fine, row(kVideoId, "no", "false", "\"" + std::string(301, 'r') + "\""))},
      {"carriage return", rows(fine, row(kVideoId, "no", "false", "\"a\\rb\""))},
      {"second rows key", "{\"rows\":[" + fine + "," + video + "],\"rows\":[" + fine + "," + video + "]}"},
      {"other top key", "{\"rows\":[" + fine + "," + video + "],\"note\":1}"},
  };
  for (const auto& c : invalid) {
    auto r = parse_people_ai_answers(c.text, media());
    ASSERT_FALSE(r.ok()) << c.label;
    // One common error for all cases, so a caller cannot tell them apart by the text.
    EXPECT_EQ(r.error(), kInvalidResponse) << c.label;
  }
}

TEST(PeopleAnswers, ResultsFollowTheRowsWithFrameTimesAndForcedReview) {
  // The rows come in the opposite order to the media, and the results follow the rows. The reason
  // has 4 + 295 = 299 characters, including a tab and a line feed, which are both allowed.
  const std::string text =
      rows(row(kVideoId, "yes", "false", "\"a\\tb\\n" + std::string(295, 'c') + "\"", "3"),
           row(kImageId, "uncertain", "false"));
  auto r = parse_people_ai_answers(text, media());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(json::to_json((*r)[0]),
            R"({"assetId":"vid","visibleFaces":"yes","bodiesWithoutFaces":"no","needsReview":false,"reason":"a\tb\n)" +
                std::string(295, 'c') + R"(","evidenceSeconds":3.8,"sourceRevision":"rev-vid"})");
  // An "uncertain" presence forces needsReview to true although the row says false; the clear
  // "yes" above keeps its false. Frame 0 means no evidence frame and becomes null.
  EXPECT_EQ(json::to_json((*r)[1]),
            R"({"assetId":"img","visibleFaces":"uncertain","bodiesWithoutFaces":"no","needsReview":true,)"
            R"("reason":"r","evidenceSeconds":null,"sourceRevision":"rev-img"})");

  // Frame numbers start at 1, so 1 is the start of the video at 0.0 s and 6 the last frame at 9.5
  // s, while 0 gives null and not a time.
  for (const auto& [frame, seconds] : std::vector<std::pair<const char*, std::string>>{{"6", "9.5"}, {"1", "0.0"}, {"0", "null"}}) {
    auto v = parse_people_ai_answers(rows(row(kImageId), row(kVideoId, "no", "false", "\"r\"", frame)), media());
    ASSERT_TRUE(v.ok()) << frame;
    const std::string written = json::to_json((*v)[1]);
    // The comma after the value is part of the search, so a longer number that merely begins the
    // same way does not match.
    EXPECT_NE(written.find("\"evidenceSeconds\":" + seconds + ","), std::string::npos) << written;
  }
}

TEST(PeopleAnswers, AnswerSizeIsBoundedBeforeReading) {
  std::string answer = rows(row(kImageId), row(kVideoId));
  // Pads the answer with blanks to exactly 65536 bytes. Trailing blanks are accepted there, so the
  // one more that is refused below fails for the size alone.
  answer += std::string(65536 - answer.size(), ' ');
  EXPECT_TRUE(parse_people_ai_answers(answer, media()).ok());
  EXPECT_FALSE(parse_people_ai_answers(answer + " ", media()).ok());
}

TEST(PeoplePrompt, ManifestNamesEachMediumWithItsFrameTimes) {
  auto m = media();
  // At 400 ms the last frame lies at 0.38 s and the steps are 0.076 s. The times are written
  // unrounded, so the long fourth value is plain double arithmetic, and computing it in another
  // order could change the text.
  m.push_back(PreparedPeopleMedium{"short", "QL-PEOPLE-3", true, 400, "/p/s.jpg", "r"});
  // A negative duration counts as zero: all six frames are listed, each at 0.0, instead of null or
  // negative times.
  m.push_back(PreparedPeopleMedium{"unknown", "QL-PEOPLE-4", true, -5, "/p/u.jpg", "r"});
  EXPECT_EQ(people_ai_media_manifest(m),
            R"([{"identity":")" + kImageId + R"(","kind":"image","frameSeconds":null},)"
            R"({"identity":")" + kVideoId + R"(","kind":"video contact sheet","frameSeconds":[0.0,1.9,3.8,5.7,7.6,9.5]},)"
            R"({"identity":"QL-PEOPLE-3","kind":"video contact sheet","frameSeconds":[0.0,0.076,0.152,0.22800000000000004,0.304,0.38]},)"
            R"({"identity":"QL-PEOPLE-4","kind":"video contact sheet","frameSeconds":[0.0,0.0,0.0,0.0,0.0,0.0]}])");
  const std::string prompt = people_ai_prompt(media(), false);
  EXPECT_EQ(prompt, std::string(builtin_people_prompt()) + "\nMEDIA_MANIFEST: " + people_ai_media_manifest(media()));
  // The retry repeats the whole prompt and adds its text at the end, so the manifest and the
  // identities stay the same.
  EXPECT_EQ(people_ai_prompt(media(), true), prompt + "\n" + std::string(kPeopleRetryText));
  // A preview names one medium through the same manifest format, with the identity given by the
  // caller.
  EXPECT_EQ(build_people_ai_prompt("QL-PREVIEW-0001", false, 0, std::nullopt),
            std::string(builtin_people_prompt()) +
                "\nMEDIA_MANIFEST: [{\"identity\":\"QL-PREVIEW-0001\",\"kind\":\"image\",\"frameSeconds\":null}]");
  const std::string identity = new_people_identity();
  // The prefix has 10 characters and the UUID behind it 36. Two calls must differ, because answers
  // are matched to their media by this string.
  EXPECT_EQ(identity.size(), 46u);
  EXPECT_TRUE(identity.starts_with("QL-PEOPLE-"));
  EXPECT_NE(identity, new_people_identity());
}

}  // namespace
}  // namespace quillet::ai::people_ai
