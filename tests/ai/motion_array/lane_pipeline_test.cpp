// The lane pipeline's bounds and its way of winding down: how many files are
// prepared, waiting and selected at once, what a cancel leaves running, and what a
// step that throws does to the rest. Most cases count through stand-in steps; one
// goes through the real preparation and selection with a scripted transport.

#include "ai/motion_array/lane_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai/motion_array/run_store.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"
#include "support/wait.h"

namespace quillet::ai::motion_array {
namespace {

using namespace std::chrono_literals;

// A running count with its highest value.
class Gauge {
 public:
  void up() {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, ++now_);
  }
  void down() {
    std::lock_guard lock(mu_);
    --now_;
  }
  int now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  int now_ = 0;
  int peak_ = 0;
};

class MotionArrayLanePipeline : public db::testing::RepositoryFixture {
 protected:
  MotionArrayLanePipeline() {
    start_.run_id = "run-1";
    start_.transport = AiTransport::local;
    start_.settings.max_attempts = 1;
    start_.keyword_prompt = "Choose the keywords.";
    start_.title_prompt = "Shorten the title.";
    MetadataShorteningOptions options;
    options.keyword_limit = 2;
    options.title_limit = 80;
    options.attach_preview = false;  // text-only: no media to prepare
    start_.shortening = options;
    start_.keyword_limit = 2;
    start_.title_limit = 80;
    for (int i = 1; i <= 5; ++i) {
      MotionArrayWorkItem work;
      work.asset.id = "a" + std::to_string(i);
      work.asset.file_name = "f" + std::to_string(i) + ".mp4";
      work.item = {work.asset.id, work.asset.file_name, "T", "A beach.", {"Sun", "Beach", "Sea"}};
      work_.push_back(std::move(work));
    }
  }

  MotionArrayRunContext context(MotionArrayRequestSender send = nullptr) {
    return MotionArrayRunContext{services(), MotionArrayRunStart(start_, cancel_.get_token()), std::move(send)};
  }

  // Stand-in steps: each preparation and selection is counted and its file noted.
  MotionArrayPipelineSteps counting_steps(std::function<void(const MotionArrayPreparedItem&)> select) {
    MotionArrayPipelineSteps steps;
    steps.prepare = [this](MotionArrayWorkItem work) -> std::optional<MotionArrayPreparedItem> {
      preparing_.up();
      note(prepared_, work.item.file_name);
      if (prepare_) prepare_(work);
      preparing_.down();
      return MotionArrayPreparedItem{std::move(work), std::nullopt, nullptr};
    };
    steps.select = [this, select = std::move(select)](const MotionArrayPreparedItem& prepared) {
      selecting_.up();
      note(selected_, prepared.work.item.file_name);
      if (select) select(prepared);
      selecting_.down();
    };
    steps.cancel_run = [this] { cancel_.request_stop(); };
    return steps;
  }

  void note(std::vector<std::string>& list, const std::string& file) {
    std::lock_guard lock(mu_);
    list.push_back(file);
  }
  std::vector<std::string> noted(const std::vector<std::string>& list) {
    std::lock_guard lock(mu_);
    return list;
  }

