// People and category classification over the bridge: the request as the front end
// sends it, a fake local AI server or the fake Gemini service answering, the result
// as JSON text, errors as their text.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "ai/category_ai/category_prompt.h"
#include "ai/gemini_api/client.h"
#include "ai/gemini_api/fake_gemini.h"
#include "automation_secrets/secrets_store.h"
#include "commands/command_test_support.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "media/media_test_support.h"
#include "support/temp_dir.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"
#include "support/fake_http.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// One streamed chat answer of the OpenAI-compatible route.
std::string sse_answer(const std::string& text) {
  // The whole answer travels in one chunk whose finish_reason is already "stop", so a test's text
  // is never split across deltas.
  json::Value chunk = json::Object{
      {"choices", json::Array{json::Object{{"delta", json::Object{{"content", json::Value(text)}}},
                                           {"finish_reason", json::Value("stop")}}}}};
  // A blank line ends each server-sent event, so both "\n\n" are needed: the first closes the
  // chunk, the second the [DONE] marker that ends the stream.
  return "data: " + json::write_compact(chunk) + "\n\ndata: [DONE]\n\n";
}

namespace fs = std::filesystem;

// Runs the classification commands against two fake servers. A test queues answers with
// answer_locally or answer_gemini, runs a command, then reads back what was sent (local_prompts,
// gemini_prompts) and what was reported (stages, details_of). Answers are used up in the order
// queued, one for each generation or chat request, so their number and order must match the
// attempts the test expects.
class ClassificationCommands : public quillet::testing::CommandFixture<RepositoryFixture> {
 protected:
  // The base SetUp runs first because everything after it goes through services().
  void SetUp() override {
    CommandFixture::SetUp();
#if QUILLET_TEST_BUILD
    // The endpoint is the shared object of the services, so changing it here, before a command
    // runs, points the Gemini requests at the fake's port and lets its certificate be accepted.
    auto& endpoint = services().shared<ai::gemini_api::GeminiEndpoint>();
    endpoint.test_ca_file = gemini_.endpoint().test_ca_file;
    endpoint.test_port = gemini_.endpoint().test_port;
#endif
    // A request about one file uploads it, reads its state and deletes it: the fake's
    // usual answers. A generation request nothing was queued for gets "no answer".
    gemini_.set_uploaded_mime_type("image/jpeg");
    // This is the standing answer behind the ones answer_gemini queues. It is not JSON, so a test
    // that queues too few answers gets a rejected attempt instead of a hang.
    gemini_.on(test::GeminiRoute::generate,
               [](const httplib::Request&, httplib::Response& res) { reply_to_gemini("no answer", res); });
    // Listening starts before any command runs, since the tests compare the event list from its
    // first entry.
    progress_.listen(services().events(), {"people-ai-progress"});
    // The handler runs on the server's thread while the test thread waits in the command, which is
    // why the answer queue is shared under mu_.
    local_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      std::function<std::string(const std::vector<std::string>&)> answer;
      {
        // The lock covers just the taking of the answer. It is released before the answer is
        // called, so an answer may itself queue another without locking mu_ twice.
        std::lock_guard lock(mu_);
        if (!local_answers_.empty()) {
          answer = std::move(local_answers_.front());
          local_answers_.pop_front();
        }
      }
      // The identities are collected in the order of the request. The prefix "Media identity: " is
      // 16 characters long, so substr(16) leaves the bare identity.
      std::vector<std::string> identities;
      for (const json::Value& part : local_parts(req.body))
        if (const json::Value* text = part.find("text"); text && text->as_string().starts_with("Media identity: "))
          identities.push_back(text->as_string().substr(16));
      // With nothing queued the reply is still a 200 stream, with empty content. The command then
      // sees an empty answer, not a failure of the server.
      res.set_content(sse_answer(answer ? answer(identities) : std::string()), "text/event-stream");
    });
  }

  // Any mode: the entry runs in this thread.
  shell::Reply run(std::string_view name, const json::Value& args) {
    // A missing command is reported with EXPECT and an Error is returned, because gtest's ASSERT
    // macros need a function returning void; the return also keeps the null spec from being
    // called.
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    return spec->run(*app_, args);
  }

  // The stored settings of a scope with the fake local server and these attempts.
  json::Value local_settings(std::string_view scope, uint64_t max_attempts) {
    // Starts from what the program has stored for the scope and replaces a few members, so the
    // remaining settings keep the form the command itself hands out.
    json::Value settings = ok_value(call("get_ai_task_settings",
                                         json::write_compact(json::Object{{"scope", json::Value(std::string(scope))}})));
    auto& members = settings.as_object();
    // The base URL ends in /v1 because the fake serves /v1/chat/completions and answers 404 for
    // other paths.
    members.insert("localAi", json::Object{{"provider", json::Value("ollama")},
                                           {"baseUrl", json::Value(local_.base() + "/v1")},
                                           {"model", json::Value("m")},
                                           {"parallelism", json::Value(1)},
                                           {"reasoningEffort", json::Value("auto")}});
    members.insert("maxAttempts", json::Value(max_attempts));
    // Null leaves the local route without a limit of its own, so maxAttempts counts there too:
    // with 3, the category tests see three local requests before giving up. A number here takes
    // precedence, as the local people test shows with 5 against 2.
    members.insert("localMaxAttempts", json::Value());
    return settings;
  }

  // Fixed texts that ignore the identities of the request. Each string is copied into its own
  // callable, so the vector may go before the server asks.
  void answer_locally(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) local_answers_.push_back([a](const std::vector<std::string>&) { return a; });
  }
  // For answers that must name the media: the identities are made by the command, so a valid row
  // can be written only once the request has arrived.
  void answer_locally(std::function<std::string(const std::vector<std::string>&)> answer) {
    std::lock_guard lock(mu_);
    local_answers_.push_back(std::move(answer));
  }
  // The content parts of the last chat message of a request body (none for a plain text).
  static json::Array local_parts(const std::string& body_text) {
    // Unreadable JSON, absent or empty messages and plain string content all give an empty array,
    // so the handler simply finds no identities in them.
    auto body = json::parse_json_value(body_text);
    if (!body.ok()) return {};
    const json::Value* messages = body->find("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return {};
    const json::Value* content = messages->as_array().back().find("content");
    return content && content->is_array() ? content->as_array() : json::Array{};
  }

  // The user text of every chat request, in order.
  std::vector<std::string> local_prompts() {
    // Handles both shapes of content: a text-only request carries a string, one with images an
    // array of parts. The requests of all runs so far in the test are included, not just those of
    // the last command.
    std::vector<std::string> prompts;
    for (const auto& r : local_.requests()) {
      auto body = json::parse_json_value(r.body);
      EXPECT_TRUE(body.ok()) << r.body;
      if (!body.ok()) continue;
      const json::Value& content = *body->find("messages")->as_array().back().find("content");
      if (content.is_string()) {
        prompts.push_back(content.as_string());
        continue;
      }
      // Content parts: the text parts joined, an image part as "<image>".
      std::string joined;
      // The parts are joined with nothing between them, so a text "a" followed by an image and a
      // text "b" gives "a<image>b".
      for (const json::Value& part : content.as_array()) {
        const json::Value* text = part.find("text");
        joined += text ? text->as_string() : std::string("<image>");
      }
      prompts.push_back(joined);
    }
    return prompts;
  }

  // Parsed anew on each call, so a test may alter its copy without touching what another call
  // returns.
  static json::Value taxonomy() {
    return *json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json());
  }

  // The defaults describe a text-only request over the local route. The asset id names nothing in
  // the catalog on purpose: it proves that the text-only way never looks the asset up. Tests with
  // an image replace includeImage, assetId and, for the API, transport.
  json::Value category_request(json::Value settings, json::Value categories) {
    return json::Object{{"request", json::Object{{"aiSettings", std::move(settings)},
                                                 {"assetId", json::Value("no-such-asset")},
                                                 {"title", json::Value("Blue sky")},
                                                 {"description", json::Value("Clouds over a field")},
                                                 {"keywords", json::Array{json::Value("sky"), json::Value("cloud")}},
                                                 {"transport", json::Value("local")},
                                                 {"includeImage", json::Value(false)},
                                                 {"categories", std::move(categories)}}}};
  }

  // The text parts of a generation request, in order.
  static std::vector<std::string> texts_of(const json::Value& body) {
    // Parts without text, such as a reference to an uploaded file, are passed over, so the
    // positions here are those among the texts and not among all parts.
    std::vector<std::string> texts;
    const json::Value* contents = body.find("contents");
    if (!contents || !contents->is_array()) return texts;
    for (const json::Value& content : contents->as_array()) {
      const json::Value* parts = content.find("parts");
      if (!parts || !parts->is_array()) continue;
      for (const json::Value& part : parts->as_array())
        if (const json::Value* text = part.find("text"); text && text->is_string()) texts.push_back(text->as_string());
    }
    return texts;
  }
  // The prompt (the last text part) of every generation request, in order.
  std::vector<std::string> gemini_prompts() {
    // A request without any text adds an empty string, so the prompts still line up with the
    // requests; a body that is not JSON is left out.
    std::vector<std::string> prompts;
    for (const auto& r : gemini_.requests(test::GeminiRoute::generate)) {
      auto body = json::parse_json_value(r.body);
      if (!body.ok()) continue;
      const auto texts = texts_of(*body);
      prompts.push_back(texts.empty() ? std::string() : texts.back());
    }
    return prompts;
  }
  // The next generation request is answered with what `answer` makes of the media
  // identities it names.
  void answer_gemini(std::function<std::string(const std::vector<std::string>&)> answer) {
    // Queues one answer, so two calls before a run serve its first and second generation request.
    // The callable is moved into the handler because it is run later, on the server's thread.
    gemini_.answer(test::GeminiRoute::generate,
                   [answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
                     std::vector<std::string> identities;
                     auto body = json::parse_json_value(req.body);
                     if (body.ok())
                       for (const std::string& text : texts_of(*body))
                         if (text.starts_with("Media identity: ")) identities.push_back(text.substr(16));
                     reply_to_gemini(answer(identities), res);
                   });
  }
  // A generation answer of `text`, or for "HTTP <status> <message>" that failure.
  static void reply_to_gemini(const std::string& text, httplib::Response& res) {
    // For "HTTP 503 overloaded", substr(5, 3) is "503" and substr(9) is "overloaded". The status
    // must have three digits, and the message goes into the JSON unescaped, so it must hold no
    // quotes or backslashes.
    if (text.starts_with("HTTP ")) {
      res.status = std::stoi(text.substr(5, 3));
      res.set_content(R"({"error":{"code":)" + text.substr(5, 3) + R"(,"message":")" + text.substr(9) + R"("}})",
                      "application/json");
      return;
    }
    res.set_content(test::FakeGeminiService::generation_answer(text, ""), "application/json");
  }
  // The details of every event of the stage, in order.
  std::vector<std::string> details_of(std::string_view stage) {
    // An event of the stage whose details are not a string still counts, as "<null>", so the size
    // of the result is the number of such events.
    std::vector<std::string> out;
    for (const json::Value& v : progress_.values()) {
      if (v.find("stage")->as_string() == stage)
        out.push_back(v.find("details")->is_string() ? v.find("details")->as_string() : "<null>");
    }
    return out;
  }
  // "stage" or "stage:assetId" or "stage#attempt" for each progress event.
  std::vector<std::string> stages() {
    // An event of stage "validating" with attempt 2 and no asset becomes "validating#2"; one of
    // "prepared" for the image becomes "prepared:img". The members are read without a check for
    // absence, so each event must carry assetId and attempt, as null where they do not apply.
    std::vector<std::string> out;
    for (const json::Value& v : progress_.values()) {
      std::string line = v.find("stage")->as_string();
      if (v.find("assetId")->is_string()) line += ":" + v.find("assetId")->as_string();
      if (!v.find("attempt")->is_null()) line += "#" + json::write_compact(*v.find("attempt"));
      // Every test that reads the stages thereby also checks that each event carries the id of the
      // request it belongs to.
      EXPECT_EQ(v.find("requestId")->as_string(), kRequestId);
      out.push_back(line);
    }
    return out;
  }

  // A Gemini key the people settings name, with the stored settings of the scope.
  json::Value api_settings(uint64_t max_attempts) {
    // The key has two halves under the same id: a row in the catalog and the secret in the secret
    // store. Each call inserts "k1" again, so a test with several runs calls this once and reuses
    // the settings it got.
    EXPECT_TRUE(db::insert_gemini_api_key(services().catalog(), "k1", "Main").ok());
    EXPECT_TRUE(automation_secrets::store_gemini_api_key(automation_secrets::secret_store(services()), "k1",
                                                         "AIzaKey-1")
                    .ok());
    // The scope is "people" even for the category test that uses the API; the settings travel
    // inside the request, so that test sends these along as its own.
    json::Value settings = local_settings("people", max_attempts);
    settings.as_object().insert("apiKeyIds", json::Array{json::Value("k1")});
    return settings;
  }

  // The transport decides which fake answers: "api" goes to gemini_, "local" to local_. The order
  // of ids matters, since the manifest and the identities follow it.
  json::Value people_request(json::Value settings, json::Array ids, std::string transport = "api") {
    return json::Object{{"request", json::Object{{"aiSettings", std::move(settings)},
                                                 {"assetIds", std::move(ids)},
                                                 {"transport", json::Value(std::move(transport))},
                                                 {"requestId", json::Value(kRequestId)}}}};
  }

  // An image and a 10 s video in the catalog, as "img" and "vid".
  void add_image_and_video() {
    // Real media made by ffmpeg, because the commands decode them. The video has 10 frames a
    // second for 10 seconds, long enough for six sampled frames at distinct times. In the catalog
    // rows type 1 is an image and type 2 a video.
    fs::create_directories(dir_ / "media");
    image_ = dir_ / "media" / "photo.jpg";
    video_ = dir_ / "media" / "clip.mp4";
    media::test::ffmpeg_make({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", image_.native()});
    media::test::ffmpeg_make(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=10", "-pix_fmt", "yuv420p", video_.native()});
    add_asset("img", {.path = image_.string(), .type = 1});
    add_asset("vid", {.path = video_.string(), .type = 2});
  }
  fs::path sheet_store() { return services().profile().automation_inputs_dir() / "people-ai-sheets"; }
  size_t sheets_in_store() {
    // The error code form makes a store that was never created count as zero: the iterator is then
    // the end iterator and the loop does not run.
    std::error_code ec;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(sheet_store(), ec))
      if (e.path().extension() == ".jpg") ++n;
    return n;
  }

  static constexpr const char* kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Declared ahead of gemini_, whose initialiser reads this path; members are built in the order
  // they are declared and destroyed in reverse.
  test::TempDir tls_dir_;
  std::mutex mu_;
  // The front is the answer to the next local request. Guarded by mu_.
  std::deque<std::function<std::string(const std::vector<std::string>&)>> local_answers_;
  test::EventRecorder progress_;
  fs::path image_, video_;
  // After what their answers read, so they end (and wait for an answer still
  // being served) before it goes.
  test::FakeGeminiService gemini_{tls_dir_.path()};
  test::FakeHttpServer local_;
};

// One answer row for a medium.
std::string people_row(const std::string& identity, std::string_view faces, int frame) {
  // The frame is counted from 1 within the contact sheet, and 0 means there is none, as for an
  // image. The strings are inserted unescaped, so they must hold no quotes.
  return R"({"identity":")" + identity + R"(","visibleFaces":")" + std::string(faces) +
         R"(","bodiesWithoutFaces":"no","needsReview":false,"reason":"seen","evidenceFrame":)" +
         std::to_string(frame) + "}";
}

