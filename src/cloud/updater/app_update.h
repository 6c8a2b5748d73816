#pragma once
// The application update as the program runs it: the check shared by the update
// command, the installation and the start-up sequence; and the installation, one
// at a time, with its progress events and its two checks for running work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/updater/updater.h"
#include "lib/result.h"

namespace quillet {
class Services;
}

namespace quillet::cloud::updater {

inline constexpr std::string_view kAppUpdateProgressEvent = "app-update-progress";

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The context's update state: the one install permit and the limits, which a test
// shortens before it runs an update.
struct AppUpdateContext {
  std::atomic<bool> install_running{false};
  std::mutex mu;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::seconds download_idle_timeout{60};
  // Progress throttling reads this clock; empty: std::chrono::steady_clock.
  MonotonicNow monotonic_now;
};

// The update endpoint of the built-in cloud, parsed, and the program's version.
// Errors: err::cloud_not_configured, err::cloud_invalid_update_endpoint and the
// parser's message.
Result<UpdaterConfig> app_updater_config(Services& services);

// The check: nothing when no newer release is offered. Errors as
// app_updater_config, then the updater's own texts.
Result<std::optional<ReleaseOffer>> run_app_update_check(Services& services);

// Queues "app_update_checked", then runs the check.
Result<std::optional<AppUpdateInfo>> check_app_update(Services& services);

// Accepts only a semantic version byte for byte equal to the offered one.
Status check_expected_app_version(std::string_view expected, std::string_view offered);

enum class AppUpdatePhase { downloading, verifying, installing };
struct AppUpdateProgress {
  std::string version;
  AppUpdatePhase phase = AppUpdatePhase::downloading;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
};
// The event payload: version, phase, downloadedBytes, totalBytes.
std::string write_app_update_progress(const AppUpdateProgress& progress);

// When a "downloading" event is due: at the first chunk, then once at least 100 ms
// (whole milliseconds) have passed since the last one, and for the chunk that
// completes a known length.
class DownloadThrottle {
 public:
  explicit DownloadThrottle(std::chrono::steady_clock::time_point start)
      : last_event_(start - std::chrono::seconds(1)) {}
  // Counts the chunk (saturating) and says whether it gets an event.
  bool add(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total, std::chrono::steady_clock::time_point now);
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::chrono::steady_clock::time_point last_event_;
  std::uint64_t downloaded_ = 0;
};

// Whether work is running that replacing the program would cut off: nothing to
// go on, err::cloud_app_update_busy, or the error of what could not be asked.
using AppUpdateGate = std::function<Status()>;

// The installation of `expected_version`: false when no update is offered any
// more; otherwise it ends the process once the installer has started, or returns
// the failure. `allowed` runs before the check and again after the download.
Result<bool> install_app_update(Services& services, std::string_view expected_version, const AppUpdateGate& allowed);

}  // namespace quillet::cloud::updater
