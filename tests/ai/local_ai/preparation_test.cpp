/*
 * Checks how a local AI conversation is prepared: the settings are normalised, the server is asked
 * which reasoning efforts the model offers, and only then is media turned into parts. A fake HTTP
 * server plays both Ollama and LM Studio, and its recorded requests show what was sent, or that
 * nothing was. The first fixture covers the reasoning check alone, while the second adds the
 * services that the media step needs and follows a whole preparation, including which error wins
 * when several apply.
 */
#include "ai/local_ai/preparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "lib/never_stopped.h"
#include "media/media_test_support.h"
#include "support/fake_http.h"
#include "support/wait.h"

namespace quillet::ai::local_ai {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;

const std::string kUnsupported = "quillet:localAiReasoningUnsupported";

// The address ends in /v1, yet the probes are expected at /api/show and /api/v1/models, so that
// ending must be taken off first. Parallelism is 4 so that its reduction to 1 during preparation
// can be seen.
LocalAiSettings settings_for(const std::string& base, const std::string& provider, const std::string& effort,
                             const std::string& model = "qwen3:8b") {
  LocalAiSettings s;
  s.provider = provider;
  s.base_url = base + "/v1";
  s.model = model;
  s.reasoning_effort = effort;
  s.parallelism = 4;
  return s;
}

class LocalAiReasoningCheck : public ::testing::Test {
 protected:
  // Every request gets `reply` with `status`.
  void answer(std::string reply, int status = 200) {
    // The reply is captured by value because the handler runs on the server's side after this
    // method has returned. Calling answer() again replaces the earlier reply.
    server_.on([reply, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(reply, "application/json");
    });
  }
  Status check(const std::string& provider, const std::string& effort, std::stop_token token = {}) {
    return check_local_ai_reasoning(settings_for(server_.base(), provider, effort), token);
  }

  FakeHttpServer server_;
};

TEST_F(LocalAiReasoningCheck, OllamaOffersTheValuesOfItsThinkingObject) {
  answer(R"({"thinking":{"values":["low","medium","high"],"default":"medium"},"details":{}})");
  EXPECT_TRUE(check("ollama", "high").ok());
  EXPECT_EQ(check("ollama", "max").error(), kUnsupported);
  // Efforts are matched with their case, so "HIGH" is not "high".
  EXPECT_EQ(check("ollama", "HIGH").error(), kUnsupported);

  const auto requests = server_.requests();
  // Three checks make three requests: the answer of one probe is not kept for the next.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/show");
  EXPECT_EQ(requests[0].body, R"({"model":"qwen3:8b"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  // Unlike the check, the probe itself asks the server even when the effort is "auto".
  auto options = local_ai_probe_reasoning(settings_for(server_.base(), "ollama", "auto"), never_stopped());
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_TRUE(options->known);
  EXPECT_EQ(options->options, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(options->default_, "medium");

  answer(R"({"details":{}})");
  EXPECT_EQ(check("ollama", "high").error(), kUnsupported);
}

TEST_F(LocalAiReasoningCheck, LmStudioEntryIsFoundByKeyOrLoadedInstance) {
  // The wanted model is "qwen3:8b". No key matches it, but the second entry has a loaded instance
  // with that id, so the options of that entry apply.
  answer(R"({"models":[
      {"key":"other","capabilities":{"reasoning":{"allowed_options":["low","high"]}}},
      {"key":"qwen3-8b-gguf","loaded_instances":[{"id":"x"},{"id":"qwen3:8b"}],
       "capabilities":{"reasoning":{"allowed_options":["off","on"],"default":"on"}}}]})");
  EXPECT_TRUE(check("lmstudio", "on").ok());
  EXPECT_EQ(check("lmstudio", "ON").error(), kUnsupported);
  EXPECT_EQ(check("lmstudio", "low").error(), kUnsupported);  // that was the other model's
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].path, "/api/v1/models");

  // Options given as booleans are read as names, true as "on" and false as "off".
  answer(R"({"models":[{"key":"qwen3:8b","capabilities":{"reasoning":{"allowed_options":[true,false]}}}]})");
  EXPECT_TRUE(check("lmstudio", "on").ok());
  EXPECT_TRUE(check("lmstudio", "off").ok());

  // An empty list, a model without reasoning data, no models, a value that is not an array and a
  // missing key all count as unsupported. Even "off" is refused then, since the model does not
  // list it.
  for (const char* reply : {R"({"models":[{"key":"qwen3:8b","capabilities":{"reasoning":{"allowed_options":[]}}}]})",
                            R"({"models":[{"key":"qwen3:8b","capabilities":{}}]})", R"({"models":[]})",
                            R"({"models":{}})", R"({})"}) {
    answer(reply);
    EXPECT_EQ(check("lmstudio", "off").error(), kUnsupported) << reply;
  }
}