// Valid rows in reverse order of the media: the video (second) at frame 3, the image at 0.
std::string reversed_rows(const std::vector<std::string>& ids) {
  // Any other number of identities gives "{}", which has no rows and is rejected, so a request
  // that lost a medium shows up as a failed run.
  if (ids.size() != 2) return "{}";
  return "{\"rows\":[" + people_row(ids[1], "yes", 3) + "," + people_row(ids[0], "no", 0) + "]}";
}

// The exact wording is part of what is tested: it must be missing from a first prompt and occur
// once in each retry.
const std::string kRetrySentence =
    "The previous answer failed validation. Return 1 to 3 distinct exact codes from ALLOWED_CATEGORIES. Choose the "
    "closest broader category if necessary; never return an empty array. Keep the required field types and return "
    "JSON only.";

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". The part must not be empty.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first answer repeats a code and is rejected for that. The second has two distinct codes and
// is taken, though its reason is 350 characters long: an overlong reason is cut to 300, not
// refused.
TEST_F(ClassificationCommands, CategoriesTextOnlyRetriesARejectedAnswerAndCutsTheReason) {
  answer_locally({R"({"categories":["NA_SK","NA_SK"],"needsReview":false,"reason":"sky"})",
                  R"({"categories":["NA_SK","AB_BA"],"needsReview":false,"reason":")" + std::string(350, 'r') +
                      R"("})"});
  json::Value result = ok_value(run("classify_asset_categories", category_request(local_settings("categories", 3), taxonomy())));
  EXPECT_EQ(json::write_compact(*result.find("categories")), R"(["NA_SK","AB_BA"])");
  EXPECT_FALSE(result.find("needsReview")->as_bool());
  EXPECT_EQ(result.find("reason")->as_string(), std::string(300, 'r'));

  // Two prompts out of three allowed attempts: the run stops at the first valid answer.
  const auto prompts = local_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("INPUT_MODE: text-only."), std::string::npos);
  EXPECT_NE(prompts[0].find("ALLOWED_CATEGORIES:\n"), std::string::npos);
  EXPECT_NE(prompts[0].find("\nAB_BA \u2014 Abstract > Backgrounds\n"), std::string::npos);
  EXPECT_NE(prompts[0].find(R"(ASSET_DATA_JSON:
{"title":"Blue sky","description":"Clouds over a field","keywords":["sky","cloud"]})"),
            std::string::npos);
  EXPECT_EQ(count_of(prompts[0], kRetrySentence), 0u);
  EXPECT_EQ(count_of(prompts[1], "\n\n" + kRetrySentence), 1u);
  // The text-only request looked no asset up: the missing asset did not matter.
}

