#include "platform/folder_walk.h"
#include "runner/automation_runner/browser_sessions.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "runner/automation_runner/runner_protocol.h"
#include "runner/automation_runner/runner_service.h"
#include "runner/gemini_accounts/account_rules.h"
#include "connectors/browser_profiles.h"
#include "connectors/registry.h"
#include "lib/atomic_write.h"
#include "lib/errors.h"
#include "lib/fs_sync.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/never_stopped.h"
#include "lib/read_file.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::runner::automation_runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionCapability = "browser-session-v1";
constexpr std::string_view kBatchFailed = "Gemini browser batch failed.";
constexpr auto kBatchPoll = 150ms;
constexpr auto kFinishPoll = 100ms;

Error session_start_error(const std::error_code& ec) { return Error{coded_error_io(err::automationRunnerStart, ec)}; }

// A pause of a poll. Once the caller's token has fired the pause no longer ends
// at once: a wait that goes on after its cancel (for the process to end) would
// otherwise spin.
void poll_pause(std::stop_token cancel, std::chrono::milliseconds pause) {
  cancellable_sleep(cancel.stop_requested() ? never_stopped() : cancel, pause);
}

// The status's message, or the bare start error when it has none.
Error final_status_error(const std::optional<AutomationRunnerStatus>& status) {
  if (status && status->message) return Error{*status->message};
  return fail_code_only(err::automationRunnerStart);
}

// Takes (removes) the key's kept final status. None yet: an empty optional inside.
Result<std::optional<AutomationRunnerStatus>> take_finished_status(AutomationRunnerService& runner,
                                                                   const std::string& key) {
  auto guard = runner.cell().lock.lock();
  if (!guard) return fail_code_only(err::automationRunnerStart);
  auto& finished = runner.cell().state.finished_statuses;
  auto it = finished.find(key);
  if (it == finished.end()) return std::optional<AutomationRunnerStatus>{};
  std::optional<AutomationRunnerStatus> status = std::move(it->second);
  finished.erase(it);
  return status;
}

// Cancels the session's run once: every lane of its job goes with it, and the
// cancel's kill timer bounds how long the session may still take to end.
void cancel_session_once(AutomationRunnerService& runner, const std::string& key) {
  if (runner_process_cancellable(runner, key) != std::optional<bool>(true)) return;
  const std::optional<AutomationRunnerStatus> status = runner_process_status(runner, key);
  if (status && status->job_id)
    static_cast<void>(cancel_runner_job(runner, status->job_id));
  else
    kill_runner_process(runner, key);
}

Status read_batch_response(const fs::path& response_path) {
  std::string bytes;
  if (const int err = read_whole_file(response_path, bytes, nullptr, PrefixReadRule::regular_file_no_follow); err != 0)
    return fail_coded(err::automationRunnerStart, read_failure_text(err));
  auto response = json::parse_json_value(bytes);
  if (!response.ok()) return fail_coded(err::automationRunnerStart, response.error());
  const json::Value* ok = response->find("ok");
  if (response->is_object() && ok && ok->is_bool() && ok->as_bool()) return ok_status();
  const json::Value* message = response->is_object() ? response->find("message") : nullptr;
  if (message && message->is_string()) return Error{clip_connector_text(message->as_string())};
  return Error{std::string(kBatchFailed)};
}

// The error of a session that can no longer answer: the status of the process
// still listed, else the final status its run finish kept.
Error ended_session_error(AutomationRunnerService& runner, const std::string& key,
                          const std::optional<AutomationRunnerStatus>& running) {
  if (running) return final_status_error(running);
  auto guard = runner.cell().lock.lock();
  if (!guard) return fail_code_only(err::automationRunnerStart);
  const auto& finished = runner.cell().state.finished_statuses;
  auto it = finished.find(key);
  return final_status_error(it == finished.end() ? std::nullopt : std::optional(it->second));
}

// One session's end; the error text when it did not end cleanly. Nothing when the
// caller cancelled and the session ended some other way.
std::optional<std::string> finish_one_session(AutomationRunnerService& runner, const std::string& key,
                                              std::stop_token cancel) {
  const ProfileLayout& profile = runner.services().profile();
  if (auto marker = write_session_finish_marker(profile, key); !marker.ok()) return marker.error();
  std::optional<AutomationRunnerStatus> final_status;
  for (;;) {
    auto taken = take_finished_status(runner, key);
    if (!taken.ok()) return taken.error();
    if (*taken) {
      final_status = std::move(*taken);
      break;
    }
    if (cancel.stop_requested()) {
      // The run is being given up: a session that ignores the marker must not
      // stay registered (and block every start) until its run time limit.
      cancel_session_once(runner, key);
      if (!runner_process_status(runner, key)) {
        // Gone without a kept status (abandoned or already taken): nothing to wait for.
        auto late = take_finished_status(runner, key);
        if (late.ok() && *late) final_status = std::move(*late);
        else return std::nullopt;
        break;
      }
    }
    poll_pause(cancel, kFinishPoll);
  }
  if (final_status->state == "completed") {
    if (auto dir = browser_session_dir(profile, key); dir.ok()) (void)platform::remove_tree_inside(profile.root(), *dir);
    return std::nullopt;
  }
  if (cancel.stop_requested()) return std::nullopt;
  return final_status_error(final_status).text;
}

}  // namespace

