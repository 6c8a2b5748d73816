// The two keyword runs kept in a record slot, Getty and Motion Array, through their
// run stores: item changes for the current run only yet always told to the front
// end, a bounded log, connector lines, and the run's end from its items. One table
// row per run kind; what only one kind does is tested beside its store.

#include "ai/run_slots/record_slot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ai/getty_keywords/run_store.h"
#include "ai/motion_array/run_store.h"
#include "ai/run_slots/keyword_runs.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"
#include "lib/text.h"
#include "services/event_recorder.h"
#include "services/services.h"

namespace quillet::ai::run_slots {
namespace {


// The parts of either kind of run these cases look at.
struct ItemView {
  std::string asset_id;
  std::string file_name;
  std::string state;
  // Empty unless the item failed; a done or a cancelled item has none.
  std::optional<std::string> error;
};
// A copy detached from the slot, so a test can compare its fields without holding the slot's lock.
struct RunView {
  std::string state;
  std::optional<std::string> error;
  std::vector<ItemView> items;
  std::vector<KeywordRunEvent> events;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Needs a run in the slot and an unbroken lock, as both are dereferenced without a check. It works
// after the run has finished too, because finishing leaves the record readable.
template <class Run>
RunView view_of(RecordSlot<Run>& slot) {
  // The guard has to live until the copy is complete, since the run below is a reference into the
  // slot's own record.
  auto guard = slot.lock();
  const Run& run = *slot.record(*guard);
  // Events have the same type in both kinds and are copied whole. The item types differ, so the
  // items start empty and are converted one by one.
  RunView out{run.state, run.error, {}, run.events, run.input_tokens, run.output_tokens};
  for (const auto& item : run.items) out.items.push_back({item.asset_id, item.file_name, item.state, item.error});
  return out;
}

// What both stores can report about a run's end, whichever shape their own finish result has.
struct Finished {
  std::uint64_t done = 0;
  // Counts cancelled items as well: a run with one cancelled and one failed item reports 2.
  std::uint64_t failed = 0;
  std::string state;
};

using Labels = std::unordered_map<std::string, std::string>;

// One kind of run, through its own store's functions.
struct RunKind {
  // Also becomes the suffix of the test names, so it may hold only letters, digits and
  // underscores.
  std::string name;
  std::string event;            // the front-end event its changes are told with
  std::string placed_state;     // the state of each item as the run is placed
  // A running run over files "<asset>.jpg", in the slot.
  std::function<void(Services&, const std::string& run_id, const std::vector<std::string>& assets)> place;
  // Reads a fresh copy on each call; a copy taken earlier does not follow later changes.
  std::function<RunView(Services&)> run;
  // An item change that moves the item to "proxy_queued".
  std::function<void(Services&, const std::string& run_id, const std::string& asset)> queue_proxy;
  // An item change early in the run, off the queued states.
  std::function<void(Services&, const std::string& run_id, const std::string& asset)> begin;
  // The item done, with one keyword.
  std::function<void(Services&, const std::string& run_id, const std::string& asset)> complete;
  // The item failed, told on a lane speaking as `account`.
  std::function<void(Services&, const std::string& run_id, const std::optional<std::string>& account,
                     const Labels& labels, const std::string& asset, const std::string& file,
                     const std::string& error)>
      fail;
  // Adds one "info" event of type "step" that speaks for no account.
  std::function<void(Services&, const std::string& run_id, const std::string& message)> record;
  // A connector's log line of the run.
  std::function<void(Services&, const std::string& run_id, const std::string& level, const std::string& message,
                     const std::optional<std::string>& account)>
      connector_log;
  // What a blank connector log line leaves in the log: none (skipped) or this message.
  std::optional<std::string> blank_line_message;
  // Gives no value when the run id is not the one in the slot.
  std::function<std::optional<Finished>(Services&, const std::string& run_id, bool cancelled,
                                        const std::optional<std::string>& error)>
      finish;
  std::function<void(Services&, const std::string& run_id, std::uint64_t input, std::uint64_t output)> add_tokens;
};

// The initializers are matched to the fields of RunKind by position, so a field added or moved
// there must be added or moved here and in the other constant too.
const RunKind kGetty{
    "Getty",
    std::string(getty_keywords::kGettyKeywordsEvent),
    "collecting",
    [](Services& services, const std::string& run_id, const std::vector<std::string>& assets) {
      // For this kind the run and its items begin in the same state, "collecting". Whatever run
      // held the slot is replaced, so a test may place several runs in turn.
      test::place_running_run(getty_keywords::getty_run_slot(services),
                              test::keyword_run<GettyKeywordRun>(run_id, "collecting", assets, "collecting"));
    },
    [](Services& services) { return view_of(getty_keywords::getty_run_slot(services)); },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      getty_keywords::mark_getty_item_proxy_queued(services, run_id, asset);
    },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      getty_keywords::mark_getty_item_preparing(services, run_id, asset);
    },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      getty_keywords::complete_getty_item(services, run_id, asset, {"k"}, {});
    },
    [](Services& services, const std::string& run_id, const std::optional<std::string>& account,
       const Labels& labels, const std::string& asset, const std::string& file, const std::string& error) {
      // The account is passed beside the lane context here, while the Motion Array context carries
      // it inside.
      getty_keywords::mark_getty_item_failed(getty_keywords::GettyLaneContext{services, run_id, labels}, account,
                                             asset, file, error);
    },
    [](Services& services, const std::string& run_id, const std::string& message) {
      getty_keywords::record_getty_run_event(services, run_id, std::nullopt, "info", "step", message);
    },
    [](Services& services, const std::string& run_id, const std::string& level, const std::string& message,
       const std::optional<std::string>& account) {
      // This store takes the connector's line as a JSON object and reads level and message from
      // it. The "log" type is what remains to be told when the message is blank.
      const json::Value line = json::Object{
          {"type", json::Value("log")}, {"level", json::Value(level)}, {"message", json::Value(message)}};
      getty_keywords::forward_getty_connector_event(services, run_id, line, account, false);
    },
    // A line without words is told by its type.
    std::string("log"),
    [](Services& services, const std::string& run_id, bool cancelled,
       const std::optional<std::string>& error) -> std::optional<Finished> {
      // The store hands the items it closed back through this argument. These shared cases do not
      // look at them.
      std::vector<getty_keywords::GettyClosedItem> closed;
      const auto finish = getty_keywords::finish_getty_run_items(services, run_id, cancelled, error, closed);
      if (!finish) return std::nullopt;
      // The finish result is not used for the state; it is read from the slot afterwards. That has
      // to wait until the store function has returned, because view_of takes the slot's lock
      // itself.
      return Finished{finish->done, finish->failed, view_of(getty_keywords::getty_run_slot(services)).state};
    },
    [](Services& services, const std::string& run_id, std::uint64_t input, std::uint64_t output) {
      getty_keywords::add_getty_run_tokens(services, run_id, input, output);
    },
};

