#pragma once
// The real program over its standard streams, on a profile of its own, its Gemini
// API calls routed to the fake service (fake_gemini.h), which keeps every upload
// and generation request and answers each generation with valid metadata rows for
// the identity tokens it names.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/gemini_api/fake_gemini.h"
#include "db/db_test_support.h"
#include "lib/base64.h"
#include "lib/json/write.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"

namespace quillet::test {

class GeminiBridge : public ::testing::Test {
 protected:
  GeminiBridge() : gemini_(dir_.path()) {
    gemini_.on(GeminiRoute::generate, [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(metadata_rows(req.body), "application/json");
    });
  }
  ~GeminiBridge() override { q_.reset(); }

  void SetUp() override {
#if !QUILLET_TEST_BUILD
    GTEST_SKIP() << "the fake service needs the test build's routing";
#endif
    // The first start makes the profile and its catalog.
    start();
    stop();
    std::filesystem::create_directories(media_);
  }

  void start() {
    std::map<std::string, std::string> env{{"QUILLET_DATA_DIR", profile_.string()},
                                           {"QUILLET_DISABLE_TELEMETRY", "1"},
                                           {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
#if QUILLET_TEST_BUILD
    env["QUILLET_TEST_GEMINI_CA_FILE"] = gemini_.endpoint().test_ca_file;
    env["QUILLET_TEST_GEMINI_PORT"] = std::to_string(gemini_.endpoint().test_port);
#endif
    q_.emplace(QUILLET_BINARY, std::vector<std::string>{}, env);
    ASSERT_TRUE(q_->started());
  }
  void stop() {
    q_->close_stdin();
    EXPECT_EQ(q_->wait(), 0);
    q_.reset();
  }

  // Sends one request and returns its reply, counting the Gemini runs that end meanwhile.
  std::string call(std::string_view cmd, const std::string& args = "{}") {
    const int id = ++id_;
    q_->send(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args));
    return q_->reply_to(id, [this](const std::string& line) { note(line); });
  }

  void add_key() {
    const std::string added =
        call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaBridgeTestKey00000000000000000000000"}})");
    ASSERT_EQ(testing::member_of(added, {"err"}), "<absent>") << added;
  }
  void add_asset(const std::string& id, const std::filesystem::path& file, int type) {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    db::testing::add_asset(
        c, id, {.path = file.string(), .type = type, .size = static_cast<std::int64_t>(std::filesystem::file_size(file))});
  }

  // A Gemini API run of the one asset, to its end.
  void run_over_api(const std::string& asset_id) {
    const int before = finished_;
    const std::string started =
        call("start_gemini_run", fmt::format(R"({{"request":{{"assetIds":["{}"],"transport":"api"}}}})", asset_id));
    ASSERT_NE(testing::member_of(started, {"ok", "job", "id"}), "<absent>") << started;
    while (finished_ == before) {
      const auto line = q_->line(std::chrono::seconds(120));
      ASSERT_TRUE(line) << "the run did not end";
      note(*line);
    }
  }

  // The bytes of every upload, in order.
  std::vector<std::string> uploads() const {
    std::vector<std::string> bodies;
    for (const RecordedRequest& r : gemini_.requests(GeminiRoute::upload_bytes)) bodies.push_back(r.body);
    return bodies;
  }

  // The bytes of every image sent inline with a generation request, in order.
  std::vector<std::string> inline_images() const {
    std::vector<std::string> images;
    for (const RecordedRequest& r : gemini_.requests(GeminiRoute::generate)) {
      const json::Value body = parse_json(r.body);
      const json::Value* contents = body.find("contents");
      if (!contents || !contents->is_array()) continue;
      for (const json::Value& content : contents->as_array())
        if (const json::Value* parts = content.find("parts"); parts && parts->is_array())
          for (const json::Value& part : parts->as_array())
            if (const json::Value* data = part.find("inlineData"); data && data->find("data"))
              images.push_back(base64_decode(data->find("data")->as_string()).value_or("<not base64>"));
    }
    return images;
  }

  TempDir dir_;
  std::filesystem::path profile_ = dir_.path() / "profile";
  std::filesystem::path media_ = dir_.path() / "media";
  std::optional<testing::Child> q_;

 private:
  void note(const std::string& line) {
    if (testing::member_of(line, {"event"}) == "gemini-run-event" &&
        testing::member_of(line, {"payload", "type"}) == "finished")
      ++finished_;
  }

  // Valid rows for every identity token the generation request names.
  static std::string metadata_rows(const std::string& request_body) {
    json::Value body = parse_json(request_body);
    json::Array rows;
    const std::string prefix = "Quillet identity token for the next file: ";
    const json::Value* contents = body.find("contents");
    if (contents && contents->is_array() && !contents->as_array().empty())
      if (const json::Value* parts = contents->as_array()[0].find("parts"); parts && parts->is_array())
        for (const json::Value& part : parts->as_array()) {
          const json::Value* text = part.find("text");
          if (!text || !text->is_string() || !text->as_string().starts_with(prefix)) continue;
          const std::string token = text->as_string().substr(prefix.size());
          rows.push_back(json::Object{{"filename", json::Value(token)},
                                      {"title", json::Value("Title " + token)},
                                      {"description", json::Value("About " + token)},
                                      {"keywords", json::Array{json::Value("sea")}}});
        }
    return FakeGeminiService::generation_answer(json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}}));
  }

  int id_ = 0;
  int finished_ = 0;
  // Last, so it goes first: its end waits for the answers still being served.
  FakeGeminiService gemini_;
};

}  // namespace quillet::test