TEST_F(ClassificationCommands, CategoriesGiveUpAfterTheLastAttemptWithOneRetrySentenceEach) {
  // Each answer breaks a rule: an empty list, a code in the wrong letter case, and needsReview
  // given as a string instead of a boolean.
  answer_locally({R"({"categories":[],"needsReview":false,"reason":"x"})",
                  R"({"categories":["ab_ba"],"needsReview":false,"reason":"x"})",
                  R"({"categories":["MI"],"needsReview":"false","reason":"x"})"});
  EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 3), taxonomy()))),
            "categoryAi.invalidResponse");
  // The third prompt holds the sentence once, not twice, so a retry adds it to the original prompt
  // and not to the previous retry.
  const auto prompts = local_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(count_of(prompts[1], kRetrySentence), 1u);
  EXPECT_EQ(count_of(prompts[2], kRetrySentence), 1u);
}

// The categories sent must match the built-in list in wording and in order. One altered label is
// enough to be refused, and so are two swapped rows whose contents are intact.
TEST_F(ClassificationCommands, CategoriesRefuseAnotherTaxonomyBeforeAnyRequest) {
  json::Value recased = taxonomy();
  auto& first = recased.as_array()[0].as_object();
  first.insert("label", json::Value("abstract > Backgrounds"));
  json::Value reordered = taxonomy();
  std::swap(reordered.as_array()[0], reordered.as_array()[1]);
  for (json::Value* categories : {&recased, &reordered})
    EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 1), *categories))),
              "categoryAi.invalidTaxonomy");
  // An empty list is a malformed request, with an error of its own, not a differing taxonomy.
  EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 1), json::Array{}))),
            "categoryAi.invalidRequest");
  EXPECT_EQ(local_.requests().size(), 0u);
}

