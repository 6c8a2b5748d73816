#pragma once
// A current Getty run placed straight into the slot, with the launch and context
// its tasks work with, and looks at its items and log.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "runner/automation_runner/runner_service.h"
#include "ai/getty_keywords/run_context.h"
#include "ai/getty_keywords/run_store.h"
#include "ai/run_slots/keyword_runs.h"
#include "ai/run_slots/record_slot_support.h"
#include "db/repository/repository_test_support.h"

namespace quillet::test {

class GettyRunFixture : public db::testing::RepositoryFixture {
 protected:
  static constexpr const char* kRunId = "run-1";

  // A run "refining" with one item per id ("<id>.jpg"), current and running.
  void place_run(const std::vector<std::string>& ids, const std::string& transport = "api") {
    ai::getty_keywords::GettyKeywordRunSlot& slot = ai::getty_keywords::getty_run_slot(services());
    GettyKeywordRun run = keyword_run<GettyKeywordRun>(kRunId, "refining", ids, "ai_queued");
    run.transport = transport;
    place_running_run(slot, std::move(run));
    launch_.run_id = kRunId;
    launch_.transport.transport = *parse_ai_transport(transport);
    launch_.settings.selection_prompt = "Pick the fitting terms.";
    launch_.settings.final_prompt = "Fill the list.";
    launch_.ai_settings.max_attempts = 3;
  }
  ai::getty_keywords::GettyRunContext& context() {
    if (!context_)
      context_ = std::make_unique<ai::getty_keywords::GettyRunContext>(
          services(), services().part<runner::automation_runner::AutomationRunnerService>(), launch_);
    return *context_;
  }
  GettyKeywordRun run() {
    ai::getty_keywords::GettyKeywordRunSlot& slot = ai::getty_keywords::getty_run_slot(services());
    auto guard = slot.lock();
    return *slot.record(*guard);
  }
  GettyKeywordRunItem item(const std::string& id) {
    for (const GettyKeywordRunItem& item : run().items)
      if (item.asset_id == id) return item;
    ADD_FAILURE() << "no item " << id;
    return {};
  }
  // The messages of the run's events of one kind, oldest first.
  std::vector<std::string> messages(const std::string& kind) {
    std::vector<std::string> out;
    for (const GettyKeywordRunEvent& event : run().events)
      if (event.event_type == kind) out.push_back(event.message);
    return out;
  }

  std::stop_source cancel_;
  ai::getty_keywords::GettyRunLaunch launch_{cancel_.get_token()};
  std::unique_ptr<ai::getty_keywords::GettyRunContext> context_;
};

}  // namespace quillet::test