  MotionArrayRunPlan start_;
  std::stop_source cancel_;
  std::vector<MotionArrayWorkItem> work_;
  std::function<void(const MotionArrayWorkItem&)> prepare_;
  Gauge preparing_;
  Gauge selecting_;
  std::mutex mu_;
  std::vector<std::string> prepared_;
  std::vector<std::string> selected_;
};

TEST_F(MotionArrayLanePipeline, OneLaneSendsOneRequestAtATimeWithTwoFilesPreparedAhead) {
  // The run as creation leaves it, so the real steps have items to write to.
  {
    MotionArrayRunSlot& slot = motionarray_run_slot(services());
    MotionArrayRun run;
    run.id = start_.run_id;
    run.state = "running";
    for (const MotionArrayWorkItem& work : work_) {
      MotionArrayRunItem item;
      item.asset_id = work.item.asset_id;
      item.file_name = work.item.file_name;
      item.state = "proxy_queued";
      item.before_keywords = work.item.candidate_keywords;
      run.items.push_back(std::move(item));
    }
    test::place_running_run(slot, std::move(run));
  }
  Gauge in_flight;  // from the start of a file's preparation to the end of its selection
  Gauge requests;
  std::atomic<bool> filled{false};
  const MotionArrayRunContext run = context([&](const MotionArrayRunContext&, const MotionArrayPreparedItem&,
                                                const MotionArrayLaneContext&, const MotionArrayRequest& request) {
    requests.up();
    // The first file stays with the AI until two more files have started their
    // preparation: the look-ahead is there, and must go no further.
    if (!filled) filled = test::wait_until([&] { return in_flight.now() == 3; }, 10s);
    std::this_thread::sleep_for(5ms);
    requests.down();
    return Result<std::string>(R"({"keywords":["beach","sea"],"title":"T"})");
  });
  MotionArrayPipelineSteps real = motionarray_pipeline_steps(run, std::nullopt);
  MotionArrayPipelineSteps steps = real;
  steps.prepare = [&](MotionArrayWorkItem work) {
    in_flight.up();
    return real.prepare(std::move(work));
  };
  steps.select = [&](const MotionArrayPreparedItem& prepared) {
    real.select(prepared);
    in_flight.down();
  };

  const MotionArrayWorkEnd end = run_motionarray_lane_pipeline(run, work_, 1, steps);

  EXPECT_FALSE(end.failure) << *end.failure;
  EXPECT_FALSE(end.stopped_run);
  EXPECT_TRUE(filled);
  EXPECT_EQ(in_flight.peak(), 3);
  EXPECT_EQ(requests.peak(), 1);
  const MotionArrayRun after = *get_motionarray_run(services());
  for (const MotionArrayRunItem& item : after.items) {
    EXPECT_EQ(item.state, "done") << item.file_name;
    EXPECT_EQ(item.final_keywords, (std::vector<std::string>{"Beach", "Sea"})) << item.file_name;
  }
}

TEST_F(MotionArrayLanePipeline, ManyLanesSelectEveryReadyFileAtOnceWhilePreparingTwoAtATime) {
  prepare_ = [&](const MotionArrayWorkItem&) {
    // Whichever preparation begins first lasts until a second one runs beside it: the
    // feeder's tasks may start in either order.
    if (noted(prepared_).size() == 1) test::wait_until([&] { return noted(prepared_).size() >= 2; }, 10s);
  };
  std::atomic<bool> all_together{false};
  const MotionArrayWorkEnd end = run_motionarray_lane_pipeline(
      context(), work_, 16, counting_steps([&](const MotionArrayPreparedItem&) {
        // Once one selection has seen all five in, the others need not see it too.
        if (test::wait_until([&] { return all_together || selecting_.now() == 5; }, 10s)) all_together = true;
      }));

  EXPECT_FALSE(end.failure);
  EXPECT_EQ(preparing_.peak(), 2);
  EXPECT_TRUE(all_together);
  const std::vector<std::string> prepared = noted(prepared_);
  EXPECT_EQ(std::set<std::string>(prepared.begin(), prepared.end()),
            (std::set<std::string>{"f1.mp4", "f2.mp4", "f3.mp4", "f4.mp4", "f5.mp4"}));
  EXPECT_EQ(noted(selected_).size(), 5u);
}

TEST_F(MotionArrayLanePipeline, PreparationsThatGiveNothingOrBreakDown) {
  struct Case {
    std::string name;
    std::function<std::optional<MotionArrayPreparedItem>(MotionArrayWorkItem)> prepare;
    std::optional<std::string> failure;
  };
  std::atomic<std::size_t> tried{0};
  const std::vector<Case> cases = {
      {"nothing for every file",
       [&](MotionArrayWorkItem) -> std::optional<MotionArrayPreparedItem> {
         ++tried;
         return std::nullopt;
       },
       std::nullopt},
      {"the first breaks down",
       [&](MotionArrayWorkItem work) -> std::optional<MotionArrayPreparedItem> {
         ++tried;
         if (work.item.file_name == "f1.mp4") throw std::runtime_error("disk gone");
         return std::nullopt;
       },
       "The media preparation of f1.mp4 ended abnormally: disk gone"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    tried = 0;
    MotionArrayPipelineSteps steps = counting_steps(nullptr);
    steps.prepare = test.prepare;
    const MotionArrayWorkEnd end = run_motionarray_lane_pipeline(context(), work_, 1, steps);
    EXPECT_EQ(end.failure, test.failure);
    EXPECT_FALSE(end.stopped_run);
    EXPECT_FALSE(cancel_.stop_requested());
    if (!test.failure) {
      EXPECT_EQ(tried.load(), 5u);
    }
    EXPECT_TRUE(noted(selected_).empty());
  }
}

TEST_F(MotionArrayLanePipeline, ACancelWhileEveryPermitIsHeldLetsTheRunningSelectionFinish) {
  std::atomic<bool> finished_selection{false};
  const MotionArrayRunContext run = context();
  std::thread canceller([&] {
    // One file selecting, two prepared and waiting, the fourth waiting for a permit.
    if (test::wait_until([&] { return selecting_.now() == 1 && noted(prepared_).size() == 3; }, 10s)) {
      std::this_thread::sleep_for(20ms);
      cancel_.request_stop();
    }
  });
  const MotionArrayWorkEnd end =
      run_motionarray_lane_pipeline(run, work_, 1, counting_steps([&](const MotionArrayPreparedItem&) {
        test::wait_until([&] { return cancel_.stop_requested(); }, 10s);
        finished_selection = true;
      }));
  canceller.join();

  EXPECT_FALSE(end.failure);
  EXPECT_FALSE(end.stopped_run);
  EXPECT_TRUE(finished_selection);
  EXPECT_EQ(noted(selected_).size(), 1u);
  EXPECT_EQ(noted(prepared_).size(), 3u);
}

TEST_F(MotionArrayLanePipeline, ASelectionThatBreaksDownStopsTheRunAndIsTheResult) {
  const MotionArrayWorkEnd end =
      run_motionarray_lane_pipeline(context(), work_, 1, counting_steps([](const MotionArrayPreparedItem& prepared) {
        throw std::runtime_error("model crashed on " + prepared.work.item.file_name);
      }));

  // Files enter selection as their preparations finish: either of the first two
  // may be the one.
  const std::vector<std::string> selected = noted(selected_);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(end.failure,
            "The keyword selection of " + selected[0] + " ended abnormally: model crashed on " + selected[0]);
  EXPECT_TRUE(end.stopped_run);
  EXPECT_TRUE(cancel_.stop_requested());
  EXPECT_LE(noted(prepared_).size(), 3u);
}

TEST_F(MotionArrayLanePipeline, ASelectionBreakingDownAfterTheUsersCancelLeavesTheRunCancelledByTheUser) {
  const MotionArrayWorkEnd end =
      run_motionarray_lane_pipeline(context(), work_, 1, counting_steps([&](const MotionArrayPreparedItem&) {
        cancel_.request_stop();
        throw std::runtime_error("interrupted");
      }));
  const std::vector<std::string> selected = noted(selected_);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(end.failure, "The keyword selection of " + selected[0] + " ended abnormally: interrupted");
  EXPECT_FALSE(end.stopped_run);
}

}  // namespace
}  // namespace quillet::ai::motion_array
