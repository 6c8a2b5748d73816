#include "runner/automation_runner/job_ends.h"

#include <memory>
#include <utility>

#include "db/repository/automation_jobs/job_store.h"
#include "db/sqlite.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace {

using SharedEnd = std::shared_ptr<const AutomationJobEnd>;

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

EndedJob follow(const AutomationJobEnd& end) {
  EndedJob ended{end.state, end.error};
  return end.then ? end.then(std::move(ended)) : ended;
}

void tell_saved(Services& services, const AutomationJobEnd& end, std::string fallback_state) {
  if (!end.tell) return;
  auto job = db::load_automation_job(services.catalog(), end.job_id);
  const std::string state = job.ok() && *job ? (*job)->state : std::move(fallback_state);
  const std::string_view type = end.kind == RunKind::gemini_run ? "gemini_run_end_saved" : "automation_job_end_saved";
  end.tell(end_saved_payload(type, end.job_id, state));
}

void tell_not_saved(const AutomationJobEnd& end, const std::string& cause) {
  if (!end.tell) return;
  const bool gemini = end.kind == RunKind::gemini_run;
  json::Object told = end_not_saved_payload(gemini ? "gemini_run_end_not_saved" : "automation_job_end_not_saved",
                                            end.job_id, end.state, end.error, cause);
  if (gemini) {
    told.insert("level", json::Value("error"));
    told.insert("details", json::Value());
  }
  end.tell(std::move(told));
}

}  // namespace

StoredEnd store_automation_job_end(Services& services, AutomationJobEnd end) {
  const SharedEnd shared = std::make_shared<const AutomationJobEnd>(std::move(end));
  RunKeeper::End kept{
      [&services, shared]() { return write_job_end(services.catalog(), *shared, shared->over); },
      [&services, shared]() {
        return write_job_end(services.catalog(), *shared,
                             shared->over.empty() ? db::automation_job_run_states() : shared->over);
      },
      [&services, shared] { tell_saved(services, *shared, follow(*shared).state); },
      [&services, shared] { tell_saved(services, *shared, shared->state); }};
  Result<bool> stored = services.run_keeper().end(shared->kind, shared->job_id, std::move(kept));
  if (!stored) {
    tell_not_saved(*shared, stored.error());
    return {false, EndedJob{shared->state, std::move(stored).error()}};
  }
  if (!*stored) return {true, EndedJob{shared->state, shared->error}};
  return {true, follow(*shared)};
}

}  // namespace quillet::runner::automation_runner
