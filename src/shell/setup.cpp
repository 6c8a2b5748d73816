#include "shell/setup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "runner/automation_runner/runner_service.h"
#include "runner/automation_runner/startup_sweep.h"
#include "ai/getty_keywords/run_service.h"
#include "ai/keyword_sources/web_requests.h"
#include "automation_secrets/secrets_store.h"
#include "connectors/install.h"
#include "db/direct_transfer/direct_transfer_jobs.h"
#include "delivery/delivery_jobs/startup_recovery.h"
#include "delivery/delivery_results/receipt_commit.h"
#include "delivery/delivery_results/result_application.h"
#include "delivery/delivery_runs/destination_runs.h"
#include "delivery/delivery_runs/run_ends.h"
#include "file_changes/file_mutation.h"
#include "lib/tool_run_files.h"
#include "media/proxy_store/proxy_sweep.h"
#include "transfer/direct_transfer/direct_transfer_service.h"
#include "platform/monitor.h"
#include "platform/owned_children.h"
#include "profile/open_profile.h"
#include "sidecars/quillet_sidecar/sidecar_services.h"
#include "sidecars/sidecar_watcher/sidecar_watcher.h"

namespace quillet::shell {

namespace {

void log_line(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

void start_delivery_repair(Services& services) {
  namespace jobs = delivery::delivery_jobs;
  namespace results = delivery::delivery_results;
  const jobs::JobApplier reapply_receipts = [&services](const std::string& job_id) -> Status {
    QTRY(results::reapply_destination_receipt(services, job_id));
    return {};
  };
  const jobs::JobApplier apply_result = [&services](const std::string& job_id) -> Status {
    QTRY(results::apply_destination_result(services, job_id));
    return {};
  };
  const jobs::JobApplier finish_claimed = [&services](const std::string& job_id) -> Status {
    return delivery::delivery_runs::finish_claimed_result(services, job_id);
  };
  if (auto recovered = jobs::receipt_recover_all(services, reapply_receipts, finish_claimed, log_line); !recovered)
    std::fprintf(stderr, "Destination job startup recovery failed: %s\n", recovered.error().c_str());
  Status started = services.part<jobs::DestinationResultReapply>().start(
      [&services, reapply_receipts, apply_result](std::stop_token stop) {
        jobs::reapply_destination_results(services, reapply_receipts, apply_result, stop, log_line);
      });
  if (!started) log_line(started.error());
}

// Sidecars whose catalog change a stop cut off before their republish are brought
// up to the catalog before any command runs, once the recovery guard has settled
// the files they sit beside. Left noted, for the next start, while the guard
// refuses. Not fatal.
void republish_pending_sidecars(Services& services) {
  sidecars::quillet_sidecar::SidecarContext ctx = sidecars::quillet_sidecar::sidecar_context(services);
  if (sidecars::quillet_sidecar::read_republish_journal(ctx.journal).entries.empty()) return;
  Result<file_changes::FileMutation> mutation = file_changes::begin_file_mutation(services);
  if (!mutation) {
    std::fprintf(stderr, "Sidecar republish after the last stop waits for recovery: %s\n", mutation.error().c_str());
    return;
  }
  (void)sidecars::quillet_sidecar::republish_pending_sidecars(ctx, std::cerr);
}

}  // namespace

std::string browser_language_tag(std::string_view language) {
  if (language == "en") return "en-US";
  if (language == "ru") return "ru-RU";
  return "uk-UA";
}

std::string browser_arguments(std::string_view language) {
  return "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --lang=" +
         browser_language_tag(language);
}

Status setup_app(App& app) {
  Services& services = app.services();
  const std::filesystem::path& root = services.profile().root();

  OpenProfileOptions profile_options;
  profile_options.busy_timeout = services.options().catalog.busy_budget;
  // What a kill of an earlier run left running (an ExifTool still writing, a
  // connector in its browser profile) ends before the upgrade, the recovery guard
  // and the repairs look at the profile; this run's own children carry its mark.
  profile_options.on_locked = [&root] {
    platform::mark_children_for(root);
    platform::end_leftover_children(root, log_line);
  };
  auto profile = open_profile(services.file_io(), root, profile_options);
  if (!profile) {
    // The one start-up failure the user is shown, in the profile's language.
    Host::message_box(translate_startup_error(root, profile.error()));
    return profile.take_error();
  }
  // Kept by the context, so the lock is held for the life of the process.
  services.shared<ProfileLock>() = std::move(*profile);

  AppSettings settings = QTRY(services.settings().load());

  app.window().update([&](WindowState& w) {
    w = WindowState{};
    w.built = true;
    w.browser_args = browser_arguments(settings.language);
    if (settings.window_width && settings.window_height) {
      auto size = platform::clamp_window_size(*settings.window_width, *settings.window_height,
                                              platform::primary_work_area(app.window().display()));
      w.width = size.width;
      w.height = size.height;
      w.centered = true;
    }
    if (settings.window_maximized) w.maximized = true;
  });

  QTRY(services.catalog().open_catalog());

  app.window().update([](WindowState& w) { w.visible = true; });

  // The context's parts are there, idle (no video session, no prefetch worker).
  // The workspace watcher's worker, ready before the front end names a folder.
  QTRY(sidecars::sidecar_watcher::start_sidecar_event_worker(services));

  republish_pending_sidecars(services);
  // What the keyword runs keep only while they work: their Gemini Web request
  // folders and a Getty run's stills (the rest of a killed run stays, as a failed
  // run's does).
  runner::automation_runner::KilledRunFolders killed_runs;
  killed_runs.browser_run_folder = ai::keyword_sources::is_gemini_web_request_folder_name;
  killed_runs.run_parts.push_back({ai::getty_keywords::getty_runs_dir(services.profile()),
                                   std::string(ai::getty_keywords::kGettyStillsFolder)});
  runner::automation_runner::sweep_after_kill(services.part<runner::automation_runner::AutomationRunnerService>(),
                                              killed_runs);
  // What killed runs left elsewhere: the files they handed to ExifTool and
  // Ghostscript in the temporary folder (file paths and the metadata being
  // written), and a connector install's staging.
  const auto started = platform::this_run_start_time();
  remove_dead_tool_run_files(started);
  // Proxy files that a kill left without their row, which the cache's measure and
  // prune, working from the rows, never see.
  media::proxy_store::remove_unrecorded_proxies(services, started);
  connectors::remove_abandoned_connector_installs(services);
  // Delivery runs cut off by the last stop: those that had ended with a result get
  // it, the others are marked interrupted, and what their connectors had committed
  // is applied, before the queue can start anything. No failure stops the start.
  start_delivery_repair(services);
  // Gemini key secrets whose key is gone (the last stop fell inside a delete or an
  // add) go before any command reads the vault. Not fatal: they wait for the next start.
  if (auto dropped = automation_secrets::drop_unnamed_gemini_api_keys(automation_secrets::secret_store(services),
                                                                      services.catalog());
      !dropped)
    std::fprintf(stderr, "Gemini API key vault startup cleanup failed: %s\n", dropped.error().c_str());
  // Uploads cut off by the last stop are marked before any transfer can resume.
  // Not fatal: the program still starts.
  if (auto repaired = db::fail_interrupted_direct_transfers(services.catalog()); !repaired)
    std::fprintf(stderr, "Direct transfer startup recovery failed: %s\n", repaired.error().c_str());
  // Queued jobs left by the last run resume, oldest first.
  if (Status started = transfer::direct_transfer::ensure_direct_transfer_worker(services); !started)
    std::fprintf(stderr, "Direct transfer queue startup failed: %s\n", started.error().c_str());
  // Delivery jobs still queued from the last run start as the runner allows.
  auto& runner = services.part<runner::automation_runner::AutomationRunnerService>();
  if (auto queued = delivery::delivery_runs::start_next_destination_job(runner); !queued)
    std::fprintf(stderr, "Destination queue startup failed: %s\n", queued.error().c_str());
  return {};
}

void begin_app_exit(App& app, int exit_code, std::chrono::milliseconds bound) {
  app.services().request_exit();
  // Work that ignores the exit must not hold the process: past the bound it ends
  // as a kill would, and what was running is repaired at the next start.
  std::call_once(app.exit_bound_once(), [exit_code, bound] {
    try {
      std::thread([exit_code, bound] {
        std::this_thread::sleep_for(bound);
        constexpr std::string_view line = "Quillet: work still running at exit; ending without it\n";
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
        // What that work started goes with it: a tool that holds it, a connector.
        platform::end_own_children(log_line);
        std::_Exit(exit_code);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the way out goes on without its bound.
    }
  });
}

void shut_down_app(App& app, int exit_code, std::chrono::milliseconds bound) {
  begin_app_exit(app, exit_code, bound);
  app.services().shut_down();
  // Every worker has stopped what it started; whatever of the program's still runs
  // (what a connector or a tool left in a group or session of its own) ends with it.
  platform::end_own_children(log_line);
}

}  // namespace quillet::shell
