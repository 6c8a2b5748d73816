/*
 * Moves automation jobs and their items from state to state with SQL updates. The plain setters
 * run one statement, while functions that change a job together with its items use one transaction
 * and one timestamp, so neither side is seen without the other. The change count read right after
 * an update tells whether the job exists or how many items qualified, and an early return before
 * the commit undoes the rest. Two state lists decide which items an ending or interrupted run may
 * still change, and a stored proxy path decides which items can be reset or validated.
 */
#include "db/repository/automation_jobs/job_state.h"

#include <fmt/format.h>

#include "db/repository/job_rows.h"
#include "db/repository/automation_jobs/job_store.h"
#include "db/repository/row_reader.h"
#include "db/sqlite.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/text.h"

namespace quillet::db {

namespace {

// Narrower than the resting list below: `ready` and `cancelled` are missing, so an update that
// spares only these states also reaches items still waiting for a run. Both texts are pasted into
// SQL after NOT IN and must stay complete lists in parentheses.
constexpr std::string_view kFinishedItemStates = "('validated','failed','validation_failed')";
// The states an item rests in: a run is done with it, or (prepared) it waits for
// one. Any other is a state of a run's work.
constexpr std::string_view kRestingItemStates = "('validated','failed','validation_failed','cancelled','ready')";

// A preparation's cancel on its items: all but the failed ones are cancelled, and
// none keeps its proxy.
Status cancel_prepared_items(Connection& conn, std::string_view job_id, std::string_view error,
                             const std::string& stamp) {
  // In an SQL UPDATE the right-hand sides see the row as it was, so both CASE tests look at the
  // old state. A failed item keeps its state and error and loses just its proxy, while a `ready`
  // or `validated` one becomes cancelled with the error given.
  return conn.execute(
      "UPDATE automation_job_items SET state=CASE WHEN state='failed' THEN 'failed' ELSE 'cancelled' END, "
      "proxy_path=NULL, error=CASE WHEN state='failed' THEN error ELSE ?2 END, updated_at_utc=?3 WHERE job_id=?1",
      job_id, error, stamp);
}

// The job update that ends a requeue.
Status requeue_job(Connection& conn, std::string_view job_id, const std::string& stamp) {
  // The callers have changed items in the same transaction by now. A job that does not exist
  // returns an error here, before their commit, so those changes are undone.
  QTRY(conn.execute("UPDATE automation_jobs SET state='queued', error=NULL, updated_at_utc=?2 WHERE id=?1", job_id,
                    stamp));
  if (conn.changes() != 1) return automation_job_not_found(job_id);
  return {};
}

// The prepared items that hold an outcome go back to "ready" without it; how many.
Result<std::uint64_t> reset_outcome_items(Connection& conn, std::string_view job_id, const std::string& stamp) {
  // The proxy is kept, which is why an item without one is passed over: `ready` means prepared. Of
  // a validated item with a proxy, a validated one without and a failed one with a proxy, only the
  // first is reset, and the result is 1.
  QTRY(conn.execute(
      "UPDATE automation_job_items SET state='ready', result_json=NULL, error=NULL, updated_at_utc=?2 "
      "WHERE job_id=?1 AND proxy_path IS NOT NULL AND state IN ('validated', 'validation_failed')",
      job_id, stamp));
  return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace

// The list is built once and lives until the program ends, so the returned reference stays valid.
// `fail_interrupted_automation_jobs` selects by it, so a state added here also makes jobs in that
// state fail there.
const std::vector<std::string_view>& automation_job_run_states() {
  static const std::vector<std::string_view> states{"queued",     "preparing",  "starting",        "running",
                                                    "cancelling", "validating", "waiting_for_user"};
  return states;
}

// The error is written as given: none stores NULL and clears an earlier message. An id that
// matches no row is not reported.
Status set_automation_job_state(Catalog catalog, std::string_view job_id, std::string_view state,
                                const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE automation_jobs SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1", job_id, state,
                       error, catalog_timestamp(catalog.clock().now()));
}

Result<bool> set_automation_job_state_if(Catalog catalog, std::string_view job_id,
                                         const std::vector<std::string_view>& from_states, std::string_view state,
                                         const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return set_row_state_if(*conn, "automation_jobs", job_id, from_states, state, error,
                          catalog_timestamp(catalog.clock().now()));
}

// The proxy path is overwritten along with the state, so passing none erases the stored one; a
// caller that wants to keep it must hand it in again. The stored result is left alone.
Status set_automation_item_state(Catalog catalog, std::string_view item_id, std::string_view state,
                                 const std::optional<std::string>& proxy_path, const std::optional<std::string>& error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "UPDATE automation_job_items SET state=?2, proxy_path=?3, error=?4, updated_at_utc=?5 WHERE id=?1", item_id,
      state, proxy_path, error, catalog_timestamp(catalog.clock().now()));
}

// Proxy and identity token are set by one statement, so a reader does not meet a new proxy with an
// old token.
Status set_automation_item_proxy(Catalog catalog, std::string_view item_id, std::string_view state,
                                 std::string_view proxy_path, std::string_view identity_token) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "UPDATE automation_job_items SET state=?2, proxy_path=?3, identity_token=?4, error=NULL, updated_at_utc=?5 "
      "WHERE id=?1",
      item_id, state, proxy_path, identity_token, catalog_timestamp(catalog.clock().now()));
}

