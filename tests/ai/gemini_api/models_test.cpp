/*
 * Checks how Gemini's model list is read, from one page to a stored key. parse_model_list_page
 * filters one reply into ids and an optional next token; list_gemini_models_paged follows those
 * tokens and merges the ids; check_gemini_key_models obtains the key first and then lists with it.
 * The ModelListing tests run against the fixture's server_, whose recorded requests show what was
 * sent and how often. An error on any page replaces the whole result.
 */
#include "ai/gemini_api/models.h"

#include <gtest/gtest.h>

#include "automation_secrets/secrets_store.h"
#include "ai/gemini_api/fake_gemini.h"
#include "lib/errors.h"
#include "lib/file_io.h"
#include "lib/never_stopped.h"
#include "platform/data_protection.h"
#include "platform/test_support.h"

namespace quillet::ai::gemini_api {
namespace {

using test::FakeGemini;
using test::parse_json;

// Both arguments are pasted in as raw JSON, so the caller supplies the quotes. That lets a test
// pass 42 as a name that is not a string.
std::string model(std::string_view name, std::string_view methods = R"(["generateContent"])") {
  return std::string(R"({"name":)") + std::string(name) + R"(,"supportedGenerationMethods":)" +
         std::string(methods) + "}";
}

TEST(ParseModelListPage, KeepsGenerateContentModelsWithCleanIds) {
  // Sits on the length limit: an id of 100 characters is kept, and the same id with one more is
  // dropped.
  const std::string hundred(100, 'a');
  // An entry needs the exact method name "generateContent"; a different case, an empty list or a
  // missing list drops it, while a stray number in the list does no harm. Repeated "models/"
  // prefixes are removed and blanks around the id trimmed, but a blank before the prefix loses the
  // entry. Inner blanks, slashes, non-ASCII letters and empty ids are refused. A name without the
  // prefix is accepted.
  const std::string page = std::string(R"({"models":[)") +
                           model(R"("models/gemini-2.5-pro")") + "," +
                           model(R"("models/models/gemini-x")") + "," +
                           model(R"("models/  spaced-id  ")") + "," +
                           model(R"(" models/lead-blank")") + "," +
                           model(R"("models/no-generate")", R"(["embedContent"])") + "," +
                           model(R"("models/empty-methods")", "[]") + "," +
                           R"({"name":"models/missing-methods"},)" +
                           model(R"("models/GenerateCase")", R"(["GenerateContent"])") + "," +
                           model(R"("models/mixed")", R"([1,"countTokens","generateContent"])") + "," +
                           model("\"models/" + hundred + "\"") + "," +
                           model("\"models/" + hundred + "b\"") + "," +
                           model(R"("models/has blank")") + "," +
                           model(R"("models/has/slash")") + "," +
                           model("\"models/caf\xC3\xA9\"") + "," +
                           model(R"("models/")") + "," +
                           model("42") + "," +
                           R"("not an object",)" +
                           model(R"("Upper.Case_1")") +
                           R"(],"nextPageToken":"  next  "})";
  ModelListPage parsed = parse_model_list_page(parse_json(page));
  // The ids stay in page order here; sorting happens once all pages are merged.
  EXPECT_EQ(parsed.ids, (std::vector<std::string>{"gemini-2.5-pro", "gemini-x", "spaced-id", "mixed", hundred,
                                                  "Upper.Case_1"}));
  EXPECT_EQ(parsed.next_page_token, "next");
}

TEST(ParseModelListPage, NextTokenRules) {
  struct Case {
    std::string page;
    std::optional<std::string> token;
  };
  // A blank, empty or non-string token means there is no further page. The limit of 4096 applies
  // after trimming: 4096 characters with a blank on either side pass, but 4097 are treated as no
  // token. A page of the wrong shape gives no ids instead of an error.
  const Case cases[] = {
      {R"({"models":[],"nextPageToken":"t"})", "t"},
      {R"({"nextPageToken":"   "})", std::nullopt},
      {R"({"nextPageToken":""})", std::nullopt},
      {R"({"nextPageToken":7})", std::nullopt},
      {"{\"nextPageToken\":\" " + std::string(4096, 'z') + " \"}", std::string(4096, 'z')},
      {"{\"nextPageToken\":\"" + std::string(4097, 'z') + "\"}", std::nullopt},
      {R"({"models":{"name":"x"}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    ModelListPage parsed = parse_model_list_page(parse_json(c.page));
    EXPECT_TRUE(parsed.ids.empty());
    EXPECT_EQ(parsed.next_page_token, c.token) << c.page.substr(0, 60);
  }
}

class ModelListing : public FakeGemini {};

TEST_F(ModelListing, FollowsPagesThenSortsAndDeduplicates) {
  // Serves three pages chosen by the decoded token. The middle one has no models but does have a
  // token, so a listing that stopped at an empty page would miss "beta".
  server_.on([](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.has_param("pageToken") ? req.get_param_value("pageToken") : "";
    std::string body;
    if (token.empty())
      body = R"({"models":[)" + model(R"("models/zeta")") + "," + model(R"("models/Alpha")") +
             R"(],"nextPageToken":"a b/c"})";
    else if (token == "a b/c")
      body = R"({"models":[],"nextPageToken":"last"})";
    else
      body = R"({"models":[)" + model(R"("models/zeta")") + "," + model(R"("models/beta")") + "]}";
    res.set_content(body, "application/json");
  });
  auto ids = list_gemini_models_paged(endpoint_, "key-1", never_stopped());
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  // "zeta" is on the first and the last page and comes out once.
  EXPECT_EQ(*ids, (std::vector<std::string>{"Alpha", "beta", "zeta"}));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1beta/models");
    EXPECT_EQ(r.header("x-goog-api-key"), "key-1");
  }
  EXPECT_EQ(seen[0].query, "pageSize=1000");
  // The token must be percent-encoded. A raw blank or slash would alter the query, and the handler
  // finds the middle page only if "a b/c" arrives intact.
  EXPECT_EQ(seen[1].query, "pageSize=1000&pageToken=a%20b%2Fc");
  EXPECT_EQ(seen[2].query, "pageSize=1000&pageToken=last");
}

TEST_F(ModelListing, AnEmptyReplyIsAnEmptyList) {
  // A reply with neither models nor a token ends the listing after one page and counts as success.
  server_.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto ids = list_gemini_models_paged(endpoint_, "k", never_stopped());
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

// The server offers another page each time, so only the page limit ends the loop.
TEST_F(ModelListing, GivesUpAfterTwentyPages) {
  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[)" + model(R"("models/m")") + R"(],"nextPageToken":"more"})", "application/json");
  });
  auto ids = list_gemini_models_paged(endpoint_, "k", never_stopped());
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().message, "Gemini returned too many model-list pages.");
  EXPECT_FALSE(ids.error().status.has_value());
  // The twentieth page still names a next one, and that is the error; no twenty-first request goes
  // out.
  EXPECT_EQ(server_.request_count(), 20u);
}

