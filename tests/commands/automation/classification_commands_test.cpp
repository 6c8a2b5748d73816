// People and category classification over the bridge: the request as the front end
// sends it, a fake local AI server or a fake Gemini service answering, the result
// as JSON text, errors as their text.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ai/category_ai/category_prompt.h"
#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "support/fake_http.h"

namespace quillet::db {
namespace {

using namespace quillet::db::testing;

// One streamed chat answer of the OpenAI-compatible route.
std::string sse_answer(const std::string& text) {
  json::Value chunk = json::Object{
      {"choices", json::Array{json::Object{{"delta", json::Object{{"content", json::Value(text)}}},
                                           {"finish_reason", json::Value("stop")}}}}};
  return "data: " + json::write_compact(chunk) + "\n\ndata: [DONE]\n\n";
}

class ClassificationCommands : public quillet::testing::CommandFixture<RepositoryFixture> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    local_.on([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/chat/completions") {
        res.status = 404;
        return;
      }
      std::string text;
      {
        std::lock_guard lock(mu_);
        if (!local_answers_.empty()) {
          text = local_answers_.front();
          local_answers_.pop_front();
        }
      }
      res.set_content(sse_answer(text), "text/event-stream");
    });
  }

  // Any mode: the entry runs in this thread.
  shell::Reply run(std::string_view name, const json::Value& args) {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    return spec->run(*app_, args);
  }

  // The stored settings of a scope with the fake local server and these attempts.
  json::Value local_settings(std::string_view scope, uint64_t max_attempts) {
    json::Value settings = ok_value(call("get_ai_task_settings",
                                         json::write_compact(json::Object{{"scope", json::Value(std::string(scope))}})));
    auto& members = settings.as_object();
    members.insert("localAi", json::Object{{"provider", json::Value("ollama")},
                                           {"baseUrl", json::Value(local_.base() + "/v1")},
                                           {"model", json::Value("m")},
                                           {"parallelism", json::Value(1)},
                                           {"reasoningEffort", json::Value("auto")}});
    members.insert("maxAttempts", json::Value(max_attempts));
    members.insert("localMaxAttempts", json::Value());
    return settings;
  }

  void answer_locally(std::vector<std::string> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) local_answers_.push_back(std::move(a));
  }

  // The user text of every chat request, in order.
  std::vector<std::string> local_prompts() {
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
      for (const json::Value& part : content.as_array()) {
        const json::Value* text = part.find("text");
        joined += text ? text->as_string() : std::string("<image>");
      }
      prompts.push_back(joined);
    }
    return prompts;
  }

  static json::Value taxonomy() {
    return *json::parse_json_value(ai::category_ai::builtin_category_taxonomy_json());
  }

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

  test::FakeHttpServer local_;
  std::mutex mu_;
  std::deque<std::string> local_answers_;
};

const std::string kRetrySentence =
    "The previous answer failed validation. Return 1 to 3 distinct exact codes from ALLOWED_CATEGORIES. Choose the "
    "closest broader category if necessary; never return an empty array. Keep the required field types and return "
    "JSON only.";

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ClassificationCommands, CategoriesTextOnlyRetriesARejectedAnswerAndCutsTheReason) {
  answer_locally({R"({"categories":["NA_SK","NA_SK"],"needsReview":false,"reason":"sky"})",
                  R"({"categories":["NA_SK","AB_BA"],"needsReview":false,"reason":")" + std::string(350, 'r') +
                      R"("})"});
  json::Value result = ok_value(run("classify_asset_categories", category_request(local_settings("categories", 3), taxonomy())));
  EXPECT_EQ(json::write_compact(*result.find("categories")), R"(["NA_SK","AB_BA"])");
  EXPECT_FALSE(result.find("needsReview")->as_bool());
  EXPECT_EQ(result.find("reason")->as_string(), std::string(300, 'r'));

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
  answer_locally({R"({"categories":[],"needsReview":false,"reason":"x"})",
                  R"({"categories":["ab_ba"],"needsReview":false,"reason":"x"})",
                  R"({"categories":["MI"],"needsReview":"false","reason":"x"})"});
  EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 3), taxonomy()))),
            "categoryAi.invalidResponse");
  const auto prompts = local_prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(count_of(prompts[1], kRetrySentence), 1u);
  EXPECT_EQ(count_of(prompts[2], kRetrySentence), 1u);
}

TEST_F(ClassificationCommands, CategoriesRefuseAnotherTaxonomyBeforeAnyRequest) {
  json::Value recased = taxonomy();
  auto& first = recased.as_array()[0].as_object();
  first.insert("label", json::Value("abstract > Backgrounds"));
  json::Value reordered = taxonomy();
  std::swap(reordered.as_array()[0], reordered.as_array()[1]);
  for (json::Value* categories : {&recased, &reordered})
    EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 1), *categories))),
              "categoryAi.invalidTaxonomy");
  EXPECT_EQ(error_of(run("classify_asset_categories", category_request(local_settings("categories", 1), json::Array{}))),
            "categoryAi.invalidRequest");
  EXPECT_EQ(local_.requests().size(), 0u);
}

}  // namespace
}  // namespace quillet::db