Status save_automation_item_result(Catalog catalog, std::string_view item_id, std::string_view state,
                                   const std::optional<AutomationMetadataResult>& result,
                                   const std::optional<std::string>& error) {
  std::optional<std::string> result_json;
  // The JSON is made before a connection is leased, so a result that cannot be written as text
  // leaves the row as it was. Without a result, NULL replaces the stored one.
  if (result) result_json = QTRY(json::try_to_json(*result));
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(
      "UPDATE automation_job_items SET state=?2,result_json=?3,error=?4,updated_at_utc=?5 WHERE id=?1", item_id, state,
      result_json, error, catalog_timestamp(catalog.clock().now()));
}

// State and update time stay as they are. Without a proxy, though, these items no longer match the
// reset for a new run or `save_automation_validation`, which both require one.
Status clear_automation_item_proxies(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute("UPDATE automation_job_items SET proxy_path=NULL WHERE job_id=?1", job_id);
}

// Resets items only and leaves the job's own state alone; `claim_automation_job_run` does the same
// reset and moves the job to `starting` as well.
Result<std::uint64_t> reset_items_for_regeneration(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  return reset_outcome_items(*conn, job_id, catalog_timestamp(catalog.clock().now()));
}

Result<std::uint64_t> claim_automation_job_run(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  // The count is kept in a variable because the job update below replaces the connection's change
  // count. Zero is a normal answer, for instance when no item has an outcome yet.
  const std::uint64_t reset = QTRY(reset_outcome_items(*conn, job_id, stamp));
  QTRY(conn->execute("UPDATE automation_jobs SET state='starting', error=NULL, updated_at_utc=?2 WHERE id=?1", job_id,
                     stamp));
  if (conn->changes() != 1) return automation_job_not_found(job_id);
  QTRY(tx.commit());
  return reset;
}

Result<std::uint64_t> requeue_automation_items(Catalog catalog, std::string_view job_id,
                                               const std::vector<std::string>& asset_ids) {
  if (asset_ids.empty()) return fail_bare(err::automation_invalid_selection);
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  std::uint64_t total = 0;
  {
    // Unlike a reset for a new run, this drops the proxy too, so the items go back to the very
    // beginning. Items that are `ready` or `cancelled` do not match: three assets given, one of
    // them cancelled, make a total of 2 against 3, and the request fails.
    Statement st = QTRY(conn->prepare(
        "UPDATE automation_job_items SET state='queued', proxy_path=NULL, result_json=NULL, error=NULL, "
        "updated_at_utc=?3 WHERE job_id=?1 AND asset_id=?2 AND state IN ('validated', 'failed', 'validation_failed')"));
    for (const std::string& asset_id : asset_ids) {
      st.reset();
      QTRY(st.bind_all(job_id, asset_id, stamp));
      QTRY(st.run());
      total += static_cast<std::uint64_t>(conn->changes());
    }
  }
  // One requeueable item per asset given: a missing one, or an asset given twice
  // (its item already queued on the second pass), undoes the whole request.
  if (total != asset_ids.size()) return fail_bare(err::automation_regenerate_items_unavailable);
  QTRY(requeue_job(*conn, job_id, stamp));
  QTRY(tx.commit());
  return total;
}

