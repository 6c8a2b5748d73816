// The user's agency accounts as the accounts screen edits them, their browser
// sign-ins and profile resets. Deleting an account or emptying its profiles keeps
// the runner idle until the folders are gone.

#include <functional>
#include <optional>
#include <string>

#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "delivery/stock_accounts/stock_accounts.h"
#include "lib/errors.h"
#include "lib/pool_wait.h"
#include "shell/command.h"

using quillet::Result;
using quillet::Status;
using quillet::shell::App;
using quillet::shell::Mode;
namespace accounts = quillet::delivery::stock_accounts;
namespace runner_ns = quillet::runner::automation_runner;

namespace {

runner_ns::AutomationRunnerService& runner_of(App& app) {
  return app.services().part<runner_ns::AutomationRunnerService>();
}

// The body on the blocking pool while the runner is kept idle; `busy` when a
// connector runs (whichever account or job it serves).
Status with_idle_runner(App& app, quillet::ErrorCode busy, const char* name,
                        std::function<Status(quillet::Services&)> body) {
  const std::optional<runner_ns::RunnerReservation> reserved = QTRY(runner_ns::reserve_idle_runner(runner_of(app)));
  if (!reserved) return quillet::fail_code_only(busy);
  quillet::Services& services = app.services();
  return quillet::run_and_wait<void>(
      services.blocking_pool(), [&services, &body] { return body(services); }, name);
}

}  // namespace

QUILLET_COMMANDS(destination_accounts) {
  list.add("create_stock_account", Mode::blocking, {"input"}, [](App& app, quillet::models::StockAccountInput input) {
    return accounts::create_stock_account(app.services(), input);
  });
  list.add("update_stock_account", Mode::blocking, {"accountId", "input"},
           [](App& app, std::string account_id, quillet::models::StockAccountUpdate input) {
             return accounts::update_account(app.services(), account_id, input);
           });
  list.add("archive_stock_account", Mode::blocking, {"accountId"}, [](App& app, std::string account_id) {
    return accounts::archive_account(app.services(), account_id);
  });
  list.add("restore_stock_account", Mode::blocking, {"accountId"}, [](App& app, std::string account_id) {
    return accounts::restore_account(app.services(), account_id);
  });
  list.add("set_default_stock_account", Mode::blocking, {"accountId"}, [](App& app, std::string account_id) {
    return accounts::set_default_account(app.services(), account_id);
  });
  list.add("get_stock_account_usage", Mode::blocking, {"accountId"}, [](App& app, std::string account_id) {
    return accounts::account_usage(app.services(), account_id);
  });
  list.add("delete_stock_account_permanently", Mode::awaited, {"accountId"}, [](App& app, std::string account_id) {
    return with_idle_runner(app, quillet::err::destinationAccountSessionActive, "delete_stock_account_permanently",
                            [&account_id](quillet::Services& services) {
                              return accounts::delete_account_permanently(services, account_id);
                            });
  });
  list.add("reset_stock_account_profile", Mode::awaited, {"accountId"}, [](App& app, std::string account_id) {
    return with_idle_runner(app, quillet::err::browserProfileSessionActive, "reset_stock_account_profile",
                            [&account_id](quillet::Services& services) {
                              return accounts::reset_stock_account_profile(services, account_id);
                            });
  });
  list.add("start_destination_account_login", Mode::awaited, {"accountId", "connectorId"},
           [](App& app, std::string account_id, std::string connector_id) {
             return runner_ns::start_account_login_run(runner_of(app), account_id, connector_id);
           });
}
