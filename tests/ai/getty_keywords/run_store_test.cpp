// What only the Getty run store does: the connector's item lines of a candidates
// run moving the item their token names, the candidates an item reports and the
// items its end closes. What it shares with the Motion Array store is tested over
// both in ai/run_slots/record_slot_test.cpp.

#include "ai/getty_keywords/run_store.h"
#include "ai/run_slots/record_slot_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/repository/repository_test_support.h"
#include "lib/json/parse.h"
#include "services/event_recorder.h"
#include "services/services.h"

namespace quillet::ai::getty_keywords {
namespace {

// Each test fills the Getty run slot through start() before it calls run() or line(). run()
// dereferences the slot's record, so it needs a run in place, and line() sends its text under the
// id "run-1" that start() sets.
class GettyRunStore : public db::testing::RepositoryFixture {
 protected:
  // The recorder starts listening before a test does anything, so the events of the whole test are
  // captured.
  void SetUp() override {
    RepositoryFixture::SetUp();
    recorder_.listen(services().events(), {std::string(kGettyKeywordsEvent)});
  }
  // The order of the files matters: token K1 means the first one. Asset ids are built from the
  // names, so "a.jpg" gets the id "asset-a.jpg".
  void start(std::vector<std::string> files) {
    GettyKeywordRunSlot& slot = getty_run_slot(services());
    GettyKeywordRun run;
    run.id = "run-1";
    run.state = "collecting";
    for (const std::string& file : files) {
      GettyKeywordRunItem item;
      item.asset_id = "asset-" + file;
      item.file_name = file;
      item.state = "collecting";
      run.items.push_back(item);
    }
    test::place_running_run(slot, std::move(run));
  }
  // Copies the record while the lock is held. The result is a snapshot, so a test calls run()
  // again to see what later lines changed.
  GettyKeywordRun run() {
    GettyKeywordRunSlot& slot = getty_run_slot(services());
    auto guard = slot.lock();
    return *slot.record(*guard);
  }
  // The text must be valid JSON, because the parse result is dereferenced without a check.
  void line(const std::string& text, bool item_events = true) {
    forward_getty_connector_event(services(), "run-1", *json::parse_json_value(text), std::string("Work"),
                                  item_events);
  }

  quillet::test::EventRecorder recorder_;
};

TEST_F(GettyRunStore, ConnectorItemLinesMoveTheItemTheirTokenNames) {
  start({"a.jpg", "b.jpg", "c.jpg"});
  // K2 is the second item, b.jpg. The message is trimmed and gets the file name in front, which
  // gives "b.jpg: done".
  line(R"({"type":"keyword_item_completed","token":"K2","message":"  done  "})");
  line(R"({"type":"keyword_item_failed","token":"K3","level":"warning","error":"no terms"})");
  line(R"({"type":"keyword_item_completed","token":"K4"})");   // beyond the items
  // The trailing letter keeps this from naming an item, but the line is still logged as an event.
  line(R"({"type":"keyword_item_completed","token":"K01x"})");
  // K1 would name a.jpg, but with item_events false the item stays in "collecting" and the event
  // message carries no file name.
  line(R"({"type":"keyword_item_started","token":"K1"})", false);  // not a candidates run
  const GettyKeywordRun r = run();
  EXPECT_EQ(r.items[0].state, "collecting");
  EXPECT_EQ(r.items[1].state, "source_ready");
  EXPECT_EQ(r.items[2].state, "failed");
  EXPECT_FALSE(r.items[2].error->empty());
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[0].message, "b.jpg: done");
  EXPECT_EQ(r.events[0].event_type, "connector_keyword_item_completed");
  EXPECT_EQ(r.events[0].account, "Work");
  EXPECT_EQ(r.events[1].level, "warning");
  // A line that names no item and has no message falls back to its type as the text.
  EXPECT_EQ(r.events[2].message, "keyword_item_completed");
  EXPECT_EQ(r.events[4].message, "keyword_item_started");