// Takes the failed items without a selection and leaves validated ones with their results.
Result<std::uint64_t> requeue_failed_automation_items(Catalog catalog, std::string_view job_id) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  QTRY(conn->execute(
      "UPDATE automation_job_items SET state='queued', proxy_path=NULL, result_json=NULL, error=NULL, "
      "updated_at_utc=?2 WHERE job_id=?1 AND state IN ('failed', 'validation_failed')",
      job_id, stamp));
  // Must be read before `requeue_job`, whose own update would make it 1. With zero failed items
  // the function returns here, and the job is not put back in the queue.
  const auto changed = static_cast<std::uint64_t>(conn->changes());
  if (changed == 0) return fail_bare(err::automation_no_failed_items);
  QTRY(requeue_job(*conn, job_id, stamp));
  QTRY(tx.commit());
  return changed;
}

Status save_automation_validation(Catalog catalog, std::string_view job_id, std::string_view job_state,
                                  const std::optional<std::string>& job_error,
                                  const std::vector<AutomationItemValidation>& items) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  {
    // The job id in WHERE keeps an item of another job from being changed through this call, and
    // the proxy test leaves out items that are not prepared.
    Statement st = QTRY(conn->prepare(
        "UPDATE automation_job_items SET state=?3, result_json=?4, error=?5, updated_at_utc=?6 "
        "WHERE id=?1 AND job_id=?2 AND proxy_path IS NOT NULL"));
    for (const AutomationItemValidation& item : items) {
      st.reset();
      QTRY(st.bind_all(item.item_id, job_id, item.state, item.result_json, item.error, stamp));
      QTRY(st.run());
      // One item that does not match ends the call before the commit, so the items already written
      // in this loop and the job's new state are dropped together.
      if (conn->changes() != 1) return fail_bare(err::automation_validation_item_missing, item.item_id);
    }
  }
  QTRY(conn->execute("UPDATE automation_jobs SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1", job_id, job_state,
                     job_error, stamp));
  if (conn->changes() != 1) return automation_job_not_found(job_id);
  return tx.commit();
}

// The job's state changes first and acts as the gate for the items. False means that the job was
// not moved and no item was touched, as nothing has been committed by then.
Result<bool> end_automation_run(Catalog catalog, std::string_view job_id, std::string_view state,
                                const std::optional<std::string>& error, ItemsAtWork items,
                                const std::vector<std::string_view>& from_states) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  // An empty list means that any current state will do, and then false can only mean that there is
  // no such job.
  if (from_states.empty()) {
    QTRY(conn->execute("UPDATE automation_jobs SET state=?2, error=?3, updated_at_utc=?4 WHERE id=?1", job_id, state,
                       error, stamp));
    if (conn->changes() != 1) return false;
  } else if (!QTRY(set_row_state_if(*conn, "automation_jobs", job_id, from_states, state, error, stamp))) {
    return false;
  }
  // The job keeps the error exactly as given, possibly NULL, while the items get a standing
  // message in its place, so an item stopped here has a reason to show.
  const std::string_view cause = error ? std::string_view(*error) : kAutomationItemUnfinishedMessage;
  switch (items) {
    // Prepared items survive a failed run. Items that are `running`, `ready` and `validated` end
    // as `failed`, `ready` and `validated`.
    case ItemsAtWork::fail:
      QTRY(conn->execute(fmt::format("UPDATE automation_job_items SET state='failed', error=?2, updated_at_utc=?3 "
                                     "WHERE job_id=?1 AND state NOT IN {}",
                                     kRestingItemStates),
                         job_id, cause, stamp));
      break;
    // A cancel also takes the items that were waiting: `running`, `ready` and `validated` end as
    // `cancelled`, `cancelled` and `validated`.
    case ItemsAtWork::cancel:
      QTRY(conn->execute(fmt::format("UPDATE automation_job_items SET state='cancelled', error=?2, updated_at_utc=?3 "
                                     "WHERE job_id=?1 AND state NOT IN {}",
                                     kFinishedItemStates),
                         job_id, cause, stamp));
      break;
    // The widest of the choices: here even a `validated` item is cancelled, and all the job's
    // items lose their proxies.
    case ItemsAtWork::cancel_prepared:
      QTRY(cancel_prepared_items(*conn, job_id, cause, stamp));
      break;
    case ItemsAtWork::untouched:
      break;
  }
  QTRY(tx.commit());
  return true;
}