// The model answers for the video first although the image was asked for first. Results follow the
// answer's rows, so each must be matched by its assetId and not by its place in the request.
TEST_F(ClassificationCommands, PeopleOverTheApiAnswerInRowOrderWithFrameTimesAndNoSheetLeft) {
  add_image_and_video();
  answer_gemini(reversed_rows);
  json::Value result = ok_value(run("classify_asset_people", people_request(api_settings(3), {"img", "vid"})));
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.as_array().size(), 2u);
  const json::Value& video = result.as_array()[0];
  const json::Value& image = result.as_array()[1];
  EXPECT_EQ(video.find("assetId")->as_string(), "vid");
  // Frame 3 is the third entry of the manifest's frameSeconds, [0.0,1.9,3.8,5.7,7.6,9.5], so the
  // evidence lies at 3.8 seconds.
  EXPECT_EQ(json::write_compact(*video.find("evidenceSeconds")), "3.8");
  EXPECT_EQ(image.find("assetId")->as_string(), "img");
  EXPECT_TRUE(image.find("evidenceSeconds")->is_null());
  for (const json::Value* row : {&video, &image}) {
    // The revision is 64 lowercase hex digits. Just its form is checked, since its value depends
    // on the files made for this run.
    const std::string revision = row->find("sourceRevision")->as_string();
    EXPECT_EQ(revision.size(), 64u);
    EXPECT_TRUE(std::all_of(revision.begin(), revision.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  }

  const auto prompts = gemini_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  // The last occurrence is taken, as the manifest closes the prompt. The marker is 17 characters
  // long with its newline, so lead + 17 is where the JSON begins.
  const size_t lead = prompts[0].rfind("\nMEDIA_MANIFEST: ");
  ASSERT_NE(lead, std::string::npos);
  auto manifest = json::parse_json_value(prompts[0].substr(lead + 17));
  ASSERT_TRUE(manifest.ok()) << prompts[0].substr(lead);
  ASSERT_EQ(manifest->as_array().size(), 2u);
  // Compact, as the model gets it.
  EXPECT_TRUE(prompts[0].ends_with("\nMEDIA_MANIFEST: " + json::write_compact(*manifest)));
  EXPECT_EQ(manifest->as_array()[0].find("kind")->as_string(), "image");
  EXPECT_TRUE(manifest->as_array()[0].find("frameSeconds")->is_null());
  // Compared as text because parsing would hide how the numbers are written: 0.0 must keep its
  // decimal. The closing "}]" also shows that the video is the last entry.
  EXPECT_NE(prompts[0].find(R"("kind":"video contact sheet","frameSeconds":[0.0,1.9,3.8,5.7,7.6,9.5]}])"),
            std::string::npos);
  // Each medium is prepared in request order before anything is sent, and of these stages
  // validating alone carries an attempt number.
  EXPECT_EQ(stages(), (std::vector<std::string>{"preparingImage:img", "prepared:img", "preparingVideo:vid",
                                                "prepared:vid", "waiting", "sending", "validating#1"}));
  EXPECT_EQ(sheets_in_store(), 0u);

  // The front end later checks the file is still the one classified.
  const std::string revision = video.find("sourceRevision")->as_string();
  const json::Value sources =
      json::Object{{"sources", json::Array{json::Object{{"assetId", json::Value("vid")},
                                                        {"sourceRevision", json::Value(revision)}}}}};
  EXPECT_EQ(ok_value(call("verify_people_ai_sources", json::write_compact(sources))), json::Value());
  // The two entries are the access and the modification time. The contents stay the same, so the
  // stale error shows that the revision also depends on the file's times.
  const timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, video_.c_str(), later, 0), 0);
  EXPECT_EQ(error_of(call("verify_people_ai_sources", json::write_compact(sources))), "peopleAi.stale");
}

