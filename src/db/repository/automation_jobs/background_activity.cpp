/*
 * Answers with one SELECT that joins three EXISTS tests by OR, each job table having its own list
 * of active states.
 */
#include "db/repository/automation_jobs/background_activity.h"

#include "db/repository/row_reader.h"

namespace quillet::db {

Result<bool> has_active_background_jobs(Catalog catalog) {
  ConnectionLease conn = QTRY(catalog.connect());
  Statement st = QTRY(conn->prepare(
      "SELECT EXISTS(SELECT 1 FROM destination_jobs WHERE state IN "
      "('queued','starting','running','cancelling','waiting_for_user','result_pending')) "
      "OR EXISTS(SELECT 1 FROM direct_transfer_jobs WHERE state IN ('queued','running','cancelling')) "
      "OR EXISTS(SELECT 1 FROM automation_jobs WHERE state IN ('preparing','running','cancelling','validating'))"));
  // Such a SELECT yields one row even when the tables are empty, so a missing row is an error, not
  // "no jobs".
  if (!QTRY(st.step())) return fail(std::string(kQueryReturnedNoRows));
  return rows::flag(st, 0);
}

}  // namespace quillet::db
