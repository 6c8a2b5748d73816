// Job and account lists of the front end: automation jobs, direct transfer jobs,
// the delivery queue, stock accounts, Gemini web accounts and API key records.

#include <cstdint>

#include "db/automation_v2/gemini_accounts.h"
#include "db/automation_v2/gemini_api_keys.h"
#include "db/destination/destination_queue.h"
#include "db/destination_accounts/stock_accounts.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "db/repository/automation_jobs/job_store.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace db = quillet::db;

QUILLET_COMMANDS(job_lists) {
  list.add("list_automation_jobs", Mode::blocking, {"limit"}, [](App& app, std::uint64_t limit) {
    return db::list_automation_jobs(app.services().catalog(), limit);
  });
  list.add("list_direct_transfer_jobs", Mode::blocking, {"limit"}, [](App& app, std::uint64_t limit) {
    return db::list_direct_transfer_jobs(app.services().catalog(), limit);
  });
  list.add("get_destination_queue_state", Mode::blocking, {},
           [](App& app) { return db::get_destination_queue_state(app.services().catalog()); });
}

QUILLET_COMMANDS(account_lists) {
  list.add("list_stock_accounts", Mode::blocking, {},
           [](App& app) { return db::list_stock_accounts(app.services().catalog()); });
  list.add("list_gemini_accounts", Mode::blocking, {},
           [](App& app) { return db::list_gemini_accounts(app.services().catalog()); });
  list.add("list_gemini_api_keys", Mode::blocking, {},
           [](App& app) { return db::list_gemini_api_keys(app.services().catalog()); });
}