// The first answer holds valid rows but wraps them in a code fence, and that alone gets it
// rejected. The same rows without the fence are then accepted.
TEST_F(ClassificationCommands, PeopleRetryARejectedAnswerWithTheRetrySentenceAndGiveUpAfterTheLast) {
  add_image_and_video();
  const json::Value settings = api_settings(3);
  answer_gemini([](const std::vector<std::string>& ids) { return "```json\n" + reversed_rows(ids) + "\n```"; });
  answer_gemini(reversed_rows);
  ASSERT_EQ(ok_value(run("classify_asset_people", people_request(settings, {"img", "vid"}))).as_array().size(), 2u);
  const auto prompts = gemini_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  const std::string retry =
      "\nThe last answer failed validation. Return every identity exactly once with the required fields and types.";
  EXPECT_FALSE(prompts[0].ends_with(retry));
  EXPECT_TRUE(prompts[1].ends_with(retry));
  const auto seen = stages();
  // Makes sure there are seven entries before the iterator steps back by seven. The tail is
  // compared because the preparing events come before it.
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 7, seen.end()),
            (std::vector<std::string>{"waiting", "sending", "validating#1", "retrying#2", "waiting", "sending",
                                      "validating#2"}));

  // One empty answer for each of the three attempts the settings allow.
  for (int i = 0; i < 3; ++i) answer_gemini([](const std::vector<std::string>&) { return std::string("{\"rows\":[]}"); });
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, {"img", "vid"}))),
            "peopleAi.invalidResponse");
  // The fake keeps the requests of both runs: two from the first and three from this one.
  EXPECT_EQ(gemini_prompts().size(), 5u);
  EXPECT_EQ(sheets_in_store(), 0u);

  // None of the eleven ids exists, yet the error is invalidRequest and not assetMissing, so the
  // number of ids is checked before the assets are looked up.
  json::Array eleven;
  for (int i = 0; i < 11; ++i) eleven.emplace_back(json::Value("a" + std::to_string(i)));
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, eleven))), "peopleAi.invalidRequest");
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, {"img", "missing"}))),
            "peopleAi.assetMissing");
}