// Differs from Getty in ways the shared cases must allow for: the run is "running" while its items
// are still "queued", and blank connector lines leave no event.
const RunKind kMotionArray{
    "MotionArray",
    std::string(motion_array::kMotionArrayEvent),
    "queued",
    [](Services& services, const std::string& run_id, const std::vector<std::string>& assets) {
      test::place_running_run(motion_array::motionarray_run_slot(services),
                              test::keyword_run<MotionArrayRun>(run_id, "running", assets, "queued"));
    },
    [](Services& services) { return view_of(motion_array::motionarray_run_slot(services)); },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      // Queueing a proxy in this store also takes the item's present title and keywords; the
      // shared cases check only the state it leads to.
      motion_array::queue_motionarray_item_proxy(services, run_id, asset, "Old title", {"sun", "sea"});
    },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      motion_array::mark_motionarray_item_running(services, run_id, asset);
    },
    [](Services& services, const std::string& run_id, const std::string& asset) {
      motion_array::complete_motionarray_item(services, run_id, asset, "T", {"k"}, {}, false, "1 keyword kept");
    },
    [](Services& services, const std::string& run_id, const std::optional<std::string>& account,
       const Labels& labels, const std::string& asset, const std::string& file, const std::string& error) {
      motion_array::mark_motionarray_item_failed(motion_array::MotionArrayLaneContext{services, run_id, account, labels},
                                                 asset, file, error);
    },
    [](Services& services, const std::string& run_id, const std::string& message) {
      motion_array::record_motionarray_run_event(services, run_id, std::nullopt, "info", "step", message);
    },
    [](Services& services, const std::string& run_id, const std::string& level, const std::string& message,
       const std::optional<std::string>& account) {
      // The connector line arrives already split into level, type and message, not as a JSON
      // object.
      motion_array::forward_motionarray_connector_event(services, run_id, level, "log", message, account);
    },
    // Blank lines are skipped.
    std::nullopt,
    [](Services& services, const std::string& run_id, bool cancelled,
       const std::optional<std::string>& error) -> std::optional<Finished> {
      const auto finish = motion_array::finish_motionarray_run_items(services, run_id, cancelled, error);
      if (!finish) return std::nullopt;
      return Finished{finish->done, finish->failed, finish->state};
    },
    [](Services& services, const std::string& run_id, std::uint64_t input, std::uint64_t output) {
      motion_array::add_motionarray_run_tokens(services, run_id, input, output);
    },
};

