#pragma once
// The real program over its standard streams, on a profile of its own, its Gemini
// API calls routed to the fake service (fake_gemini.h), which keeps every upload
// and generation request and answers each generation with valid metadata rows for
// the identity tokens it names (held while the test holds `answers_`).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gemini_api/fake_gemini.h"
#include "db/db_test_support.h"
#include "lib/base64.h"
#include "lib/json/write.h"
#include "profile/data_root.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/reply_json.h"
#include "support/temp_dir.h"

namespace quillet::test {

class GeminiBridge : public ::testing::Test {
 protected:
  GeminiBridge() : gemini_(dir_.path()) {
    answers_.release();
    gemini_.on(GeminiRoute::generate, [answers = answers_](const httplib::Request& req, httplib::Response& res) {
      answers.pass();
      res.set_content(FakeGeminiService::generation_answer(metadata_rows(req.body)), "application/json");
    });
  }
  // The answers held go before the program and the servers that hold them.
  ~GeminiBridge() override {
    q_.reset();
    answers_.release();
  }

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
    for (const auto& [name, value] : extra_env_) env[name] = value;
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

  // Adds an API key; the ids of the keys, in key_ids_.
  void add_key() {
    const std::string added =
        call("add_gemini_api_key", R"({"input":{"label":"Work","apiKey":"AIzaBridgeTestKey00000000000000000000000"}})");
    ASSERT_EQ(testing::member_of(added, {"err"}), "<absent>") << added;
    const json::Value keys = testing::ok_value(added);
    key_ids_.clear();
    for (const json::Value& key : keys.as_array()) key_ids_.push_back(key.find("id")->as_string());
  }
  void add_asset(const std::string& id, const std::filesystem::path& file, int type) {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    db::testing::add_asset(
        c, id, {.path = file.string(), .type = type, .size = static_cast<std::int64_t>(std::filesystem::file_size(file))});
  }

  // A Gemini API run of the one asset, to its end.
  void run_over_api(const std::string& asset_id) {
    const int before = run_events("finished");
    const std::string started =
        call("start_gemini_run", fmt::format(R"({{"request":{{"assetIds":["{}"],"transport":"api"}}}})", asset_id));
    ASSERT_NE(testing::member_of(started, {"ok", "job", "id"}), "<absent>") << started;
    ASSERT_TRUE(wait_for_runs(before + 1)) << "the run did not end";
  }

  // How many Gemini run events of `type` ("finished", "cache_hit"...) have come.
  int run_events(const std::string& type) const {
    const auto found = run_events_.find(type);
    return found == run_events_.end() ? 0 : found->second;
  }
  // Reads on until `done` (at most a minute); false when a run finishes first.
  bool read_until(const std::function<bool()>& done) {
    const int finished = run_events("finished");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (run_events("finished") > finished || std::chrono::steady_clock::now() >= deadline) return false;
      if (const std::optional<std::string> line = q_->line(std::chrono::milliseconds(20))) note(*line);
    }
    return true;
  }
  // Reads on until `runs` runs have finished since the program started.
  bool wait_for_runs(int runs) {
    while (run_events("finished") < runs) {
      const std::optional<std::string> line = q_->line(std::chrono::seconds(120));
      if (!line) return false;
      note(*line);
    }
    return true;
  }

  // Fails `event` (INSERT, UPDATE) on `table` where `when` holds, as a full disk
  // does, until allowed again. Placed while the program runs: its start refuses a
  // catalog whose schema holds what it does not know.
  void refuse(const std::string& name, std::string_view event, std::string_view table, std::string_view when = "1") {
    db::Connection c = catalog();
    db::testing::exec_ok(c, fmt::format("CREATE TRIGGER {} BEFORE {} ON {} WHEN {} "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                        name, event, table, when));
  }
  void allow(const std::string& name) {
    db::Connection c = catalog();
    db::testing::exec_ok(c, "DROP TRIGGER " + name);
  }
  // The test's own look at the profile's catalog, waiting for the program's writes.
  db::Connection catalog() {
    db::Connection c = db::testing::open_db(ProfileLayout(profile_).catalog_path());
    EXPECT_TRUE(c.set_busy_timeout(10000).ok());
    return c;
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

  // {"rows": [...]}: a valid row ("Title <token>") for every identity token the
  // request names, each once, in order.
  static std::string metadata_rows(const std::string& request_body) {
    static const std::regex token_pattern("QL-AI-[0-9a-f]{32}");
    json::Array rows;
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(request_body.begin(), request_body.end(), token_pattern);
         it != std::sregex_iterator(); ++it) {
      const std::string token = it->str();
      if (!seen.insert(token).second) continue;
      rows.push_back(json::Object{{"filename", json::Value(token)},
                                  {"title", json::Value("Title " + token)},
                                  {"description", json::Value("About " + token)},
                                  {"keywords", json::Array{json::Value("sea")}}});
    }
    return json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}});
  }

  TempDir dir_;
  std::filesystem::path profile_ = dir_.path() / "profile";
  std::filesystem::path media_ = dir_.path() / "media";
  std::map<std::string, std::string> extra_env_;  // of the next start
  std::vector<std::string> key_ids_;
  HeldRequests answers_;  // every generation waits here while it holds
  std::optional<testing::Child> q_;

 private:
  void note(const std::string& line) {
    if (testing::member_of(line, {"event"}) == "gemini-run-event") ++run_events_[testing::member_of(line, {"payload", "type"})];
  }

  int id_ = 0;
  std::map<std::string, int> run_events_;
  // Last, so it goes first: its end waits for the answers still being served.
  FakeGeminiService gemini_;
};

}  // namespace quillet::test