// The settings allow five attempts in general and two locally. Exactly two requests arrive, so the
// local limit wins on this route.
TEST_F(ClassificationCommands, PeopleOverALocalServerSendEachImageUnderItsIdentityAndTakeTheLocalAttempts) {
  add_image_and_video();
  json::Value settings = local_settings("people", 5);
  settings.as_object().insert("localMaxAttempts", json::Value(2));
  answer_locally(std::vector<std::string>{R"({"rows":[]})", "{}"});
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, {"img", "vid"}, "local"))),
            "peopleAi.invalidResponse");
  const auto requests = local_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // One user message: a rejected answer is never sent back.
    EXPECT_EQ(json::parse_json_value(r.body)->find("messages")->as_array().size(), 1u);
    // Five parts for two media: identity, image, identity, image, then the prompt. The identities
    // are therefore at 0 and 2, each followed directly by its picture.
    const json::Array parts = local_parts(r.body);
    ASSERT_EQ(parts.size(), 5u);
    for (size_t i : {0u, 2u}) {
      EXPECT_TRUE(parts[i].find("text")->as_string().starts_with("Media identity: QL-PEOPLE-"));
      EXPECT_TRUE(parts[i + 1].find("image_url")->find("url")->as_string().starts_with("data:image/jpeg;base64,"));
    }
  }
  const auto seen = stages();
  // The first four events are preparing and prepared for the image and the video, so the first
  // event of the local route itself is at index 4.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[4], "connecting");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "retrying#2"), seen.end());
  EXPECT_EQ(seen.back(), "validating#2");
  EXPECT_EQ(sheets_in_store(), 0u);

  answer_locally(reversed_rows);
  json::Value result = ok_value(run("classify_asset_people", people_request(settings, {"img", "vid"}, "local")));
  ASSERT_EQ(result.as_array().size(), 2u);
  EXPECT_EQ(result.as_array()[0].find("assetId")->as_string(), "vid");
  EXPECT_EQ(result.as_array()[1].find("assetId")->as_string(), "img");
}