// GoogleTest finds this overload through the namespace of RunKind. Without it a failing case would
// print the parameter as a bare address.
void PrintTo(const RunKind* kind, std::ostream* out) { *out << kind->name; }

// The parameter is a pointer to one of the two constants, which live as long as the program, so no
// case copies the table of functions.
class KeywordRunStore : public db::testing::RepositoryFixture, public ::testing::WithParamInterface<const RunKind*> {
 protected:
  void SetUp() override {
    // Has to come first, because services() belongs to the base fixture and the next line already
    // uses it.
    RepositoryFixture::SetUp();
    // Listens to this kind's event alone, from before any run is placed.
    recorder_.listen(services().events(), {kind().event});
  }
  const RunKind& kind() const { return *GetParam(); }
  void place(const std::string& run_id, const std::vector<std::string>& assets) {
    kind().place(services(), run_id, assets);
  }
  RunView run() { return kind().run(services()); }
  // The front-end events told since the last look.
  std::vector<std::string> emitted() {
    return recorder_.take_payloads();
  }

  quillet::test::EventRecorder recorder_;
};

TEST_P(KeywordRunStore, ItemChangesApplyOnlyToTheCurrentRunButAreAlwaysTold) {
  // Placing writes the record directly and tells the front end nothing, so the first payload below
  // belongs to queue_proxy.
  place("run-1", {"a", "b"});
  kind().queue_proxy(services(), "run-1", "a");
  // Run "run-2" is not in the slot: its item change is told with its own id, yet "b" of the
  // current run must stay as placed.
  kind().begin(services(), "run-2", "b");
  // The run is the current one but has no such asset. Nothing changes in the record, and the event
  // is told all the same.
  kind().begin(services(), "run-1", "nope");
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"({"runId":"run-1","type":"item_updated"})",
                                                 R"({"runId":"run-2","type":"item_updated"})",
                                                 R"({"runId":"run-1","type":"item_updated"})"}));
  EXPECT_EQ(run().items[0].state, "proxy_queued");
  EXPECT_EQ(run().items[1].state, kind().placed_state);

  // A failure on a lane: the item, then one log line in the lane account's name.
  kind().fail(services(), "run-1", std::string("acc-1"), {{"acc-1", "Work"}}, "b", "b.jpg", "no answer");
  // The order matters: the item change is told first, then the log line, whose event type serves
  // as the payload's type.
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"({"runId":"run-1","type":"item_updated"})",
                                                 R"({"runId":"run-1","type":"item_failed"})"}));
  EXPECT_EQ(run().items[1].state, "failed");
  EXPECT_EQ(run().items[1].error, "no answer");
  // Copied by value on purpose: back() refers into the temporary that run() returns, which is gone
  // at the end of this statement.
  const KeywordRunEvent failed = run().events.back();
  // The earlier item changes wrote no log events, so the failure is the first one in the log.
  EXPECT_EQ(failed.id, 1u);
  EXPECT_EQ(failed.level, "error");
  EXPECT_EQ(failed.event_type, "item_failed");
  EXPECT_EQ(failed.message, "b.jpg: no answer");
  EXPECT_EQ(failed.account, "Work");
  // An account the lane has no label for speaks as nobody.
  kind().fail(services(), "run-1", std::string("unknown"), {}, "a", "a.jpg", "no answer");
  // A label is looked up by account id. When none is found the account stays empty; the raw id is
  // not shown in its place.
  EXPECT_EQ(run().events.back().account, std::nullopt);
}

