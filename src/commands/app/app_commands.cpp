// Commands of the application shell itself.

#include <sys/utsname.h>

#include <iostream>
#include <mutex>

#include "runner/automation_runner/metadata_job_run.h"
#include "file_changes/compound_recovery/recovery_guard.h"
#include "db/repository/automation_jobs/job_state.h"
#include "media/inspector_preview/inspector_preview.h"
#include "lib/build_info.h"
#include "lib/json/value.h"
#include "lib/result.h"
#include "lib/text.h"
#include "services/services.h"
#include "shell/command.h"
#include "tools/tools.h"

namespace quillet {

namespace {

// The machine does not change while the program runs: asked once.
const std::string& machine_arch() {
  static const std::string arch = [] {
    utsname u{};
    return uname(&u) != 0 ? std::string("unknown") : std::string(u.machine);
  }();
  return arch;
}

// Automation jobs left unfinished by the last run were cut off when it stopped. Once
// this process has started, an unfinished job may be really running (the front end
// calls the start-up command again after a reload), so the jobs are failed only by
// the first start-up call of the process that gets that far. A job whose connector
// had exited 0 was not cut off: it ends first as its run would have.
class InterruptedJobRepair {
 public:
  Status run_once(Services& services) {
    std::lock_guard lock(mutex_);
    if (done_) return {};
    QTRY(runner::automation_runner::settle_exited_metadata_runs(services));
    QTRY(db::fail_interrupted_automation_jobs(services.catalog()));
    done_ = true;
    return {};
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

Status initialize_app(Services& services) {
  media::inspector_preview::grant_preview_access(services, services.profile().thumbnails_dir());
  QTRY(services.catalog().open_catalog());
  QTRY(services.shared<InterruptedJobRepair>().run_once(services));
  // A recovery that cannot finish does not stop the start: it is reported here, and
  // every command that changes files refuses with the same text until it is settled.
  (void)file_changes::compound_recovery::run_startup_recovery(services, std::cerr);
  return {};
}

}  // namespace

json::Value app_info(const std::filesystem::path& data_root) {
  json::Object o;
  o.insert("version", json::Value(kAppVersion));
  o.insert("buildId", json::Value(build_id()));
  o.insert("platform", json::Value("linux"));
  o.insert("arch", json::Value(machine_arch()));
  o.insert("dataDir", json::Value(path_to_text(data_root)));
  return json::Value(std::move(o));
}

}  // namespace quillet

using quillet::shell::App;
using quillet::shell::Mode;

QUILLET_COMMANDS(app_shell) {
  list.add("get_app_info", Mode::sync, {}, [](App& app) { return quillet::app_info(app.services().profile().root()); });
  list.add("tool_status", Mode::sync, {}, [](App& app) { return quillet::tool_status(app.services().tools()); });
  list.add("initialize_app", Mode::blocking, {}, [](App& app) { return quillet::initialize_app(app.services()); });
}
