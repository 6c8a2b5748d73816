// Gemini web accounts as the user edits them: create, edit, resume, reorder and
// delete, reset an account's browser profile and start its manual login. Delete and
// reset keep the runner idle while they work; the login goes to the runner itself.

#include <optional>
#include <string>
#include <vector>

#include "runner/automation_runner/run_modes.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_edits.h"
#include "lib/pool_wait.h"
#include "shell/command.h"

using quillet::shell::App;
using quillet::shell::Mode;
namespace gemini_accounts = quillet::runner::gemini_accounts;
namespace automation_runner = quillet::runner::automation_runner;

namespace {

automation_runner::AutomationRunnerService& gemini_account_runner(App& app) {
  return app.services().part<automation_runner::AutomationRunnerService>();
}

// The runner kept idle while an account's files change; none when it is busy.
quillet::Result<std::optional<automation_runner::RunnerReservation>> reserve_runner(App& app) {
  return automation_runner::reserve_idle_runner(gemini_account_runner(app));
}

}  // namespace

QUILLET_COMMANDS(gemini_accounts) {
  list.add("create_gemini_account", Mode::blocking, {"input"}, [](App& app, quillet::GeminiAccountInput input) {
    return gemini_accounts::register_gemini_account(app.services().catalog(), input);
  });
  list.add("update_gemini_account", Mode::blocking, {"accountId", "update"},
           [](App& app, std::string id, quillet::GeminiAccountUpdate update) {
             return gemini_accounts::apply_gemini_account_update(app.services().catalog(), id, update);
           });
  list.add("resume_gemini_account", Mode::blocking, {"accountId"}, [](App& app, std::string id) {
    return gemini_accounts::unsuspend_gemini_account(app.services().catalog(), id);
  });
  list.add("reorder_gemini_accounts", Mode::blocking, {"ids"}, [](App& app, std::vector<std::string> ids) {
    return gemini_accounts::reorder_gemini_account_rows(app.services().catalog(), ids);
  });
  // The runner is reserved as the command starts, so no login or run opens the
  // account's browser profile while its files and rows change on the blocking pool.
  list.add("delete_gemini_account", Mode::awaited, {"accountId"}, [](App& app, std::string id) -> quillet::Status {
    const auto reserved = QTRY(reserve_runner(app));
    const bool active = !reserved.has_value();
    return quillet::run_and_wait<void>(
        app.services().blocking_pool(),
        [&app, &id, active]() -> quillet::Status {
          return gemini_accounts::remove_gemini_account(app.services().catalog(), app.services().profile(), id,
                                                        active);
        },
        "delete_gemini_account");
  });
  list.add("reset_gemini_account_profile", Mode::awaited, {"accountId"},
           [](App& app, std::string id) -> quillet::Status {
             const auto reserved = QTRY(reserve_runner(app));
             const bool active = !reserved.has_value();
             return quillet::run_and_wait<void>(
                 app.services().blocking_pool(),
                 [&app, &id, active]() -> quillet::Status {
                   return gemini_accounts::reset_gemini_account_profile(app.services().catalog(),
                                                                        app.services().file_io(),
                                                                        app.services().profile(), id, active);
                 },
                 "reset_gemini_account_profile");
           });
  // Straight to the runner: it only checks and spawns, and refuses a second process itself.
  list.add("start_gemini_account_login", Mode::awaited, {"accountId"}, [](App& app, std::string id) {
    return automation_runner::start_gemini_login_run(gemini_account_runner(app), id);
  });
}