TEST_P(KeywordRunStore, TheLogKeepsItsNewestEventsWithMessagesCutAsText) {
  place("run-1", {});
  // One more than the log holds. The event with id 1 falls out, and the rest keep their ids, 2 to
  // 2001.
  for (int i = 0; i < 2001; ++i) kind().record(services(), "run-1", "x");
  EXPECT_EQ(run().events.size(), 2000u);
  EXPECT_EQ(run().events.front().id, 2u);
  // A line for another run is dropped before it takes an id, so the newest id is still 2001.
  kind().record(services(), "other", "dropped");
  EXPECT_EQ(run().events.back().id, 2001u);

  std::string long_text;
  // Each piece is one character in two bytes. Cut to 2000 characters the message is 4000 bytes
  // long; a cut by bytes would keep only 1000 characters.
  for (int i = 0; i < 2500; ++i) long_text += "\xC3\xA9";
  kind().record(services(), "run-1", long_text);
  EXPECT_EQ(utf8_scalar_count(run().events.back().message), 2000u);
  EXPECT_EQ(run().events.back().message.size(), 4000u);

  // Connector lines: trimmed, unknown levels are info, another run's are dropped.
  kind().connector_log(services(), "run-1", "fatal", "  hello  ", std::string("Work"));
  kind().connector_log(services(), "run-2", "error", "other run", std::nullopt);
  const KeywordRunEvent line = run().events.back();
  // The event type marks where the line came from; the connector's own type, "log", is not used
  // for it.
  EXPECT_EQ(line.event_type, "connector_log");
  EXPECT_EQ(line.level, "info");
  EXPECT_EQ(line.message, "hello");
  EXPECT_EQ(line.account, "Work");
  // The log is already full, so its size stays at 2000 whether or not a line is added. Only the
  // newest id shows the difference.
  const std::uint64_t last = run().events.back().id;
  kind().connector_log(services(), "run-1", "warning", "   ", std::nullopt);
  // Getty logs the blank line under its type and keeps the known level "warning". Motion Array
  // skips it, so the newest event is still "hello".
  if (kind().blank_line_message) {
    ASSERT_EQ(run().events.back().id, last + 1);
    EXPECT_EQ(run().events.back().message, *kind().blank_line_message);
    EXPECT_EQ(run().events.back().level, "warning");
  } else {
    EXPECT_EQ(run().events.back().id, last);
    EXPECT_EQ(run().events.back().message, "hello");
  }

  // A second run counts its events from 1 again.
  place("run-2", {});
  // The event counter belongs to the run's record, and placing a run brings a new record with it.
  kind().record(services(), "run-2", "again");
  EXPECT_EQ(run().events.back().id, 1u);
}