// The state is tested inside the UPDATE, so a failure that arrives late cannot overwrite an
// outcome or a cancel stored just before. In that case no row changes, and the call still
// succeeds.
Status fail_live_automation_item(Catalog catalog, std::string_view item_id, std::string_view error) {
  ConnectionLease conn = QTRY(catalog.connect());
  return conn->execute(fmt::format("UPDATE automation_job_items SET state='failed', error=?2, updated_at_utc=?3 "
                                   "WHERE id=?1 AND state NOT IN {}",
                                   kRestingItemStates),
                       item_id, error, catalog_timestamp(catalog.clock().now()));
}

Result<std::vector<std::string>> list_automation_job_ids_in(Catalog catalog,
                                                            const std::vector<std::string_view>& states) {
  ConnectionLease conn = QTRY(catalog.connect());
  // The id settles the order of jobs created at the same time, so the list comes out the same on
  // each read.
  Statement st = QTRY(conn->prepare(fmt::format(
      "SELECT id FROM automation_jobs WHERE state IN {} ORDER BY created_at_utc, id", sql_text_list(states))));
  return rows::text_list(st);
}

// Ends what a stopped program left at work. The two item updates differ in what they spare: in a
// job that had already failed, `ready` items stay ready, while in an interrupted job they fail
// with the others.
Result<std::uint64_t> fail_interrupted_automation_jobs(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Transaction tx = QTRY(Transaction::begin(*conn));
  const std::string stamp = catalog_timestamp(catalog.clock().now());
  const std::string interrupted_job_states = sql_text_list(automation_job_run_states());
  // A failed job with items still at work: its end landed before them (a write
  // refused mid-run once ended a run so), and nothing else will end them. They fail
  // as interrupted, so that a retry or a regeneration takes them.
  QTRY(conn->execute(fmt::format("UPDATE automation_job_items SET state='failed',error=?1,updated_at_utc=?2 "
                                 "WHERE job_id IN (SELECT id FROM automation_jobs WHERE state='failed') "
                                 "AND state NOT IN {}",
                                 kRestingItemStates),
                     kAutomationInterruptedMessage, stamp));
  // Items first, while their jobs still hold the states that select them.
  QTRY(conn->execute(fmt::format("UPDATE automation_job_items SET state='failed',error=?1,updated_at_utc=?2 "
                                 "WHERE job_id IN (SELECT id FROM automation_jobs WHERE state IN {}) "
                                 "AND state NOT IN {}",
                                 interrupted_job_states, kFinishedItemStates),
                     kAutomationInterruptedMessage, stamp));
  QTRY(conn->execute(
      fmt::format("UPDATE automation_jobs SET state='failed',error=?1,updated_at_utc=?2 WHERE state IN {}",
                  interrupted_job_states),
      kAutomationInterruptedMessage, stamp));
  // Counts the rows of the last update, the jobs failed now. Two running jobs plus an older failed
  // job with a stuck item give 2, though items of all three were changed.
  const auto failed = static_cast<std::uint64_t>(conn->changes());
  QTRY(tx.commit());
  return failed;
}

}  // namespace quillet::db