// With a single attempt allowed, the 503 is still followed by a second request. A provider failure
// is retried below the level of answer attempts and uses none up, so the last stage is
// validating#1.
TEST_F(ClassificationCommands, PeopleRelayTheGeminiRetryWarning) {
  add_image_and_video();
  // The retry pause passes at once.
  services().clock().set_sleep([](std::stop_token token, std::chrono::milliseconds) { return !token.stop_requested(); });
  answer_gemini([](const std::vector<std::string>&) { return std::string("HTTP 503 overloaded"); });
  answer_gemini(reversed_rows);
  ASSERT_EQ(ok_value(run("classify_asset_people", people_request(api_settings(1), {"img", "vid"}))).as_array().size(),
            2u);
  const auto warnings = details_of("providerWarning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Gemini API: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("; retrying.")) << warnings[0];
  EXPECT_EQ(stages().back(), "validating#1");
}

// The revision is taken before the sheet is made and compared afterwards, so a file that changes
// in between must not be classified.
TEST_F(ClassificationCommands, PeopleRefuseAFileChangedWhileItsSheetWasMadeAndMediaOfOtherTypes) {
  add_image_and_video();
  // ffmpeg that touches the video on every run: the second revision differs.
  const fs::path ffmpeg = media::test::write_script(
      dir_ / "fake" / "ffmpeg", "touch '" + video_.string() + "'\nexec '" +
                                    media::test::tool_path("ffmpeg").string() + "' \"$@\"");
  // Just the ffmpeg path is replaced. Other names still come from the real environment, so the
  // remaining tools are found as usual.
  services().tools().get_env = [ffmpeg](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLET_FFMPEG_PATH") return ffmpeg.string();
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const json::Value settings = api_settings(1);
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, {"img", "vid"}))), "peopleAi.stale");
  EXPECT_EQ(sheets_in_store(), 0u);
  // The change is noticed before any generation request, so no answer had to be queued.
  EXPECT_TRUE(gemini_prompts().empty());

  // Type 3 is a vector file. One such asset refuses the whole request, even though the image
  // beside it could be classified.
  const fs::path vector = dir_ / "media" / "art.eps";
  media::test::write_file(vector, "%!PS");
  add_asset("vec", {.path = vector.string(), .type = 3});
  EXPECT_EQ(error_of(run("classify_asset_people", people_request(settings, {"img", "vec"}))),
            "peopleAi.mediaUnsupported");
}