Result<fs::path> browser_session_dir(const ProfileLayout& profile, std::string_view session_id) {
  if (!is_uuid_text(session_id)) return fail_code_only(err::automationJobNotRunnable);
  return profile.browser_runs_dir() / session_id / "session";
}

std::string browser_batch_stem(std::uint64_t batch_index) {
  // Printed as index + 1 without wrapping at the largest index.
  const unsigned __int128 number = static_cast<unsigned __int128>(batch_index) + 1;
  std::string digits = number > UINT64_MAX ? std::string("18446744073709551616") : fmt::format("{}", batch_index + 1);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return fmt::format("batch-{}-{}", digits, new_uuid_v4_hex());
}

Result<std::string> launch_browser_session(AutomationRunnerService& runner, const std::string& job_id,
                                           models::ResolvedConnector connector, const std::string& account_id,
                                           std::shared_ptr<RunOwner> owner) {
  if (!connectors::manifest_has_capability(connector, kSessionCapability))
    return fail_code_only(err::automationJobNotRunnable);
  Services& services = runner.services();
  std::string key = new_process_key();
  const fs::path session_dir = QTRY(browser_session_dir(services.profile(), key));

  std::error_code ec;
  if (fs::exists(fs::symlink_status(session_dir, ec))) {
    if (const int error = platform::remove_tree_inside(services.profile().root(), session_dir))
      return session_start_error(std::error_code(error, std::generic_category()));
  }
  for (const char* sub : {"requests", "responses"}) {
    fs::create_directories(session_dir / sub, ec);
    if (ec) return session_start_error(ec);
  }

  // A launch that fails from here on leaves no session folder behind.
  auto started = [&]() -> Status {
    const GeminiAccount account =
        QTRY(gemini_accounts::require_usable_gemini_account(services.catalog(), account_id));
    fs::path profile_dir = QTRY(connectors::account_profile_dir(services.profile(), connector.id, account.id));
    ConnectorRunRequest request;
    request.mode = RunMode::browser_session;
    request.connector = std::move(connector);
    request.profile_dir = std::move(profile_dir);
    request.diagnostics_dir = session_dir / "diagnostics";
    request.run_mode_override = RunMode::browser_session;
    request.job_id = job_id;
    request.job_path = session_dir;
    request.lane_account = LaneAccount{account.id, account.label};
    request.owner = std::move(owner);
    QTRY(start_connector_run(runner, request, key));
    return ok_status();
  }();
  if (!started.ok()) {
    (void)platform::remove_tree_inside(services.profile().root(), session_dir);
    return started.take_error();
  }
  return key;
}

Status start_browser_session_job(AutomationRunnerService& runner, const models::ResolvedConnector& connector,
                                 const BrowserBatch& batch, std::stop_token cancel, std::shared_ptr<RunOwner> owner) {
  const bool sessions = connectors::manifest_has_capability(connector, kSessionCapability);
  if (connector.id == kGeminiWebConnector) {
    if (!sessions) return fail_code_only(err::automationJobNotRunnable);
    if (!batch.session_key) return fail_code_only(err::geminiAccountRequired);
    return exchange_batch_files(runner, batch, cancel);
  }
  if (sessions && batch.session_key) return exchange_batch_files(runner, batch, cancel);

  fs::path profile_dir = QTRY(connectors::automation_profile_dir(runner.services().profile(), connector.id));
  const std::string key = new_process_key();
  ConnectorRunRequest request;
  request.mode = RunMode::browser_batch;
  request.connector = connector;
  request.profile_dir = std::move(profile_dir);
  request.diagnostics_dir = batch.diagnostics_dir;
  request.run_mode_override = RunMode::job;
  request.job_id = batch.job_id;
  request.job_path = batch.job_path;
  request.owner = std::move(owner);
  QTRY(start_connector_run(runner, request, key));
  return wait_for_runner_job(runner, cancel, key, batch.job_id);
}

