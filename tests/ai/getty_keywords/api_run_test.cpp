// A Getty keyword run over the Gemini API (the fake service): one upload per file,
// both questions in the file's chat, and the upload deleted once the file is done.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/gemini_dispatch/key_pool_fixture.h"
#include "ai/getty_keywords/getty_source_fixture.h"
#include "ai/getty_keywords/run_service.h"
#include "ai/getty_keywords/run_loop.h"
#include "ai/getty_keywords/run_store.h"
#include "db/db_test_support.h"
#include "support/wait.h"

namespace quillet::ai::getty_keywords {
namespace {

// Prepares a run against the fake service: one API key, the Getty source in place, and two photos
// that exist on disk, in the database and as the asset records handed to the run.
class GettyApiRun : public test::KeyPoolFixture {
 protected:
  void SetUp() override {
    KeyPoolFixture::SetUp();
    // Points the services at the fake endpoint before any run is created, so that its requests
    // arrive there.
    services_->shared<gemini_api::GeminiEndpoint>() = endpoint_;
    test::place_getty_source(*services_);
    db_ = db::testing::open_db(dir_ / "data" / "quillet.db");
    // Waits up to five seconds for a database lock held elsewhere instead of failing at once.
    ASSERT_TRUE(db_.set_busy_timeout(5000).ok());
    for (const char* name : {"p1.jpg", "p2.jpg"}) {
      const auto file = dir_ / "photos" / name;
      test::write_photo(file);
      db::testing::add_asset(db_, name, db::testing::AssetRow{file.string(), std::nullopt, 1});
      assets_.push_back(media::test::asset_record(name, file, models::AssetType::Image));
    }
    add_key("k1", "one");
  }
  void TearDown() override {
    // The database file lies in the base fixture's folder, so the connection is closed before the
    // base tears down.
    db_.close();
    KeyPoolFixture::TearDown();
  }
  bool running() {
    GettyKeywordRunSlot& slot = getty_run_slot(*services_);
    auto guard = slot.lock();
    // The slot's lock is held while asking. A lock that cannot be taken counts as not running, so
    // the waiting test moves on instead of using up its timeout.
    return guard && slot.running(*guard);
  }

  db::Connection db_;
  std::vector<models::Asset> assets_;
};

TEST_F(GettyApiRun, EachFilesUploadServesBothQuestionsAndIsDeletedOnce) {
  // Eight replies are ready, though two files with two questions each need only four, so a surplus
  // request would show in the token counts.
  std::vector<test::ScriptedReply> answers(8, test::ScriptedReply(200, answer_body(R"({"ids":[1]})")));
  script("k1", answers);
  GeminiAutomationSettings settings = default_gemini_automation_settings();
  settings.api_key_ids = std::vector<std::string>{"k1"};
  settings.browser_account_ids = std::vector<std::string>{};
  settings.parallelism = 2;
  auto created = create_getty_keyword_run(*services_, services_->part<runner::automation_runner::AutomationRunnerService>(),
                                          run_getty_keywords, assets_, "api", settings);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(test::wait_until([&] { return !running(); }, std::chrono::seconds(60)));
  const GettyKeywordRun run = *get_getty_keyword_run(*services_);

  EXPECT_EQ(run.state, "completed") << (run.error ? *run.error : std::string());
  for (const GettyKeywordRunItem& item : run.items)
    EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Sky", "Blue", "Sunlight", "Cloud"})) << item.file_name;
  // Two files, two questions each: 10 input and 2 output tokens an answer.
  EXPECT_EQ(run.input_tokens, 40u);
  EXPECT_EQ(run.output_tokens, 8u);
  EXPECT_EQ(requests_of("POST", "/upload/v1beta/files").size(), 2u);
  // A multiset keeps repeats, so deleting an upload twice would fail, and it ignores the order,
  // which two files handled in parallel leave open.
  std::multiset<std::string> deleted;
  for (const auto& request : requests_of("DELETE", "/v1beta/files/")) deleted.insert(request.path);
  EXPECT_EQ(deleted, (std::multiset<std::string>{"/v1beta/files/u1", "/v1beta/files/u2"}));
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