TEST_F(LocalAiReasoningCheck, AutoSendsNothingAndProbeErrorsComeBackUnchanged) {
  // Nothing is expected to listen on port 1, so success here shows that "auto" passes without a
  // connection. The last line of this test uses the same address to provoke the connection error.
  EXPECT_TRUE(check_local_ai_reasoning(settings_for("http://127.0.0.1:1", "lmstudio", "auto"), {}).ok());
  EXPECT_TRUE(check("ollama", "auto").ok());
  EXPECT_EQ(server_.request_count(), 0u);

  answer(R"({"error":"model 'qwen3:8b' not found"})", 404);
  // The capital letter makes this an ordinary effort and not "auto", so the server is asked and
  // its 404 comes back with the message from the body.
  EXPECT_EQ(check("ollama", "Auto").error(),
            "quillet:localAiRequestFailed|HTTP 404 Not Found: model 'qwen3:8b' not found");
  EXPECT_EQ(server_.request_count(), 1u);

  answer("not json");
  EXPECT_TRUE(check("ollama", "high").error().starts_with("quillet:localAiResponseInvalid"));

  // The probe always needs a model, whatever the caller's own normalisation asked.
  EXPECT_EQ(check_local_ai_reasoning(settings_for(server_.base(), "ollama", "high", ""), {}).error(),
            "quillet:localAiSettingsInvalid");
  EXPECT_TRUE(check_local_ai_reasoning(settings_for("http://127.0.0.1:1", "ollama", "high"), {})
                  .error()
                  .starts_with("quillet:localAiConnectionFailed|"));
}

TEST_F(LocalAiReasoningCheck, CancellationEndsAProbeThatWaitsForASlowServer) {
  // Shared with the handler: its thread may still be waking after this body returns.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  server_.on([hold](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(hold->mu);
    // The reply is held back until the test releases it, or for 20 s at most, so a probe that
    // ignored its token would go past the time limit below.
    hold->cv.wait_for(lock, 20s, [&] { return hold->release; });
    res.set_content("{}", "application/json");
  });
  std::stop_source stop;
  bool asked = false;
  std::jthread canceller([&] {
    // Cancelled once the probe is at the server, so the stop cuts the wait for its reply.
    asked = quillet::test::wait_until([&] { return server_.request_count() > 0; });
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check("ollama", "high", stop.get_token()).error(), "quillet:automationPreparationCancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // well short of the server's 20 s hold, even on a loaded machine
  // `asked` is written by the other thread, so it may be read only after this join.
  canceller.join();
  EXPECT_TRUE(asked) << "the probe never reached the server";
  {
    // Changed under the mutex so that the handler cannot miss the wake-up between testing the flag
    // and going to sleep. Without the release it would sit out its full 20 s.
    std::lock_guard lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
}

class LocalAiPreparation : public db::testing::RepositoryFixture {
 protected:
  FakeHttpServer server_;
};

TEST_F(LocalAiPreparation, ConversationsStartWithNormalisedSettingsAndTheirMedia) {
  server_.on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"thinking":{"values":["low","high"]}})", "application/json");
  });
  LocalAiSettings raw = settings_for(server_.base(), "ollama", " high ", "  qwen3:8b ");
  // Together with the spaces around model and effort, the trailing slash gives each normalised
  // field something to remove. The effort passes only because it is trimmed before it is compared
  // with the server's values.
  raw.base_url += "/";

  auto plain = prepare_local_ai_settings(raw, {});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->settings.model, "qwen3:8b");
  EXPECT_EQ(plain->settings.reasoning_effort, "high");
  EXPECT_EQ(plain->settings.base_url, server_.base() + "/v1");
  EXPECT_EQ(plain->settings.parallelism, 1u);
  EXPECT_TRUE(plain->history.empty());
  EXPECT_TRUE(plain->media_parts.empty());
  EXPECT_FALSE(plain->progress);

  const std::filesystem::path photo = dir_ / "photo.jpg";
  media::test::write_file(photo, "\xff\xd8jpeg");
  // The raw settings are handed over again, not the normalised ones, so this call has to do the
  // whole preparation itself.
  auto with_photo = prepare_local_ai_request(services(), photo, raw, {});
  ASSERT_TRUE(with_photo.ok()) << with_photo.error();
  EXPECT_EQ(with_photo->media_parts.size(), 1u);

  media::test::write_file(dir_ / "photo.png", "png");
  EXPECT_EQ(prepare_local_ai_request(services(), dir_ / "photo.png", raw, {}).error(),
            "quillet:localAiMediaFailed");
  // The check comes first: an effort the model lacks stops before any media work.
  raw.reasoning_effort = "max";
  EXPECT_EQ(prepare_local_ai_request(services(), dir_ / "photo.png", raw, {}).error(),
            "quillet:localAiReasoningUnsupported");
  // The effort is still "max" here, so the settings code shows that the empty model is found
  // before the effort is checked.
  raw.model = "";
  EXPECT_EQ(prepare_local_ai_settings(raw, {}).error(), "quillet:localAiSettingsInvalid");
}

}  // namespace
}  // namespace quillet::ai::local_ai
