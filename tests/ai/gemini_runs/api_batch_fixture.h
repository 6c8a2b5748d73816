#pragma once
// A Gemini run's batches over the fake Gemini service: a real catalog job whose
// items have real proxy files, keys in the vault answered each by its own script,
// the service context's clock whose pauses pass at once, and the run events as
// they were emitted. Without a script a key answers with a valid row for every
// identity token the request names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "ai/gemini_runs/run_driver.h"
#include "db/repository/automation_jobs/job_store.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "services/event_recorder.h"

namespace quillet::test {

struct RunEvent {
  std::string level;
  std::string type;
  std::string message;
  std::string details;  // compact JSON, "null" when none
};

class GeminiBatchFixture : public KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    services_->shared<ai::gemini_api::GeminiEndpoint>() = endpoint_;
    db_ = db::testing::open_db(dir_ / "data" / "quillet.db");
    ASSERT_TRUE(db_.set_busy_timeout(5000).ok());
    recorder_.listen(services_->events(), {"gemini-run-event"});
    gemini_.set_uploaded_mime_type({});
    gemini_.on(GeminiRoute::generate, [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(echo_rows(req.body), "application/json");
    });
    gemini_.before(GeminiRoute::generate, [this](const httplib::Request&) {
      if (on_generate_) on_generate_();
    });
  }
  void TearDown() override {
    db_.close();
    KeyPoolFixture::TearDown();
  }

  // A job with one item per name ("*.mp4" a video), each with a proxy file.
  void make_job(const std::vector<std::string>& names) {
    job_.id = "job-1";
    job_.kind = "metadata";
    job_.connector_id = "gemini-api";
    job_.state = "running";
    job_.batch_size = 10;
    job_.created_at_utc = job_.updated_at_utc = "2026-01-01T00:00:00.000Z";
    std::filesystem::create_directories(dir_ / "proxies");
    for (const std::string& name : names) {
      const bool video = name.ends_with(".mp4");
      db::testing::add_asset(db_, name, db::testing::AssetRow{"/media/" + name, std::nullopt, video ? 2 : 1});
      AutomationJobItem item;
      item.id = "item-" + name;
      item.job_id = job_.id;
      item.asset_id = name;
      item.file_name = name;
      item.asset_type = video ? models::AssetType::Video : models::AssetType::Image;
      item.state = "ready";
      item.identity_token = "QL-AI-" + name;
      const std::filesystem::path proxy = dir_ / "proxies" / (video ? name : name.substr(0, name.rfind('.')) + ".jpg");
      std::ofstream(proxy, std::ios::binary) << "proxy bytes of " << name;
      item.proxy_path = proxy.string();
      job_.items.push_back(item);
    }
    ASSERT_TRUE(db::insert_automation_job(services_->catalog(), job_, std::nullopt).ok());
  }

  ai::gemini_runs::GeminiBatch batch(std::uint64_t index, const std::vector<std::size_t>& items,
                                     AiTransport transport = AiTransport::api) {
    ai::gemini_runs::GeminiBatch b(cancel_.get_token());
    b.job_id = job_.id;
    b.batch_index = index;
    for (std::size_t i : items) b.items.push_back(job_.items[i]);
    b.photo_prompt = "PHOTO RULES";
    b.video_prompt = "VIDEO RULES";
    b.settings = default_gemini_automation_settings();
    b.transport = transport;
    b.tracker = std::make_shared<ai::gemini_runs::StageTracker>();
    return b;
  }

  // "state|error" of every item of the job, in item order.
  std::vector<std::string> item_states() {
    auto job = db::require_automation_job(services_->catalog(), job_.id);
    EXPECT_TRUE(job.ok());
    std::vector<std::string> out;
    if (job.ok())
      for (const auto& item : job->items) out.push_back(item.state + "|" + item.error.value_or("-"));
    return out;
  }
  std::vector<RunEvent> events() {
    std::vector<RunEvent> out;
    for (const json::Value& event : recorder_.values()) {
      auto text = [&](const char* member) {
        const json::Value* v = event.find(member);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      const json::Value* details = event.find("details");
      out.push_back({text("level"), text("type"), text("message"),
                     details ? json::write_compact(*details) : std::string("null")});
    }
    return out;
  }
  // "type: message" of the events of these types, in order.
  std::vector<std::string> events_of(std::initializer_list<std::string_view> types) {
    std::vector<std::string> out;
    for (const RunEvent& e : events())
      for (std::string_view t : types)
        if (e.type == t) out.push_back(e.type + ": " + e.message);
    return out;
  }
  // Names of the uploaded files and of the deleted ones, in order.
  std::vector<std::string> uploaded_files() { return gemini_.uploaded_names(); }
  std::vector<std::string> deleted_files() {
    std::vector<std::string> out;
    const std::string_view prefix = "/v1beta/";
    for (auto& r : gemini_.requests(GeminiRoute::delete_file)) out.push_back(r.path.substr(prefix.size()));
    return out;
  }

  // The next generation replies of a key; a reply without a body gets an error
  // body, so a scripted 200 is no answer. When none is left the key answers with
  // valid rows.
  void script(const std::string& id, std::vector<ScriptedReply> replies) {
    for (auto& r : replies)
      if (r.body.empty()) r.body = R"({"error":{"message":"scripted"}})";
    KeyPoolFixture::script(id, std::move(replies));
  }

  // Valid rows for every identity token the generation request names.
  static std::string echo_rows(const std::string& request_body) {
    json::Value body = parse_json(request_body);
    json::Array rows;
    const std::string prefix = "Quillet identity token for the next file: ";
    for (const json::Value& part : body.find("contents")->as_array()[0].find("parts")->as_array()) {
      const json::Value* text = part.find("text");
      if (!text || !text->as_string().starts_with(prefix)) continue;
      const std::string token = text->as_string().substr(prefix.size());
      rows.push_back(json::Object{{"filename", json::Value(token)},
                                  {"title", json::Value("Title " + token)},
                                  {"description", json::Value("About " + token)},
                                  {"keywords", json::Array{json::Value("sea")}}});
    }
    return answer_body(json::write_compact(json::Object{{"rows", json::Value(std::move(rows))}}));
  }

  AutomationJob job_;
  db::Connection db_;
  std::stop_source cancel_;
  EventRecorder recorder_;
  std::function<void()> on_generate_;  // before a generation request is answered

};

}  // namespace quillet::test
