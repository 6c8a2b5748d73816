#include "db/repository/assets/identity_swap.h"

#include "lib/uuid.h"
#include "lib/errors.h"

namespace quillet::db {

namespace {

// The three updates in one transaction; foreign keys are off around it, so the
// dependent rows keep their ids while the rows pass through the temporary one.
Status swap_rows(Connection& conn, std::string_view first_id, std::string_view second_id) {
  Transaction tx = QTRY(Transaction::begin(conn));
  const std::string temporary = "__vantorel_swap__" + new_uuid_v4();
  bool all_one = true;
  {
    Statement st = QTRY(conn.prepare("UPDATE assets SET id = ?2 WHERE id = ?1"));
    const std::pair<std::string_view, std::string_view> steps[] = {
        {first_id, temporary}, {second_id, first_id}, {temporary, second_id}};
    for (const auto& [from, to] : steps) {
      st.reset();
      QTRY(st.bind_all(from, to));
      QTRY(st.run());
      if (conn.changes() != 1) all_one = false;
    }
  }
  if (!all_one) return fail_code_only(err::identitySwapMissing);  // the guard rolls back
  return tx.commit();
}

}  // namespace

Status swap_asset_identity(Catalog catalog, std::string_view first_id, std::string_view second_id) {
  if (first_id == second_id) return {};
  ConnectionLease conn = QTRY(catalog.connect());
  if (conn->in_transaction()) return fail(std::string(kMustRunAlone));
  QTRY(conn->exec("PRAGMA foreign_keys=OFF;"));
  const Status swapped = swap_rows(*conn, first_id, second_id);
  const Status restored = conn->exec("PRAGMA foreign_keys=ON;");
  if (!restored.ok()) {
    // A connection without foreign keys must not serve the next caller.
    conn.discard();
    return swapped.ok() ? restored : swapped;
  }
  if (!swapped.ok()) return swapped;
  Statement check = QTRY(conn->prepare("PRAGMA foreign_key_check"));
  if (QTRY(check.step())) return fail_code_only(err::identitySwapForeignKey);
  return {};
}

}  // namespace quillet::db
