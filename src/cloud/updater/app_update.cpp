/*
 * Runs the application update: it assembles the updater's configuration, asks for an offer, and
 * carries an installation through download, signature check and installer launch. The check and
 * the installation build their configuration the same way, and the installation asks for a fresh
 * offer instead of taking one from an earlier check. AppUpdateContext is the shared state: an
 * atomic flag admits one installation at a time, while its mutex guards the limits and the clock.
 * Progress goes out as events, thinned while the download runs.
 */
#include "cloud/updater/app_update.h"

#include <limits>
#include <utility>

#include "cloud/endpoint.h"
#include "cloud/telemetry.h"
#include "lib/build_info.h"
#include "lib/errors.h"
#include "lib/json/codec.h"
#include "lib/semver.h"
#include "lib/url.h"
#include "platform/installer.h"
#include "services/services.h"

namespace quillet::cloud::updater {
namespace {

AppUpdateContext& context_of(Services& services) { return services.shared<AppUpdateContext>(); }

std::chrono::steady_clock::time_point monotonic_now(AppUpdateContext& context) {
  MonotonicNow now;
  {
    // The clock is copied under the lock and called after it: a clock function that itself took
    // this mutex would otherwise deadlock.
    std::lock_guard lock(context.mu);
    now = context.monotonic_now;
  }
  return now ? now() : std::chrono::steady_clock::now();
}

std::string_view phase_text(AppUpdatePhase phase) {
  switch (phase) {
    case AppUpdatePhase::downloading: return "downloading";
    case AppUpdatePhase::verifying: return "verifying";
    case AppUpdatePhase::installing: return "installing";
  }
  return "downloading";
}

// The one installation of the context; taken without waiting, given back on every
// way out of the command.
class InstallPermit {
 public:
  explicit InstallPermit(AppUpdateContext& context) : context_(context) {
    bool expected = false;
    // One atomic step from false to true, so of two simultaneous installations one gets the
    // permit; the other finds true and its held_ stays false.
    held_ = context_.install_running.compare_exchange_strong(expected, true);
  }
  ~InstallPermit() {
    // Only the holder clears the flag; a refused permit that did so would let a third installation
    // in beside the running one.
    if (held_) context_.install_running.store(false);
  }
  InstallPermit(const InstallPermit&) = delete;
  InstallPermit& operator=(const InstallPermit&) = delete;
  bool held() const { return held_; }

 private:
  AppUpdateContext& context_;
  bool held_ = false;
};

}  // namespace

Result<UpdaterConfig> app_updater_config(Services& services) {
  CloudEndpoint cloud = cloud_endpoint(services.environment());
  const std::string endpoint = QTRY(app_update_endpoint(cloud));
  auto url = parse_url(endpoint);
  if (!url) return fail_bare(err::cloud_invalid_update_endpoint, url.error());
  AppUpdateContext& context = context_of(services);
  // The program's exit cuts the check and the download short.
  UpdaterConfig config(services.exit_token());
  config.endpoint = url->href();
  config.current_version = kAppVersion;
  config.cloud = std::move(cloud);
  std::lock_guard lock(context.mu);
  config.check_timeout = context.check_timeout;
  config.download_idle_timeout = context.download_idle_timeout;
  return config;
}

Result<std::optional<ReleaseOffer>> run_app_update_check(Services& services) {
  return check_for_update(QTRY(app_updater_config(services)));
}

Result<std::optional<AppUpdateInfo>> check_app_update(Services& services) {
  // Every attempt counts, also one that cannot be made.
  static_cast<void>(enqueue_telemetry_event(services.part<TelemetryQueue>(), "app_update_checked", 1));
  auto offer = QTRY(run_app_update_check(services));
  if (!offer) return std::optional<AppUpdateInfo>();
  // Only the description goes out; the download address and signature stay behind, and an
  // installation fetches them again.
  return std::optional<AppUpdateInfo>(std::move(offer->info));
}

Status check_expected_app_version(std::string_view expected, std::string_view offered) {
  // "1.4" is refused even against an equal "1.4", for it is no semantic version; "1.4.0" against
  // "1.4.1" is refused for the difference.
  if (!is_semantic_version(expected) || expected != offered) return fail_bare(err::cloud_app_update_changed);
  return {};
}

std::string write_app_update_progress(const AppUpdateProgress& progress) {
  std::string json = "{\"version\":" + json::to_json(progress.version) + ",\"phase\":\"" +
                     std::string(phase_text(progress.phase)) +
                     "\",\"downloadedBytes\":" + std::to_string(progress.downloaded_bytes) + ",\"totalBytes\":";
  json += progress.total_bytes ? std::to_string(*progress.total_bytes) : "null";
  json += "}";
  return json;
}

bool DownloadThrottle::add(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total,
                           std::chrono::steady_clock::time_point now) {
  // Adding only what still fits keeps the sum from wrapping to a small number: at 5 below the
  // maximum, a chunk of 10 adds 5.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded_;
  downloaded_ += chunk_bytes < room ? chunk_bytes : room;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_event_);
  // last_event_ moves only with an event, so short gaps add up: chunks 60 ms and 120 ms after an
  // event give one new event, at 120.
  if (elapsed.count() >= 100 || (total && downloaded_ == *total)) {
    last_event_ = now;
    return true;
  }
  return false;
}

Result<bool> install_app_update(Services& services, std::string_view expected_version, const AppUpdateGate& allowed) {
  AppUpdateContext& context = context_of(services);
  // Lives to the end of the function, so every return below gives the permit back, QTRY's early
  // ones too.
  InstallPermit permit(context);
  if (!permit.held()) return fail_bare(err::cloud_app_update_busy);
  // Refused before a release build downloads a package it could never start.
  if (!platform::installer_launch_supported(services.environment())) return fail(std::string(platform::kInstallerLaunchUnsupported));
  QTRY(allowed());
  const UpdaterConfig config = QTRY(app_updater_config(services));
  auto offer = QTRY(check_for_update(config));
  if (!offer) return false;
  // The release may have changed since expected_version was chosen; a different offer stops here,
  // before the download.
  QTRY(check_expected_app_version(expected_version, offer->info.version));

  auto emit = [&](AppUpdatePhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    services.events().emit(kAppUpdateProgressEvent,
                           write_app_update_progress({offer->info.version, phase, downloaded, total}));
  };
  DownloadThrottle throttle(monotonic_now(context));
  auto package = download_package(config, *offer, [&](std::size_t bytes, std::optional<std::uint64_t> total) {
    if (throttle.add(bytes, total, monotonic_now(context)))
      emit(AppUpdatePhase::downloading, throttle.downloaded(), total);
  });
  if (!package) return package.take_error();
  emit(AppUpdatePhase::verifying, 0, std::nullopt);
  QTRY(verify_package(*offer, *package, updater_public_key_text(services.environment())));
  // Asked again because work may have started during the download; after this only the launch can
  // still fail.
  QTRY(allowed());
  emit(AppUpdatePhase::installing, package->size(), package->size());
  QTRY(platform::launch_update_installer(services.file_io(), services.environment(), *package));
  return true;
}

}  // namespace quillet::cloud::updater