// Each row starts from the same three items: "a" begun but not finished, "b" done and "c" failed.
// Finishing may change only "a", and the rows differ in what it becomes.
TEST_P(KeywordRunStore, FinishingSettlesEveryUnfinishedItem) {
  struct Case {
    bool cancelled;
    std::optional<std::string> error;
    std::vector<std::string> states;
    std::string run_state;
    // One entry per item in order, with "-" for an item without an error.
    std::vector<std::string> item_errors;
  };
  // Cancelling turns "a" into "cancelled" without an error. Otherwise it fails, with the run's
  // error as its message or a default text when the run has none. The earlier error of "c" is kept
  // in each row.
  for (const Case& c : std::vector<Case>{
           {true, std::nullopt, {"cancelled", "done", "failed"}, "cancelled", {"-", "-", "earlier"}},
           {false, std::nullopt, {"failed", "done", "failed"}, "completed_with_errors",
            {"The file was not processed.", "-", "earlier"}},
           {false, std::string("runner died"), {"failed", "done", "failed"}, "completed_with_errors",
            {"runner died", "-", "earlier"}},
       }) {
    SCOPED_TRACE(c.run_state + " " + c.error.value_or("-"));
    // The same id is used again in each row. Placing replaces the finished run with a new record,
    // so no state or error carries over.
    place("run-1", {"a", "b", "c"});
    kind().begin(services(), "run-1", "a");
    kind().complete(services(), "run-1", "b");
    kind().fail(services(), "run-1", std::nullopt, {}, "c", "c.jpg", "earlier");
    const auto finish = kind().finish(services(), "run-1", c.cancelled, c.error);
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->state, c.run_state);
    EXPECT_EQ(run().state, c.run_state);
    EXPECT_EQ(finish->done, 1u);
    // In the first row this is the cancelled "a" plus the failed "c"; in the other two both items
    // have failed.
    EXPECT_EQ(finish->failed, 2u);
    std::vector<std::string> states, errors;
    // The loop keeps the temporary copy from run() alive until it ends, as it binds to a member of
    // that copy.
    for (const auto& item : run().items) {
      states.push_back(item.state);
      errors.push_back(item.error.value_or("-"));
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(errors, c.item_errors);
    // The default text of the second row is set on the item only; the run itself then has no
    // error.
    EXPECT_EQ(run().error, c.cancelled ? std::nullopt : c.error);
  }
  place("run-1", {"a"});
  // With no item done the run is "failed", not "completed_with_errors". The item was never begun,
  // so finishing also settles items still in their first state.
  EXPECT_EQ(kind().finish(services(), "run-1", false, std::nullopt)->state, "failed");
  EXPECT_FALSE(kind().finish(services(), "run-9", false, std::nullopt));
  // Tokens add up to the largest count and stay there; another run's are dropped.
  kind().add_tokens(services(), "run-1", UINT64_MAX - 1, 5);
  // The input count stands at the maximum less 1, so adding 5 would wrap around to 3; it stops at
  // the maximum instead. The output count is kept apart and adds up normally, 5 and 5 to 10. The
  // tokens of "run-2" would make it 14 if they were not dropped.
  kind().add_tokens(services(), "run-1", 5, 5);
  kind().add_tokens(services(), "run-2", 3, 4);
  EXPECT_EQ(run().input_tokens, UINT64_MAX);
  EXPECT_EQ(run().output_tokens, 10u);
}

// Runs each case once per kind and names it after the kind. A further kind needs its own RunKind
// constant and an entry here.
INSTANTIATE_TEST_SUITE_P(KeywordRuns, KeywordRunStore, ::testing::Values(&kGetty, &kMotionArray),
                         [](const ::testing::TestParamInfo<const RunKind*>& info) { return info.param->name; });

}  // namespace
}  // namespace quillet::ai::run_slots
