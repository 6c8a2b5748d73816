#include "runner/automation_runner/job_ends.h"

#include <memory>
#include <mutex>
#include <utility>

#include "db/repository/automation_jobs/job_store.h"
#include "db/sqlite.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

// The end, its channel, and what the job ends as once what follows it has followed.
struct SharedEnd {
  SharedEnd(AutomationJobEnd ended, EndChannel channel)
      : end(std::move(ended)), tell(std::move(channel)), followed{end.state, end.error} {}
  const AutomationJobEnd end;
  const EndChannel tell;
  std::mutex mu;
  EndedJob followed;
};

// The end's rows over `over` (none: whatever the row shows); a judged end reads the
// items in the write's own transaction.
Result<bool> write_job_end(db::CatalogPool& pool, const AutomationJobEnd& end,
                           const std::vector<std::string_view>& over) {
  if (!end.judge) return db::end_automation_run(pool, end.job_id, end.state, end.error, end.items, over);
  db::ConnectionLease conn = QTRY(db::Catalog(pool).connect());
  db::Transaction tx = QTRY(db::Transaction::begin(*conn, db::TransactionMode::Immediate));
  const std::optional<AutomationJob> job = QTRY(db::load_automation_job(*conn, end.job_id));
  if (!job) return false;
  if (!QTRY(db::end_automation_run(*conn, end.job_id, end.judge(*job), end.error, end.items, over))) return false;
  QTRY(tx.commit());
  return true;
}

// What follows the end, from the end as written each time it is tried.
RunKeeper::Write follow(std::shared_ptr<SharedEnd> shared) {
  if (!shared->end.then) return nullptr;
  return [shared = std::move(shared)]() -> Result<bool> {
    EndedJob ended{shared->end.state, shared->end.error};
    if (!QTRY(shared->end.then(ended))) return false;
    std::lock_guard lock(shared->mu);
    shared->followed = std::move(ended);
    return true;
  };
}

void tell_saved(Services& services, SharedEnd& shared, bool landed) {
  std::string fallback_state = shared.end.state;
  if (landed) {
    std::lock_guard lock(shared.mu);
    fallback_state = shared.followed.state;
  }
  auto job = db::load_automation_job(services.catalog(), shared.end.job_id);
  const std::string state = job.ok() && *job ? (*job)->state : std::move(fallback_state);
  const std::string_view type =
      shared.end.kind == RunKind::gemini_run ? "gemini_run_end_saved" : "automation_job_end_saved";
  shared.tell(end_saved_payload(type, shared.end.job_id, state));
}

void tell_not_saved(const SharedEnd& shared, const std::string& cause) {
  const AutomationJobEnd& end = shared.end;
  const bool gemini = end.kind == RunKind::gemini_run;
  json::Object told = end_not_saved_payload(gemini ? "gemini_run_end_not_saved" : "automation_job_end_not_saved",
                                            end.job_id, end.state, end.error, cause);
  if (gemini) {
    told.insert("level", json::Value("error"));
    told.insert("details", json::Value());
  }
  shared.tell(std::move(told));
}

}  // namespace

StoredEnd store_automation_job_end(Services& services, AutomationJobEnd end, EndChannel tell) {
  const auto shared = std::make_shared<SharedEnd>(std::move(end), std::move(tell));
  const AutomationJobEnd& ending = shared->end;
  RunKeeper::End kept{
      [&services, shared]() { return write_job_end(services.catalog(), shared->end, shared->end.over); },
      [&services, shared]() {
        return write_job_end(services.catalog(), shared->end,
                             shared->end.over.empty() ? db::automation_job_run_states() : shared->end.over);
      },
      follow(shared),
      {[shared](const std::string& cause) { tell_not_saved(*shared, cause); },
       [&services, shared](bool landed) { tell_saved(services, *shared, landed); }}};
  Result<bool> stored = services.run_keeper().end(ending.kind, ending.job_id, std::move(kept));
  if (!stored) return {false, EndedJob{ending.state, std::move(stored).error()}};
  if (!*stored) return {true, EndedJob{ending.state, ending.error}};
  std::lock_guard lock(shared->mu);
  return {true, shared->followed};
}

}  // namespace quillet::runner::automation_runner
