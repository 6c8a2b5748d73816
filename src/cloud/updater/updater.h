#pragma once
// The application updater: asks the update endpoint whether a newer release is
// offered, downloads its package and checks the package's minisign signature
// against the key built into the program. It reports itself as the Windows x86-64
// program the cloud knows ("windows", "x86_64", installer kind "unknown"): these
// texts are the cloud's contract.
//
// Errors are the updater's own plain texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/endpoint.h"
#include "lib/json/record_decl.h"
#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet::cloud::updater {

// Target and architecture are the cloud's kCloudOs and kCloudArch (endpoint.h).
inline constexpr std::string_view kInstallerKind = "unknown";
// The platform entry looked up in a release's `platforms`; with the installer kind
// unknown no kind-specific key applies.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
// A release description is a small document; more is refused rather than held.
inline constexpr std::size_t kMaxReleaseDescriptionBytes = 4 * 1024 * 1024;

// What the front end is shown of an offer.
struct AppUpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;
  bool operator==(const AppUpdateInfo&) const = default;
};
QUILLET_JSON_RECORD(AppUpdateInfo);

// An offered release, with what its download and check need.
struct ReleaseOffer {
  AppUpdateInfo info;
  std::string download_url;
  std::string signature;
  std::string current_version;
};

// The endpoint with its placeholders filled, in their plain and in their
// percent-encoded form ("{{target}}" and "%7B%7Btarget%7D%7D"): target, arch,
// the current version (control characters, DEL and "+" percent-encoded) and the
// installer kind.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version);

// "2025-03-01 9:05:00.25 +02:00:00": the time as written in the RFC 3339 text, its
// offset kept; none for a text that is not RFC 3339.
std::optional<std::string> format_release_time(std::string_view rfc3339);

// Reads a release description against the running version: nothing when the
// offered version is not greater (semantic-version order, build metadata last).
Result<std::optional<ReleaseOffer>> read_release_description(std::string_view text, std::string_view current_version);

struct UpdaterConfig {
  explicit UpdaterConfig(std::stop_token stop) : stop(std::move(stop)) {}

  // The endpoint URL with its placeholders (parsed and serialised already).
  std::string endpoint;
  std::string current_version;
  // The check's whole exchange.
  std::chrono::milliseconds check_timeout{30'000};
  // The download fails when no byte arrives for this long.
  std::chrono::seconds download_idle_timeout{60};
  // Whom the check and the download trust and how they reach them.
  CloudEndpoint cloud;
  // Cuts the check and the download short (the program's exit):
  // "quillet:automationPreparationCancelled".
  std::stop_token stop;
};

// Refuses an endpoint that is not https.
Status check_updater_config(const UpdaterConfig& config);

// One GET of the filled endpoint with "Accept: application/json": 204 or a
// version not greater gives nothing.
Result<std::optional<ReleaseOffer>> check_for_update(const UpdaterConfig& config);

// Receives the offer's package into memory with "Accept: application/octet-stream".
// `on_chunk` sees each piece as it arrives, before it is kept, with the response's
// Content-Length when that is a valid number.
using ChunkObserver = std::function<void(std::size_t chunk_bytes, std::optional<std::uint64_t> total)>;
Result<std::string> download_package(const UpdaterConfig& config, const ReleaseOffer& offer,
                                     const ChunkObserver& on_chunk);

// The key text built into the program: the Base64 of a minisign public-key file
// (test builds: QUILLET_TEST_UPDATER_PUBLIC_KEY of `environment` when set).
std::string updater_public_key_text(const ProgramEnvironment& environment);

// The package against the offer's signature and the key text (updater_public_key_text).
Status verify_package(const ReleaseOffer& offer, std::string_view package, std::string_view public_key_text);

}  // namespace quillet::cloud::updater
