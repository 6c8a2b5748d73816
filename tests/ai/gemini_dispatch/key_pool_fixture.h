#pragma once
// A key pool for the dispatchers' tests: a real catalog with key rows, key texts
// in a real vault, the fake Gemini service answering each key's generation
// requests by its own script (and, past it, with an answer naming the key), and a
// clock whose pauses are recorded and pass at once (or, for a real-time test,
// really wait).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/db_test_support.h"
#include "ai/gemini_api/fake_gemini.h"
#include "ai/gemini_dispatch/key_pool.h"
#include "platform/data_protection.h"
#include "services/services.h"

namespace quillet::test {

// A 200 without a body is the usual answer naming the key.
using ScriptedReply = GeminiReply;

class KeyPoolFixture : public FakeGemini {
 protected:
  void SetUp() override {
    FakeGemini::SetUp();
    const auto catalog = dir_ / "data" / "quillet.db";
    std::filesystem::create_directories(catalog.parent_path());
    db::testing::make_catalog(catalog, 6);
    services_ = std::make_unique<Services>(ProfileLayout(dir_.path()));
    services_->clock().set([this] {
      std::lock_guard lock(mu_);
      return base_ + elapsed_;
    });
    services_->clock().set_sleep([this](std::stop_token token, std::chrono::milliseconds pause) {
      {
        std::lock_guard lock(mu_);
        pauses_.push_back(pause);
        elapsed_ += pause;
        if (on_pause_) on_pause_(pauses_.size());
      }
      return !token.stop_requested();
    });
    gemini_.set_uploaded_mime_type("video/mp4");
    gemini_.on(GeminiRoute::generate, [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(answer_body("answer from " + req.get_header_value("x-goog-api-key")), "application/json");
    });
  }
  void TearDown() override { services_.reset(); }

  ai::gemini_dispatch::GeminiKeyPool pool() {
    return ai::gemini_dispatch::GeminiKeyPool{services_->catalog(), store(), gates_, endpoint_, services_->clock(),
                                              services_->exit_token()};
  }
  automation_secrets::SecretStore store() {
    return automation_secrets::SecretStore{services_->profile().automation_secrets_dir(), locks_,
                                           platform::data_protection_key_path(services_->environment()),
                                           services_->file_io()};
  }

  // A key row (enabled, "unchecked") and, unless `with_text` is off, its text
  // "AIzaKey-<id>" in the vault.
  void add_key(const std::string& id, const std::string& label, bool with_text = true) {
    ASSERT_TRUE(db::insert_gemini_api_key(services_->catalog(), id, label).ok());
    if (with_text) {
      ASSERT_TRUE(automation_secrets::store_gemini_api_key(store(), id, key_text(id)).ok());
    }
  }
  static std::string key_text(const std::string& id) { return "AIzaKey-" + id; }

  GeminiApiKey row(const std::string& id) {
    auto rows = db::list_gemini_api_keys(services_->catalog());
    EXPECT_TRUE(rows.ok());
    for (auto& r : *rows)
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  // The next generation replies of a key; when none is left it answers normally.
  void script(const std::string& id, std::vector<ScriptedReply> replies) {
    for (auto& r : replies) gemini_.answer(GeminiRoute::generate, std::move(r), key_text(id));
  }

  std::vector<RecordedRequest> requests_of(const std::string& method, const std::string& path_prefix) {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  std::vector<std::string> generation_keys() {
    std::vector<std::string> keys;
    for (auto& r : gemini_.requests(GeminiRoute::generate)) keys.push_back(r.header("x-goog-api-key"));
    return keys;
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // An answer of `text` with 10 prompt and 2 answer tokens.
  static std::string answer_body(const std::string& text) { return FakeGeminiService::generation_answer(text); }

  std::chrono::system_clock::time_point base_ =
      std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(0);
  std::chrono::milliseconds elapsed_{0};
  std::function<void(size_t)> on_pause_;  // called with the pause count, under the lock
  std::unique_ptr<Services> services_;
  automation_secrets::SecretLocks locks_;
  ai::gemini_dispatch::GeminiKeyGates gates_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace quillet::test