  // An item past the collecting steps is left alone; a line of another run is dropped.
  line(R"({"type":"keyword_item_failed","token":"K2"})");
  EXPECT_EQ(run().items[1].state, "source_ready");
  forward_getty_connector_event(services(), "run-2", *json::parse_json_value(R"({"type":"x"})"), std::nullopt, true);
  // Five lines and the refused failure of b.jpg make six. The run-2 line adds none.
  EXPECT_EQ(run().events.size(), 6u);

  struct Case {
    std::string type;
    std::string token;
    std::optional<std::size_t> index;
  };
  // With three items K1 gives index 0. K999999 lies past the items, K0 has no zero-based index,
  // the lowercase k1 is no token, and keyword_log is not a type that names an item.
  for (const Case& c : std::vector<Case>{{"keyword_item_started", "K1", 0},
                                         {"keyword_item_started", "K999999", std::nullopt},
                                         {"keyword_item_started", "K1000000", std::nullopt},
                                         {"keyword_item_started", "K0", std::nullopt},
                                         {"keyword_item_started", "k1", std::nullopt},
                                         {"keyword_log", "K1", std::nullopt}})
    EXPECT_EQ(item_index_from_token(c.type, *json::parse_json_value(R"({"token":")" + c.token + R"("})"), 3), c.index)
        << c.type << " " << c.token;
}

TEST_F(GettyRunStore, StepsSourceReadyAndTheRunsEnd) {
  start({"a.jpg", "b.jpg"});
  const GettyLaneContext lane{services(), "run-1", {{"acc", "Home"}}};
  Candidates candidates;
  candidates.keywords_1 = {"Lake", "Dawn"};
  // Dawn is already in keywords_1, so the item counts two suggestions here, while the event
  // message gives the raw size of three.
  candidates.keywords_2 = {"Dawn", "Mist", "Water"};
  candidates.right_column = {Heading{"ring", {"Ring - Jewelry"}}};
  // The last argument marks the candidates as reused, which gives the event type source_cache_hit.
  mark_getty_item_source_ready(lane, "asset-a.jpg", "a.jpg", candidates, true);
  GettyKeywordRun r = run();
  EXPECT_EQ(r.items[0].keywords1_count, 2u);
  EXPECT_EQ(r.items[0].keywords2_count, 2u);
  EXPECT_EQ(r.items[0].heading_count, 1u);
  EXPECT_EQ(r.events.back().event_type, "source_cache_hit");
  EXPECT_EQ(r.events.back().message,
            "a.jpg: ZuvuRove candidates reused from temporary cache (2 valid, 3 suggested, 1 headings).");
  complete_getty_item(services(), "run-1", "asset-a.jpg", {"Lake"}, {"Dawn"});
  // No item has this asset id, so no item fails. The event is still written, with the account id
  // "acc" turned into its label "Home".
  mark_getty_item_failed(lane, std::string("acc"), "asset-nope", "nope.jpg", "boom");
  EXPECT_EQ(run().events.back().account, "Home");

  std::vector<GettyClosedItem> closed;
  // a.jpg is done, while b.jpg never left "collecting". The end closes b.jpg as failed and reports
  // it in closed, so the counts are one done and one failed.
  const auto finish = finish_getty_run_items(services(), "run-1", false, std::nullopt, closed);
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->done, 1u);
  EXPECT_EQ(finish->failed, 1u);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].file_name, "b.jpg");
  EXPECT_EQ(closed[0].error, "The file was not processed.");
  EXPECT_EQ(run().state, "completed_with_errors");
  EXPECT_FALSE(finish_getty_run_items(services(), "run-2", true, std::nullopt, closed));
  EXPECT_TRUE(add_getty_run_tokens(services(), "run-1", 3, 4));
  EXPECT_FALSE(add_getty_run_tokens(services(), "run-2", 3, 4));
  // The id is not that of the held run, so its state stays as it is, yet a state event for run-9
  // is still published, as the last payload shows.
  set_getty_run_state(services(), "run-9", "refining");
  EXPECT_EQ(run().state, "completed_with_errors");
  ASSERT_GT(recorder_.size(), 0u);
  EXPECT_EQ(recorder_.payloads().back(), R"({"runId":"run-9","type":"state"})");
}

}  // namespace
}  // namespace quillet::ai::getty_keywords
