// A local AI server probed from the settings screen: the model list and a model's
// reasoning values, over the bridge against fake Ollama and LM Studio servers.

#include <gtest/gtest.h>

#include <string>

#include "commands/command_test_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/write.h"
#include "support/fake_http.h"
#include "support/pipe_host.h"

namespace quillet {
namespace {

using LocalAiCommands = quillet::testing::CommandFixture<db::testing::RepositoryFixture>;

// The values are pasted into the JSON text without escaping, so a caller must pass strings free of
// quotes and backslashes. The base comes without a path, since "/v1" is appended here.
std::string settings_args(const std::string& base, const std::string& provider, const std::string& model) {
  return R"({"settings":{"provider":")" + provider + R"(","baseUrl":")" + base + R"(/v1","model":")" + model +
         R"(","parallelism":1,"reasoningEffort":"auto"}})";
}

// The handler holds the reply by reference, so assigning a new text to it changes what the server
// answers from the next request on.
TEST_F(LocalAiCommands, TheModelListIsSortedWithoutRepeats) {
  test::FakeHttpServer server;
  // Five entries leave two names: the second "b" is a repeat, one entry has no id and one has an
  // empty id.
  std::string reply = R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"object":"model"},{"id":""}]})";
  server.on([&reply](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });

  // The list can be asked for before a model is chosen, so an empty model name is accepted here.
  for (const char* model : {"m", ""})
    EXPECT_EQ(json::write_compact(ok_value(call_entry("list_local_ai_models", settings_args(server.base(), "lmstudio", model)))),
              R"(["a","b"])")
        << model;
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/v1/models");

  // A bare array is valid JSON, yet it lacks the "data" member the list is read from, so it counts
  // as an invalid response.
  reply = R"([{"id":"a"}])";
  EXPECT_EQ(error_of(call_entry("list_local_ai_models", settings_args(server.base(), "ollama", "m"))),
            "quillet:localAiResponseInvalid");

  // An address on the local network is refused as an endpoint, which is a different error from a
  // failed connection. The unchanged count shows that the fake server was not asked in its place.
  const std::size_t asked = server.requests().size();
  EXPECT_EQ(error_of(call_entry("list_local_ai_models", settings_args("http://192.168.1.10:1234", "ollama", "m"))),
            "quillet:localAiEndpointInvalid");
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(LocalAiCommands, AClosedPortIsAConnectionFailure) {
  int port = 0;
  {
    // The server lives just long enough to be given a port. Leaving the block destroys it, so the
    // number kept in the outer variable leads to a port it no longer serves.
    test::FakeHttpServer gone;
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  const std::string error =
      error_of(call_entry("list_local_ai_models", settings_args("http://127.0.0.1:" + std::to_string(port), "ollama", "")));
  // Just the code before the bar is fixed; the detail after it is left open and printed on
  // failure.
  EXPECT_TRUE(error.starts_with("quillet:localAiConnectionFailed|")) << error;
}

TEST_F(LocalAiCommands, ReasoningOptionsFromEitherServer) {
  test::FakeHttpServer server;
  std::string reply;
  server.on([&reply](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  struct Case {
    const char* provider;
    const char* model;
    std::string answer;
    std::string options;
  };
  // The first case finds the model by its loaded instance's id, although its key is "q". In the
  // second the key differs in case from the name asked for, so nothing matches and the options are
  // unknown. In the third true and false become "on" and "off", and "a b", which holds a space, is
  // dropped.
  for (const Case& c : std::vector<Case>{
           {"lmstudio", "qwen3:8b",
            R"({"models":[{"key":"q","loaded_instances":[{"id":"qwen3:8b"}],"capabilities":{"reasoning":)"
            R"({"allowed_options":["low","medium","high"],"default":"medium"}}}]})",
            R"({"options":["low","medium","high"],"default":"medium","known":true})"},
           {"lmstudio", "qwen3:8b",
            R"({"models":[{"key":"QWEN3:8B","capabilities":{"reasoning":{"allowed_options":["low"]}}}]})",
            R"({"options":[],"default":null,"known":false})"},
           {"ollama", "m", R"({"thinking":{"values":[true,false,"x-high_2","a b"]}})",
            R"({"options":["on","off","x-high_2"],"default":null,"known":true})"},
       }) {
    reply = c.answer;
    EXPECT_EQ(json::write_compact(
                  ok_value(call_entry("get_local_ai_reasoning_options", settings_args(server.base(), c.provider, c.model)))),
              c.options)
        << c.answer;
  }
  // This reads the last request, so the Ollama case has to stay at the end of the list above.
  EXPECT_EQ(server.requests().back().path, "/api/show");
  EXPECT_EQ(server.requests().back().body, R"({"model":"m"})");
  // Unlike the model list, the reasoning options belong to one model, so an empty name is invalid
  // settings.
  EXPECT_EQ(error_of(call_entry("get_local_ai_reasoning_options", settings_args(server.base(), "ollama", ""))),
            "quillet:localAiSettingsInvalid");
}

TEST(LocalAiCommandsBridge, ArgumentsAndNamesAsTheDispatcherReadsThem) {
  quillet::testing::PipeHost host;
  host.start();
  host.send(R"({"id":1,"cmd":"list_local_ai_models","args":{}})");
  EXPECT_EQ(host.next_line().value_or(""),
            R"({"id":1,"err":"invalid args `settings` for command `list_local_ai_models`: command list_local_ai_models )"
            R"(missing required key settings"})");
  // Command names are matched by case, and an unknown name is answered before its arguments
  // matter: the same empty arguments gave a missing key error above.
  host.send(R"({"id":2,"cmd":"List_local_ai_models","args":{}})");
  EXPECT_EQ(host.next_line().value_or(""), R"({"id":2,"err":"Command List_local_ai_models not found"})");
}

}  // namespace
}  // namespace quillet