TEST_F(ModelListing, AFailingPageDropsEverything) {
  server_.on([this](const httplib::Request&, httplib::Response& res) {
    // The count read inside the handler selects the page that fails. Models from the pages before
    // it are not returned as a partial list.
    if (server_.request_count() == 3) {
      res.status = 429;
      res.set_header("Retry-After", "30");
      res.set_content(R"({"error":{"message":"Resource exhausted."}})", "application/json");
      return;
    }
    res.set_content(R"({"models":[)" + model(R"("models/m")") + R"(],"nextPageToken":"more"})", "application/json");
  });
  auto ids = list_gemini_models_paged(endpoint_, "k", never_stopped());
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().message, "Gemini API 429: Resource exhausted.");
  EXPECT_EQ(ids.error().status, 429);
  EXPECT_EQ(ids.error().retry_after_secs, 30u);
}

TEST_F(ModelListing, CheckingAStoredKeyReadsItFirst) {
  server_.on([](const httplib::Request& req, httplib::Response& res) {
    // Sends the received key back as a model id, so the listed id proves which key was read from
    // the store and put in the header.
    res.set_content(R"({"models":[)" + model("\"models/" + req.get_header_value("x-goog-api-key") + "\"") + "]}",
                    "application/json");
  });
  // Declared before the store that is built from them, so they are destroyed after it.
  automation_secrets::SecretLocks locks;
  RealFileIo io;
  // The key file in the test's own folder, not the user's configuration.
  const automation_secrets::SecretStore store{
      dir_ / "secrets", locks,
      platform::data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", (dir_ / "config").string()}})), io};
  ASSERT_TRUE(automation_secrets::store_gemini_api_key(store, "id-1", "secret-key-1").ok());
  auto check = check_gemini_key_models(endpoint_, store, "id-1", never_stopped());
  EXPECT_EQ(check.key_id, "id-1");
  ASSERT_TRUE(check.outcome.ok()) << check.outcome.error().message;
  EXPECT_EQ(*check.outcome, std::vector<std::string>{"secret-key-1"});

  // An id that was not stored fails while the key is being looked up, so the error has no HTTP
  // status.
  auto missing = check_gemini_key_models(endpoint_, store, "id-9", never_stopped());
  ASSERT_FALSE(missing.outcome.ok());
  EXPECT_EQ(missing.outcome.error().message, coded_error_code_only(err::automationApiKeyMissing));
  EXPECT_FALSE(missing.outcome.error().status.has_value());

  // A key the store cannot give: its coded error text, whole, and nothing sent.
  const std::string stored_error = "quillet:automationSecretRead|line one\nline two";
  // This overload takes a function that supplies the key instead of a store, which lets the test
  // fail the read with a chosen text. The two-line message must come through unshortened.
  auto unreadable = check_gemini_key_models(endpoint_, "id-2", [&](std::string_view) -> Result<std::string> {
    return fail(stored_error);
  }, never_stopped());
  EXPECT_EQ(unreadable.key_id, "id-2");
  ASSERT_FALSE(unreadable.outcome.ok());
  EXPECT_EQ(unreadable.outcome.error().message, stored_error);
  EXPECT_FALSE(unreadable.outcome.error().status.has_value());
  // Of the three checks, the one for "id-1" is the only one that reached the server.
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace quillet::ai::gemini_api