Status exchange_batch_files(AutomationRunnerService& runner, const BrowserBatch& batch, std::stop_token cancel) {
  if (!batch.session_key) return fail_code_only(err::geminiAccountRequired);
  const std::string& key = *batch.session_key;
  const fs::path session_dir = QTRY(browser_session_dir(runner.services().profile(), key));

  const std::string stem = browser_batch_stem(batch.batch_index);
  const fs::path request_path = session_dir / "requests" / (stem + ".json");
  const fs::path response_path = session_dir / "responses" / (stem + ".json");

  const std::string job_path = batch.job_path.string();
  const std::string diagnostics_dir = batch.diagnostics_dir.string();
  QTRY(require_utf8_path(job_path));
  QTRY(require_utf8_path(diagnostics_dir));
  const json::Value request =
      json::Object{{"id", json::Value(stem)}, {"jobPath", json::Value(job_path)},
                   {"diagnosticsDir", json::Value(diagnostics_dir)}};
  // The connector acts on a request as soon as it has its final name: it gets that
  // name only by the rename, complete.
  QTRY(write_file_atomic(runner.services().file_io(), request_path, json::write_compact(request), "." + stem + ".tmp",
                         err::automationRunnerStart, kUmaskFileMode, FolderAtName::remove));

  for (;;) {
    if (cancel.stop_requested()) {
      const AutomationRunnerStatus snapshot = QTRY(runner_status_snapshot(runner));
      if (snapshot.active) static_cast<void>(cancel_runner_job(runner, batch.job_id));
      return fail_code_only(err::automationPreparationCancelled);
    }
    if (is_regular_file_quiet(response_path)) return read_batch_response(response_path);
    const std::optional<AutomationRunnerStatus> status = runner_process_status(runner, key);
    if (!status || !status->active || runner_process_mode(runner, key) != RunMode::browser_session)
      return ended_session_error(runner, key, status);
    poll_pause(cancel, kBatchPoll);
  }
}

Status wait_for_runner_job(AutomationRunnerService& runner, std::stop_token cancel, const std::string& key,
                           const std::string& job_id) {
  for (;;) {
    if (cancel.stop_requested() && runner_process_cancellable(runner, key) == std::optional<bool>(true))
      static_cast<void>(cancel_runner_job(runner, job_id));
    const std::optional<AutomationRunnerStatus> status = QTRY(take_finished_status(runner, key));
    if (!status) {
      poll_pause(cancel, kBatchPoll);
      continue;
    }
    if (status->state == "completed") return ok_status();
    if (status->state == "cancelled") return fail_code_only(err::automationPreparationCancelled);
    return final_status_error(status);
  }
}

void finish_browser_session(AutomationRunnerService& runner, const std::vector<std::string>& keys,
                            std::stop_token cancel) {
  for (const std::string& key : keys) {
    const std::optional<std::string> failure = finish_one_session(runner, key, cancel);
    if (!failure) continue;
    std::fprintf(stderr, "Browser session %s cleanup failed: %s\n", key.c_str(), failure->c_str());
    kill_runner_process(runner, key);
    forget_browser_session(runner, key);
  }
}

Status write_session_finish_marker(const ProfileLayout& profile, const std::string& session_key) {
  const fs::path dir = QTRY(browser_session_dir(profile, session_key));
  // The session's connector writes in this folder: whatever it put at the name is
  // replaced, never written through or waited on.
  const fs::path finish = dir / "finish";
  if (const int error = empty_placed_file(finish, kPlacedFileMode, FolderAtName::remove); error != 0)
    return fail_coded(err::automationRunnerStart, folder_in_the_way_text(finish, error, io_error_to_string(error)));
  return ok_status();
}

BrowserSessionOwner::BrowserSessionOwner(AutomationRunnerService& runner, std::string session_key)
    : runner_(&runner), key_(std::move(session_key)) {}

BrowserSessionOwner::~BrowserSessionOwner() { release(); }

BrowserSessionOwner::BrowserSessionOwner(BrowserSessionOwner&& other) noexcept
    : runner_(other.runner_), key_(std::move(other.key_)), armed_(std::exchange(other.armed_, false)) {}

BrowserSessionOwner& BrowserSessionOwner::operator=(BrowserSessionOwner&& other) noexcept {
  if (this != &other) {
    release();
    runner_ = other.runner_;
    key_ = std::move(other.key_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void BrowserSessionOwner::release() {
  if (!armed_) return;
  armed_ = false;
  forget_browser_session(*runner_, key_);
  static_cast<void>(write_session_finish_marker(runner_->services().profile(), key_));
}

}  // namespace quillet::runner::automation_runner
