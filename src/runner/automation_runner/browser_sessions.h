#pragma once
// Browser work handed to a connector in batches: either through a long-lived
// session (one lane of the runner per Gemini web account) that takes one batch
// after another through request and response files in its session folder, or as
// one process per batch that the caller waits for.
//
// Every wait here polls with a pause that the caller's stop token cuts short, and
// holds no lock while it pauses. A fired token ends a wait with
// "quillet:automationPreparationCancelled" after cancelling the run it waits on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runner/automation_runner/run_owner.h"
#include "lib/result.h"
#include "models/automation/resolved_connector.h"
#include "profile/data_root.h"

namespace quillet::runner::automation_runner {

class AutomationRunnerService;

// One batch of a run: the caller prepares its job document and diagnostics folder.
struct BrowserBatch {
  std::string job_id;  // the run that owns the batch
  std::filesystem::path job_path;
  std::filesystem::path diagnostics_dir;
  std::uint64_t batch_index = 0;  // zero-based
  std::optional<std::string> session_key;
};

// automation/browser-runs/{id}/session, the id text as given; the id must be a
// UUID in one of its written forms (automationJobNotRunnable).
Result<std::filesystem::path> browser_session_dir(const ProfileLayout& profile, std::string_view session_id);

// "batch-" and index + 1 with at least 4 digits, "-" and a fresh UUID as 32 hex
// digits: no two exchanges share a name, even for the same index.
std::string browser_batch_stem(std::uint64_t batch_index);

// Starts a session of the connector in mode "browser_session" for the job, signed
// in with the Gemini web account; returns its process key. The session folder is
// made afresh with empty requests/ and responses/. Without an owner the session's
// messages go to the runner's owners of unowned runs.
Result<std::string> launch_browser_session(AutomationRunnerService& runner, const std::string& job_id,
                                           models::ResolvedConnector connector, const std::string& account_id,
                                           std::shared_ptr<RunOwner> owner = {});

// Runs one batch: through its session when the connector has sessions and the
// batch has a key (the Gemini web connector needs both), else as a process of its
// own in mode "browser_batch" that is waited for, owned by `owner` (none: the
// runner's owners of unowned runs hear it).
Status start_browser_session_job(AutomationRunnerService& runner, const models::ResolvedConnector& connector,
                                 const BrowserBatch& batch, std::stop_token cancel,
                                 std::shared_ptr<RunOwner> owner = {});

// Hands the batch to its session (the key is required) and waits for the answer.
// A response whose "ok" is not exactly true fails with its clipped "message", else
// with "Gemini browser batch failed.". A session that ends first fails it with its
// last message.
Status exchange_batch_files(AutomationRunnerService& runner, const BrowserBatch& batch, std::stop_token cancel);

// Waits until the process of the key has ended and takes its final status; only
// for modes that keep one (browser_session, browser_batch, keyword_candidates).
// A fired token cancels the job's runs and the wait goes on until the end.
Status wait_for_runner_job(AutomationRunnerService& runner, std::stop_token cancel, const std::string& key,
                           const std::string& job_id);

// Asks each session to end, one after another, and waits for each. A session that
// completed loses its folder. Once the token has fired, a session still running is
// cancelled (and killed after the cancel delay) rather than waited for without
// bound. Failures go to the standard error stream; that session is killed and
// forgotten.
void finish_browser_session(AutomationRunnerService& runner, const std::vector<std::string>& keys,
                            std::stop_token cancel);

// The empty file "finish" in the session folder: it asks the connector to end.
Status write_session_finish_marker(const ProfileLayout& profile, const std::string& session_key);

// Holds a launched session for a run engine. Dropped while armed (any early exit
// of the engine), it forgets the session and writes its finish marker, so no
// session outlives the run that launched it. Failures of either are ignored.
class BrowserSessionOwner {
 public:
  BrowserSessionOwner(AutomationRunnerService& runner, std::string session_key);
  ~BrowserSessionOwner();
  BrowserSessionOwner(BrowserSessionOwner&& other) noexcept;
  BrowserSessionOwner& operator=(BrowserSessionOwner&& other) noexcept;
  BrowserSessionOwner(const BrowserSessionOwner&) = delete;
  BrowserSessionOwner& operator=(const BrowserSessionOwner&) = delete;

  const std::string& key() const { return key_; }
  bool armed() const { return armed_; }
  // The session was ended by finish_browser_session: dropping does nothing more.
  void disarm() { armed_ = false; }

 private:
  void release();

  AutomationRunnerService* runner_;
  std::string key_;
  bool armed_ = true;
};

}  // namespace quillet::runner::automation_runner