TEST_F(ClassificationCommands, CategoriesWithAnImageOverTheApiUploadTheProxy) {
  add_image_and_video();
  json::Value request = category_request(api_settings(2), taxonomy());
  // A reference into the request, so the inserts below change the very object that is sent.
  auto& members = request.as_object().find("request")->as_object();
  members.insert("includeImage", json::Value(true));
  members.insert("assetId", json::Value("img"));
  members.insert("transport", json::Value("api"));
  // The code is valid but needsReview and reason are missing, so the answer is rejected and the
  // second one is used.
  answer_gemini([](const std::vector<std::string>&) { return std::string(R"({"categories":["AB_BA"]})"); });
  answer_gemini([](const std::vector<std::string>&) {
    return std::string(R"({"categories":["TE_CO"],"needsReview":true,"reason":"screen"})");
  });
  json::Value result = ok_value(run("classify_asset_categories", request));
  EXPECT_EQ(json::write_compact(result), R"({"categories":["TE_CO"],"needsReview":true,"reason":"screen"})");
  // Two uploads for two attempts: the image is uploaded again for the retry, not shared between
  // them.
  EXPECT_EQ(gemini_.requests(test::GeminiRoute::upload_bytes).size(), 2u);
  const auto prompts = gemini_prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[0].find("INPUT_MODE: media. Use the attached image/video and the supplied metadata."),
            std::string::npos);
}

// The request first keeps its default id, which is in no catalog row, and then names an asset of
// type 0, which exists but is neither image nor video. Each has its own error, and both come
// before any request to the server.
TEST_F(ClassificationCommands, CategoriesWithAnImageNeedAnAssetOfAKnownType) {
  fs::create_directories(dir_ / "media");
  media::test::write_file(dir_ / "media" / "odd.bin", "x");
  add_asset("odd", {.path = (dir_ / "media" / "odd.bin").string(), .type = 0});
  json::Value request = category_request(local_settings("categories", 1), taxonomy());
  auto& members = request.as_object().find("request")->as_object();
  members.insert("includeImage", json::Value(true));
  EXPECT_EQ(error_of(run("classify_asset_categories", request)), "categoryAi.assetMissing");
  members.insert("assetId", json::Value("odd"));
  EXPECT_EQ(error_of(run("classify_asset_categories", request)), "categoryAi.imageUnsupported");
  EXPECT_EQ(local_.requests().size(), 0u);
}

TEST_F(ClassificationCommands, PrefetchCountsImagesAndVideosAfterPruningDayOldSheets) {
  add_image_and_video();
  fs::create_directories(dir_ / "media");
  const fs::path vector = dir_ / "media" / "art.eps";
  media::test::write_file(vector, "%!PS");
  add_asset("vec", {.path = vector.string(), .type = 3});
  fs::create_directories(sheet_store());
  const fs::path old = sheet_store() / "old-1000.jpg";
  media::test::write_file(old, "x");
  // The clock is pinned so that the age of the old sheet is exact: 86401 seconds, one more than
  // the 86400 of a day.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  services().clock().set([now] { return now; });
  const timespec then[2] = {{1800000000 - 86401, 0}, {1800000000 - 86401, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), then, 0), 0);

  // Three assets are named but the vector file is not counted, and unlike in a classification it
  // does not make the call fail.
  EXPECT_EQ(ok_value(call("prefetch_people_ai_media", R"({"assetIds":["img","vid","vec"]})")), json::Value(2));
  EXPECT_FALSE(fs::exists(old));
  // The old sheet is gone, so this one is new. Two media leave a single sheet because the video
  // alone needs a contact sheet.
  EXPECT_EQ(sheets_in_store(), 1u);

  // Fifty-one ids are refused as a request, whether or not they exist; this limit is separate from
  // the one on classification, which already refuses eleven.
  json::Array many;
  for (int i = 0; i < 51; ++i) many.emplace_back(json::Value("a" + std::to_string(i)));
  EXPECT_EQ(error_of(call("prefetch_people_ai_media", json::write_compact(json::Object{{"assetIds", many}}))),
            "peopleAi.invalidRequest");
  // An empty list is an error as well, so a caller that lost its sources is not told that they are
  // unchanged.
  EXPECT_EQ(error_of(call("verify_people_ai_sources", R"({"sources":[]})")), "peopleAi.invalidRequest");
}

}  // namespace
}  // namespace quillet::db
